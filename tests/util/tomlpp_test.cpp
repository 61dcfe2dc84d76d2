/*
 * Tests parse_toml, which returns either a toml++ table or an error string, along with toml_key,
 * toml_string and toml_float, which write text the parser must read back. One test feeds
 * characters toml++ cannot classify in places outside strings and comments, and expects a plain
 * error with line and column. Another places the same characters inside strings, comments and
 * quoted keys and expects a normal parse. The round-trip test writes keys, strings and floats and
 * parses them back. A seeded random test joins parser-steering fragments into thousands of
 * documents to find any path where the refusal is missed.
 */
#include "util/tomlpp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace kest;

namespace {

// Returns the error text, or the marker "<parsed>" when the result is a table, so one EXPECT_EQ
// both checks success and prints the error when there is one. The marker is static so the returned
// reference stays valid after the call.
const std::string& error_of(const std::variant<toml::table, std::string>& r) {
    static const std::string none = "<parsed>";
    const auto* e = std::get_if<std::string>(&r);
    return e ? *e : none;
}

}  // namespace

// Each of these made toml++ test a character for whitespace where its table has no answer
// (undefined behaviour); now each is a plain parse error.
TEST(ParseToml, CharactersTomlppCannotClassifyAreRefusedFirst) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns start at 1: in "a = " the value begins at column 5, which is where the first case
    // reports. The backslash cases show that after a line-ending backslash in a multi-line basic
    // string, following characters are tested for whitespace, so one there is refused although it
    // sits inside the string.
    const Case cases[] = {
        {"a = \xC2\xA7", "character U+00A7 is not allowed here (line 1, column 5)"},
        {"offset = 1\nframes = [0, \xC2\xA7]", "character U+00A7 is not allowed here (line 2, column 14)"},
        {"a\xC2\xA7 = 1", "character U+00A7 is not allowed here (line 1, column 2)"},
        {"a = true\xE2\xB2\x8F", "character U+2C8F is not allowed here (line 1, column 9)"},
        {"a = \"x\" \xEF\xAC\xB0", "character U+FB30 is not allowed here (line 1, column 9)"},
        {"a = \"\"\"x\\\xC2\xA7\"\"\"", "character U+00A7 is not allowed here (line 1, column 10)"},
        {"a = \"\"\"x\\  \n  \xC2\xA7\"\"\"", "character U+00A7 is not allowed here (line 2, column 3)"},
        // Four closing quotes: the first belongs to the string, so what follows is outside it.
        {"a = \"\"\"x\"\"\"\" \xC2\xA7", "character U+00A7 is not allowed here (line 1, column 14)"},
        {"a = '''x'''' \xC2\xA7", "character U+00A7 is not allowed here (line 1, column 14)"},
        // toml++ reads a bare value up to the next space, ']', '}', ',' or '#', quotes included,
        // and a date followed by a space and a digit one character further still.
        {"a = 1.5'\xEF\xAC\xB0'", "character U+FB30 is not allowed here (line 1, column 9)"},
        {"a = 1979-05-27 1#\xC2\xA7", "character U+00A7 is not allowed here (line 1, column 18)"},
        {"[t\xC3\xA9]\n", "character U+00E9 is not allowed here (line 1, column 3)"},
        {"a = 1\n\xFF", "the text is not valid UTF-8 (line 2)"},
    };
    // The input text is streamed on failure so the failing case can be identified.
    for (const Case& c : cases) EXPECT_EQ(error_of(parse_toml(c.text)), c.error) << c.text;
    // toml++'s own errors keep their form.
    const std::string redefined = error_of(parse_toml("a = 1\na = 2"));
    // Only the position suffix of toml++'s own error is pinned; its wording is left free, while
    // the line and column format must match the one used for refused characters.
    EXPECT_NE(redefined.find("(line 2, column 5)"), std::string::npos) << redefined;
}

TEST(ParseToml, NonAsciiTextInStringsAndCommentsStillReads) {
    // Non-ASCII characters appear at the start, in a comment, in basic, literal and multi-line
    // strings, in quoted keys and in an array and inline table spread over lines, all places where
    // they are allowed.
    const char* text =
        "\xEF\xBB\xBF# \xC2\xA7 comment\n"
        "a = \"\xC2\xA7\\\"\xC3\xA9\"\n"
        "b = '\xC2\xA7'\n"
        "c = \"\"\"\xC2\xA7\n\\n\xC2\xA7\"\"\"\n"
        "d = '''\xE2\xB2\x8F'''\n"
        "\"\xC2\xA7\" = 1 # \xEF\xAC\xB0\n"
        "\"\xC3\xA9\" = [ # \xC2\xA7\n \"\xC2\xA7\", { \"\xC2\xA7\" = '\xC2\xA7' } ]\n";
    auto parsed = parse_toml(text);
    ASSERT_EQ(error_of(parsed), "<parsed>");
    const auto& t = std::get<toml::table>(parsed);
    // The escaped quote is unescaped, and the characters around it come through byte for byte.
    EXPECT_EQ(t["a"].value<std::string>(), "\xC2\xA7\"\xC3\xA9");
    EXPECT_EQ(t["b"].value<std::string>(), "\xC2\xA7");
    // The raw newline in the multi-line string is kept, and the escape sequence becomes a second
    // newline.
    EXPECT_EQ(t["c"].value<std::string>(), "\xC2\xA7\n\n\xC2\xA7");
    EXPECT_EQ(t["d"].value<std::string>(), "\xE2\xB2\x8F");
    EXPECT_EQ(t["\xC2\xA7"].value<std::int64_t>(), 1);
    // Element 1 of the array is the inline table; a comment after the opening bracket must not
    // stop the array from reading.
    EXPECT_EQ(t["\xC3\xA9"][1]["\xC2\xA7"].value<std::string>(), "\xC2\xA7");
}

TEST(ParseToml, WrittenKeysStringsAndFloatsReadBack) {
    // The keys cover bare-key characters, quotes, a backslash, a tab, an empty key, an embedded
    // NUL, control bytes, non-ASCII text and a newline. Each must come back identical both as a
    // key and as a string value.
    for (std::string key : {std::string("plain_key-1"), std::string("Forward:Kestrunia"), std::string("tab\there"),
                            std::string("it's"), std::string("\"quoted\""), std::string("back\\slash"), std::string(""),
                            std::string("nul\0x", 5), std::string("\x01\x7F"), std::string("\xC2\xA7 key"),
                            std::string("new\nline")}) {
        SCOPED_TRACE(key);
        // Both writers return optionals; std::nullopt means the text cannot be written, which the
        // checks after the loop show for byte strings they refuse.
        auto written_key = toml_key(key);
        auto written_value = toml_string(key);
        ASSERT_TRUE(written_key && written_value);
        // The key and the value carry the same text, so one parsed line tests both writers.
        auto parsed = parse_toml(*written_key + " = " + *written_value + "\n");
        ASSERT_EQ(error_of(parsed), "<parsed>") << *written_key;
        const auto& t = std::get<toml::table>(parsed);
        ASSERT_EQ(t.size(), 1u);
        // str() gives the key as parsed, and it must equal the original bytes, including the NUL
        // case of length 5.
        EXPECT_EQ(t.begin()->first.str(), key);
        EXPECT_EQ(t.begin()->second.value<std::string>(), key);
    }
    // A bare key is written as it stands, while one containing a colon is quoted.
    EXPECT_EQ(toml_key("Forward"), "Forward");
    EXPECT_EQ(toml_key("FOV:Kestrunia"), "\"FOV:Kestrunia\"");
    EXPECT_EQ(toml_key("\xFF"), std::nullopt);
    EXPECT_EQ(toml_string("ok\xC0\x80"), std::nullopt);

    // The values include a signed zero, a subnormal, very large and very small exponents, both
    // infinities and a NaN, so every special spelling must read back as a float.
    for (double v : {90.0, 0.1, -0.0, 1e300, 5e-324, 1e21, 123456789.0, -2.5, HUGE_VAL, -HUGE_VAL, std::nan("")}) {
        const std::string text = toml_float(v);
        auto parsed = parse_toml("v = " + text);
        ASSERT_EQ(error_of(parsed), "<parsed>") << text;
        const toml::node* node = std::get<toml::table>(parsed).get("v");
        // Integers are a different node type, so a float written without a fractional part or
        // exponent would fail here.
        ASSERT_TRUE(node->is_floating_point()) << text;
        const double back = node->as_floating_point()->get();
        // NaN never equals itself, so only its class is compared. Other values must match exactly,
        // and signbit separates -0.0 from 0.0, which compare equal.
        if (std::isnan(v)) {
            EXPECT_TRUE(std::isnan(back)) << text;
        } else {
            EXPECT_EQ(back, v) << text;
            EXPECT_EQ(std::signbit(back), std::signbit(v)) << text;
        }
    }
    // Whole numbers keep ".0" so they stay floats, and 0.1 is written in its shortest form rather
    // than with all its digits.
    EXPECT_EQ(toml_float(90.0), "90.0");
    EXPECT_EQ(toml_float(0.1), "0.1");
}

// Random documents built from the pieces that steer the parser between strings, comments and
// the rest, with characters toml++ cannot classify among them. Under the undefined-behaviour
// checker any miss of the guard stops the run.
TEST(ParseToml, RandomDocumentsNeverReachUndefinedBehaviour) {
    // The fragments are quote openers and closers, escapes, comment marks, brackets, bare values,
    // dates, times and line endings, mixed with multi-byte characters. Random joins therefore move
    // the parser between string, comment and value states.
    const std::string pieces[] = {"a",   " ",    "=",    "\"",   "'",    "\"\"\"", "'''",  "\\",   "\n",     "#",
                                  "[",   "]",    "{",    "}",    ",",    "1",      ".",    "true", "\t",     "\r\n",
                                  "-",   "1.5",  "\xC2\xA7", "\xC2\xA0", "\xE2\xB2\x8F", "\xEF\xAC\xB0", "\xC3\xA9",
                                  "\xEF\xBB\xBF", "\xE2\x80\xA8", "\\u00A7", "x = ", "[t]\n", "nan", "1979-05-27",
                                  "1979-05-27 ", "07:32:00Z", "x = [", "x = {", "\\\n", "''", "[["};
    // A fixed seed gives the same 4000 documents on every run, so a failure can be reproduced.
    std::mt19937_64 rng(0x70A1);
    int parsed = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        // Each document joins 1 to 24 pieces, since rng() % 24 ranges from 0 to 23.
        const int n = 1 + static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
        auto result = parse_toml(text);
        // A refusal must carry a non-empty message; success is only counted.
        if (std::holds_alternative<toml::table>(result))
            ++parsed;
        else
            EXPECT_FALSE(std::get<std::string>(result).empty());
    }
    // At least one random document must parse, so the run also reaches toml++'s table building and
    // not only error paths.
    EXPECT_GT(parsed, 0);
}
