-- Pictures the interface and models draw. Item icons are the item's texture identifier; voxel
-- items show a face of their voxel.
local dir = "kestrunia/assets/"

local interface = {
    { "Blank", "textures/gui/blank.png" }, { "MissingIcon", "textures/gui/missing.png" },
    { "SlotBackground", "textures/gui/slot.png" }, { "SlotSelected", "textures/gui/slot_selected.png" },
    { "TooltipIcon", "textures/gui/tooltip.png" }, { "FireIcon", "textures/gui/fire.png" },
    { "PreviousIcon", "textures/gui/previous.png" }, { "NextIcon", "textures/gui/next.png" },
    { "Logo_en", "textures/gui/logo_en.png" },
    { "LoadIcon", "textures/gui/load.png" }, { "SaveIcon", "textures/gui/save.png" },
    { "PauseIcon", "textures/gui/pause.png" }, { "SettingIcon", "textures/gui/setting.png" },
    { "ModIcon", "textures/gui/mod.png" }, { "NetworkIcon", "textures/gui/network.png" },
    { "MultiplayerIcon", "textures/gui/multiplayer.png" }, { "Crosshair", "textures/gui/crosshair.png" },
    { "BadgeCollection", "textures/gui/badge_collection.png" }, { "BadgeWebsite", "textures/gui/badge_website.png" },
    { "BadgeStore", "textures/gui/badge_store.png" }, { "BadgeCommunity", "textures/gui/badge_community.png" },
    { "DefaultPFP", "customization/DefaultPlayerPFP.png" }, { "DefaultSkin", "customization/DefaultPlayerSkin.png" },
}

-- Icon identifier -> picture, one per item.
local icons = {
    { "DirtIcon", "textures/voxels/dirt.png" }, { "GrassIcon", "textures/voxels/grass_side.png" },
    { "StoneIcon", "textures/voxels/stone.png" }, { "CobblestoneIcon", "textures/voxels/cobblestone.png" },
    { "OakLogIcon", "textures/voxels/oak_log_side.png" }, { "OakLeavesIcon", "textures/voxels/oak_leaves.png" },
    { "PlanksIcon", "textures/voxels/planks.png" }, { "LanternIcon", "textures/items/lantern.png" },
    { "PoppyIcon", "textures/voxels/poppy.png" }, { "DandelionIcon", "textures/voxels/dandelion.png" },
    { "CornflowerIcon", "textures/voxels/cornflower.png" },
    { "CoalIcon", "textures/items/coal.png" }, { "RawIronIcon", "textures/items/raw_iron.png" },
    { "RawCopperIcon", "textures/items/raw_copper.png" }, { "RawTinIcon", "textures/items/raw_tin.png" },
    { "CrateIcon", "textures/voxels/crate_side.png" },
}

-- Icons of the build menu's constructs that are not one item's block.
local construct_icons = {
    { "CobblestoneStairIcon", "textures/constructs/cobblestone_stair.png" },
}

function register(mod_data)
    for _, t in ipairs(interface) do mod_data:add(TextureBuilder(t[1] .. ":Kestrunia", dir .. t[2])) end
    for _, t in ipairs(icons) do mod_data:add(TextureBuilder(t[1] .. ":Kestrunia", dir .. t[2])) end
    for _, t in ipairs(construct_icons) do mod_data:add(TextureBuilder(t[1] .. ":Kestrunia", dir .. t[2])) end
end
