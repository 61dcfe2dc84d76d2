-- The body of a connected player: walking, looking, breaking, placing, building and the windows
-- on the host, the camera and the interface on the client. The rules are in lib/player.lua, which
-- an engine loads once; a handler call runs only this file's top level, which makes little.

local player = import("kestrunia/scripts/lib/player")

function on_action(entity, player_id, action, metadata, game_state)
    return player.on_action(entity, player_id, action, metadata, game_state)
end

function on_tick(entity, game_state)
    return player.on_tick(entity, game_state)
end

function on_observe(entity, client_state, gui)
    return player.on_observe(entity, client_state, gui)
end

function on_render(entity, client_state, frame, gui)
    return player.on_render(entity, client_state, frame, gui)
end
