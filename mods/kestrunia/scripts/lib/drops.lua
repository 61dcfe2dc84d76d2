-- What each voxel leaves behind when a player breaks it: item identifier and count.
drops = {
    ["Grass:Kestrunia"] = { "Dirt:Kestrunia", 1 },
    ["Dirt:Kestrunia"] = { "Dirt:Kestrunia", 1 },
    ["Stone:Kestrunia"] = { "Cobblestone:Kestrunia", 1 },
    ["Cobblestone:Kestrunia"] = { "Cobblestone:Kestrunia", 1 },
    ["Planks:Kestrunia"] = { "Planks:Kestrunia", 1 },
    ["OakLog:Kestrunia"] = { "OakLog:Kestrunia", 1 },
    ["OakLeaves:Kestrunia"] = { "OakLeaves:Kestrunia", 1 },
    ["CoalOre:Kestrunia"] = { "Coal:Kestrunia", 1 },
    ["IronOre:Kestrunia"] = { "RawIron:Kestrunia", 1 },
    ["CopperOre:Kestrunia"] = { "RawCopper:Kestrunia", 1 },
    ["TinOre:Kestrunia"] = { "RawTin:Kestrunia", 1 },
    ["Poppy:Kestrunia"] = { "Poppy:Kestrunia", 1 },
    ["Dandelion:Kestrunia"] = { "Dandelion:Kestrunia", 1 },
    ["Cornflower:Kestrunia"] = { "Cornflower:Kestrunia", 1 },
    ["Lantern:Kestrunia"] = { "Lantern:Kestrunia", 1 },
    ["Crate:Kestrunia"] = { "Crate:Kestrunia", 1 },
}

-- Drops the item of `voxel` at the centre of `location`, when it has one.
function drop_for(voxel, location, game_state)
    local entry = drops[tostring(voxel.prefab.identifier)]
    if entry then drop(WeakItemStack(entry[1], entry[2]), location, game_state) end
end
