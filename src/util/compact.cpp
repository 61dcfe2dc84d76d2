/*
 * Decodes a length-prefixed text, refusing it unless its bytes are valid UTF-8.
 */
#include "util/compact.hpp"

#include "util/utf8.hpp"

namespace kest::compact {

std::optional<std::string> Reader::string() {
    auto b = bytes_in_place();
    if (!b || !is_valid_utf8(*b)) return std::nullopt;
    return std::string(b->begin(), b->end());
}

}  // namespace kest::compact
