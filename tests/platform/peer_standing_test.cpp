// Who keeps a place, driven by peers simulated pass by pass: each pass the owner hands a peer what
// its window lets on the way, and the peer takes its oldest piece, acknowledges pieces past it, or
// is only heard from, as honest players and hostile peers do.
#include "platform/peer_standing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <utility>

namespace kest::platform {
namespace {

using namespace std::chrono_literals;
using Duration = PeerStanding::Duration;

constexpr auto kPass = 10ms;
constexpr std::uint64_t kPiece = 1400;
constexpr std::uint64_t kWindow = 64 * 1024;

PeerStanding::Rules rules() {
    PeerStanding::Rules r;
    r.longest = 15s;
    r.gives_place_after = 2500ms;
    r.answering = 2s;
    return r;
}

// What a peer does in the pass that ends at a time: the bytes it takes from its oldest piece on,
// and those it acknowledges past them.
struct Step {
    std::uint64_t takes = 0;
    std::uint64_t acknowledges_later = 0;
    bool heard = false;
};
constexpr std::uint64_t kQuarter = kWindow / 4;
using Pattern = std::function<Step(Duration)>;

// Whether a pass ending at `t` is the first at or after a multiple of `period`.
bool each(Duration t, Duration period) { return t % period < kPass; }

Step prompt(Duration) { return Step{kQuarter, 0, true}; }
// Reads everything and acknowledges the last piece it read, now and then.
Pattern acknowledges_last_piece_every(Duration period) {
    return [=](Duration t) { return each(t, period) ? Step{0, kPiece, true} : Step{}; };
}
// Reads everything and acknowledges its oldest piece, now and then.
Pattern acknowledges_oldest_piece_every(Duration period) {
    return [=](Duration t) { return each(t, period) ? Step{kPiece, 0, true} : Step{}; };
}
// Its datagram layer runs as usual but never takes the first piece after it joined.
Step withholds_one_piece(Duration) { return Step{0, 40 * 1024, true}; }
// Junk, keep-alives or acknowledgements of the host's pings only: heard, and takes nothing.
Step only_heard(Duration t) { return Step{0, 0, each(t, 500ms)}; }
Step silent(Duration) { return Step{}; }
// The game stops from 1 s on for `lasting` (its process, or its link): nothing comes from it.
Pattern stopped(Duration lasting) {
    return [=](Duration t) { return t > 1s && t <= 1s + lasting ? Step{} : prompt(t); };
}
// A game in a frame of `lasting` from 1 s on whose socket thread goes on: past its backlog it takes
// a message every half second, which comes as the oldest piece goes again, once a second; its
// keep-alives go every half second.
Pattern long_frame(Duration lasting) {
    return [=](Duration t) {
        if (t <= 1s || t > 1s + lasting) return prompt(t);
        return Step{each(t, 1s) ? kPiece : 0, 0, each(t, 500ms)};
    };
}
// A link of `round_trip` whose acknowledgements come a quarter window each quarter of it, losing
// `loss` of those: a lost oldest piece is taken two round trips and a resend time later, with all
// that came after it, which was acknowledged meanwhile.
Pattern lossy(Duration round_trip, double loss) {
    auto draw = std::make_shared<std::mt19937>(79);
    auto waits_until = std::make_shared<Duration>(Duration::zero());
    auto held = std::make_shared<std::uint64_t>(0);
    return [=](Duration t) {
        if (!each(t, std::max<Duration>(kPass, round_trip / 4))) return Step{0, 0, true};
        if (t < *waits_until || std::bernoulli_distribution(loss)(*draw)) {
            if (t >= *waits_until) *waits_until = t + 3 * round_trip;
            *held += kQuarter;
            return Step{0, kQuarter, true};
        }
        return Step{std::exchange(*held, 0) + kQuarter, 0, true};
    };
}
// Joins a large world: takes its download promptly for 10 s, then loads it in a frame of 3 s.
Step big_join(Duration t) { return t > 10s && t <= 13s ? long_frame(3s)(t - 9s) : prompt(t); }

// The owner's passes: how long each is, and how much of it its thread ran, at a time.
struct Passes {
    std::function<std::pair<Duration, Duration>(Duration)> at = [](Duration) { return std::pair{kPass, kPass}; };
};
// Every pass lasting `each`, of which the owner ran `ran`.
Passes every_pass(Duration each_pass, Duration ran) {
    return Passes{[=](Duration) { return std::pair{each_pass, ran}; }};
}
// One pass of `lasting` at 2 s (the owner ran `ran` of it), the rest as usual.
Passes one_pass_at_two_seconds(Duration lasting, Duration ran) {
    return Passes{[=](Duration t) { return t >= 2s && t < 2s + kPass ? std::pair{lasting, ran} : std::pair{kPass, kPass}; }};
}

struct Outcome {
    std::optional<double> let_go_at, gives_place_at;  // seconds
    std::string why, gave_place_told;
    bool answering_at_10s = false;
};

// The peer in slot 0 beside `others` prompt readers from its address (they always take their data),
// for `horizon` or until it is let go.
Outcome run(const Pattern& peer, std::size_t others, const Passes& passes, Duration horizon) {
    PeerStanding standing(rules());
    Outcome out;
    std::uint64_t taken = 0, acknowledged = 0;
    std::vector<PeerStanding::Verdict> gone;
    std::uint64_t k = 0;
    for (Duration t{}; t < horizon; ++k) {
        const auto [between, ran] = passes.at(t);
        t += between;
        standing.pass(between, ran);
        const Step step = peer(t);
        taken += step.takes;
        acknowledged += step.takes + step.acknowledges_later;
        standing.seen(0, PeerStanding::Seen{1, 7, taken, taken + kWindow, acknowledged, step.heard});
        for (std::size_t j = 1; j <= others; ++j)
            standing.seen(j, PeerStanding::Seen{static_cast<std::uint32_t>(j + 1), 7, k * kPiece, k * kPiece + kWindow, k * kPiece, true});
        const double seconds = std::chrono::duration<double>(t).count();
        if (t >= 10s && t < 10s + between) out.answering_at_10s = standing.answering(0);
        if (const auto v = standing.gives_place(); !out.gives_place_at && v) {
            EXPECT_EQ(v->slot, 0u) << "a prompt reader gave its place at " << seconds;
            out.gives_place_at = seconds;
            out.gave_place_told = PeerStanding::why(*v, true);
        }
        standing.let_go(gone);
        if (!gone.empty()) {
            EXPECT_EQ(gone.size(), 1u);
            EXPECT_EQ(gone[0].slot, 0u);
            out.let_go_at = seconds;
            out.why = PeerStanding::why(gone[0], false);
            break;
        }
    }
    return out;
}

struct Row {
    const char* name;
    Pattern peer;
    std::size_t others;  // other places its address holds
    Passes passes;
    // When it is let go and when it would give its place to a newcomer (never: none).
    std::optional<double> let_go_at, gives_place_at;
    const char* told = "";  // the start of what it is told
    bool answering = true;   // at 10 s
};

constexpr const char* kTookNone = "Took none of the data sent to it for 15 s.";
constexpr const char* kLeftOldest = "Left the oldest piece of the data sent to it untaken for 15 s.";

// Hostile peers from an address holding 14 places give one to a newcomer once their progress stood
// for 2.5 s and are let go at 15 s, whatever they acknowledge past their oldest piece or send;
// honest players keep their places, through stalls, long frames and far lossy links, and the only
// player of an address keeps it however long it stalls short of the longest timeout. Time the owner
// did not run counts against none; a long pass of one that ran counts whole against one that had
// stood before it.
TEST(PeerStanding, HostilePatternsAreLetGoAndHonestOnesKeepTheirPlaces) {
    const std::vector<Row> rows = {
        {"acknowledges the last piece it read every 1 s", acknowledges_last_piece_every(1s), 13, {}, 15.0, 2.5, kLeftOldest},
        {"... every 2 s", acknowledges_last_piece_every(2s), 13, {}, 15.0, 2.5, kLeftOldest},
        {"... every 3 s", acknowledges_last_piece_every(3s), 13, {}, 15.0, 2.5, kLeftOldest},
        {"... every 5 s", acknowledges_last_piece_every(5s), 13, {}, 15.0, 2.5, kLeftOldest},
        // It takes data, slowly; it is let go only by the game's own bounds on what waits for it.
        {"acknowledges its oldest piece every 2 s", acknowledges_oldest_piece_every(2s), 13, {}, std::nullopt, 2.5},
        {"withholds one piece", withholds_one_piece, 13, {}, 15.0, 2.5, kLeftOldest},
        {"junk, keep-alives or the host's pings only", only_heard, 13, {}, 15.0, 2.5, kTookNone},
        {"nothing at all", silent, 13, {}, 15.0, 2.5, kTookNone, false},
        {"nothing at all, alone at its address", silent, 0, {}, 15.0, std::nullopt, kTookNone, false},
        {"a prompt reader", prompt, 13, {}, std::nullopt, std::nullopt},
        {"a game stopped 0.5 s", stopped(500ms), 13, {}, std::nullopt, std::nullopt},
        {"a game stopped 2 s", stopped(2s), 13, {}, std::nullopt, std::nullopt},
        {"a game or link stopped 5 s, alone at its address", stopped(5s), 0, {}, std::nullopt, std::nullopt},
        {"a game stopped 14 s, alone at its address", stopped(14s), 0, {}, std::nullopt, std::nullopt, "", false},
        {"a game in a 20 s frame whose socket thread goes on, alone at its address", long_frame(20s), 0, {}, std::nullopt,
         std::nullopt},
        // Beside others of its address, it falls behind: its place may go to a newcomer.
        {"a game in a 20 s frame whose socket thread goes on", long_frame(20s), 13, {}, std::nullopt, 3.5},
        {"a slow link (300 ms round trip)", lossy(300ms, 0.0), 13, {}, std::nullopt, std::nullopt},
        {"a far lossy link (300 ms, 3 %)", lossy(300ms, 0.03), 13, {}, std::nullopt, std::nullopt},
        {"behind a narrow link's queue (40 ms, 0.2 %)", lossy(40ms, 0.002), 13, {}, std::nullopt, std::nullopt},
        {"a big join, loading its world in a 3 s frame, alone at its address", big_join, 0, {}, std::nullopt, std::nullopt},
        // The owner's own time.
        {"nothing at all, passes of 1 s", silent, 0, every_pass(1s, 1s), 16.0, std::nullopt, kTookNone, false},
        {"a prompt reader, passes of 1 s", prompt, 0, every_pass(1s, 1s), std::nullopt, std::nullopt},
        {"nothing at all, the owner stopped 20 s", silent, 0, one_pass_at_two_seconds(20s, 0s), 34.76, std::nullopt, kTookNone,
         false},
        {"nothing at all, the owner busy 20 s", silent, 0, one_pass_at_two_seconds(20s, 20s), 22.0, std::nullopt,
         "Took none of the data sent to it for 22 s.", false},
        {"a prompt reader, the owner busy 20 s", prompt, 0, one_pass_at_two_seconds(20s, 20s), std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome out = run(row.peer, row.others, row.passes, 45s);
        ASSERT_EQ(out.let_go_at.has_value(), row.let_go_at.has_value()) << out.let_go_at.value_or(-1);
        if (row.let_go_at) {
            EXPECT_NEAR(*out.let_go_at, *row.let_go_at, 0.3);
            EXPECT_EQ(out.why, row.told);
        }
        ASSERT_EQ(out.gives_place_at.has_value(), row.gives_place_at.has_value()) << out.gives_place_at.value_or(-1);
        if (row.gives_place_at) {
            EXPECT_NEAR(*out.gives_place_at, *row.gives_place_at, 0.05);
            EXPECT_TRUE(out.gave_place_told.ends_with("s; its place went to a new player.")) << out.gave_place_told;
        }
        EXPECT_EQ(out.answering_at_10s, row.answering);
    }
}

// On a full host the newcomer's place comes from the address holding the most places, from a peer
// whose progress stood, the longest stood first; never from one that takes its data, nor from the
// only player of an address; a peer that takes its data again is no longer chosen.
TEST(PeerStanding, AFullHostsNewcomerTakesAPlaceFromTheAddressHoldingTheMost) {
    PeerStanding standing(rules());
    // Slots 0-13 from address 1 and 14-27 from address 2, stalled; 28-30 from address 3, stalled
    // from 1 s on; 31 alone at address 4, stalled; 32-39 honest readers, each alone; 40 joins
    // address 3 later.
    const auto address_of = [](std::size_t slot) -> std::uint32_t {
        if (slot < 14) return 1;
        if (slot < 28) return 2;
        if (slot < 31 || slot == 40) return 3;
        if (slot == 31) return 4;
        return static_cast<std::uint32_t>(slot);
    };
    std::set<std::size_t> present;
    for (std::size_t slot = 0; slot < 40; ++slot) present.insert(slot);
    std::set<std::size_t> taking{32, 33, 34, 35, 36, 37, 38, 39};
    std::uint64_t k = 0;
    const auto passes = [&](Duration lasting) {
        for (Duration t{}; t < lasting; t += kPass, ++k) {
            standing.pass(kPass, kPass);
            for (const std::size_t slot : present) {
                // Address 2's took their data for the first 0.3 s, but for slot 27.
                const bool takes = taking.contains(slot) || (slot >= 14 && slot < 27 && k < 30) ||
                                   (slot >= 28 && slot < 31 && k < 100);
                // A window a pass: all that was handed over the pass before.
                const std::uint64_t taken = takes ? k * kWindow : 0;
                standing.seen(slot, PeerStanding::Seen{static_cast<std::uint32_t>(100 + slot), address_of(slot), taken,
                                                      taken + kWindow, taken, true});
            }
        }
    };
    const auto give = [&] {
        auto v = standing.gives_place();
        if (v) {
            standing.gone(v->slot);
            present.erase(v->slot);
        }
        return v;
    };
    passes(2s);
    EXPECT_FALSE(standing.gives_place()) << "nobody stood 2.5 s yet";
    passes(1s);
    // Addresses 1 and 2 hold 14 each; slots 0 and 27 have stood longest, slot 0 found first.
    auto v = give();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->slot, 0u);
    EXPECT_EQ(PeerStanding::why(*v, true), "Took none of the data sent to it for 3 s; its place went to a new player.");
    v = give();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->slot, 27u) << "address 2 holds the most now, and slot 27 has stood the longest there";
    // The addresses holding the most give places by turns, down to the last of each, alone there.
    std::vector<std::uint32_t> from;
    for (int n = 0; n < 24; ++n) {
        v = give();
        ASSERT_TRUE(v) << n;
        from.push_back(address_of(v->slot));
    }
    EXPECT_EQ(std::count(from.begin(), from.end(), 1u), 12);
    EXPECT_EQ(std::count(from.begin(), from.end(), 2u), 12);
    EXPECT_FALSE(standing.gives_place()) << "address 3's have stood 2 s";
    // Then address 3's, down to its last one, which is as alone as address 4's stalled player.
    passes(600ms);
    for (int n = 0; n < 2; ++n) {
        v = give();
        ASSERT_TRUE(v);
        EXPECT_EQ(address_of(v->slot), 3u);
    }
    EXPECT_FALSE(standing.gives_place()) << "only players alone at their address stand";
    // The one left at address 3 takes its data again, and a new player joins it there: neither
    // gives a place while it takes its data, and the newcomer does once it stood.
    const std::size_t left = *present.lower_bound(28);
    ASSERT_EQ(address_of(left), 3u);
    taking.insert(left);
    taking.insert(40);
    present.insert(40);
    passes(10ms);
    EXPECT_FALSE(standing.gives_place());
    taking.erase(40);
    passes(2600ms);
    v = standing.gives_place();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->slot, 40u);
}

}  // namespace
}  // namespace kest::platform
