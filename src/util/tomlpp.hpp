#pragma once
// The one way into toml++ for this project. Include this, never <toml++/toml.h> directly, and
// parse only with `parse_toml`. toml++'s own parser is compiled into the wrapper alone: everywhere
// else toml::parse does not exist, so no text can reach it without the checks below. (With
// exceptions on, the parser switch changes no type that other files share: tables, nodes and the
// formatters are the same on both sides.)
//
// toml++ checks some of its parser's expectations with assert(), and malformed input such as
// "[[[" trips them, so a bad preferences or settings file would abort debug builds. The parser
// reports every such input as a parse error all the same, so its asserts are switched off here.
// All translation units must see the same setting: the library is header-only and the asserting
// and non-asserting copies of its inline functions must not mix in one program.
//
// toml++ 3.3 also reaches undefined behaviour when it asks whether some non-ASCII characters are
// whitespace (U+00A1-U+0499, U+2C8E-U+3087, U+FB26-U+FEFE among others). It asks only about
// characters outside strings and comments, and right after a backslash in multi-line basic
// strings; no valid document has a non-ASCII character in those places, so `parse_toml` refuses
// such text as a parse error before toml++ sees it.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#ifdef TOML_ENABLE_PARSER
#error "include util/tomlpp.hpp first and leave toml++'s parser switch to it"
#endif
#ifndef KEST_TOMLPP_WRAPPER
#define TOML_ENABLE_PARSER 0
#endif
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kest {

// The table of a TOML document, or the reason it is not one: "<description> (line L, column C)".
std::variant<toml::table, std::string> parse_toml(std::string_view text);

// Text forms that always read back. A key is bare when it holds only A-Z a-z 0-9 _ -, otherwise a
// quoted string. Strings are double-quoted with escapes; text that is not valid UTF-8 has no TOML
// form and gives nothing.
std::optional<std::string> toml_key(std::string_view key);
std::optional<std::string> toml_string(std::string_view text);
// The shortest form that reads back as the same double, always with a fraction or an exponent
// ("90.0", "0.1", "1e+300", "inf", "nan").
std::string toml_float(double value);

}  // namespace kest
