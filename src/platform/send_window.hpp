#pragma once
// How much a listen side lets one peer have on the way (sent and not acknowledged), from what the
// peer acknowledges, what the datagram layer had to send again and the round trip the connection
// measures: no sockets, so that a test drives it with acknowledgements, losses and times alone.
//
// Its rules are a congestion controller's, with the peer's round trip as their clock:
// - It starts at `kLeast`. Below its threshold it grows by what is acknowledged (doubling every
//   round trip); above it by one piece per 10 ms of the recent least round trip (below), every
//   round trip (so about as fast in time at any distance), but by one piece a round trip while the
//   round trip is `kQueueFull` over that least and within `kAtTheTop` of the highest it reached
//   lately (below): at the top of a queue, where it overflows. It grows only while the peer had
//   more to send than the window let through, and only with prompt acknowledgements: of data handed
//   over less than `stall_after` before. A peer that takes what came all at once now and then
//   acknowledges data that waited for it: its window does not grow with that.
// - It has stalled when the peer had something on the way and acknowledged nothing for
//   `stall_after`: four times the least round trip seen (a piece lost, sent again a round trip and
//   some later and acknowledged a round trip after that, is no stall), at least 100 ms. Of the time
//   between two passes only `kLongestPass` counts: the rest the owner itself was late, and its peer
//   could not be heard. Each stall halves the window (down to `kLeast`), once a stall time. The
//   least round trip, not the latest, tells a far reader (whose acknowledgements come a round trip
//   late but keep coming) from one that reads in bursts (whose acknowledgements come late because
//   it stopped reading): the latter's late ones raise the smoothed round trip, not the least.
// - A lone stall (a hiccup) leaves the threshold as it was: the window doubles back each round trip
//   once the peer reads again, and the peer is taken to read in bursts only until it has
//   acknowledged promptly again for `kReadsAgain`. A stall less than `kBurstsSeen` after the last
//   one shows a peer that reads in bursts: its threshold halves with its window, and it is taken
//   to read in bursts until `kBurstsSeen` after its last stall, unless it acknowledges promptly for
//   `kReadsSteadily` running (longer than a link that stops for 0.3 s of every second reads between
//   its stops). What is kept waiting for such a peer would only be held while it does not read, so
//   its owner keeps little (`reads_in_bursts`).
// - Losses are judged a round trip (at least 100 ms) at a time, leaving out what the datagram layer
//   sent again for the owner's own late passes. Random losses of a link are no congestion: the
//   window falls to 0.7 of itself, once for the round, only when pieces were lost while a queue
//   showed in the round trip all round long, or when more than one piece in `kCongestedOneIn` had
//   to be sent again, of those sent in it or of what the window lets on the way, when more (in a
//   round in which all else waited behind a lost piece, only pieces sent again go out). A queue
//   shows (a link that queues what it cannot pass at once, and drops what overflows) when the
//   round trip stayed `kQueueShows`, or an eighth of the least, over the recent least; or when it
//   stayed `kQueueFull` over the least seen at all and within `kAtTheTop` of the highest it
//   reached in the last `kTopSpan` or so: a queue filled to the top, where it overflows. Passes
//   further apart than the owner's usual raise both bars by as much: an acknowledgement is
//   measured only at the next pass. In the round after a cut, losses while a queue shows do not
//   cut it again: pieces the queue dropped before the cut are found lost up to a round trip and
//   more later, and they are the overflow it was cut for.
//   The recent least is the least round trip of the last `kBaseSpan` or so (while the peer is not
//   taken to read in bursts: its round trip then holds its pauses), not of all time. A reader that
//   connects while another's queue stands on a link they share never sees the link empty, and
//   measures a least that holds the queue: judged from that least alone, it would take its
//   overflow losses for random ones and grow as a far reader, while the reader that saw the link
//   empty is cut at each loss, and the late one takes the link. Once a queue stood for
//   `kBaseSpan`, both go by the same least, grow alike and judge alike; the queue, which no longer
//   shows over that least, shows filled to the top (over the least seen at all, so that a lone
//   reader whose queue stays full still sees it).
//   So a few losses in a hundred, near or far, whose round trip wanders (by the owner's and the
//   peer's passes) less than `kQueueFull` over its least, and an acknowledgement lost with its
//   datagram (which has the layer send again the up to 32 pieces it acknowledged), leave the window
//   as it is, while a narrow link's overflowing queue holds it near what the link passes.
// - A peer that stalled in each of `kLittleSpans` seconds running, in which data waited all along
//   and it acknowledged less than `kTakesLittle`, takes far less than it is sent. While it does,
//   what it may have on the way is two pieces and twice what it acknowledged in the last second or
//   two (`limit`), so that what is sent again to it (which it does not take) is bounded by what it
//   takes, not by its window. That ends once it acknowledges `kTakesLittle` in that time or has
//   nothing waiting: a peer that reads again after a stop takes what comes at once, and what it
//   may have doubles a round trip.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kest::platform {

class SendWindow {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;

    // The datagram layer's own largest window.
    static constexpr std::size_t kLeast = 64 * 1024;
    // A datagram's payload, about: the step of growth above the threshold.
    static constexpr std::size_t kPiece = 1400;
    static constexpr Duration kLeastStall = std::chrono::milliseconds(100);
    // The least time over which losses are judged, and the share of pieces sent again in it (of
    // those sent, or of the window's) past which the link is taken to be congested whatever its
    // round trip.
    static constexpr Duration kLeastLossRound = std::chrono::milliseconds(100);
    static constexpr std::uint64_t kCongestedOneIn = 4;
    // How far the round trip must stay over the recent least (or an eighth of it, when more) all
    // round long for a queue on the way to show: then any loss in it is the queue overflowing.
    static constexpr Duration kQueueShows = std::chrono::milliseconds(20);
    // The span of the recent least round trip, and of the highest that a full queue reaches; and how
    // far over the least seen and near that highest the round trip must stay all round long for a
    // full queue to show. A link's random losses with the round trip steady never do: its round
    // trip wanders by about a pass (10 ms) over the least, and seldom all round long near its
    // highest.
    static constexpr Duration kBaseSpan = std::chrono::seconds(10);
    static constexpr Duration kTopSpan = std::chrono::seconds(2);
    static constexpr Duration kQueueFull = std::chrono::milliseconds(15);
    static constexpr Duration kAtTheTop = std::chrono::milliseconds(3);
    // A stall less than `kBurstsSeen` after the last one ended shows a peer that reads in bursts;
    // then it is taken to for `kBurstsSeen` after its last stall, or until it has acknowledged
    // promptly for `kReadsSteadily` running. After a lone stall (a hiccup) it is taken to only
    // until it has acknowledged promptly again for `kReadsAgain`.
    static constexpr Duration kBurstsSeen = std::chrono::seconds(10);
    static constexpr Duration kReadsAgain = std::chrono::milliseconds(250);
    static constexpr Duration kReadsSteadily = std::chrono::milliseconds(900);
    // Of the time between two passes, at most this much counts towards a stall: the rest the owner
    // was late, not the peer.
    static constexpr Duration kLongestPass = std::chrono::milliseconds(25);
    // Acknowledged bytes a second below which a peer that stalls takes far less than it is sent,
    // and the span over which they are counted.
    static constexpr std::uint64_t kTakesLittle = 8 * 1024;
    static constexpr Duration kTakingSpan = std::chrono::seconds(1);
    static constexpr int kLittleSpans = 3;
    // What such a peer may have on the way however little it takes: its oldest piece and the one
    // after it, so that one that acknowledges only the last piece it read does not take its oldest
    // for good measure.
    static constexpr std::size_t kLeastWhileTakingLittle = 2 * kPiece;

    // What happened since the last pass.
    struct Pass {
        Clock::time_point now{};
        std::uint64_t handed = 0;        // bytes handed over to be sent (for the first time)
        std::uint64_t acknowledged = 0;  // bytes
        // Pieces sent, and pieces whose acknowledgement was late so that they were sent again.
        std::uint64_t sent = 0;
        std::uint64_t lost = 0;
        bool waiting = false;  // something was on the way or waited to be sent
        bool limited = false;  // more waited than the window let through
        Duration round_trip{};  // as the connection measures it (smoothed); zero: not yet
    };

    // `most`: the largest window.
    explicit SendWindow(std::size_t most);

    void pass(const Pass& p);

    std::size_t window() const { return window_; }
    // What the peer may have on the way: its window, or less while it takes far less than it is
    // sent.
    std::size_t limit() const;
    bool takes_little() const { return takes_little_; }
    // Whether, as of the last pass, the peer had something on the way and acknowledged nothing for
    // `stall_after`.
    bool stalled() const { return stalled_; }
    // Whether the peer takes data in bursts, now and then stopping for longer than its round trip
    // explains: it stalled less than `kBurstsSeen` before `now` and has not acknowledged promptly
    // since for `kReadsSteadily` (after a stall soon after another) or `kReadsAgain` (after a
    // lone one).
    bool reads_in_bursts(Clock::time_point now) const;
    Duration stall_after() const;
    // The least round trip seen at all (by which stalls are judged), and of the last `kBaseSpan`
    // or so (by which losses are judged and the window grows).
    Duration least_round_trip() const { return least_round_trip_; }
    Duration recent_least_round_trip() const;

private:
    void grow(std::uint64_t acknowledged, Duration round_trip);
    // Whether a round trip is `kQueueFull` over `base` and within `kAtTheTop` of the highest of
    // the last `kTopSpan` or so: at the top of a queue, where it overflows.
    bool at_the_top(Duration round_trip, Duration base) const;
    void judge_taking(const Pass& p);

    std::size_t most_;
    std::size_t window_ = kLeast;
    std::size_t threshold_;
    Duration least_round_trip_ = Duration::zero();
    // The least (or highest) round trip of the last `span` or so, kept as that of the current half
    // span and of the half before, so that it allocates nothing.
    struct Recent {
        bool highest = false;
        Duration span{};
        Clock::time_point start{};
        Duration current{}, before{};
        void note(Clock::time_point now, Duration sample);
        Duration value() const;
    };
    Recent recent_least_{false, kBaseSpan}, recent_highest_{true, kTopSpan};
    // The last pass that saw an acknowledgement or nothing waiting, and the last halving since.
    Clock::time_point progress_{};
    Clock::time_point halved_{};
    bool stalled_ = false;
    Clock::time_point last_stalled_{};  // the last pass that found it stalled
    bool repeated_ = false;             // its last stall came soon after the one before
    Clock::time_point reading_since_{};  // its first prompt acknowledgement since its last stall
    Clock::time_point last_acknowledged_{};  // the last pass that saw an acknowledgement
    Clock::time_point last_pass_{};
    bool stall_in_round_ = false;
    // When the data was handed over, oldest first, as the running total handed over after each pass
    // that handed some (the newest entries merged once it is full): acknowledgements, counted the
    // same way, tell how long the newest data they cover waited.
    struct Handed {
        Clock::time_point at{};
        std::uint64_t through = 0;
    };
    std::array<Handed, 64> handed_{};
    std::size_t first_ = 0, count_ = 0;
    std::uint64_t handed_total_ = 0, acknowledged_total_ = 0;
    // When the newest data acknowledged so far was handed over.
    Clock::time_point acknowledged_handed_at(Clock::time_point now);
    // The current loss round: since when, and what was sent and lost in it.
    Clock::time_point round_start_{};
    std::uint64_t round_sent_ = 0;
    std::uint64_t round_lost_ = 0;
    Duration round_least_{};  // the least round trip seen in it
    int round_passes_ = 0;
    bool cut_last_round_ = false;  // the round before this one cut the window
    // The least mean time between two passes of a round so far: the owner's usual.
    Duration least_gap_{};
    // The current span of `kTakingSpan`: since when, what was acknowledged in it and in the one
    // before, whether data waited in every pass of it and whether the peer stalled in it.
    Clock::time_point span_start_{};
    std::uint64_t span_acknowledged_ = 0, last_span_acknowledged_ = 0;
    bool span_waited_ = true, span_stalled_ = false;
    int little_spans_ = 0;  // spans running in which it took far less than it was sent
    bool takes_little_ = false;
};

}  // namespace kest::platform
