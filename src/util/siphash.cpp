/*
 * Computes SipHash-1-3 by streaming bytes through SipStream. Bytes gather into a little-endian
 * 64-bit word, and each full word is compressed with one round. finish folds in the last partial
 * word together with the length, then runs three rounds. identifier_hash pushes one 0xFF byte
 * after the text.
 */
#include "util/siphash.hpp"

#include <bit>
#include <cstring>

namespace kest {
namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Streams bytes into 64-bit little-endian words without building the whole message.
class SipStream {
public:
    SipStream(std::uint64_t k0, std::uint64_t k1)
        : state_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                 k1 ^ 0x7465646279746573ULL} {}

    void push(std::uint8_t byte) {
        // length_ & 7 is the byte's slot in the current word. For example, the third byte pushed
        // is shifted by 16 bits.
        tail_ |= std::uint64_t{byte} << (8 * (length_ & 7));
        ++length_;
        if ((length_ & 7) == 0) {
            state_.compress(tail_);
            tail_ = 0;
        }
    }

    std::uint64_t finish() {
        // Only the low byte of the total length is kept, and it goes into the top byte of the
        // final word.
        state_.compress(tail_ | (std::uint64_t{length_ & 0xFF} << 56));
        state_.v2 ^= 0xFF;
        state_.round();
        state_.round();
        state_.round();
        return state_.v0 ^ state_.v1 ^ state_.v2 ^ state_.v3;
    }

private:
    SipState state_;
    std::uint64_t tail_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> message, std::uint64_t k0, std::uint64_t k1) {
    SipStream stream(k0, k1);
    for (std::uint8_t b : message) stream.push(b);
    return stream.finish();
}

std::uint64_t identifier_hash(std::string_view text) {
    SipStream stream(0, 0);
    for (char c : text) stream.push(static_cast<std::uint8_t>(c));
    stream.push(0xFF);
    return stream.finish();
}

}  // namespace kest
