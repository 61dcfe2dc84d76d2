// The fixed replies of the chat commands and the splitting of a command line.
#include <cstdint>

#include "server.hpp"

namespace kest::chat_commands {

namespace {

// Unicode White_Space.
bool is_white_space(std::uint32_t c) {
    // Takes a decoded code point. The 0xFFFFFFFF that code_point_at gives for a malformed byte
    // matches none of these ranges, so such bytes never split a word.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length in bytes. A byte that starts no well-formed
// sequence stands for itself (as a non-space) with length 1, so any bytes can be split.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return {b0, 1};
    // The lead byte's top bits give the length: 110xxxxx gives 2, 1110xxxx gives 3, and 11110xxx
    // gives 4. Continuation bytes and bytes from 0xF8 upward give 0.
    const std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFFFFFF, 1};
    // Shifting 0x7F right by len masks the lead byte down to its payload bits. For 0xC3 0xA0, len
    // is 2, the mask keeps 0x03, and the loop gives (0x03 << 6) | 0x20 = 0xE0.
    std::uint32_t c = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        // A missing continuation byte drops the whole sequence, and the caller then moves on by
        // only one byte.
        if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    return {c, len};
}

}  // namespace

// Scans by code point, so a multi-byte space such as U+3000 also ends the word. For "exec  x" it
// returns "exec". With leading space it returns an empty view, and with no space it returns all of
// rest.
std::string_view command_word(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size()) {
        auto [c, len] = code_point_at(rest, i);
        if (is_white_space(c)) break;
        i += len;
    }
    return rest.substr(0, i);
}

std::string help_text() {
    return "== Help ==\n"
           "- help;\n"
           "\tThis help menu\n"
           "- ponder;\n"
           "\tThink on ideas to draw further inspiration.\n"
           "- trivia;\n"
           "\tInteresting information about the game and it's development.\n"
           "- [exec | execute] [Text];\n"
           "\tExecute the provided Lua script ([Text]) with ``game_state`` in context (see mod documentation).";
}

// The vector is built once, on the first call, and every call returns a reference to that same
// vector.
const std::vector<std::string>& ponder_texts() {
    static const std::vector<std::string> texts = {
        "Break blocks to gather resources.",
        "Use the /help command to see the available commands.",
        "Using machines to get resources is faster than by hand.",
        "Check your guide to see next milestones available to you.",
        "Kestrunia plays well on handheld gaming computers, too.",
        "The pipette tool allows you to quickly start building!",
    };
    return texts;
}

const std::vector<std::string>& trivia_texts() {
    static const std::vector<std::string> texts = {
        "Kestrunia is written in C++.",
        "Kestrunia draws on the block-building and factory-automation games that came before it.",
        "Kestrunia is developed by 1 person with some help from others.",
        "You can customize your profile picture or skin by adding 'PlayerPFP.png' (8x8) and 'PlayerSkin.png' "
        "(64x64 voxel character skin) to './customization' alongside your game.",
        "You can find modding documentation in the './docs' folder alongside your game, and add mods in './mods'.",
        "Kestrunia' lighting engine is a directional flood fill on 7 axis, with the 7th being sunlight.",
    };
    return texts;
}

}  // namespace kest::chat_commands
