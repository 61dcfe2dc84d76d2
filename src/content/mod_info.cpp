/*
 * Parses a mod manifest from TOML text into a ModInfo. Each required key goes through one of two
 * helpers, which copy the value out or return an error naming the key. The parser stops at the
 * first error, so a manifest with several faults reports only one.
 */
#include "content/mod_info.hpp"

#include <optional>

#include "util/tomlpp.hpp"

namespace kest {
namespace {

// Copies the string at `key` into `out`. A missing key and a non-string value give different
// messages, and `out` is left untouched on either failure.
std::optional<std::string> read_text(const toml::table& table, std::string_view key, std::string& out) {
    const toml::node* node = table.get(key);
    if (!node) return "missing field `" + std::string(key) + "`";
    const auto* value = node->as_string();
    if (!value) return "invalid type for `" + std::string(key) + "`: expected a string";
    out = value->get();
    return std::nullopt;
}

std::optional<std::string> read_texts(const toml::table& table, std::string_view key, std::vector<std::string>& out) {
    const toml::node* node = table.get(key);
    if (!node) return "missing field `" + std::string(key) + "`";
    const toml::array* list = node->as_array();
    // The same message serves both a value that is not an array and an array holding any
    // non-string entry.
    auto mistyped = [&] { return "invalid type for `" + std::string(key) + "`: expected a sequence of strings"; };
    if (!list) return mistyped();
    // Entries before a mistyped one are already appended to `out` when the error returns, but
    // parse then discards the whole ModInfo.
    for (const toml::node& entry : *list) {
        const auto* value = entry.as_string();
        if (!value) return mistyped();
        out.push_back(value->get());
    }
    return std::nullopt;
}

}  // namespace

std::variant<ModInfo, std::string> ModInfo::parse(std::string_view toml_text) {
    auto parsed = parse_toml(toml_text);
    if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
    const toml::table& table = std::get<toml::table>(parsed);
    ModInfo info;
    // Checked in field order, so the first missing or mistyped field is the one named.
    if (auto e = read_text(table, "identifier", info.identifier)) return *e;
    if (auto e = read_text(table, "name", info.name)) return *e;
    if (auto e = read_text(table, "description", info.description)) return *e;
    if (auto e = read_texts(table, "authors", info.authors)) return *e;
    if (auto e = read_texts(table, "dependencies", info.dependencies)) return *e;
    if (auto e = read_text(table, "entry", info.entry)) return *e;
    if (auto e = read_text(table, "version", info.version)) return *e;
    return info;
}

}  // namespace kest
