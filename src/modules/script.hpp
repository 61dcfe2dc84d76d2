#pragma once
// Compiling voxel and entity scripts and finding which handlers they define.
//
// Handlers are found without running the script: only functions defined at the top level of the
// script's own file as `function on_x(...)` or `on_x = function(...)` count. Handlers made any
// other way (inside an `if`, returned by a call, defined in an imported file) are not seen.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/mod.hpp"

namespace kest {

// Top-level global function names defined by `source`, in order of appearance.
std::vector<std::string> scan_top_level_functions(std::string_view source);

struct VoxelScriptCapabilities {
    static constexpr std::array<std::string_view, 11> kNames = {
        "on_break", "on_place",   "on_random",  "on_tick",    "on_render", "on_interact",
        "on_interacting", "on_insert", "on_extract", "on_message", "on_action"};
    bool on_break = false, on_place = false, on_random = false, on_tick = false, on_render = false,
         on_interact = false, on_interacting = false, on_insert = false, on_extract = false, on_message = false,
         on_action = false;
    std::array<bool*, 11> flags() {
        return {&on_break, &on_place, &on_random, &on_tick, &on_render, &on_interact,
                &on_interacting, &on_insert, &on_extract, &on_message, &on_action};
    }
    friend bool operator==(const VoxelScriptCapabilities&, const VoxelScriptCapabilities&) = default;
};

struct EntityScriptCapabilities {
    static constexpr std::array<std::string_view, 5> kNames = {"on_tick", "on_render", "on_insert", "on_action",
                                                                "on_observe"};
    bool on_tick = false, on_render = false, on_insert = false, on_action = false, on_observe = false;
    std::array<bool*, 5> flags() { return {&on_tick, &on_render, &on_insert, &on_action, &on_observe}; }
    friend bool operator==(const EntityScriptCapabilities&, const EntityScriptCapabilities&) = default;
};

// A compiled script with the handler flags of its kind; immutable, shared within one thread.
template <class Caps>
struct CompiledEntry {
    std::shared_ptr<const modules::CompiledScript> script;
    Caps capabilities;
};

// Reads and compiles the file at `path` (taken as given, no extension added) in a fresh engine; a
// leading byte-order mark or shebang line is read as Lua's own file loader reads it, and the
// compiled script keeps the text without it (modules::file_script_text).
// Failure: "Compilation error: " followed by the engine's text.
modules::Outcome<std::shared_ptr<const modules::CompiledScript>> compile_script_file(const std::string& path);

template <class Caps>
Caps capabilities_of(std::string_view source) {
    Caps caps;
    auto flags = caps.flags();
    for (const auto& name : scan_top_level_functions(source))
        for (std::size_t i = 0; i < Caps::kNames.size(); ++i)
            if (name == Caps::kNames[i]) *flags[i] = true;
    return caps;
}

namespace voxel {
modules::Outcome<CompiledEntry<VoxelScriptCapabilities>> compile_ast(const std::string& path);
}
namespace entity {
modules::Outcome<CompiledEntry<EntityScriptCapabilities>> compile_ast(const std::string& path);
}

}  // namespace kest
