-- Items: one per placeable voxel (same identifier, so placing an item finds its voxel) and the raw
-- materials that ores drop.
local placeable = import("kestrunia/scripts/lib/blocks")

local function item(key, name, description)
    return ItemBuilder(key .. ":Kestrunia", name, description, key .. "Icon:Kestrunia")
end

function register(mod_data)
    for _, b in ipairs(placeable.blocks) do
        local builder = item(b.key, b.name, b.description)
        -- Wood burns in furnaces: burn time in ticks.
        if b.id == "OakLog:Kestrunia" then builder = builder:with_burn(1500) end
        mod_data:add(builder)
    end
    mod_data:add(item("Coal", "Coal", "Burns long and hot."):with_burn(8000))
    mod_data:add(item("RawIron", "Raw iron", "Iron ore ready for smelting."))
    mod_data:add(item("RawCopper", "Raw copper", "Copper ore ready for smelting."))
    mod_data:add(item("RawTin", "Raw tin", "Tin ore ready for smelting."))
end
