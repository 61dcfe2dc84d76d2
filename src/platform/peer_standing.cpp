#include "platform/peer_standing.hpp"

#include <algorithm>

namespace kest::platform {

void PeerStanding::pass(Duration between, Duration ran) {
    between = std::max(between, Duration::zero());
    last_was_long_ = pause_ >= kCountedPause;
    pause_ = std::min(between, kCountedPause);
    whole_ = std::min(between, std::max(ran, kCountedPause));
    live_ += pause_;
}

void PeerStanding::seen(std::size_t slot, const Seen& s) {
    if (peers_.size() <= slot) peers_.resize(slot + 1);
    Peer& p = peers_[slot];
    if (!p.held || p.identity != s.identity) {
        p = Peer{};
        p.held = true;
        p.identity = s.identity;
        p.taken = p.mark_from = s.taken;
        p.mark = s.handed;
        p.acknowledged = s.acknowledged;
    }
    p.address = s.address;
    if (s.heard) {
        p.heard_at = live_;
        p.heard_ever = true;
    }
    // The whole pass counts once the peer had its chance to answer: it stood a while already, or
    // through the whole long pass before this one (what was on its way then it could take meanwhile).
    const auto counted = [&](Duration so_far) {
        const bool had_its_chance = so_far >= kWholePassAfter || (so_far > Duration::zero() && last_was_long_);
        return had_its_chance ? whole_ : pause_;
    };
    // Caught up: it took all that had been handed over when it last caught up (at least one byte
    // more), or nothing waits for it.
    const bool idle = s.taken >= s.handed;
    if (idle || (s.taken > p.mark_from && s.taken >= p.mark)) {
        p.mark_from = s.taken;
        p.mark = s.handed;
        p.behind = Duration::zero();
    } else {
        p.behind += counted(p.behind);
    }
    // Progress: its oldest piece was taken, or nothing handed to the layer waits for it.
    if (s.taken != p.taken || idle) {
        p.taken = s.taken;
        p.acknowledged = s.acknowledged;
        p.took_later = false;
        p.stood = Duration::zero();
        return;
    }
    p.took_later = p.took_later || s.acknowledged != p.acknowledged;
    p.stood += counted(p.stood);
}

void PeerStanding::gone(std::size_t slot) {
    if (slot < peers_.size()) peers_[slot] = Peer{};
}

void PeerStanding::let_go(std::vector<Verdict>& out) const {
    out.clear();
    for (std::size_t i = 0; i < peers_.size(); ++i) {
        const Peer& p = peers_[i];
        if (p.held && p.stood > rules_.longest) out.push_back(Verdict{i, p.stood, p.took_later, false});
    }
}

std::optional<PeerStanding::Verdict> PeerStanding::gives_place() const {
    places_.clear();
    const auto places_of = [&](std::uint32_t address) -> std::size_t& {
        for (auto& [a, n] : places_)
            if (a == address) return n;
        return places_.emplace_back(address, 0).second;
    };
    for (const Peer& p : peers_)
        if (p.held) ++places_of(p.address);
    std::optional<Verdict> chosen;
    std::size_t chosen_places = 0;
    for (std::size_t i = 0; i < peers_.size(); ++i) {
        const Peer& p = peers_[i];
        if (!p.held || p.behind < rules_.gives_place_after) continue;
        const std::size_t places = places_of(p.address);
        // The only player of its address keeps its place until it is let go like any other.
        if (places < 2) continue;
        if (!chosen || places > chosen_places || (places == chosen_places && p.behind > chosen->stood)) {
            chosen = Verdict{i, p.behind, p.took_later, p.stood < p.behind};
            chosen_places = places;
        }
    }
    return chosen;
}

bool PeerStanding::answering(std::size_t slot) const {
    if (slot >= peers_.size() || !peers_[slot].held || !peers_[slot].heard_ever) return false;
    return live_ - peers_[slot].heard_at <= rules_.answering;
}

PeerStanding::Duration PeerStanding::stood(std::size_t slot) const {
    return slot < peers_.size() && peers_[slot].held ? peers_[slot].stood : Duration::zero();
}

std::string PeerStanding::why(const Verdict& v, bool place_went_to_newcomer) {
    const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(v.stood).count()) + " s";
    // One that took later pieces left the oldest, and one that took the oldest but not the rest
    // took a part: "took none" would tell either wrong.
    std::string text = v.took_part      ? "Took only part of the data sent to it in " + seconds
                       : v.took_later ? "Left the oldest piece of the data sent to it untaken for " + seconds
                                      : "Took none of the data sent to it for " + seconds;
    return text + (place_went_to_newcomer ? "; its place went to a new player." : ".");
}

}  // namespace kest::platform
