#pragma once
// The saved worlds in the saves folder as the worlds and save windows list them: one
// "<name>.Kest" file per world, newest first, with the row both windows draw for each.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "world.hpp"

namespace kest::menus {

struct SaveEntry {
    std::string name;  // the file name without ".Kest"
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::uint64_t size = 0;  // bytes
};

struct SaveListing {
    std::vector<SaveEntry> saves;
    std::optional<std::string> error;  // the folder could not be made or read

    bool contains(std::string_view name) const;
};

// Makes the folder when it is missing, then lists its "*.Kest" entries (extension exact, case
// included; files and folders alike, links followed), newest first; equal times keep the folder's
// order. Entries whose metadata cannot be read are skipped, and so are names that are not UTF-8 or
// that could not be saved under again (".", "..").
SaveListing get_save_files(const std::filesystem::path& dir = "./saves");

// "1023 B", "1.50 KB", "1.00 MB", "1.00 GB".
std::string convert_bytes_to_file_size(std::uint64_t bytes);

// The modification time in local time as "%m/%d/%Y - %T".
std::string format_last_played(std::int64_t seconds);

// Removes "<dir>/<name>.Kest". Failures (and names that would reach outside the folder) change
// nothing and are not reported.
void delete_save(std::string_view name, const std::filesystem::path& dir = "./saves");

// `base`, or `base` followed by " 2", " 3", ...: the first name for which neither the save
// "<dir>/<name>.Kest" nor its autosave (autosave_name) exists.
std::string unused_world_name(std::string_view base, const std::filesystem::path& dir = "./saves");

// The longest name the save window gives a save: every file the game writes for it fits in one
// 255-byte file name, the autosave's temporary file "AUTOSAVE_<name>.Kest.tmp" being the longest.
inline constexpr std::size_t max_save_name_bytes = kMaxSaveNameBytes;

// The typed name made safe as a file name: without / ? < > \ : * | " and control characters,
// empty when only dots are left, and cut on a character boundary to max_save_name_bytes.
std::string sanitize_save_name(std::string_view typed);

// Draws the list in a scroll area at most 300 points high, `width` points wide. A row is selected
// when its name equals `selected` exactly. Gives the name of the row clicked this frame.
struct SaveListFrame {
    std::optional<std::string> clicked;
    bool selection_seen = false;  // some row was selected
};
SaveListFrame draw_save_list(const std::vector<SaveEntry>& saves, const std::optional<std::string>& selected, float width);

}  // namespace kest::menus
