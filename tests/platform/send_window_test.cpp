// A listen side's send window, driven by a peer simulated pass by pass: what is sent each 10 ms
// pass is acknowledged a round trip later while the peer reads (at once when it next reads, when it
// does not), a share of it is sent again as lost, and the round trip is smoothed from each
// acknowledgement as the datagram layer smooths it.
#include "platform/send_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace kest::platform {
namespace {

using namespace std::chrono_literals;
using Clock = SendWindow::Clock;
using Duration = SendWindow::Duration;

constexpr std::size_t kMost = 3 * 1024 * 1024;
constexpr auto kPass = 10ms;

struct Peer {
    Duration round_trip = 10ms;
    double lost_share = 0.0;
    // Whether the peer reads (and so acknowledges) at a time since the start.
    std::function<bool(Duration)> reads = [](Duration) { return true; };
    bool endless = true;  // always more to send than the window lets through
    // A narrow link: it passes `rate` bytes a second, queues what it cannot pass at once (which
    // adds to the round trip) and drops what overflows `queue` bytes; 0: no such link.
    std::size_t rate = 0, queue = 0;
    // When set, the peer reads its socket but acknowledges only one piece every so often.
    Duration one_piece_every{};
    // A machine that gets busy: from `from` on the owner passes every `pass` and the rest of the
    // way takes `slower` more.
    struct Busy {
        Duration from = Duration::max();
        Duration pass = kPass;
        Duration slower{};
    } busy;
};

struct Seen {
    std::size_t most = 0;
    std::size_t last = 0;
    std::size_t least_after_start = SIZE_MAX;
    std::uint64_t acknowledged = 0;
    std::uint64_t sent = 0, lost = 0;  // pieces
    // What the peer was let have on the way: the most, and whether it was ever less than its window
    // because it took far less than it was sent.
    std::size_t most_limit = 0;
    bool took_little = false;
    bool always_in_bursts = true;  // taken to read in bursts at every pass
};

class Simulated {
public:
    explicit Simulated(Peer peer) : peer_(std::move(peer)), smoothed_(peer_.round_trip) {}

    // Passes for `lasting`; what the window was meanwhile.
    Seen run(Duration lasting) {
        Seen seen;
        for (const Clock::time_point until = now_ + lasting; now_ < until;) {
            const std::uint64_t acknowledged = pass();
            seen.most = std::max(seen.most, window_.window());
            seen.least_after_start = std::min(seen.least_after_start, window_.window());
            seen.acknowledged += acknowledged;
            seen.sent += last_sent_;
            seen.lost += last_lost_;
            seen.most_limit = std::max(seen.most_limit, window_.limit());
            seen.took_little = seen.took_little || window_.takes_little();
            seen.always_in_bursts = seen.always_in_bursts && reads_in_bursts();
        }
        seen.last = window_.window();
        return seen;
    }
    // Passes until one that acknowledges something.
    void until_acknowledged() {
        while (pass() == 0) {
        }
    }
    SendWindow& window() { return window_; }
    Peer& peer() { return peer_; }
    bool reads_in_bursts() const { return window_.reads_in_bursts(now_); }

private:
    // One pass; what it acknowledged.
    std::uint64_t pass() {
        std::uint64_t acknowledged = 0;
        if (peer_.one_piece_every > Duration::zero()) {
            if ((now_ - start_) % peer_.one_piece_every < kPass && !flight_.empty() && flight_.front().arrives <= now_) {
                acknowledged = std::min<std::uint64_t>(SendWindow::kPiece, flight_.front().bytes);
                flight_.front().bytes -= acknowledged;
                on_the_way_ -= acknowledged;
                if (flight_.front().bytes == 0) flight_.pop_front();
            }
        } else if (peer_.reads(now_ - start_)) {
            while (!flight_.empty() && flight_.front().arrives <= now_) {
                acknowledged += flight_.front().bytes;
                const Duration sample = now_ - flight_.front().sent;
                smoothed_ += (sample - smoothed_) / 8;
                on_the_way_ -= flight_.front().bytes;
                flight_.pop_front();
            }
        }
        const std::size_t room = window_.limit() - std::min(window_.limit(), on_the_way_);
        const std::uint64_t pieces = room / SendWindow::kPiece;
        lost_carry_ += static_cast<double>(pieces) * peer_.lost_share;
        auto lost = static_cast<std::uint64_t>(lost_carry_);
        lost_carry_ -= static_cast<double>(lost);
        lost += overflowed_;
        last_sent_ = pieces;
        last_lost_ = lost;
        window_.pass(SendWindow::Pass{now_, handed_, acknowledged, pieces, lost, true, peer_.endless, smoothed_});
        const std::size_t send = window_.limit() - std::min(window_.limit(), on_the_way_);
        const bool busy = now_ - start_ >= peer_.busy.from;
        handed_ = send;  // told with the next pass, as the socket layer tells it
        overflowed_ = 0;
        if (send > 0) {
            Duration queued{};
            if (peer_.rate > 0) {
                // What the link holds beyond a round trip's worth waits in its queue; past it, it is
                // dropped (told as lost with the next pass, and taken as sent again).
                const auto passes = static_cast<std::size_t>(static_cast<double>(peer_.rate) *
                                                             std::chrono::duration<double>(peer_.round_trip).count());
                const std::size_t waiting = on_the_way_ + send - std::min(on_the_way_ + send, passes);
                if (waiting > peer_.queue) overflowed_ = (waiting - peer_.queue) / SendWindow::kPiece;
                queued = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
                    static_cast<double>(std::min(waiting, peer_.queue)) / static_cast<double>(peer_.rate)));
            }
            flight_.push_back(Flight{now_, now_ + peer_.round_trip + (busy ? peer_.busy.slower : Duration::zero()) + queued, send});
            on_the_way_ += send;
        }
        now_ += busy ? peer_.busy.pass : kPass;
        return acknowledged;
    }

    struct Flight {
        Clock::time_point sent, arrives;
        std::size_t bytes;
    };
    Peer peer_;
    SendWindow window_{kMost};
    Clock::time_point start_ = Clock::time_point{} + 1h;
    Clock::time_point now_ = start_;
    Duration smoothed_;
    std::deque<Flight> flight_;
    std::size_t on_the_way_ = 0;
    std::uint64_t handed_ = 0;
    double lost_carry_ = 0.0;
    std::uint64_t overflowed_ = 0, last_sent_ = 0, last_lost_ = 0;
};

// A reader that takes everything: the window reaches its largest within a few round trips, and so
// the link's rate, near or far; random losses of a few in a hundred leave it there (they are no
// congestion), a link that loses a large share shrinks it.
TEST(SendWindow, AReaderThatTakesEverythingFillsTheLinkAtAnyRoundTripUnlessItIsCongested) {
    struct Case {
        const char* what;
        Duration round_trip;
        double lost_share;
        std::size_t at_least, at_most;  // the window after 4 s
    };
    const Case cases[] = {
        {"loopback", 2ms, 0.0, kMost, kMost},
        {"40 ms", 40ms, 0.0, kMost, kMost},
        {"150 ms", 150ms, 0.0, kMost, kMost},
        {"300 ms", 300ms, 0.0, kMost, kMost},
        {"150 ms, 2 % sent again", 150ms, 0.02, kMost, kMost},
        {"300 ms, 4 % sent again", 300ms, 0.04, kMost, kMost},
        {"40 ms, 3 % sent again", 40ms, 0.03, kMost, kMost},
        {"loopback, 6 % sent again", 2ms, 0.06, kMost, kMost},
        {"150 ms, a third sent again", 150ms, 0.34, SendWindow::kLeast, 256 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Simulated sim(Peer{c.round_trip, c.lost_share});
        const Seen seen = sim.run(4s);
        EXPECT_GE(seen.last, c.at_least);
        EXPECT_LE(seen.last, c.at_most);
        EXPECT_FALSE(sim.window().stalled());
        EXPECT_FALSE(sim.reads_in_bursts());
    }
}

// A far reader's first acknowledgement comes a round trip after it was sent: that is no stall. One
// that stops acknowledging is stalled after four times its least round trip (at least 100 ms), and its
// window halves once each such time, down to the least, not once a pass.
TEST(SendWindow, AStallIsJudgedFromTheLeastRoundTripAndHalvesTheWindowOnceAStallTime) {
    for (const Duration round_trip : {Duration(2ms), Duration(150ms), Duration(300ms)}) {
        SCOPED_TRACE((std::chrono::duration<double, std::milli>(round_trip).count()));
        Simulated sim(Peer{round_trip});
        sim.run(4s);
        sim.until_acknowledged();
        ASSERT_EQ(sim.window().window(), kMost);
        const Duration stall = std::max<Duration>(100ms, 4 * round_trip);
        EXPECT_EQ(sim.window().stall_after(), stall);

        sim.peer().reads = [](Duration) { return false; };
        // Passes of 10 ms: just short of the stall time, nothing changes.
        const Seen before = sim.run(stall - kPass);
        EXPECT_EQ(before.last, kMost);
        EXPECT_FALSE(sim.window().stalled());
        const Seen first = sim.run(2 * kPass);
        EXPECT_TRUE(sim.window().stalled());
        EXPECT_EQ(first.last, kMost / 2);
        const Seen second = sim.run(stall);
        EXPECT_EQ(second.last, kMost / 4);
        const Seen long_after = sim.run(60 * stall);
        EXPECT_EQ(long_after.last, SendWindow::kLeast);

        // After a lone stall it reads in bursts until it has acknowledged promptly again for a
        // while; its window doubles back each round trip, as the link is as wide as before.
        EXPECT_TRUE(sim.reads_in_bursts());
        sim.peer().reads = [](Duration) { return true; };
        sim.until_acknowledged();
        EXPECT_TRUE(sim.reads_in_bursts());
        sim.run(SendWindow::kReadsAgain + 2 * round_trip + 3 * kPass);
        EXPECT_FALSE(sim.reads_in_bursts());
        EXPECT_EQ(sim.run(10 * round_trip + 10 * kPass).last, kMost);
    }
}

// Peers that acknowledge seldom and all at once (every half second near, every second 150 ms away:
// more than four round trips apart), or read for 0.3 s every 2.3 s, keep a small window however
// long they go on: their late acknowledgements are of what they took at once, not a far link's.
// They, and one whose link stops for 0.3 s of every second, are taken to read in bursts throughout.
TEST(SendWindow, APeerThatAcknowledgesInBurstsKeepsASmallWindow) {
    struct Case {
        const char* what;
        Duration round_trip;
        std::function<bool(Duration)> reads;
        std::size_t at_most;
    };
    const auto every = [](Duration period, Duration reading) {
        return [=](Duration since) { return since % period < reading; };
    };
    const Case cases[] = {
        {"all at once every 0.5 s", 2ms, every(500ms, kPass), SendWindow::kLeast},
        {"all at once every second, 150 ms away", 150ms, every(1000ms, kPass), SendWindow::kLeast},
        {"for 0.3 s every 2.3 s", 2ms, every(2300ms, 300ms), 128 * 1024},
        {"for 0.3 s every 2.3 s, 150 ms away", 150ms, every(2300ms, 300ms), 128 * 1024},
        {"for 0.7 s every second", 2ms, every(1000ms, 700ms), kMost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer{c.round_trip};
        peer.reads = c.reads;
        Simulated sim(peer);
        // Its window grows while it takes its world at first; then it reads as it does.
        sim.peer().reads = [](Duration) { return true; };
        sim.run(2s);
        sim.peer().reads = [reads = c.reads](Duration since) { return reads(since - 2s); };
        sim.run(10s);  // its first pauses bring the window down
        const Seen seen = sim.run(30s);
        EXPECT_LE(seen.most, c.at_most);
        EXPECT_GT(seen.acknowledged, 0u);
        EXPECT_TRUE(seen.always_in_bursts);
    }
}

// A reader whose machine stops it now and then (two short stops a few seconds apart, as a busy
// machine's hiccups) is taken to read in bursts while it stops, and for a steady reader again
// within a second of reading promptly, near or far.
TEST(SendWindow, APeerThatReadsPromptlyAgainAfterStopsCloseTogetherReadsSteadilyWithinASecond) {
    for (const Duration round_trip : {Duration(2ms), Duration(150ms)}) {
        SCOPED_TRACE((std::chrono::duration<double, std::milli>(round_trip).count()));
        Simulated sim(Peer{round_trip});
        sim.run(4s);
        const auto stop = [&](Duration lasting) {
            sim.peer().reads = [](Duration) { return false; };
            sim.run(lasting);
            EXPECT_TRUE(sim.window().stalled());
            sim.peer().reads = [](Duration) { return true; };
            sim.until_acknowledged();
            EXPECT_TRUE(sim.reads_in_bursts());
        };
        stop(1s);
        sim.run(2s);
        EXPECT_FALSE(sim.reads_in_bursts());
        stop(1s);
        sim.run(SendWindow::kReadsSteadily - 3 * kPass);
        EXPECT_TRUE(sim.reads_in_bursts());
        sim.run(2 * round_trip + 6 * kPass);
        EXPECT_FALSE(sim.reads_in_bursts());
    }
}

// A link narrower than the reader: a queue on the way shows in the round trip, and what overflows
// it is dropped; those losses shrink the window, so it settles near what the link holds and few
// pieces are lost, near or far.
TEST(SendWindow, ANarrowLinksQueueThatOverflowsShrinksTheWindow) {
    for (const Duration round_trip : {Duration(10ms), Duration(150ms)}) {
        SCOPED_TRACE((std::chrono::duration<double, std::milli>(round_trip).count()));
        Peer peer{round_trip};
        peer.rate = 4'000'000;
        peer.queue = 256 * 1024;
        Simulated sim(peer);
        sim.run(3s);
        const Seen seen = sim.run(10s);
        const std::size_t holds = static_cast<std::size_t>(4e6 * std::chrono::duration<double>(round_trip).count()) + peer.queue;
        EXPECT_LE(seen.most, holds + 64 * 1024);
        // Most of the link's rate is taken, and at most a few in a hundred pieces are dropped.
        EXPECT_GE(static_cast<double>(seen.acknowledged) / 10.0, 0.75 * 4e6);
        EXPECT_LE(seen.lost * 100, seen.sent * 3);
        // So too long after the least round trip of the last seconds holds the queue that stands
        // there: filled to the top, it still shows.
        const Seen later = sim.run(30s);
        EXPECT_GE(static_cast<double>(later.acknowledged) / 30.0, 0.75 * 4e6);
        EXPECT_LE(later.lost * 100, later.sent * 3);
    }
}

// On a busy machine the owner's passes come further apart, and an acknowledgement is measured only
// at the next one: the round trip rises by about as much, and more where the rest of the way is
// slow too. That is no queue on the link: a far link's random losses leave the window as it was,
// while a narrow link's overflowing queue still shrinks it.
TEST(SendWindow, PassesFurtherApartRaiseTheRoundTripButShowNoQueue) {
    const Peer::Busy busy{2s, 22ms, 15ms};
    Peer lossy{150ms, 0.03};
    lossy.busy = busy;
    Simulated far(lossy);
    far.run(2s);
    const Seen seen = far.run(5s);
    EXPECT_EQ(seen.least_after_start, kMost);
    EXPECT_FALSE(far.reads_in_bursts());

    Peer narrow{10ms};
    narrow.rate = 4'000'000;
    narrow.queue = 256 * 1024;
    narrow.busy = busy;
    Simulated behind(narrow);
    behind.run(3s);
    EXPECT_LE(behind.run(10s).most, 40'000 + narrow.queue + 64 * 1024);
}

// A peer that reads its socket but acknowledges one piece every second or more, near or far, may
// have little more than that on the way once a second showed it; readers that take what they are
// sent, promptly or in bursts, through a far lossy link or behind a narrow one, are let their
// window; and one that stops for seconds and then reads is let its window again within a few round
// trips.
TEST(SendWindow, APeerThatTakesFarLessThanItIsSentMayHaveLittleOnTheWay) {
    struct Case {
        const char* what;
        Peer peer;
        bool takes_little;
    };
    const auto one_piece_every = [](Duration round_trip, Duration every) {
        Peer peer{round_trip};
        peer.one_piece_every = every;
        return peer;
    };
    const auto reads = [](Duration round_trip, std::function<bool(Duration)> when, double lost_share = 0.0) {
        Peer peer{round_trip, lost_share};
        peer.reads = std::move(when);
        return peer;
    };
    const auto always = [](Duration) { return true; };
    Peer narrow{10ms};
    narrow.rate = 4'000'000;
    narrow.queue = 256 * 1024;
    const Case cases[] = {
        {"one piece every second", one_piece_every(2ms, 1s), true},
        {"one piece every 2 s", one_piece_every(2ms, 2s), true},
        {"one piece every 2 s, 150 ms away", one_piece_every(150ms, 2s), true},
        {"one piece every 5 s", one_piece_every(2ms, 5s), true},
        {"a reader 150 ms away losing 3 in 100", reads(150ms, always, 0.03), false},
        {"all at once every 0.5 s", reads(2ms, [](Duration since) { return since % 500ms < kPass; }), false},
        {"for 0.3 s every 2.3 s, 150 ms away", reads(150ms, [](Duration since) { return since % 2300ms < 300ms; }), false},
        {"behind a 4 MB/s link", narrow, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Simulated sim(c.peer);
        sim.run(3s);
        const Seen seen = sim.run(20s);
        EXPECT_EQ(seen.took_little, c.takes_little);
        if (c.takes_little) EXPECT_LE(seen.most_limit, 8 * SendWindow::kPiece);
        else EXPECT_GE(seen.acknowledged, 16u * SendWindow::kLeast);  // a least window every 1.25 s at least
    }

    for (const Duration round_trip : {Duration(2ms), Duration(150ms)}) {
        SCOPED_TRACE((std::chrono::duration<double, std::milli>(round_trip).count()));
        Simulated sim(Peer{round_trip});
        sim.run(2s);
        sim.peer().reads = [](Duration since) { return since < 2s || since >= 7s; };
        EXPECT_TRUE(sim.run(5s).took_little);
        sim.until_acknowledged();
        sim.run(4 * round_trip + 2 * kPass);
        EXPECT_FALSE(sim.window().takes_little());
        EXPECT_EQ(sim.window().limit(), sim.window().window());
    }
}

// A peer that takes all it is sent, passed every 10 ms: 16 KiB handed over and acknowledged, 12
// pieces sent, `lost` of them sent again, at the given round trip; the passes (counted from the
// first) after which its window was smaller than before.
struct Passes {
    SendWindow window{kMost};
    Clock::time_point now = Clock::time_point{} + 1h;
    int count = 0;
    std::vector<int> cut_at;
    void pass(Duration round_trip, std::uint64_t lost) {
        const std::size_t before = window.window();
        window.pass(SendWindow::Pass{now, 16 * 1024, 16 * 1024, 12, lost, true, true, round_trip});
        if (window.window() < before) cut_at.push_back(count);
        now += kPass;
        ++count;
    }
};

// Two readers behind one narrow link whose queue holds up to 64 ms: the first saw the link empty
// (3 ms), the second connected 4 s later, while the first's queue stood (46 ms), so that the
// least round trip it ever sees holds a queue. Every 2 s the queue fills from 46 to 64 ms over a
// second, stays full and overflows for 0.3 s, then falls back to 46 ms, where a piece is lost at
// random. The late one is cut when the queue overflows, and once it has read behind the queue for
// the span of the recent least, both are cut at the same passes: the first no longer at the
// random loss, for the queue that always stood over the least it saw at first.
TEST(SendWindow, ReadersBehindOneQueueAreCutAlikeWhenItOverflowsHoweverLateTheyJoined) {
    // The round trip and the pieces lost at a pass, counted from the first reader's first.
    const auto link = [](int pass) -> std::pair<Duration, std::uint64_t> {
        if (pass < 100) return {3ms, 0};
        const int in_cycle = pass % 200;
        if (in_cycle < 100) return {46ms + in_cycle * 180us, 0};
        if (in_cycle < 130) return {64ms, 2};
        return {46ms, in_cycle == 160 ? 1u : 0u};
    };
    constexpr int kJoins = 400;
    Passes first, second;
    for (int pass = 0; pass < kJoins + 2000; ++pass) {
        const auto [round_trip, lost] = link(pass);
        first.pass(round_trip, lost);
        if (pass >= kJoins) second.pass(round_trip, lost);
    }
    EXPECT_EQ(first.window.least_round_trip(), 3ms);
    EXPECT_EQ(second.window.least_round_trip(), 46ms);
    // The late one is cut at each overflow, from the first on.
    ASSERT_FALSE(second.cut_at.empty());
    EXPECT_LT(second.cut_at.front(), 200);
    EXPECT_GE(second.cut_at.size(), 10u);
    // Passes counted from the second reader's first.
    std::vector<int> first_late, second_late;
    for (int pass : first.cut_at)
        if (pass >= kJoins + SendWindow::kBaseSpan / kPass) first_late.push_back(pass - kJoins);
    for (int pass : second.cut_at)
        if (pass >= SendWindow::kBaseSpan / kPass) second_late.push_back(pass);
    EXPECT_FALSE(first_late.empty());
    EXPECT_EQ(first_late, second_late);
    EXPECT_EQ(first.window.recent_least_round_trip(), second.window.recent_least_round_trip());
}

// Pieces that an overflowing queue dropped before the window was cut are found lost up to a round
// trip and more later, in the round after the cut: there they are the overflow it was cut for, and
// cut it no further. An overflow after a round without losses cuts it again.
TEST(SendWindow, AnOverflowCutsTheWindowOnce) {
    Passes reader;
    for (int pass = 0; pass < 100; ++pass) reader.pass(3ms, 0);
    // The queue stands at 64 ms; a round is 100 ms, ten passes. A piece is found lost in rounds 1
    // and 2, and in round 4.
    for (int pass = 0; pass < 60; ++pass) {
        const int round = pass / 10;
        reader.pass(64ms, pass % 10 == 5 && (round == 1 || round == 2 || round == 4) ? 1 : 0);
    }
    EXPECT_EQ(reader.cut_at.size(), 2u);
}

// A link's random losses, while the round trip sits about a pass over the least for long, are no
// queue filled to the top, near or far: the window is never cut.
TEST(SendWindow, RandomLossesWhileTheRoundTripSitsAPassOverTheLeastAreNoCongestion) {
    for (const Duration least : {Duration(2ms), Duration(40ms), Duration(150ms)}) {
        SCOPED_TRACE((std::chrono::duration<double, std::milli>(least).count()));
        Passes reader;
        for (int pass = 0; pass < 50; ++pass) reader.pass(least, 0);
        // For a second at a time 13 ms over the least, then 8 ms; a piece of 12 lost every pass.
        for (int pass = 0; pass < 2000; ++pass) reader.pass(least + ((pass / 100) % 2 == 0 ? 13ms : 8ms), 1);
        EXPECT_TRUE(reader.cut_at.empty());
        EXPECT_EQ(reader.window.window(), kMost);
    }
}

// Time in which the owner did not pass counts for no stall: a peer silent while the owner itself was
// away for 400 ms is not stalled at the owner's next pass, and the pieces the layer sent again for
// the owner's lateness are no congestion; silence while the owner passes is a stall as before.
TEST(SendWindow, TimeTheOwnerDidNotPassCountsForNoStall) {
    SendWindow window(kMost);
    Clock::time_point now = Clock::time_point{} + 1h;
    const auto pass = [&](std::uint64_t acknowledged, std::uint64_t lost) {
        window.pass(SendWindow::Pass{now, 16 * 1024, acknowledged, 12, lost, true, true, 10ms});
        now += kPass;
    };
    for (int i = 0; i < 100; ++i) pass(16 * 1024, 0);
    const std::size_t before = window.window();
    now += 400ms;
    pass(0, 200);
    EXPECT_FALSE(window.stalled());
    for (int i = 0; i < 20; ++i) pass(16 * 1024, 0);
    EXPECT_GE(window.window(), before);
    EXPECT_FALSE(window.reads_in_bursts(now));
    for (int i = 0; i < 11; ++i) pass(0, 0);
    EXPECT_TRUE(window.stalled());
}

// A peer with nothing to send is not stalled however long it acknowledges nothing, and a peer whose
// window does not hold it back does not grow it.
TEST(SendWindow, APeerWithNothingToSendNeitherStallsNorGrows) {
    SendWindow window(kMost);
    const Clock::time_point start = Clock::time_point{} + 1h;
    for (int i = 0; i < 200; ++i)
        window.pass(SendWindow::Pass{start + i * kPass, 0, 0, 0, 0, false, false, 5ms});
    EXPECT_FALSE(window.stalled());
    EXPECT_EQ(window.window(), SendWindow::kLeast);
    for (int i = 200; i < 400; ++i)
        window.pass(SendWindow::Pass{start + i * kPass, 16 * 1024, 16 * 1024, 12, 0, true, false, 5ms});
    EXPECT_EQ(window.window(), SendWindow::kLeast);
}

}  // namespace
}  // namespace kest::platform
