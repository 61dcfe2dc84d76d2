-- Constructs of the build menu: placed in one go, paid for with items. Their cells for each way
-- they turn are in lib/construct_cells.lua, where the player's script finds them too.
local shapes = import("kestrunia/scripts/lib/construct_cells")

-- The builder with a variant for each of its turns.
local function with_cells(builder, id)
    for _, turn in ipairs(shapes.turns[id]) do
        local variant = ConstructVariantBuilder(turn.rotation)
        for _, c in ipairs(turn.cells) do
            variant = variant:voxel(c[1], c[2], c[3], WeakVoxelVariant(c[4], voxel.ROT_UP))
        end
        builder = builder:variant(variant)
    end
    return builder
end

local function single(id, name, description, category, cost, priority)
    local full = id .. ":Kestrunia"
    return with_cells(ConstructBuilder(full, name, description, category, id .. "Icon:Kestrunia", construct.ROT_NONE), full)
        :cost(WeakItemStack(cost, 1))
        :priority(priority)
end

function register(mod_data)
    mod_data:add(single("Planks", "Oak planks", "One block of planks.", "Building", "Planks:Kestrunia", 0))
    mod_data:add(single("Lantern", "Lantern", "A lantern that lights its surroundings.", "Lighting",
        "Lantern:Kestrunia", 0))
    local wall = ConstructBuilder("CobblestoneWall:Kestrunia", "Cobblestone wall", "Two blocks of cobblestone, stacked.",
        "Building", "CobblestoneIcon:Kestrunia", construct.ROT_NONE)
    mod_data:add(with_cells(wall, "CobblestoneWall:Kestrunia")
        :cost(WeakItemStack("Cobblestone:Kestrunia", 2))
        :priority(1))
    -- Turned by the builder's heading; Flip turns it round, so that it climbs towards the builder.
    local stair = ConstructBuilder("CobblestoneStair:Kestrunia", "Cobblestone stair",
        "Three blocks of cobblestone as two steps, climbing the way you look.", "Building",
        "CobblestoneStairIcon:Kestrunia", construct.ROT_COMPASS)
    mod_data:add(with_cells(stair, "CobblestoneStair:Kestrunia")
        :cost(WeakItemStack("Cobblestone:Kestrunia", 3))
        :priority(2))
end
