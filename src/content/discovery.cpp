#include "content/discovery.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <system_error>
#include <vector>

#include "assets/shader.hpp"
#include "content/mod_paths.hpp"
#include "modules/assets.hpp"
#include "modules/script.hpp"

namespace kest::content {
namespace {

namespace fs = std::filesystem;

// Manifests are a few lines; anything larger is not one.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

void print_line(const std::string& line) { std::cout << line << '\n' << std::flush; }

// The folders of ./mods in name order; entries that are not folders are left out silently.
std::vector<fs::path> mod_folders() {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(fs::path(kModsFolder), ec);
    if (ec) {
        print_line("Mods folder '" + std::string(kModsFolder) + "' could not be read: " + ec.message());
        return folders;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_error;
        // is_directory follows links: a link to a folder counts as a folder.
        if (it->is_directory(type_error)) folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

// Reads the folder's manifest into `manifests`; prints what it finds.
void read_manifest(const fs::path& folder, std::map<std::string, ModInfo>& manifests) {
    const fs::path manifest = folder / "mod.toml";
    std::error_code ec;
    if (!fs::exists(manifest, ec)) {
        print_line("Directory exists at '" + folder.string() + "', but doesn't contain a mod.toml?");
        return;
    }
    print_line("Detected mod at '" + manifest.string() + "', trying to read.");
    auto text = read_text_file(manifest.string(), kMaxManifestBytes);
    if (text.index() == 1) {
        print_line("Failed to read mod manifest '" + manifest.string() + "': " + std::get<1>(text));
        return;
    }
    auto info = ModInfo::parse(std::get<0>(text));
    if (auto* error = std::get_if<std::string>(&info)) {
        print_line("Failed to read mod manifest '" + manifest.string() + "': " + *error);
        return;
    }
    ModInfo& mod = std::get<ModInfo>(info);
    print_line("Loaded mod info of '" + mod.identifier + "', (AKA: '" + mod.name + "')");
    // Of several folders with one identifier, the one listed last is set up.
    manifests.insert_or_assign(mod.identifier, std::move(mod));
}

}  // namespace

std::variant<ModData, std::string> run_setup_script(const std::string& script_path, ModData mod_data) {
    auto compiled = compile_script_file(script_path);
    if (!compiled) return compiled.error();
    auto engine = modules::create_execution_engine(modules::EngineOptions::for_setup());
    // Top-level statements run in a fresh scope, then `setup`, which must take exactly one parameter
    // and return a ModData.
    auto result = engine->call<ModData>(*compiled.value(), "setup", std::move(mod_data));
    if (!result) return "Call error: " + result.error() + "\n    at " + script_path;
    return std::move(result.value());
}

std::variant<AssetLoader, std::string> find_all_content(const DiscoveryOptions& options) {
    AssetLoader loader(options.loader);
    std::map<std::string, ModInfo> manifests;
    for (const fs::path& folder : mod_folders()) read_manifest(folder, manifests);

    for (const auto& [identifier, info] : manifests) {
        print_line("Loading mod '" + identifier + "' (AKA: '" + info.name + "')");
        // Presence only: a dependency imposes no order, and a mod may name itself.
        for (const std::string& dependency : info.dependencies)
            if (!manifests.contains(dependency))
                return "Dependency '" + dependency + "' not found for mod '" + identifier + "'";

        const std::string script_path = std::string(kModsPrefix) + info.entry;
        if (auto refused = check_mod_path(script_path, identifier)) return "Compilation error: " + *refused;
        auto result = options.run_setup(script_path, ModData(info));
        if (auto* error = std::get_if<std::string>(&result)) return std::move(*error);
        loader.add_mod(std::get<ModData>(std::move(result)));
    }
    return loader;
}

}  // namespace kest::content
