/*
 * Builds expected byte vectors for layout tests: each helper returns a new vector with numbers
 * written least significant byte first, and cat joins the pieces in order.
 */
#pragma once
// Little builders for expected record bytes, so that byte-layout tests read like the layout.
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kest::test {

using Bytes = std::vector<std::uint8_t>;

// Each int is cast to uint8_t, so it keeps only its low byte: 256 becomes 0 and -1 becomes 255.
inline Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}
// Low byte first, so 0x1234 gives {0x34, 0x12}.
inline Bytes U16(std::uint16_t v) { return B({v & 0xFF, v >> 8}); }
inline Bytes U64(std::uint64_t v) {
    Bytes out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}
inline Bytes F64(double v) { return U64(std::bit_cast<std::uint64_t>(v)); }
// Takes the float's raw IEEE bits through bit_cast, so the bytes match what a writer stores.
inline Bytes F32(float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return B({int(bits & 0xFF), int((bits >> 8) & 0xFF), int((bits >> 16) & 0xFF), int(bits >> 24)});
}
inline Bytes text_bytes(Bytes out, std::string_view s) {
    for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}
// Short string: one length byte. Long string: an 8-byte length.
inline Bytes S(std::string_view s) { return text_bytes(B({static_cast<int>(s.size() & 0xFF)}), s); }
// Unlike S, the length is kept whole, as eight bytes from U64.
inline Bytes L(std::string_view s) { return text_bytes(U64(s.size()), s); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        for (auto b : p) out.push_back(b);
    return out;
}

}  // namespace kest::test
