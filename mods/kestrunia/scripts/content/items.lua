-- Items: one per placeable voxel (same identifier, so placing an item finds its voxel) and the raw
-- materials that ores drop.
local function item(mod_data, id, name, description, stack)
    local builder = ItemBuilder(id .. ":Kestrunia", name, description, id .. "Icon:Kestrunia")
    if stack then builder = builder:stacking_to(stack) end
    return builder
end

function register(mod_data)
    local blocks = {
        { "Dirt", "Dirt", "Soft earth from below the grass." },
        { "Stone", "Stone", "Smooth stone." },
        { "Cobblestone", "Cobblestone", "Broken stone, good for walls." },
        { "Planks", "Oak planks", "Sawn oak, for building." },
        { "OakLeaves", "Oak leaves", "A bundle of leaves." },
        { "Lantern", "Lantern", "A steady light." },
        { "Poppy", "Poppy", "A red flower." },
        { "Dandelion", "Dandelion", "A yellow flower." },
        { "Cornflower", "Cornflower", "A blue flower." },
    }
    for _, b in ipairs(blocks) do mod_data:add(item(mod_data, b[1], b[2], b[3])) end
    -- Wood and coal burn in furnaces: burn time in ticks.
    mod_data:add(item(mod_data, "OakLog", "Oak log", "A length of oak trunk."):with_burn(1500))
    mod_data:add(item(mod_data, "Coal", "Coal", "Burns long and hot."):with_burn(8000))
    mod_data:add(item(mod_data, "RawIron", "Raw iron", "Iron ore ready for smelting."))
    mod_data:add(item(mod_data, "RawCopper", "Raw copper", "Copper ore ready for smelting."))
    mod_data:add(item(mod_data, "RawTin", "Raw tin", "Tin ore ready for smelting."))
end
