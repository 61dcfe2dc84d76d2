#pragma once
// A scratch working folder holding `./mods`, for everything that opens mod files by their stored
// "./mods/..." paths. The process's working folder moves there for the fixture's lifetime.
//
//   kest::test::ModsFolder mods;
//   mods.write("a/mod.toml", kest::test::manifest("a", "Mod A", "a/main.lua"));
//   mods.copy_fixture("sound/tone.mp3", "a/tone.mp3");
#include "support/source_dir.hpp"
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace kest::test {

class ModsFolder {
public:
    ModsFolder() : previous_(std::filesystem::current_path()) {
        std::filesystem::create_directories(dir_.path / "mods");
        std::filesystem::current_path(dir_.path);
    }
    ~ModsFolder() {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
    }
    ModsFolder(const ModsFolder&) = delete;
    ModsFolder& operator=(const ModsFolder&) = delete;

    // The scratch folder (the working folder while the fixture lives).
    const std::filesystem::path& root() const { return dir_.path; }
    std::filesystem::path mods() const { return dir_.path / "mods"; }

    // Writes `./mods/<relative>`, creating its folders.
    void write(const std::string& relative, std::string_view content) const {
        const auto path = mods() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    void write(const std::string& relative, const std::vector<std::uint8_t>& bytes) const {
        write(relative, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // Copies tests/fixtures/<fixture> to `./mods/<relative>`.
    void copy_fixture(const std::string& fixture, const std::string& relative) const {
        const auto path = mods() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(std::filesystem::path(KEST_SOURCE_DIR) / "tests/fixtures" / fixture, path,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // Copies the base game's mod from the source tree to `./mods/kestrunia`.
    void copy_base_mod() const {
        std::filesystem::copy(std::filesystem::path(KEST_SOURCE_DIR) / "mods/kestrunia", mods() / "kestrunia",
                              std::filesystem::copy_options::recursive);
    }

private:
    TempDir dir_{"kest_mods_"};
    std::filesystem::path previous_;
};

// A manifest with every key; `extra` is appended as further lines.
inline std::string manifest(std::string_view identifier, std::string_view name, std::string_view entry,
                            std::string_view dependencies = "", std::string_view extra = "") {
    std::string out;
    out += "identifier = \"" + std::string(identifier) + "\"\n";
    out += "name = \"" + std::string(name) + "\"\n";
    out += "description = \"A test mod\"\n";
    out += "authors = [\"Tester\"]\n";
    out += "dependencies = [" + std::string(dependencies) + "]\n";
    out += "entry = \"" + std::string(entry) + "\"\n";
    out += "version = \"1.0\"\n";
    out += extra;
    return out;
}

}  // namespace kest::test
