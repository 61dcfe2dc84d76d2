-- The voxels a player carries as items and places back. Each has an item of the same identifier
-- (`key` followed by ":Kestrunia") whose icon is `key` followed by "Icon:Kestrunia".
-- Item identifiers cannot be read as text at play time, so a placing script recognises the item by
-- its display name, which is unique among these.
blocks = {
    { key = "Dirt", name = "Dirt", description = "Soft earth from below the grass." },
    { key = "Stone", name = "Stone", description = "Smooth stone." },
    { key = "Cobblestone", name = "Cobblestone", description = "Broken stone, good for walls." },
    { key = "Planks", name = "Oak planks", description = "Sawn oak, for building." },
    { key = "OakLog", name = "Oak log", description = "A length of oak trunk." },
    { key = "OakLeaves", name = "Oak leaves", description = "A bundle of leaves." },
    { key = "Lantern", name = "Lantern", description = "A steady light." },
    { key = "Poppy", name = "Poppy", description = "A red flower." },
    { key = "Dandelion", name = "Dandelion", description = "A yellow flower." },
    { key = "Cornflower", name = "Cornflower", description = "A blue flower." },
    { key = "Crate", name = "Crate", description = "Keeps twenty stacks of anything. Use it to open it." },
}

local by_name, by_id = {}, {}
for _, b in ipairs(blocks) do
    b.id = b.key .. ":Kestrunia"
    by_name[b.name] = b
    by_id[b.id] = b
end

-- The voxel identifier text that the item places, or nil.
function voxel_of(item)
    local b = by_name[item.name]
    return b and b.id or nil
end

-- Whether the item is the one that places the voxel (its identifier text).
function places(item, voxel_id)
    local b = by_id[voxel_id]
    return b ~= nil and b.name == item.name
end
