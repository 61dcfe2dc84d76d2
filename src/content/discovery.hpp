#pragma once
// Mod discovery and set-up: every folder of ./mods with a `mod.toml` is a mod. Its manifest is
// read, its dependencies checked, and its entry script's `setup` run in a script engine of its
// own to fill the mod's `ModData`, which goes to a new `AssetLoader`.
//
// Folders are listed in name order and mods set up in identifier order, so that runs do not
// depend on the file system's listing order. Lines go to standard output:
//   "Directory exists at './mods/x', but doesn't contain a mod.toml?"
//   "Detected mod at './mods/x/mod.toml', trying to read."
//   "Loaded mod info of 'x', (AKA: 'X')"
//   "Failed to read mod manifest './mods/x/mod.toml': <reason>"   (the folder is skipped)
//   "Loading mod 'x' (AKA: 'X')"
// A missing dependency, a refused entry path, or a failing compilation or `setup` ends discovery
// with a fatal text that the caller prints to standard error before the program ends:
//   "Dependency 'y' not found for mod 'x'"
//   "Compilation error: <engine's error>"
//   "Call error: <engine's error>\n    at ./mods/<entry>"
#include <functional>
#include <string>
#include <variant>

#include "assets/loader.hpp"
#include "content/mod_data.hpp"

namespace kest::content {

// Runs a mod's entry script: compiles the file at `script_path`, runs its top-level statements,
// calls `setup` with `mod_data` and gives the `ModData` it returns, or the failure text
// ("Compilation error: ..." or "Call error: ...").
using SetupRunner = std::function<std::variant<ModData, std::string>(const std::string& script_path, ModData mod_data)>;

// The script engine's set-up: a fresh engine per mod, discarded when `setup` has returned.
std::variant<ModData, std::string> run_setup_script(const std::string& script_path, ModData mod_data);

struct DiscoveryOptions {
    AssetLoaderOptions loader;
    SetupRunner run_setup = run_setup_script;
};

// Scans ./mods (relative to the working folder) and sets up every mod. The loader's load start
// is the start of this call.
std::variant<AssetLoader, std::string> find_all_content(const DiscoveryOptions& options = {});

}  // namespace kest::content
