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
    -- A wall segment two blocks high, turned to face the builder.
    local wall = ConstructBuilder("CobblestoneWall:Kestrunia", "Cobblestone wall", "Two blocks of cobblestone, stacked.",
        "Building", "CobblestoneIcon:Kestrunia", construct.ROT_NONE)
        :variant(ConstructVariantBuilder(voxel.ROT_UP)
            :voxel(0, 0, 0, WeakVoxelVariant("Cobblestone:Kestrunia", voxel.ROT_UP))
            :voxel(0, 1, 0, WeakVoxelVariant("Cobblestone:Kestrunia", voxel.ROT_UP)))
        :cost(WeakItemStack("Cobblestone:Kestrunia", 2))
        :priority(1)
    mod_data:add(wall)
end
