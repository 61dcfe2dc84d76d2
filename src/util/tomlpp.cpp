// The only file that compiles toml++'s parser (see the header).
#define KEST_TOMLPP_WRAPPER
#include "util/tomlpp.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <vector>

#include "util/utf8.hpp"

namespace kest {
namespace {

// Walks the text the way toml++ splits it into strings, comments, bare tokens and structure, and
// names the first non-ASCII character that toml++ would test for whitespace. Quotes start a
// string only where toml++ expects a key or a value; a bare value (number, date, boolean) is
// scanned by toml++ up to the next space, ']', '}', ',' or '#', quotes included, so the scan does
// the same. Where it cannot tell, it refuses: toml++ would reject such text anyway.
class UnsafeCharacterScan {
public:
    explicit UnsafeCharacterScan(std::string_view text) : text_(text) {}

    std::optional<std::string> run() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;  // byte order mark, skipped by toml++ too
        while (at_ < text_.size()) {
            const char c = text_[at_];
            switch (state_) {
                case State::Normal:
                    if (auto refused = structure(c)) return refused;
                    continue;
                case State::Comment:
                    if (c == '\n') {
                        state_ = State::Normal;  // the line break itself is structure
                        continue;
                    }
                    break;
                case State::Basic:
                    if (c == '\\') {
                        advance(1);
                        if (at_ >= text_.size()) return std::nullopt;
                    } else if (c == '"' || c == '\n') {
                        state_ = State::Normal;
                    }
                    break;
                case State::Literal:
                    if (c == '\'' || c == '\n') state_ = State::Normal;
                    break;
                case State::MultiBasic:
                    if (c == '\\') {
                        if (auto refused = escape_in_multi_line()) return refused;
                        continue;
                    }
                    if (c == '"' && close_multi_line('"')) state_ = State::Normal;
                    break;
                case State::MultiLiteral:
                    if (c == '\'' && close_multi_line('\'')) state_ = State::Normal;
                    break;
            }
            advance(1);
        }
        return std::nullopt;
    }

private:
    enum class State { Normal, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    // What toml++ expects next outside strings: a key, a value, or neither (after a key or a
    // value, before '=', '.', ',' or the end of the line).
    enum class Expect { Key, Value, Neither };
    enum class Frame { Array, InlineTable, Header };

    static bool is_bare_key_char(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    static bool ends_bare_value(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ']' || c == '}' || c == ',' || c == '#';
    }

    // One step outside strings and comments; stands on the next character to look at.
    std::optional<std::string> structure(char c) {
        if (static_cast<unsigned char>(c) >= 0x80) return refuse();
        switch (c) {
            case ' ':
            case '\t':
            case '\r': break;
            case '\n':
                if (frames_.empty() || frames_.back() == Frame::Header) {
                    frames_.clear();
                    expect_ = Expect::Key;
                }
                break;
            case '#': state_ = State::Comment; break;
            case '=': expect_ = Expect::Value; break;
            case '[':
                frames_.push_back(expect_ == Expect::Value ? Frame::Array : Frame::Header);
                expect_ = expect_ == Expect::Value ? Expect::Value : Expect::Key;
                break;
            case '{':
                frames_.push_back(Frame::InlineTable);
                expect_ = Expect::Key;
                break;
            case ']':
            case '}':
                if (!frames_.empty()) frames_.pop_back();
                expect_ = Expect::Neither;
                break;
            case ',':
                if (!frames_.empty()) expect_ = frames_.back() == Frame::Array ? Expect::Value : Expect::Key;
                break;
            case '.':
                if (after_key_) expect_ = Expect::Key;
                break;
            case '"':
            case '\'': {
                if (expect_ == Expect::Neither) break;  // no string starts here for toml++
                const bool multi = text_.substr(at_, 3) == std::string(3, c);
                if (multi) advance(2);
                state_ = c == '"' ? (multi ? State::MultiBasic : State::Basic) : (multi ? State::MultiLiteral : State::Literal);
                after_key_ = expect_ == Expect::Key;
                expect_ = Expect::Neither;
                break;
            }
            default:
                // A bare key takes key characters; anything else is read as a bare value.
                if (expect_ == Expect::Key && is_bare_key_char(c)) {
                    while (at_ < text_.size() && is_bare_key_char(text_[at_])) advance(1);
                    after_key_ = true;
                } else {
                    if (auto refused = bare_value()) return refused;
                    after_key_ = false;
                }
                expect_ = Expect::Neither;
                return std::nullopt;
        }
        const bool keeps_key = c == '.' || c == ' ' || c == '\t' || ((c == '"' || c == '\'') && state_ != State::Normal);
        if (!keeps_key) after_key_ = false;
        advance(1);
        return std::nullopt;
    }

    static bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // Moves over whole characters, keeping the line and column toml++ reports.
    void advance(std::size_t characters) {
        for (std::size_t i = 0; i < characters && at_ < text_.size(); ++i) {
            const auto lead = static_cast<unsigned char>(text_[at_]);
            at_ += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            if (lead == '\n') {
                ++line_;
                column_ = 1;
            } else {
                ++column_;
            }
        }
    }

    // A bare value runs to the next value terminator. A date followed by a space and a digit may
    // be a date-time: toml++ then takes the space, the digit and the character after it whatever
    // that is, and scans on to the next terminator.
    std::optional<std::string> bare_value() {
        const std::size_t start = at_;
        bool date_like = true;
        while (at_ < text_.size() && !ends_bare_value(text_[at_])) {
            const char c = text_[at_];
            if (static_cast<unsigned char>(c) >= 0x80) return refuse();
            date_like &= (c >= '0' && c <= '9') || c == '-' || c == '_';
            advance(1);
        }
        const bool date_then_digit = date_like && at_ - start >= 10 && at_ + 1 < text_.size() && text_[at_] == ' ' &&
                                     text_[at_ + 1] >= '0' && text_[at_ + 1] <= '9';
        if (!date_then_digit) return std::nullopt;
        advance(2);
        if (at_ < text_.size()) {
            if (static_cast<unsigned char>(text_[at_]) >= 0x80) return refuse();
            advance(1);
        }
        while (at_ < text_.size() && !ends_bare_value(text_[at_])) {
            if (static_cast<unsigned char>(text_[at_]) >= 0x80) return refuse();
            advance(1);
        }
        return std::nullopt;
    }

    // After a backslash toml++ asks whether the next character is whitespace; after a line-ending
    // backslash it skips whitespace and line breaks, asking about each character up to the first
    // other one.
    std::optional<std::string> escape_in_multi_line() {
        advance(1);
        if (at_ >= text_.size()) return std::nullopt;
        if (static_cast<unsigned char>(text_[at_]) >= 0x80) return refuse();
        if (!is_ascii_space(text_[at_])) {
            advance(1);
            return std::nullopt;
        }
        while (at_ < text_.size() && is_ascii_space(text_[at_])) advance(1);
        if (at_ < text_.size() && static_cast<unsigned char>(text_[at_]) >= 0x80) return refuse();
        return std::nullopt;
    }

    // At a quote inside a multi-line string: three to five quotes end it, the last three being the
    // delimiter. Stands on the last quote taken.
    bool close_multi_line(char quote) {
        std::size_t run = 0;
        while (at_ + run < text_.size() && text_[at_ + run] == quote) ++run;
        if (run < 3) {
            advance(run - 1);
            return false;
        }
        advance(std::min<std::size_t>(run, 5) - 1);
        return true;
    }

    std::string refuse() const {
        char32_t cp = 0;
        const auto lead = static_cast<unsigned char>(text_[at_]);
        const std::size_t n = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        cp = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (std::size_t i = 1; i < n && at_ + i < text_.size(); ++i) cp = (cp << 6) | (text_[at_ + i] & 0x3F);
        char buf[16];
        std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
        return "character " + std::string(buf) + " is not allowed here (line " + std::to_string(line_) + ", column " +
               std::to_string(column_) + ")";
    }

    std::string_view text_;
    State state_ = State::Normal;
    Expect expect_ = Expect::Key;
    std::vector<Frame> frames_;
    bool after_key_ = false;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 1;
};

std::string first_invalid_utf8(std::string_view text) {
    std::size_t line = 1;
    for (std::size_t i = 0, start = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            if (!is_valid_utf8(text.substr(start, i - start)))
                return "the text is not valid UTF-8 (line " + std::to_string(line) + ")";
            ++line;
            start = i + 1;
        }
    }
    return "the text is not valid UTF-8";
}

}  // namespace

std::variant<toml::table, std::string> parse_toml(std::string_view text) {
    if (!is_valid_utf8(text)) return first_invalid_utf8(text);
    if (auto refused = UnsafeCharacterScan(text).run()) return std::move(*refused);
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::ostringstream out;
        out << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
        return out.str();
    }
}

std::optional<std::string> toml_string(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if ((c >= 0 && c < 0x20) || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::optional<std::string> toml_key(std::string_view key) {
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (bare) return std::string(key);
    return toml_string(key);
}

std::string toml_float(double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string out(buf, ec == std::errc() ? end : buf);
    if (out.find_first_of(".eEna") == std::string::npos) out += ".0";  // "inf" and "nan" hold an 'n'
    return out;
}

}  // namespace kest
