#include "platform/send_window.hpp"

#include <algorithm>

namespace kest::platform {

namespace {
// Above the threshold a window grows by one piece a round trip for every this much of the recent
// least round trip: a far peer regains a halved window in about the time a near one does.
constexpr SendWindow::Duration kGrowthStep = std::chrono::milliseconds(10);
}  // namespace

SendWindow::SendWindow(std::size_t most) : most_(std::max(most, kLeast)), threshold_(most_) {}

SendWindow::Duration SendWindow::recent_least_round_trip() const {
    // None yet (all that were seen, the peer read in bursts): the least seen.
    const Duration recent = recent_least_.value();
    return recent > Duration::zero() ? recent : least_round_trip_;
}

bool SendWindow::at_the_top(Duration round_trip, Duration base) const {
    return round_trip - base >= kQueueFull && round_trip >= recent_highest_.value() - kAtTheTop;
}

SendWindow::Duration SendWindow::stall_after() const { return std::max(kLeastStall, 4 * least_round_trip_); }

void SendWindow::pass(const Pass& p) {
    if (p.round_trip > Duration::zero()) {
        if (least_round_trip_ == Duration::zero() || p.round_trip < least_round_trip_) least_round_trip_ = p.round_trip;
        // The round trip of one that reads in bursts holds its pauses, not the link's queue.
        if (!reads_in_bursts(p.now)) {
            recent_least_.note(p.now, p.round_trip);
            recent_highest_.note(p.now, p.round_trip);
        }
    }
    if (progress_ == Clock::time_point{}) progress_ = halved_ = round_start_ = last_pass_ = span_start_ = p.now;
    // Time in which the owner did not pass counts for no stall: its peer could not be heard then,
    // and what the datagram layer sent again meanwhile was sent again for the owner's lateness.
    const Duration own_late = p.now - last_pass_ > kLongestPass ? p.now - last_pass_ - kLongestPass : Duration::zero();
    last_pass_ = p.now;
    progress_ += own_late;
    halved_ += own_late;
    span_start_ += own_late;

    if (p.handed > 0) {
        handed_total_ += p.handed;
        if (count_ == handed_.size()) {
            handed_[(first_ + count_ - 1) % handed_.size()].through = handed_total_;
        } else {
            handed_[(first_ + count_) % handed_.size()] = Handed{p.now, handed_total_};
            ++count_;
        }
    }
    if (p.acknowledged > 0 || !p.waiting) {
        progress_ = halved_ = p.now;
        stalled_ = false;
        if (p.acknowledged > 0) {
            acknowledged_total_ += p.acknowledged;
            const bool prompt = p.now - acknowledged_handed_at(p.now) < stall_after();
            if (prompt && p.limited) grow(p.acknowledged, p.round_trip);
            if (prompt && reading_since_ == Clock::time_point{}) reading_since_ = p.now;
            last_acknowledged_ = p.now;
        }
    } else if (p.now - progress_ >= stall_after()) {
        if (!stalled_) {
            // A stall soon after the last one ended: the peer reads in bursts, not after a hiccup.
            repeated_ = last_stalled_ != Clock::time_point{} && p.now - last_stalled_ < kBurstsSeen;
            reading_since_ = Clock::time_point{};
        }
        stalled_ = stall_in_round_ = true;
        last_stalled_ = p.now;
        // Once a stall period, not once a pass, so that how often the owner pumps does not matter.
        // After a lone stall the link is as wide as before: the threshold stays, and the window
        // doubles back each round trip once the peer reads again. One that reads in bursts takes
        // what waited after each pause, which says nothing of the link: its threshold falls too.
        if (p.now - halved_ >= stall_after()) {
            window_ = std::max(kLeast, window_ / 2);
            if (repeated_) threshold_ = window_;
            halved_ = p.now;
        }
    }

    judge_taking(p);

    ++round_passes_;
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
        // An acknowledgement is measured only at the owner's next pass: passes further apart than
        // its usual raise every round trip of the round by about as much (and on a busy machine the
        // rest of the way is slow too), which is no queue on the link.
        const Duration gap = (p.now - round_start_) / std::max(1, round_passes_);
        if (least_gap_ == Duration::zero() || gap < least_gap_) least_gap_ = gap;
        const Duration late = gap - least_gap_;
        const Duration recent = recent_least_round_trip();
        const bool queue = round_least_ - recent >= std::max(kQueueShows, recent / 8) + late ||
                           at_the_top(round_least_, least_round_trip_ + late);
        // Counted against what the window lets on the way, too: a round in which only pieces sent
        // again went out (all else waiting behind a lost one) loses no large share of the window.
        const std::uint64_t on_the_way = std::max<std::uint64_t>(round_sent_, window_ / kPiece);
        // Pieces sent before a cut that the queue dropped are found lost up to a round trip and
        // more later: in the round after it, they are the overflow it was cut for, not another.
        const bool congested = (queue && round_lost_ > 0 && !cut_last_round_) || round_lost_ * kCongestedOneIn > on_the_way;
        cut_last_round_ = !stall_in_round_ && congested;
        if (cut_last_round_) {
            window_ = std::max(kLeast, window_ / 10 * 7);
            threshold_ = window_;
        }
        round_start_ = p.now;
        round_sent_ = round_lost_ = 0;
        round_passes_ = 0;
        round_least_ = Duration::zero();
        stall_in_round_ = stalled_;
    }
}

void SendWindow::judge_taking(const Pass& p) {
    span_acknowledged_ += p.acknowledged;
    span_waited_ = span_waited_ && p.waiting;
    span_stalled_ = span_stalled_ || stalled_;
    if (p.now - span_start_ >= kTakingSpan) {
        // Several spans running, so that a reader that pauses for a second or two now and then is
        // not taken for one.
        const bool little = span_waited_ && span_stalled_ && span_acknowledged_ < kTakesLittle;
        little_spans_ = little ? little_spans_ + 1 : 0;
        if (little_spans_ >= kLittleSpans) takes_little_ = true;
        last_span_acknowledged_ = span_acknowledged_;
        span_acknowledged_ = 0;
        span_waited_ = true;
        span_stalled_ = stalled_;
        span_start_ = p.now;
    }
    if (!p.waiting || last_span_acknowledged_ + span_acknowledged_ >= kTakesLittle) takes_little_ = false;
}

std::size_t SendWindow::limit() const {
    if (!takes_little_) return window_;
    const std::uint64_t taken = last_span_acknowledged_ + span_acknowledged_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(window_, kLeastWhileTakingLittle + 2 * taken));
}

bool SendWindow::reads_in_bursts(Clock::time_point now) const {
    if (last_stalled_ == Clock::time_point{} || now - last_stalled_ >= kBurstsSeen) return false;
    // One that reads promptly again for a while reads steadily. After stalls close together, that
    // is for longer than one that reads in bursts reads between its stops, and the reading runs to
    // its last acknowledgement, not to now: a stop that began is no reading, however late it is
    // seen to be one.
    if (reading_since_ == Clock::time_point{}) return true;
    if (repeated_) return last_acknowledged_ - reading_since_ < kReadsSteadily;
    return now - reading_since_ < kReadsAgain;
}

SendWindow::Clock::time_point SendWindow::acknowledged_handed_at(Clock::time_point now) {
    Clock::time_point at = now;
    while (count_ > 0 && handed_[first_].through < acknowledged_total_) {
        at = handed_[first_].at;
        first_ = (first_ + 1) % handed_.size();
        --count_;
    }
    return count_ > 0 ? handed_[first_].at : at;
}

void SendWindow::grow(std::uint64_t acknowledged, Duration round_trip) {
    if (window_ < threshold_) {
        window_ = static_cast<std::size_t>(std::min<std::uint64_t>(window_ + acknowledged, most_));
        return;
    }
    // Once a queue grew to the top it reached lately, one piece a round trip: there it overflows.
    const Duration recent = recent_least_round_trip();
    const std::uint64_t scale =
        at_the_top(round_trip, recent) ? 1 : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(recent / kGrowthStep));
    const std::uint64_t step = kPiece * scale * acknowledged / window_;
    window_ = static_cast<std::size_t>(std::min<std::uint64_t>(window_ + std::max<std::uint64_t>(step, 1), most_));
}

void SendWindow::Recent::note(Clock::time_point now, Duration sample) {
    if (current == Duration::zero() || (highest ? sample > current : sample < current)) current = sample;
    if (start == Clock::time_point{}) start = now;
    if (now - start >= span / 2) {
        before = current;
        current = sample;
        start = now;
    }
}

SendWindow::Duration SendWindow::Recent::value() const {
    if (before == Duration::zero()) return current;
    return highest ? std::max(current, before) : std::min(current, before);
}

}  // namespace kest::platform
