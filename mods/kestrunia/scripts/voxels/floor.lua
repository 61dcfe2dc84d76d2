-- The bottom of the world stays.
function on_break(voxel, location, origin, entity, game_state)
    if location == origin then return event.CANCEL end
    return event.ACCEPT
end
