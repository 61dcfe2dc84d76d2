#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace kest {

// SipHash-1-3 with both keys zero: one compression round, three finalisation rounds.
std::uint64_t siphash13(std::span<const std::uint8_t> message, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// Identifier hash: SipHash-1-3 over the UTF-8 bytes followed by one 0xFF byte, which keeps
// the hash prefix-free ("ab" + "c" never collides with "a" + "bc" in a composite key).
std::uint64_t identifier_hash(std::string_view text);

}  // namespace kest
