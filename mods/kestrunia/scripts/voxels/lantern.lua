-- A lantern: a light source that drops itself when broken.
local loot = import("kestrunia/scripts/lib/drops")

function on_break(voxel, location, origin, entity, game_state)
    if location == origin then loot.drop_for(voxel, location, game_state) end
    return event.ACCEPT
end
