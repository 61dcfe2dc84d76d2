#include "util/utf8.hpp"

namespace kest {

bool is_valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;  // overlong
            if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;  // overlong
            if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

namespace {

// Characters that change how the text around them is shown rather than showing themselves:
// controls (C0, DEL, C1) and the bidirectional marks, embeddings, overrides and isolates.
bool is_format_control(std::uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string plain_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        std::size_t len = 1;
        if (s[i] >= 0xC2 && s[i] <= 0xDF) len = 2;
        else if (s[i] >= 0xE0 && s[i] <= 0xEF) len = 3;
        else if (s[i] >= 0xF0 && s[i] <= 0xF4) len = 4;
        else if (s[i] >= 0x80) len = 0;  // a stray continuation or an invalid lead byte
        if (len == 0 || n - i < len || !is_valid_utf8(std::span(s + i, len))) {
            ++i;
            continue;
        }
        std::uint32_t c = len == 1 ? s[i] : s[i] & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (s[i + k] & 0x3F);
        if (!is_format_control(c)) out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace kest
