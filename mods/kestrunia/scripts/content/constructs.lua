-- Constructs of the build menu: placed in one go, paid for with items.
local function single(id, name, description, category, voxel_id, cost, priority)
    return ConstructBuilder(id .. ":Kestrunia", name, description, category, id .. "Icon:Kestrunia",
        construct.ROT_NONE)
        :variant(ConstructVariantBuilder(voxel.ROT_UP):voxel(0, 0, 0, WeakVoxelVariant(voxel_id, voxel.ROT_UP)))
        :cost(WeakItemStack(cost, 1))
        :priority(priority)
end

function register(mod_data)
    mod_data:add(single("Planks", "Oak planks", "One block of planks.", "Building", "Planks:Kestrunia",
        "Planks:Kestrunia", 0))
    mod_data:add(single("Lantern", "Lantern", "A lantern that lights its surroundings.", "Lighting",
        "Lantern:Kestrunia", "Lantern:Kestrunia", 0))
    -- A wall segment two blocks high.
    local wall = ConstructBuilder("CobblestoneWall:Kestrunia", "Cobblestone wall", "Two blocks of cobblestone, stacked.",
        "Building", "CobblestoneIcon:Kestrunia", construct.ROT_NONE)
        :variant(ConstructVariantBuilder(voxel.ROT_UP)
            :voxel(0, 0, 0, WeakVoxelVariant("Cobblestone:Kestrunia", voxel.ROT_UP))
            :voxel(0, 1, 0, WeakVoxelVariant("Cobblestone:Kestrunia", voxel.ROT_UP)))
        :cost(WeakItemStack("Cobblestone:Kestrunia", 2))
        :priority(1)
    mod_data:add(wall)

    -- Two steps climbing away from the builder. The builder's heading chooses one of four quarter
    -- turns, each with its own cells: the turn and the way up (x, z) for a yaw near 0 (looking
    -- towards -z), 90 (-x), 180 (+z) and 270 (+x). Flip takes the opposite turn, so that the stair
    -- climbs towards the builder.
    local stair = ConstructBuilder("CobblestoneStair:Kestrunia", "Cobblestone stair",
        "Three blocks of cobblestone as two steps, climbing the way you look.", "Building",
        "CobblestoneStairIcon:Kestrunia", construct.ROT_COMPASS)
    for _, turn in ipairs({ { voxel.ROT_UP2, 0, -1 }, { voxel.ROT_UP1, -1, 0 }, { voxel.ROT_UP, 0, 1 },
        { voxel.ROT_UP3, 1, 0 } }) do
        local dx, dz = turn[2], turn[3]
        stair = stair:variant(ConstructVariantBuilder(turn[1])
            :voxel(0, 0, 0, WeakVoxelVariant("Cobblestone:Kestrunia", voxel.ROT_UP))
            :voxel(dx, 0, dz, WeakVoxelVariant("Cobblestone:Kestrunia", voxel.ROT_UP))
            :voxel(dx, 1, dz, WeakVoxelVariant("Cobblestone:Kestrunia", voxel.ROT_UP)))
    end
    mod_data:add(stair:cost(WeakItemStack("Cobblestone:Kestrunia", 3)):priority(2))
end
