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
        p.taken = s.taken;
        p.acknowledged = s.acknowledged;
    }
    p.address = s.address;
    if (s.heard) {
        p.heard_at = live_;
        p.heard_ever = true;
    }
    // Progress: its oldest piece was taken, or nothing handed to the layer waits for it.
    if (s.taken != p.taken || s.taken >= s.handed) {
        p.taken = s.taken;
        p.acknowledged = s.acknowledged;
        p.took_later = false;
        p.stood = Duration::zero();
        return;
    }
    p.took_later = p.took_later || s.acknowledged != p.acknowledged;
    // The whole pass counts once the peer had its chance to answer: it stood a while already, or
    // through the whole long pass before this one (what was on its way then it could take meanwhile).
    const bool had_its_chance = p.stood >= kWholePassAfter || (p.stood > Duration::zero() && last_was_long_);
    p.stood += had_its_chance ? whole_ : pause_;
}

void PeerStanding::gone(std::size_t slot) {
    if (slot < peers_.size()) peers_[slot] = Peer{};
}

void PeerStanding::let_go(std::vector<Verdict>& out) const {
    out.clear();
    for (std::size_t i = 0; i < peers_.size(); ++i) {
        const Peer& p = peers_[i];
        if (p.held && p.stood > rules_.longest) out.push_back(Verdict{i, p.stood, p.took_later});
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
        if (!p.held || p.stood < rules_.gives_place_after) continue;
        const std::size_t places = places_of(p.address);
        // The only player of its address keeps its place until it is let go like any other.
        if (places < 2) continue;
        if (!chosen || places > chosen_places || (places == chosen_places && p.stood > chosen->stood)) {
            chosen = Verdict{i, p.stood, p.took_later};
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
    // One that took later pieces left the oldest: "took none" would tell it wrong.
    std::string text = v.took_later ? "Left the oldest piece of the data sent to it untaken for " + seconds
                                    : "Took none of the data sent to it for " + seconds;
    return text + (place_went_to_newcomer ? "; its place went to a new player." : ".");
}

}  // namespace kest::platform
