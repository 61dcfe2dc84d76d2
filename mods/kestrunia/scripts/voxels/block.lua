-- A block that drops its item when broken. Neighbours of a broken voxel receive the same event with
-- the broken voxel's location as origin; only the voxel itself drops anything.
local loot = import("kestrunia/scripts/lib/drops")

function on_break(voxel, location, origin, entity, game_state)
    if location == origin then loot.drop_for(voxel, location, game_state) end
    return event.ACCEPT
end
