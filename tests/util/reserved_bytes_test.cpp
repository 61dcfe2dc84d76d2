#include "util/reserved_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "bytehelper.hpp"

namespace {

using kest::ByteCursorReader;
using kest::ReservedBytes;

constexpr std::size_t kMiB = 1024 * 1024;
// A written page may bring in the huge page around it where the system makes them on its own.
constexpr std::size_t kHugePage = 2 * kMiB;

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Whether each page of `size` bytes from `at` is resident, as the system counts them.
std::vector<bool> resident_pages(const std::uint8_t* at, std::size_t size) {
    std::vector<unsigned char> in_core((size + page_size() - 1) / page_size());
    if (::mincore(const_cast<std::uint8_t*>(at), size, in_core.data()) != 0) ADD_FAILURE() << "mincore";
    std::vector<bool> resident;
    for (unsigned char p : in_core) resident.push_back((p & 1) != 0);
    return resident;
}

// The bytes of the room's pages that are resident.
std::size_t resident_bytes(const ReservedBytes& room) {
    const auto pages = resident_pages(room.data(), room.capacity());
    return static_cast<std::size_t>(std::count(pages.begin(), pages.end(), true)) * page_size();
}

ReservedBytes reserved(std::size_t capacity) {
    auto room = ReservedBytes::reserve(capacity);
    if (auto* error = std::get_if<std::string>(&room)) ADD_FAILURE() << *error;
    return std::get<ReservedBytes>(std::move(room));
}

std::vector<std::uint8_t> counting(std::size_t size, std::size_t from = 0) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((from + i) * 7 + 1);
    return bytes;
}

// Room for a whole large message costs nothing until it is written, then what was written; what
// does not fit is refused whole, and moving the room moves no byte.
TEST(ReservedBytes, RoomBecomesMemoryOnlyAsItIsWrittenAndNeverMoves) {
    ReservedBytes room = reserved(256 * kMiB);
    EXPECT_EQ(room.capacity(), 256 * kMiB);
    EXPECT_EQ(room.size(), 0u);
    EXPECT_EQ(resident_bytes(room), 0u);

    const auto piece = counting(4 * kMiB);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(room.append(piece));
    EXPECT_EQ(room.size(), 12 * kMiB);
    EXPECT_GE(resident_bytes(room), 12 * kMiB);
    EXPECT_LE(resident_bytes(room), 12 * kMiB + kHugePage);

    const std::uint8_t* at = room.data();
    ReservedBytes moved = std::move(room);
    EXPECT_EQ(moved.data(), at);

    ReservedBytes small = reserved(10);
    EXPECT_TRUE(small.append(counting(6)));
    EXPECT_FALSE(small.append(counting(5)));
    EXPECT_EQ(small.size(), 6u);
    EXPECT_TRUE(small.append(counting(4, 6)));
    EXPECT_TRUE(small == counting(10));

    EXPECT_TRUE(reserved(0).empty());
}

// Bytes made elsewhere are copied in; copies and comparisons go by the bytes.
TEST(ReservedBytes, CopiesOfBytesMadeElsewhereCompareByTheirBytes) {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    ReservedBytes from_vector = bytes;
    ReservedBytes from_list{1, 2, 3};
    EXPECT_TRUE(from_vector == bytes);
    EXPECT_TRUE(from_list == bytes);
    ReservedBytes copy = from_list;
    EXPECT_NE(copy.data(), from_list.data());
    EXPECT_TRUE(copy == bytes);
    EXPECT_FALSE(copy == std::vector<std::uint8_t>({1, 2}));
    EXPECT_TRUE(ReservedBytes(std::vector<std::uint8_t>{}).empty());
}

// A reader that takes the room gives back the pages it has read when told it is done with them:
// they read as zeros from then on, and the rest stays as it was.
TEST(ReservedBytes, AReaderGivesBackThePagesItHasRead) {
    ReservedBytes room = reserved(16 * kMiB);
    const auto bytes = counting(16 * kMiB);
    ASSERT_TRUE(room.append(bytes));
    const std::uint8_t* base = room.data();
    auto r = ByteCursorReader::taking(std::move(room));
    r.advance(10 * kMiB + 100);
    r.let_go_read();
    std::vector<std::uint8_t> rest(6 * kMiB - 100);
    ASSERT_TRUE(r.read_exact(rest));
    EXPECT_TRUE(rest == std::vector<std::uint8_t>(bytes.begin() + 10 * kMiB + 100, bytes.end()));
    EXPECT_EQ(r.remaining(), 0u);
    // What was given back: whole pages only, none of those holding unread bytes.
    const auto pages = resident_pages(base, 16 * kMiB);
    const std::size_t kept = static_cast<std::size_t>(std::count(pages.begin(), pages.end(), true)) * page_size();
    EXPECT_LE(kept, 6 * kMiB + kHugePage);
    EXPECT_GE(kept, 6 * kMiB - 100);
    EXPECT_EQ(base[0], 0);
    EXPECT_EQ(base[10 * kMiB - 1], 0);
}

// A reader told after every record that it is done with what it read (as a world is loaded,
// records of some 50 KB) gives the pages back a few MiB at a time, not at every record: each
// give-back costs far more than its pages. What it has read and still holds stays within a few MiB
// all along, and at the end it holds little more than the last step of what it read.
TEST(ReservedBytes, AReaderGivesBackWhatItHasReadSomeMebibytesAtATime) {
    constexpr std::size_t kSize = 64 * kMiB, kRecord = 50'000;
    ReservedBytes room = reserved(kSize);
    const auto bytes = counting(kSize);
    ASSERT_TRUE(room.append(bytes));
    const std::uint8_t* base = room.data();
    auto r = ByteCursorReader::taking(std::move(room));
    std::size_t given_back = 0, steps = 0, least_step = kSize, most_held = 0;
    std::vector<std::uint8_t> record(kRecord);
    bool intact = true;
    while (r.remaining() > 0) {
        record.resize(std::min(kRecord, r.remaining()));
        const std::size_t at = r.position();
        ASSERT_TRUE(r.read_exact(record));
        intact = intact && std::equal(record.begin(), record.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        r.let_go_read();
        // Pages are given back from the front: the first one still resident ends what went back.
        const auto pages = resident_pages(base, r.position());
        const auto first_kept = std::find(pages.begin(), pages.end(), true);
        const std::size_t now_given_back =
            std::min<std::size_t>(static_cast<std::size_t>(first_kept - pages.begin()) * page_size(), r.position());
        EXPECT_TRUE(std::none_of(first_kept, pages.end(), [](bool resident) { return !resident; }))
            << "a page was given back behind one that was kept";
        if (now_given_back > given_back) {
            ++steps;
            least_step = std::min(least_step, now_given_back - given_back);
            given_back = now_given_back;
        }
        most_held = std::max(most_held, r.position() - given_back);
    }
    EXPECT_TRUE(intact);
    EXPECT_GE(steps, 8u);
    EXPECT_GE(least_step, 1 * kMiB) << steps << " give-backs";
    EXPECT_LE(most_held, 8 * kMiB);
    EXPECT_GE(given_back, kSize - 8 * kMiB);
}

}  // namespace
