-- Voxel types: the terrain and decorations the world generator places, the construction blocks and
-- the preview marker. What a voxel drops when broken is in scripts/lib/drops.lua.
local tex = "kestrunia/assets/textures/voxels/"
local scripts = "kestrunia/scripts/voxels/"

local function solid(id, name, script, model, rate)
    return VoxelBuilder(id .. ":Kestrunia", name, scripts .. script):model(model):break_rate(rate)
end

-- Plants: drawn as a cross, walked through, light passes, and trees may grow over them. Their box
-- only lets a player's aim find them.
local function plant(id, name, texture)
    return VoxelBuilder(id .. ":Kestrunia", name, scripts .. "plant.lua")
        :model(CrossVoxelModel(tex .. texture))
        :lighting(voxel.LIGHT_TRANSPARENT)
        :no_clip():clear_colliders():add_collider(AABB(Vec3(0.5, 0.35, 0.5), Vec3(0.3, 0.35, 0.3)))
        :replacable_by_growth()
        :break_rate(voxel.BREAK_RATE_PLANT)
end

function register(mod_data)
    -- Empty space: nothing drawn, nothing collides, anything may grow into it.
    mod_data:add(VoxelBuilder("Air:Kestrunia", "Air", scripts .. "air.lua")
        :lighting(voxel.LIGHT_TRANSPARENT):no_clip():clear_colliders():replacable_by_growth())
    -- The bottom of the world; it cannot be broken.
    mod_data:add(VoxelBuilder("Floor:Kestrunia", "Floor", scripts .. "floor.lua")
        :model(SolidVoxelModel(tex .. "floor.png")))

    mod_data:add(solid("Grass", "Grass", "block.lua",
        SolidVoxelModel(tex .. "grass_top.png", tex .. "grass_side.png", tex .. "dirt.png"), voxel.BREAK_RATE_SOFT))
    mod_data:add(solid("Dirt", "Dirt", "block.lua", SolidVoxelModel(tex .. "dirt.png"), voxel.BREAK_RATE_SOFT))
    mod_data:add(solid("Stone", "Stone", "block.lua", SolidVoxelModel(tex .. "stone.png"), voxel.BREAK_RATE_HARD))
    mod_data:add(solid("Cobblestone", "Cobblestone", "block.lua", SolidVoxelModel(tex .. "cobblestone.png"),
        voxel.BREAK_RATE_HARD))
    mod_data:add(solid("Planks", "Oak planks", "block.lua", SolidVoxelModel(tex .. "planks.png"),
        voxel.BREAK_RATE_SOFT):pipette("Planks:Kestrunia"))
    mod_data:add(solid("OakLog", "Oak log", "block.lua",
        SolidVoxelModel(tex .. "oak_log_top.png", tex .. "oak_log_side.png", tex .. "oak_log_top.png"),
        voxel.BREAK_RATE_SOFT))
    mod_data:add(VoxelBuilder("OakLeaves:Kestrunia", "Oak leaves", scripts .. "block.lua")
        :model(TransparentVoxelModel(tex .. "oak_leaves.png"))
        :lighting(voxel.LIGHT_TRANSLUCENT):break_rate(voxel.BREAK_RATE_FRAGILE))

    for _, ore in ipairs({ { "CoalOre", "Coal ore", "coal_ore.png" }, { "IronOre", "Iron ore", "iron_ore.png" },
        { "CopperOre", "Copper ore", "copper_ore.png" }, { "TinOre", "Tin ore", "tin_ore.png" } }) do
        mod_data:add(solid(ore[1], ore[2], "block.lua", SolidVoxelModel(tex .. ore[3]), voxel.BREAK_RATE_ORE))
    end

    mod_data:add(plant("GrassBlades", "Tall grass", "grass_blades.png"))
    mod_data:add(plant("ShortGrassBlades", "Grass", "short_grass_blades.png"))
    mod_data:add(plant("Poppy", "Poppy", "poppy.png"))
    mod_data:add(plant("Dandelion", "Dandelion", "dandelion.png"))
    mod_data:add(plant("Cornflower", "Cornflower", "cornflower.png"))

    -- A lantern: its flame flickers (an animated texture) and it lights its surroundings.
    mod_data:add(solid("Lantern", "Lantern", "lantern.lua", SolidVoxelModel(tex .. "lantern.png"),
        voxel.BREAK_RATE_COMPONENT):lighting(opaque_light(255, 196, 110)):pipette("Lantern:Kestrunia"))

    -- A crate keeps twenty stacks; using it opens its window.
    mod_data:add(solid("Crate", "Crate", "crate.lua",
        SolidVoxelModel(tex .. "crate_top.png", tex .. "crate_side.png", tex .. "crate_top.png"), voxel.BREAK_RATE_SOFT)
        :does_interact():pipette("Crate:Kestrunia"))

    -- Marks where a construct would go while its placement is previewed.
    mod_data:add(VoxelBuilder("Warning:Kestrunia", "Warning", scripts .. "air.lua")
        :model(TransparentVoxelModel(tex .. "warning.png"))
        :lighting(voxel.LIGHT_TRANSLUCENT):no_clip():clear_colliders())
end
