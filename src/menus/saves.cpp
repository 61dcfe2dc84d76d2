/*
 * Lists, sizes, names and removes save files in a folder, and draws the list that both save
 * windows share. get_save_files scans the folder with the POSIX directory calls and sorts the
 * entries newest first. draw_save_list takes those entries and a selected name, and reports the
 * clicked row and whether the selection was among the rows. sanitize_save_name walks the text one
 * UTF-8 character at a time through sequence_length, is_forbidden and only_dots. The listing and
 * delete_save both pass over names that World::check_save_name rejects.
 */
#include "menus/saves.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <imgui.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include "ui/gui.hpp"
#include "util/utf8.hpp"
#include "world.hpp"

namespace kest::menus {

namespace {

constexpr std::string_view save_extension = ".Kest";
// The longest file written for a save (prefix, name, ".Kest", ".tmp") must fill at most one
// 255-byte file name. Changing the prefix or the extension stops the build here until
// max_save_name_bytes is changed to match.
static_assert(max_save_name_bytes + kAutosavePrefix.size() + save_extension.size() + std::string_view(".tmp").size() == 255);

// "<dir>/<name>.Kest".
std::filesystem::path save_path(const std::filesystem::path& dir, std::string_view name) {
    return dir / (std::string(name) + std::string(save_extension));
}

// Two digits after the point, a space, then the unit; 1.5 with "KB" gives "1.50 KB".
std::string two_decimals(double value, const char* unit) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f %s", value, unit);
    return buffer;
}

// The length of the UTF-8 sequence that starts at `at`, or 0 when it is not a valid one.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
    // 4. For example, 0xC3 >> 5 is 6, so its length is 2. A continuation byte in the lead position
    // gives 0.
    const std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // A sequence that would run past the end is rejected before substr is taken.
    if (n == 0 || at + n > text.size()) return 0;
    // The n bytes are then checked together by is_valid_utf8, and a failure counts as not UTF-8.
    return is_valid_utf8(text.substr(at, n)) ? n : 0;
}

// A single byte is forbidden when it is below 0x20 or one of the nine path characters; a two-byte
// character is forbidden when it is in the C2 80 to C2 9F range.
bool is_forbidden(std::string_view character) {
    if (character.size() == 1) {
        const auto c = static_cast<unsigned char>(character[0]);
        return c < 0x20 || std::string_view("/?<>\\:*|\"").find(static_cast<char>(c)) != std::string_view::npos;
    }
    // U+0080 to U+009F, the second block of control characters.
    return character.size() == 2 && static_cast<unsigned char>(character[0]) == 0xC2 &&
           static_cast<unsigned char>(character[1]) <= 0x9F;
}

// Empty text is not only dots, so an empty name passes through as it is.
bool only_dots(std::string_view text) { return !text.empty() && text.find_first_not_of('.') == std::string_view::npos; }

}  // namespace

std::string unused_world_name(std::string_view base, const std::filesystem::path& dir) {
    auto taken = [&](const std::string& name) {
        std::error_code ec;
        return std::filesystem::exists(save_path(dir, name), ec) ||
               std::filesystem::exists(save_path(dir, autosave_name(name)), ec);
    };
    std::string name(base);
    // A name counts as taken when either its save or its autosave exists; an error from exists
    // counts as not there. For base "World", the next try after "World" is "World 2".
    for (std::uint64_t n = 2; taken(name); ++n) name = std::string(base) + " " + std::to_string(n);
    return name;
}

bool SaveListing::contains(std::string_view name) const {
    return std::any_of(saves.begin(), saves.end(), [&](const SaveEntry& e) { return e.name == name; });
}

SaveListing get_save_files(const std::filesystem::path& dir) {
    SaveListing listing;
    std::error_code made;
    // An existing folder is not an error for create_directories, so only a failed creation ends
    // the scan, with an error and no saves.
    std::filesystem::create_directories(dir, made);
    if (made) {
        listing.error = "Could not make the saves folder '" + dir.string() + "': " + made.message();
        return listing;
    }
    // The closedir deleter closes the folder on every return path.
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dir.c_str()), ::closedir);
    if (!folder) {
        listing.error = "Could not read the saves folder '" + dir.string() + "': " + std::strerror(errno);
        return listing;
    }
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view file(entry->d_name);
        const auto dot = file.rfind('.');
        // A name that starts with its only dot has no extension.
        if (dot == std::string_view::npos || dot == 0 || file.substr(dot) != save_extension) continue;
        const std::string_view name = file.substr(0, dot);
        // "..Kest" gives the name "." here, which check_save_name rejects.
        if (!is_valid_utf8(name) || World::check_save_name(name)) continue;
        struct stat info {};
        // stat follows links, so a link shows its target's time and size; a failed stat drops the
        // entry.
        if (::stat((dir / std::string(file)).c_str(), &info) != 0) continue;
        listing.saves.push_back({std::string(name), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                 static_cast<std::int64_t>(info.st_mtim.tv_nsec), static_cast<std::uint64_t>(info.st_size)});
    }
    // Newest first, by seconds and then nanoseconds. stable_sort keeps the readdir order for
    // exactly equal times.
    std::stable_sort(listing.saves.begin(), listing.saves.end(), [](const SaveEntry& a, const SaveEntry& b) {
        if (a.modified_seconds != b.modified_seconds) return a.modified_seconds > b.modified_seconds;
        return a.modified_nanoseconds > b.modified_nanoseconds;
    });
    return listing;
}

std::string convert_bytes_to_file_size(std::uint64_t bytes) {
    constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
    // The units step by 1024 although they are labelled KB, MB and GB.
    if (bytes < kib) return std::to_string(bytes) + " B";
    if (bytes < mib) return two_decimals(static_cast<double>(bytes) / 1024.0, "KB");
    // The bytes are first reduced to whole KiB, dropping the rest. For example, 1,572,864 / 1024
    // is 1536, and 1536 / 1024.0 gives "1.50 MB".
    if (bytes < gib) return two_decimals(static_cast<double>(bytes / kib) / 1024.0, "MB");
    return two_decimals(static_cast<double>(bytes / mib) / 1024.0, "GB");
}

std::string format_last_played(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    // A time that localtime_r cannot convert shows as "?".
    if (!::localtime_r(&time, &local)) return "?";
    char buffer[64];
    // strftime returns 0 when the text does not fit, which gives an empty string.
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%m/%d/%Y - %T", &local);
    return std::string(buffer, n);
}

void delete_save(std::string_view name, const std::filesystem::path& dir) {
    // Rejected names such as ".." never reach remove, so the path stays inside dir.
    if (World::check_save_name(name)) return;
    std::error_code ignored;
    // A missing file or a failed removal is ignored through the error_code.
    std::filesystem::remove(save_path(dir, name), ignored);
}

std::string sanitize_save_name(std::string_view typed) {
    std::string out;
    out.reserve(typed.size());
    for (std::size_t at = 0; at < typed.size();) {
        const std::size_t n = sequence_length(typed, at);
        // Only one byte is skipped, so the next byte is tried as a lead; "a\xFFb" becomes "ab".
        if (n == 0) {  // not UTF-8: dropped
            ++at;
            continue;
        }
        const std::string_view character = typed.substr(at, n);
        if (!is_forbidden(character)) out += character;
        at += n;
    }
    // A name such as "..." becomes empty.
    if (only_dots(out)) return {};
    // Cutting at the byte limit, then stepping back while the byte at the cut is a continuation
    // byte (10xxxxxx), drops a character that straddles the limit whole. With a limit of 10 and a
    // 3-byte character in bytes 9 to 11, the cut moves to 9.
    if (out.size() > max_save_name_bytes) {
        std::size_t cut = max_save_name_bytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        // The cut can leave only dots again, for example when the kept prefix was all dots.
        if (only_dots(out)) return {};
    }
    return out;
}

SaveListFrame draw_save_list(const std::vector<SaveEntry>& saves, const std::optional<std::string>& selected, float width) {
    SaveListFrame frame;
    // An empty list draws nothing, not even the scroll area, and reports no click and no
    // selection.
    if (saves.empty()) return frame;
    constexpr float inner = 4.0f, right = 8.0f, vertical = 2.0f, max_height = 300.0f;
    const ImGuiStyle& style = ImGui::GetStyle();
    const float line = ImGui::GetTextLineHeight();
    // A row holds three text lines with two gaps between them and inner padding above and below;
    // pitch adds the vertical margin on each side.
    const float row_height = 3.0f * line + 2.0f * style.ItemSpacing.y + 2.0f * inner;
    const float pitch = row_height + 2.0f * vertical;
    const float total = pitch * static_cast<float>(saves.size());
    // The area is as tall as the rows, up to max_height; beyond that it scrolls.
    ImGui::BeginChild("##saves", ImVec2(width, std::min(total, max_height)), false);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // The right margin leaves room for a scroll bar. The width is kept at least 1 because the
    // invisible button needs a non-zero size.
    const float row_width = std::max(1.0f, ImGui::GetContentRegionAvail().x - right);
    for (const SaveEntry& save : saves) {
        const bool is_selected = selected && *selected == save.name;
        frame.selection_seen |= is_selected;
        // The row ID comes from the name's bytes; names come from distinct file names, so the IDs
        // differ.
        ImGui::PushID(save.name.data(), save.name.data() + save.name.size());
        const ImVec2 top = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + vertical));
        // If more than one row reports a click in a frame, the later row's name wins.
        if (ImGui::InvisibleButton("##row", ImVec2(row_width, row_height))) frame.clicked = save.name;
        if (ui::Gui* gui = ui::Gui::current()) gui->record_last_item(save.name);
        // The selected row is drawn with the pressed colours even when it is not held.
        const bool pressed = is_selected || ImGui::IsItemActive();
        const bool hovered = ImGui::IsItemHovered();
        const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        const ImU32 fill = ImGui::GetColorU32(pressed ? ImGuiCol_FrameBgActive : hovered ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg);
        const ImU32 outline = ImGui::GetColorU32(pressed ? ImGuiCol_ButtonActive : hovered ? ImGuiCol_ButtonHovered : ImGuiCol_Border);
        draw->AddRectFilled(min, max, fill, style.FrameRounding);
        draw->AddRect(min, max, outline, style.FrameRounding, 0, 1.0f);
        const std::string lines[3] = {save.name, "Last Played: " + format_last_played(save.modified_seconds),
                                      "Size: " + convert_bytes_to_file_size(save.size)};
        // The clip rectangle keeps long names inside the row's inner edges.
        const ImVec4 clip(min.x + inner, min.y, max.x - inner, max.y);
        for (int i = 0; i < 3; ++i) {
            const ImVec2 at(min.x + inner, min.y + inner + static_cast<float>(i) * (line + style.ItemSpacing.y));
            draw->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, ImGui::GetColorU32(ImGuiCol_Text), lines[i].data(),
                          lines[i].data() + lines[i].size(), 0.0f, &clip);
        }
        // The next row starts one pitch below this row's top, wherever the button left the cursor.
        ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + pitch));
        ImGui::PopID();
    }
    ImGui::Dummy(ImVec2(0.0f, 0.0f));  // the last row's bottom margin belongs to the content
    ImGui::EndChild();
    return frame;
}

}  // namespace kest::menus
