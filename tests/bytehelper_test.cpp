/*
 * Tests the bytehelper encoders and decoders for a little-endian binary format: variable-length
 * 32-bit integers of at most four bytes, fixed-width numbers, strings with a one-byte or
 * eight-byte length, locations and float vectors. The same write functions take ByteListWriter,
 * ByteCursorWriter or FileWriter, and reads take ByteCursorReader or FileReader. A failed read
 * gives a false result and moves the reader to its end, so later reads fail as well. CutReport
 * collects the short strings that were cut while it is the innermost report alive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "bytehelper.hpp"

using namespace kest;
namespace bh = kest::bytehelper;

namespace {
// Runs one write callback on a fresh list writer and returns its bytes, so each expectation is one
// expression.
std::vector<std::uint8_t> bytes_of(auto write) {
    ByteListWriter w;
    write(w);
    return w.data();
}
}  // namespace

TEST(Bytehelper, RecordVarintLayout) {
    struct Case {
        std::uint32_t value;
        std::vector<std::uint8_t> bytes;
    };
    // Seven bits per byte, low group first, with the high bit set on every byte but the last: 128
    // is 0 plus the high bit, 0x80, then 1. The last row, 2^28 - 1, is the largest value four
    // bytes hold.
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes_of([&](auto& w) { bh::write_var_u32(w, c.value); }), c.bytes) << c.value;
        ByteCursorReader r(c.bytes);
        EXPECT_EQ(bh::read_var_u32(r), c.value);
        // The reader consumed exactly the written bytes.
        EXPECT_EQ(r.remaining(), 0u);
    }
    // A value the format cannot hold never produces a fifth byte.
    EXPECT_EQ(bytes_of([](auto& w) { bh::write_var_u32(w, 0xFFFFFFFFu); }).size(), 4u);
}

TEST(Bytehelper, VarintReadStopsAfterFourthByte) {
    ByteCursorReader r({0x80, 0x80, 0x80, 0x80, 0x01});
    // The reader takes four bytes at most and leaves the fifth for the next read.
    EXPECT_EQ(bh::read_var_u32(r), 0u);
    EXPECT_EQ(r.remaining(), 1u);
    ByteCursorReader cut({0x80, 0x80});
    // Input that ends while the high bit still asks for more fails.
    EXPECT_FALSE(bh::read_var_u32(cut));
}

TEST(Bytehelper, FixedWidthNumbersAreLittleEndian) {
    EXPECT_EQ(bytes_of([](auto& w) { bh::write_u16(w, 0x1234); }), (std::vector<std::uint8_t>{0x34, 0x12}));
    EXPECT_EQ(bytes_of([](auto& w) { bh::write_i64(w, -2); }),
              (std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // 1.0f is the IEEE 754 pattern 0x3F800000, written low byte first.
    EXPECT_EQ(bytes_of([](auto& w) { bh::write_f32(w, 1.0f); }), (std::vector<std::uint8_t>{0, 0, 0x80, 0x3F}));
}

TEST(Bytehelper, Strings) {
    EXPECT_EQ(bytes_of([](auto& w) { bh::write_short_string(w, ""); }), std::vector<std::uint8_t>{0});
    // The long form's length takes eight bytes.
    EXPECT_EQ(bytes_of([](auto& w) { bh::write_string(w, ""); }), std::vector<std::uint8_t>(8, 0));
    std::string s255(255, 'a');
    auto b = bytes_of([&](auto& w) { bh::write_short_string(w, s255); });
    ASSERT_EQ(b.size(), 256u);
    // One length byte holds up to 255.
    EXPECT_EQ(b[0], 0xFF);

    ByteCursorReader short_by_one({5, 'a', 'b', 'c', 'd'});
    // The length claims five bytes but only four follow; the failure still leaves the cursor at
    // the end.
    EXPECT_FALSE(bh::read_short_string(short_by_one));
    EXPECT_EQ(short_by_one.remaining(), 0u);
    // Invalid UTF-8 fails like any other read: the cursor stands at the end, later reads fail.
    ByteCursorReader bad_utf8({2, 0xC3, 0x28, 1, 'a'});
    EXPECT_FALSE(bh::read_short_string(bad_utf8));
    EXPECT_EQ(bad_utf8.remaining(), 0u);
    EXPECT_FALSE(bh::read_short_string(bad_utf8));
    // A long string of length 1 whose byte is 0xFF, followed by a valid string the failed read
    // must not reach.
    ByteCursorReader bad_long(bytes_of([](auto& w) {
        bh::write_u64(w, 1);
        bh::write_u8(w, 0xFF);
        bh::write_string(w, "next");
    }));
    EXPECT_FALSE(bh::read_string(bad_long));
    EXPECT_EQ(bad_long.remaining(), 0u);
    // A huge claimed length fails without allocating it.
    ByteCursorReader huge({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'x'});
    EXPECT_FALSE(bh::read_string(huge));

    // The length byte is the last byte: nothing remains for the text.
    ByteCursorReader length_only({3});
    EXPECT_FALSE(bh::read_short_string(length_only));
    ByteCursorReader empty_text({0});
    EXPECT_EQ(bh::read_short_string(empty_text), "");

    ByteCursorReader ok(bytes_of([](auto& w) { bh::write_string(w, "Air:Kestrunia"); }));
    EXPECT_EQ(bh::read_string(ok), "Air:Kestrunia");
}

TEST(Bytehelper, LocationFailureLeavesCursorAtEnd) {
    // A location needs three 8-byte integers, 24 bytes, so 23 fail.
    ByteCursorReader r(std::vector<std::uint8_t>(23, 0));
    EXPECT_FALSE(bh::read_location(r));
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_FALSE(bh::read_u8(r));

    // The extreme values check that signed integers round-trip.
    Location3 l{INT64_MIN, -1, INT64_MAX};
    ByteCursorReader back(bytes_of([&](auto& w) { bh::write_location(w, l); }));
    EXPECT_EQ(bh::read_location(back), l);
}

TEST(Bytehelper, Vec2AsF32RoundsAndOverflowsToInfinity) {
    ByteCursorReader r(bytes_of([](auto& w) { bh::write_vec2_f32(w, {0.1, 1e40}); }));
    auto v = bh::read_vec2_f32(r);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->x, static_cast<double>(0.1f));
    // 0.1 is rounded to the nearest float, and 1e40 lies beyond the float range, so it reads back
    // as infinity.
    EXPECT_EQ(v->y, std::numeric_limits<double>::infinity());
}

TEST(Bytehelper, WriterKindsProduceIdenticalBytes) {
    auto write_all = [](auto& w) {
        bh::write_u8(w, 7);
        bh::write_short_string(w, "Stone:Kestrunia");
        bh::write_var_u32(w, 300);
        bh::write_vec3_f64(w, {1.5, -2.0, 3.25});
        bh::write_string(w, "long");
    };
    ByteListWriter list;
    write_all(list);
    ByteCursorWriter cursor;
    write_all(cursor);
    EXPECT_EQ(list.data(), cursor.data());

    auto path = std::filesystem::temp_directory_path() / "kest_bytehelper_test.bin";
    {
        FileWriter file(path);
        write_all(file);
        EXPECT_TRUE(file.flush_and_sync());
    }
    FileReader in(path);
    // remaining gives the whole file size before any read.
    std::vector<std::uint8_t> read(in.remaining());
    ASSERT_TRUE(in.read_exact(read));
    EXPECT_EQ(read, list.data());
    std::filesystem::remove(path);
}

// A text the short form cannot hold is cut to the last whole character that fits, so the stream
// still reads back, but the write reports it: false, and a line in the open report.
TEST(Bytehelper, ShortStringCutIsReportedNotSilent) {
    // Bytes 254 and 255 belong to one character that crosses the 255-byte limit, so the cut keeps
    // only the 254 bytes before it.
    const std::string long_text = std::string(254, 'a') + "\xC3\xA9" + std::string(44, 'b');  // 300 bytes
    // The report collects cuts from writes made while it is alive.
    CutReport report;
    ByteListWriter w;
    EXPECT_FALSE(bh::write_short_string(w, long_text));
    EXPECT_TRUE(bh::write_short_string(w, std::string(255, 'c')));  // exactly 255 fits
    ByteCursorReader r(w.data());
    EXPECT_EQ(bh::read_short_string(r), std::string(254, 'a'));  // never half a character
    EXPECT_EQ(bh::read_short_string(r), std::string(255, 'c'));
    EXPECT_EQ(report.count(), 1u);
    // The summary gives the length, the limit and the first 32 bytes followed by "...".
    EXPECT_EQ(report.summary(), "a text of 300 bytes, at most 255 fit: '" + std::string(32, 'a') + "...'");

    {
        CutReport inner;  // reports nest: the innermost gets the cut
        ByteListWriter scratch;
        for (int i = 0; i < 5; ++i) bh::write_short_string(scratch, std::string(256 + i, '\n'));
        EXPECT_EQ(inner.count(), 5u);
        // All five cuts are counted but only three are kept, and the summary names the rest as
        // "and 2 more"; the newlines show as '?'.
        EXPECT_EQ(inner.cuts().size(), 3u);
        EXPECT_EQ(inner.summary().substr(0, 40), "a text of 256 bytes, at most 255 fit: '?");
        EXPECT_NE(inner.summary().find("; and 2 more"), std::string::npos) << inner.summary();
    }
    // The inner report took the five cuts; the outer one still counts only its own.
    EXPECT_EQ(report.count(), 1u);
}

TEST(Bytehelper, FileReaderSkipsToTheEndWithoutReading) {
    auto path = std::filesystem::temp_directory_path() / "kest_bytehelper_skip.bin";
    {
        FileWriter file(path);
        // The length claims 2^30 bytes, but only a few follow.
        bh::write_u64(file, 1u << 30);  // a long string that claims far more than the file holds
        bh::write_string(file, "rest");
        ASSERT_TRUE(file.flush_and_sync());
    }
    FileReader in(path);
    EXPECT_FALSE(bh::read_string(in));
    // The failed read moved the reader to the end of the file.
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_FALSE(bh::read_u8(in));
    std::filesystem::remove(path);
}
