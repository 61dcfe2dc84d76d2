// The first round of a connection: a token is taken only back from the address and port it was
// made for, and only for a while; an answer is never larger than the request it answers.
#include "platform/first_round.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest::platform::first_round {
namespace {

using namespace std::chrono_literals;

TEST(FirstRound, ATokenIsTakenOnlyFromItsAddressAndPortAndUntilTheNextWindowEnds) {
    const auto start = Clock::now();
    const auto mint = *TokenMint::open(start);
    const auto made_at = start + 3s;
    const Token token = mint.make(0x7F000002, 40000, made_at);
    Token flipped = token;
    flipped[5] ^= 0x10;
    const Token elsewhere = TokenMint::open(start)->make(0x7F000002, 40000, made_at);
    struct Case {
        std::string what;
        std::uint32_t ipv4;
        std::uint16_t port;
        Token token;
        Clock::time_point at;
        bool taken;
    };
    const std::vector<Case> cases{
        {"returned at once", 0x7F000002, 40000, token, made_at, true},
        {"returned in the next window", 0x7F000002, 40000, token, made_at + TokenMint::kWindow, true},
        {"returned two windows later", 0x7F000002, 40000, token, made_at + 2 * TokenMint::kWindow, false},
        {"from another port", 0x7F000002, 40001, token, made_at, false},
        {"from another address", 0x7F000003, 40000, token, made_at, false},
        {"with one bit changed", 0x7F000002, 40000, flipped, made_at, false},
        {"made by another listen socket", 0x7F000002, 40000, elsewhere, made_at, false},
    };
    for (const Case& c : cases) EXPECT_EQ(mint.takes(c.ipv4, c.port, c.token, c.at), c.taken) << c.what;
}

TEST(FirstRound, RequestsAndAnswersAreReadOnlyWhole) {
    const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8};
    const auto asked = request(nonce, 2);
    EXPECT_EQ(read_request(asked, 2), nonce);
    EXPECT_FALSE(read_request(asked, 3));  // another version
    EXPECT_FALSE(read_request(std::span(asked).first(kRequestBytes - 1), 2));
    // An answer is never larger than the request it answers: a forged address gains nothing.
    const auto answered = answer(nonce, Token{9, 9, 9, 9, 9, 9, 9, 9});
    EXPECT_LE(answered.size(), asked.size());
    EXPECT_EQ(read_answer(answered, nonce), (Token{9, 9, 9, 9, 9, 9, 9, 9}));
    EXPECT_FALSE(read_answer(answered, Nonce{}));  // to someone else's request
    EXPECT_FALSE(read_answer(asked, nonce));
}

}  // namespace
}  // namespace kest::platform::first_round
