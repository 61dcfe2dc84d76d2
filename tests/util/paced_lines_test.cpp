#include "util/paced_lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kest::PacedLines;

// Times are passes; a line a key every 10.
constexpr int kEvery = 10;

// A key whose line was left out tells so with its next line, however many other keys are live
// when the table is tidied in between.
TEST(PacedLines, TheNextLineCountsThoseLeftOutWhateverTheNumberOfLiveKeys) {
    for (const int others : {10, 300, 3000}) {
        SCOPED_TRACE(others);
        PacedLines<int, int> paced(kEvery);
        EXPECT_EQ(paced.take(-1, 0), std::optional<std::size_t>(0));
        EXPECT_EQ(paced.take(-1, 1), std::nullopt);
        EXPECT_EQ(paced.take(-1, 2), std::nullopt);
        // Its period passes while a crowd of other keys comes, each with a line of its own.
        for (int k = 0; k < others; ++k) EXPECT_EQ(paced.take(k, kEvery + 1), std::optional<std::size_t>(0));
        paced.tidy(kEvery + 2);
        EXPECT_EQ(paced.take(-1, kEvery + 3), std::optional<std::size_t>(2));
        // Counted once: the one after starts from nothing.
        EXPECT_EQ(paced.take(-1, 3 * kEvery), std::optional<std::size_t>(0));
    }
}

// What the table keeps: the keys of one period, and of those whose period has passed with lines
// left out at most `kept`, the ones printed latest; the others are forgotten (their next line is
// the first again), and so are those that left nothing out.
TEST(PacedLines, OfTheKeysWaitingWithLinesLeftOutAtMostKeptStay) {
    constexpr std::size_t kKept = 4;
    PacedLines<int, int> paced(kEvery, kKept);
    for (int k = 0; k < 10; ++k) {
        paced.take(k, k);
        paced.take(k, k);  // left out
    }
    for (int k = 100; k < 120; ++k) paced.take(k, 0);  // nothing left out
    for (int k = 200; k < 300; ++k) paced.take(k, 95);  // live when tidied
    paced.tidy(100);
    EXPECT_EQ(paced.size(), 100 + kKept);
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(paced.take(k, 101), std::optional<std::size_t>(k >= 10 - static_cast<int>(kKept) ? 1 : 0));
    }
    EXPECT_EQ(paced.take(250, 101), std::nullopt);  // still within its period
}

}  // namespace
