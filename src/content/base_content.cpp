/*
 * Builds the fixed list of base-game content the program relies on and checks it against what was
 * loaded. required_base_content fills a function-local static on its first call and returns that
 * same list from then on. missing_base_content walks the list and looks each entry up in a
 * different place by kind: voxels, entities and settings in the shared assets, shaders, textures
 * and sounds in the client assets, and files on disk. It returns one line per absent entry, and
 * missing_base_content_message joins those lines under a single heading.
 */
#include "content/base_content.hpp"

#include <filesystem>

#include "assets/entity.hpp"
#include "assets/setting.hpp"
#include "assets/voxel.hpp"

namespace kest {

const std::vector<BaseContent>& required_base_content() {
    using K = BaseContentKind;
    // The lambda runs only on the first call, and the language makes that initialization
    // thread-safe. The stored string_views point at string literals, so they stay valid as long as
    // the returned reference.
    static const std::vector<BaseContent> list = [] {
        std::vector<BaseContent> out;
        auto add = [&](K kind, std::initializer_list<std::string_view> ids) {
            // Entries keep the order in which they are added. Missing lines therefore come out
            // grouped as voxels, entities, settings, shaders, textures, sounds, then files.
            for (auto id : ids) out.push_back({kind, id});
        };
        // Terrain, decorations, construct previews and the empty voxel.
        add(K::Voxel, {"Air:Kestrunia", "Floor:Kestrunia", "Grass:Kestrunia", "Dirt:Kestrunia", "Stone:Kestrunia",
                       "GrassBlades:Kestrunia", "ShortGrassBlades:Kestrunia", "Poppy:Kestrunia", "Dandelion:Kestrunia",
                       "Cornflower:Kestrunia", "OakLog:Kestrunia", "OakLeaves:Kestrunia", "CopperOre:Kestrunia",
                       "IronOre:Kestrunia", "CoalOre:Kestrunia", "TinOre:Kestrunia", "Warning:Kestrunia"});
        add(K::Entity, {"Player:Kestrunia", "DroppedItem:Kestrunia"});
        add(K::Setting,
            {"FullscreenMode:Kestrunia", "UIScale:Kestrunia", "LightingQuality:Kestrunia", "PerformanceDebug:Kestrunia",
             "MultiplayerDebug:Kestrunia", "LightingDebug:Kestrunia", "RenderDistance:Kestrunia",
             "TerrainRate:Kestrunia", "AutosaveInterval:Kestrunia", "FOV:Kestrunia", "MouseSensitivity:Kestrunia",
             "MasterVolume:Kestrunia", "MusicVolume:Kestrunia", "UIVolume:Kestrunia", "ChatVolume:Kestrunia",
             "MachineVolume:Kestrunia", "PlayerVolume:Kestrunia", "Forward:Kestrunia", "Back:Kestrunia",
             "Left:Kestrunia", "Right:Kestrunia", "Sprint:Kestrunia", "Crouch:Kestrunia", "Jump:Kestrunia",
             "PrimaryAction:Kestrunia", "SecondaryAction:Kestrunia", "CameraCycle:Kestrunia", "Pipette:Kestrunia",
             "Flip:Kestrunia", "BuildMenu:Kestrunia", "InventoryMenu:Kestrunia", "PauseMenu:Kestrunia",
             "OpenChat:Kestrunia", "SendChat:Kestrunia", "Quickbar0:Kestrunia", "Quickbar1:Kestrunia",
             "Quickbar2:Kestrunia", "Quickbar3:Kestrunia", "Quickbar4:Kestrunia", "Quickbar5:Kestrunia",
             "Quickbar6:Kestrunia", "Quickbar7:Kestrunia", "Quickbar8:Kestrunia", "Quickbar9:Kestrunia"});
        add(K::Shader, {"Skybox:Kestrunia", "Lighting:Kestrunia", "Blur:Kestrunia", "FinalBlit:Kestrunia",
                        "ChunkVoxelStandard:Kestrunia", "WorldVoxelStandard:Kestrunia", "Standard:Kestrunia"});
        add(K::Texture, {"Blank:Kestrunia", "MissingIcon:Kestrunia", "SlotBackground:Kestrunia",
                         "SlotSelected:Kestrunia", "TooltipIcon:Kestrunia", "FireIcon:Kestrunia", "Logo_en:Kestrunia",
                         "LoadIcon:Kestrunia", "SaveIcon:Kestrunia", "PauseIcon:Kestrunia", "SettingIcon:Kestrunia",
                         "ModIcon:Kestrunia", "NetworkIcon:Kestrunia", "MultiplayerIcon:Kestrunia",
                         "DefaultPFP:Kestrunia", "DefaultSkin:Kestrunia"});
        add(K::Sound, {"Electrical-Voxels:Kestrunia", "UIInteract-1:Kestrunia", "UIInteract-2:Kestrunia",
                       "UIInteract-3:Kestrunia", "ChatNotification:Kestrunia"});
        // These are paths relative to the working folder, not identifiers. missing_base_content
        // checks them on disk instead of in any asset table.
        add(K::File, {"./mods/kestrunia/assets/shaders/lighting.comp", "./mods/kestrunia/assets/icons/Icon.png",
                      "./mods/kestrunia/assets/customization/DefaultPlayerPFP.png",
                      "./mods/kestrunia/assets/customization/DefaultPlayerSkin.png"});
        return out;
    }();
    return list;
}

std::vector<std::string> missing_base_content(const Assets& assets, const ClientAssets& client) {
    std::vector<std::string> missing;
    for (const BaseContent& c : required_base_content()) {
        // An owned copy of the view, from which the typed identifiers and the report line are
        // built.
        const std::string id(c.identifier);
        bool present = false;
        const char* kind = "";
        switch (c.kind) {
            case BaseContentKind::Voxel: kind = "Voxel", present = assets.voxel_prefabs.contains(VoxelIdentifier(id)); break;
            case BaseContentKind::Entity: kind = "Entity", present = assets.entity_prefabs.contains(EntityIdentifier(id)); break;
            case BaseContentKind::Setting: kind = "Setting", present = assets.settings.contains(SettingIdentifier(id)); break;
            case BaseContentKind::Shader: kind = "Shader", present = client.shaders().contains(ShaderIdentifier(id)); break;
            case BaseContentKind::Texture: kind = "Texture", present = client.textures().contains(TextureIdentifier(id)); break;
            case BaseContentKind::Sound: kind = "Sound", present = client.sounds().contains(SoundIdentifier(id)); break;
            case BaseContentKind::File: {
                // The error_code overload does not throw. A path that cannot be examined yields
                // false and counts as missing, and so does a directory or any other non-regular
                // file.
                std::error_code ec;
                kind = "File", present = std::filesystem::is_regular_file(id, ec);
                break;
            }
        }
        // For example, an absent Air voxel gives the line "Voxel 'Air:Kestrunia'".
        if (!present) missing.push_back(std::string(kind) + " '" + id + "'");
    }
    // Empty when every entry is present.
    return missing;
}

std::string missing_base_content_message(const std::vector<std::string>& missing) {
    // With an empty list the result is the heading alone, ending in "Missing:".
    std::string out = "The base game's content is incomplete; reinstall the game. Missing:";
    // Each missing item goes on its own line, indented by two spaces. For example: "...Missing:\n
    // Sound 'ChatNotification:Kestrunia'".
    for (const auto& line : missing) out += "\n  " + line;
    return out;
}

}  // namespace kest
