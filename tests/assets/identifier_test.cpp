/*
 * Checks five things: fixed hash values for identifiers, identifier equality and printing, the
 * compact encoding of voxel locations, deterministic seeding of the random generators, and UTF-8
 * validation. Each test is self-contained and shares no state with the others.
 */
#include <gtest/gtest.h>

#include "assets/identifier.hpp"
#include "assets/voxel_location.hpp"
#include "util/rng.hpp"
#include "util/utf8.hpp"

using namespace kest;

// The constants pin the hash function, so any change to its algorithm changes these values and
// fails here. An identifier built from text must hash the same as the free function applied to
// that text, the empty string included.
TEST(Identifier, HashMatchesPublishedValues) {
    EXPECT_EQ(identifier_hash("abc"), 0xef09e0f4895a251dULL);
    EXPECT_EQ(identifier_hash(""), 0x30406ea523c53defULL);
    EXPECT_EQ(identifier_hash("Air:Kestrunia"), 0x9ad115d703bc68dfULL);
    EXPECT_EQ(VoxelIdentifier("").hash(), 0x30406ea523c53defULL);
}

// Equality follows the hash, so a change of letter case or a trailing space gives a different
// identifier. The original text is still kept, and both identifier() and stream output return it
// unchanged.
TEST(Identifier, EqualityIsByHashAndTextIsKept) {
    VoxelIdentifier a("Air:Kestrunia"), b(std::string("Air:Kestrunia"));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, VoxelIdentifier("air:Kestrunia"));
    EXPECT_NE(a, VoxelIdentifier("Air:Kestrunia "));
    EXPECT_EQ(a.identifier(), "Air:Kestrunia");
    std::ostringstream os;
    os << a;
    EXPECT_EQ(os.str(), "Air:Kestrunia");
}

// Each case gives a location and its expected bytes, written as one varint per coordinate. The
// last case covers both ends of the 64-bit range, and each encoding must decode back to an equal
// location.
TEST(VoxelLocationCompact, EncodesAsZigzagVarints) {
    struct Case {
        VoxelLocation loc;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {{0, -1, 1}, {0x00, 0x01, 0x02}},
        {{64, 0, 0}, {0x80, 0x01, 0x00, 0x00}},
        {{INT64_MIN, INT64_MAX, -64},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0x01, 0x7F}},
    };
    for (const auto& c : cases) {
        compact::Writer w;
        c.loc.encode(w);
        EXPECT_EQ(w.data(), c.bytes);
        compact::Reader r(c.bytes);
        auto back = VoxelLocation::decode(r);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.loc);
    }
    // Input that stops before the last coordinate is complete makes decode return an empty result,
    // not a location with partial coordinates.
    const std::vector<std::uint8_t> truncated{0x80, 0x01, 0x00};
    compact::Reader r(truncated);
    EXPECT_FALSE(VoxelLocation::decode(r));
}

TEST(Rng, XoshiroSeededThroughSplitMixIsDeterministic) {
    // SplitMix64 from 0 gives the published first output 0xE220A8397B1DCDAF.
    SplitMix64 sm{0};
    EXPECT_EQ(sm.next(), 0xE220A8397B1DCDAFULL);
    // Two generators built from the same seed must produce identical streams, call for call.
    Xoshiro256pp a(42), b(42);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(Utf8, AcceptsValidAndRefusesInvalid) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true}, {"plain", true}, {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true},
        {"\xC0\x80", false},          // overlong NUL
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xC3", false},              // truncated
        {"\x80", false},              // lone continuation
    };
    // The text is streamed into the failure message so a failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}
