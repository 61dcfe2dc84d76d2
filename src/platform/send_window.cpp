#include "platform/send_window.hpp"

#include <algorithm>

namespace kest::platform {

namespace {
// Above the threshold a window grows by one piece a round trip for every this much of the round
// trip: a far peer regains a halved window in about the time a near one does, and so does a peer
// whose link queues (its round trip longer for the queue), so that readers behind one queue grow
// alike in time and share it.
constexpr SendWindow::Duration kGrowthStep = std::chrono::milliseconds(10);
}  // namespace

SendWindow::SendWindow(std::size_t most) : most_(std::max(most, kLeast)), threshold_(most_) {}

SendWindow::Duration SendWindow::stall_after() const { return std::max(kLeastStall, 4 * least_round_trip_); }

void SendWindow::pass(const Pass& p) {
    if (p.round_trip > Duration::zero() && (least_round_trip_ == Duration::zero() || p.round_trip < least_round_trip_))
        least_round_trip_ = p.round_trip;
    // What a queue adds counts, up to two stall times (beyond, the peer stops rather than queues).
    if (p.round_trip > Duration::zero()) latest_round_trip_ = std::min(p.round_trip, 2 * stall_after());
    if (progress_ == Clock::time_point{}) progress_ = halved_ = round_start_ = last_pass_ = p.now;
    // Time in which the owner did not pass counts for no stall: its peer could not be heard then,
    // and what the datagram layer sent again meanwhile was sent again for the owner's lateness.
    const Duration own_late = p.now - last_pass_ > kLongestPass ? p.now - last_pass_ - kLongestPass : Duration::zero();
    last_pass_ = p.now;
    progress_ += own_late;
    halved_ += own_late;
    own_late_total_ += own_late;

    if (p.handed > 0) {
        handed_total_ += p.handed;
        if (count_ == handed_.size()) {
            handed_[(first_ + count_ - 1) % handed_.size()].through = handed_total_;
        } else {
            handed_[(first_ + count_) % handed_.size()] = Handed{p.now, handed_total_, own_late_total_};
            ++count_;
        }
    }
    if (p.acknowledged > 0 || !p.waiting) {
        // Silent for half a stall time, it did not read steadily: its reading starts again here.
        if (p.acknowledged > 0 && p.now - progress_ >= stall_after() / 2) reading_since_ = Moment{};
        progress_ = halved_ = p.now;
        stalled_ = false;
        if (p.acknowledged > 0) {
            acknowledged_total_ += p.acknowledged;
            const bool prompt = acknowledged_waited(p.now) < stall_after();
            if (prompt && p.limited) grow(p.acknowledged);
            if (reading_since_.at == Clock::time_point{}) reading_since_ = Moment{p.now, own_late_total_};
            if (prompt) {
                last_prompt_ = Moment{p.now, own_late_total_};
                // It reads steadily again: what its pauses taught is forgotten, and its window
                // doubles back each round trip to where the link had it.
                if (read_steadily()) leave_bursts();
            }
        }
    } else if (p.now - progress_ >= stall_after()) {
        if (!stalled_) {
            // A stall soon after the last one, with no steady reading between: the peer reads in
            // bursts. A hiccup, or a busy machine that starves a reader now and then, is followed
            // by steady reading.
            const bool soon = last_stalled_ != Clock::time_point{} && p.now - last_stalled_ < kBurstsSeen;
            if (!soon || read_steadily()) {
                leave_bursts();
            } else if (!in_bursts_) {
                in_bursts_ = true;
                steady_threshold_ = threshold_;
            }
            reading_since_ = last_prompt_ = Moment{};
        }
        stalled_ = stall_in_round_ = true;
        last_stalled_ = p.now;
        // Once a stall period, not once a pass, so that how often the owner pumps does not matter.
        // After a stall the link is as wide as before: the threshold stays, and the window doubles
        // back each round trip once the peer reads again. One that reads in bursts takes what
        // waited after each pause, which says nothing of the link: its threshold falls too, while
        // it reads so.
        if (p.now - halved_ >= stall_after()) {
            window_ = std::max(kLeast, window_ / 2);
            if (in_bursts_) threshold_ = window_;
            halved_ = p.now;
        }
    }

    if (own_late == Duration::zero()) {
        round_sent_ += p.sent;
        round_lost_ += p.lost;
    }
    if (p.round_trip > Duration::zero() && (round_least_ == Duration::zero() || p.round_trip < round_least_))
        round_least_ = p.round_trip;
    const Duration round = std::max(kLeastLossRound, p.round_trip > Duration::zero() ? p.round_trip : least_round_trip_);
    if (p.now - round_start_ >= round) {
        // Random losses of a link are no congestion: only losses while a queue shows in the round
        // trip all round long (the link holds more than it passes, and drops what overflows; a late
        // pass or a burst of acknowledgements raises it for a moment only), or losses of a large
        // share of what was sent, shrink the window. A stalled peer's pieces are all late; its stall
        // already shrank the window.
        const bool queue = round_least_ - least_round_trip_ >= std::max(kQueueShows, least_round_trip_ / 8);
        // Counted against what the window lets on the way, too: a round in which only pieces sent
        // again went out (all else waiting behind a lost one) loses no large share of the window.
        const std::uint64_t on_the_way = std::max<std::uint64_t>(round_sent_, window_ / kPiece);
        const bool congested = (queue && round_lost_ > 0) || round_lost_ * kCongestedOneIn > on_the_way;
        if (!stall_in_round_ && congested) {
            window_ = std::max(kLeast, window_ / 10 * 7);
            threshold_ = window_;
        }
        round_start_ = p.now;
        round_sent_ = round_lost_ = 0;
        round_least_ = Duration::zero();
        stall_in_round_ = stalled_;
    }
}

bool SendWindow::reads_in_bursts(Clock::time_point now) const {
    return in_bursts_ && now - last_stalled_ < kBurstsSeen;
}

void SendWindow::leave_bursts() {
    if (!in_bursts_) return;
    in_bursts_ = false;
    threshold_ = std::max(threshold_, steady_threshold_);
}

bool SendWindow::read_steadily() const {
    if (reading_since_.at == Clock::time_point{} || last_prompt_.at == Clock::time_point{}) return false;
    return (last_prompt_.at - reading_since_.at) - (last_prompt_.own_late - reading_since_.own_late) >= kReadsAgain;
}

SendWindow::Duration SendWindow::acknowledged_waited(Clock::time_point now) {
    const Handed* newest = nullptr;
    Handed popped{};
    while (count_ > 0 && handed_[first_].through < acknowledged_total_) {
        popped = handed_[first_];
        newest = &popped;
        first_ = (first_ + 1) % handed_.size();
        --count_;
    }
    if (count_ > 0) newest = &handed_[first_];
    if (!newest) return Duration::zero();
    return (now - newest->at) - (own_late_total_ - newest->own_late);
}

void SendWindow::grow(std::uint64_t acknowledged) {
    if (window_ < threshold_) {
        window_ = static_cast<std::size_t>(std::min<std::uint64_t>(window_ + acknowledged, most_));
        return;
    }
    // One that reads in bursts has round trips as long as its pauses, which say nothing of its link.
    const Duration round_trip = in_bursts_ ? least_round_trip_ : std::max(least_round_trip_, latest_round_trip_);
    const std::uint64_t scale = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(round_trip / kGrowthStep));
    const std::uint64_t step = kPiece * scale * acknowledged / window_;
    window_ = static_cast<std::size_t>(std::min<std::uint64_t>(window_ + std::max<std::uint64_t>(step, 1), most_));
}

}  // namespace kest::platform
