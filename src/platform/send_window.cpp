#include "platform/send_window.hpp"

#include <algorithm>

namespace kest::platform {

namespace {
// Above the threshold a window grows by one piece a round trip for every this much of the least
// round trip: a far peer regains a halved window in about the time a near one does.
constexpr SendWindow::Duration kGrowthStep = std::chrono::milliseconds(10);
}  // namespace

SendWindow::SendWindow(std::size_t most) : most_(std::max(most, kLeast)), threshold_(most_) {}

SendWindow::Duration SendWindow::stall_after() const { return std::max(kLeastStall, 4 * least_round_trip_); }

void SendWindow::pass(const Pass& p) {
    if (p.round_trip > Duration::zero() && (least_round_trip_ == Duration::zero() || p.round_trip < least_round_trip_))
        least_round_trip_ = p.round_trip;
    if (progress_ == Clock::time_point{}) progress_ = halved_ = round_start_ = p.now;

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
            if (prompt && p.limited) grow(p.acknowledged);
        }
    } else if (p.now - progress_ >= stall_after()) {
        stalled_ = stall_in_round_ = true;
        last_stalled_ = p.now;
        // Once a stall period, not once a pass, so that how often the owner pumps does not matter.
        if (p.now - halved_ >= stall_after()) {
            window_ = std::max(kLeast, window_ / 2);
            threshold_ = window_;
            halved_ = p.now;
        }
    }

    round_sent_ += p.sent;
    round_lost_ += p.lost;
    const Duration round = std::max(kLeastLossRound, p.round_trip > Duration::zero() ? p.round_trip : least_round_trip_);
    if (p.now - round_start_ >= round) {
        // A stalled peer's pieces are all late; its stall already shrank the window.
        if (!stall_in_round_ && round_lost_ * kCongestedOneIn > round_sent_) {
            window_ = std::max(kLeast, window_ / 10 * 7);
            threshold_ = window_;
        }
        round_start_ = p.now;
        round_sent_ = round_lost_ = 0;
        stall_in_round_ = stalled_;
    }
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

void SendWindow::grow(std::uint64_t acknowledged) {
    if (window_ < threshold_) {
        window_ = static_cast<std::size_t>(std::min<std::uint64_t>(window_ + acknowledged, most_));
        return;
    }
    const std::uint64_t scale = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(least_round_trip_ / kGrowthStep));
    const std::uint64_t step = kPiece * scale * acknowledged / window_;
    window_ = static_cast<std::size_t>(std::min<std::uint64_t>(window_ + std::max<std::uint64_t>(step, 1), most_));
}

}  // namespace kest::platform
