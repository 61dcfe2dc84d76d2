-- Plants drop their item when broken and break when the voxel below them is broken.
local loot = import("kestrunia/scripts/lib/drops")

function on_break(voxel, location, origin, entity, game_state)
    if location == origin then
        loot.drop_for(voxel, location, game_state)
    elseif down(location) == origin then
        break_voxel(location, entity, game_state)
    end
    return event.ACCEPT
end

-- A plant may only stand on grass or dirt.
function on_place(voxel, location, origin, entity, game_state)
    if location ~= origin then return event.ACCEPT end
    local below = get_voxel(game_state, down(location))
    if below == nil then return event.CANCEL end
    local ground = tostring(below.prefab.identifier)
    if ground == "Grass:Kestrunia" or ground == "Dirt:Kestrunia" then return event.ACCEPT end
    return event.CANCEL
end
