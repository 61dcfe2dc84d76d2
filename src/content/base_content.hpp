#pragma once
// The base game's content that the program names by identifier or path: without it the game cannot
// run (terrain generation, the player's body, the renderer's programs, the interface's icons...).
// Checked once when loading ends, so that a broken installation stops with one message listing
// everything that is missing instead of failing later in some frame.
#include <string>
#include <string_view>
#include <vector>

#include "assets/client_assets.hpp"
#include "assets/mod.hpp"

namespace kest {

enum class BaseContentKind { Voxel, Entity, Setting, Shader, Texture, Sound, File };

struct BaseContent {
    BaseContentKind kind;
    std::string_view identifier;  // a path relative to the working folder for File
};

// Everything the program relies on the base mod for.
const std::vector<BaseContent>& required_base_content();

// What of required_base_content is absent, as "<kind> '<identifier>'" lines ("Voxel 'Air:Kestrunia'",
// "File './mods/kestrunia/assets/icons/Icon.png'"); empty when everything is there. Files are
// looked up relative to the working folder.
std::vector<std::string> missing_base_content(const Assets& assets, const ClientAssets& client_assets);

// One message for the lines above, for standard error before the program ends.
std::string missing_base_content_message(const std::vector<std::string>& missing);

}  // namespace kest
