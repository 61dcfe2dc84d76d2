#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kest {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace kest

namespace kest {

// The length of the longest prefix of `text` that is at most `max_bytes` long and does not end
// inside a multi-byte character.
inline std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// The byte length of the last character of `text` (0 for an empty text): the trailing
// continuation bytes and the byte that starts them.
inline std::size_t utf8_last_char_length(std::string_view text) {
    std::size_t n = text.size();
    while (n > 0 && (static_cast<std::uint8_t>(text[n - 1]) & 0xC0) == 0x80) --n;
    return n == 0 ? text.size() : text.size() - (n - 1);
}

// `text` without what is not valid UTF-8 and without control characters (C0, DEL, C1) and
// bidirectional marks, embeddings, overrides and isolates: a text from a peer as it may be shown
// or printed, where it can neither move the cursor, send terminal escapes nor reorder what
// follows it.
std::string plain_text(std::string_view text);

// A text from a peer as it may go into a printed line: its plain text, at most `max_bytes` of it,
// and when it was longer, its full length after it, so that no peer can make a log line long.
inline std::string peer_text(std::string_view text, std::size_t max_bytes = 64) {
    std::string plain = plain_text(text);
    if (plain.size() <= max_bytes) return plain;
    return plain.substr(0, utf8_prefix_length(plain, max_bytes)) + "... (" + std::to_string(plain.size()) + " bytes)";
}

}  // namespace kest
