-- An item lying in the world: it falls, slides to a stop, and the first player who comes close
-- after a while picks it up (player.lua looks for items round the player's body). Its metadata
-- holds one key, "State:Inventory", with one slot.
--
-- Items lie about by the hundred, each ticked every tick, so an item at rest does next to nothing:
-- only every REST_CHECK_TICKS ticks does it let the world move it, so that it falls once the
-- ground under it is gone. Which of those ticks comes from its position, so that items dropped
-- together take turns. Its metadata is never written here.

-- Constants of literal values, not variables: the top level, which runs again before every handler
-- call, has nothing to set for them, and the handlers read them as literals.
local GRAVITY <const> = 20.0
-- Sliding slower than this (blocks per second), an item stops.
local STOPPED <const> = 0.01
-- An item whose ground is broken away hangs in the air for at most this many ticks.
local REST_CHECK_TICKS <const> = 10

function on_tick(entity, game_state)
    local v = entity.velocity
    if v.length == 0.0 then
        if (game_state.tick + entity.position.x * 16.0 // 1.0) % REST_CHECK_TICKS ~= 0 then
            return event.ACCEPT
        end
        entity.velocity = Vec3(0.0, -GRAVITY * world.TICK_TIME, 0.0)
    else
        local vx, vz = v.x * 0.9, v.z * 0.9
        if math.abs(vx) < STOPPED then vx = 0.0 end
        if math.abs(vz) < STOPPED then vz = 0.0 end
        entity.velocity = Vec3(vx, v.y - GRAVITY * world.TICK_TIME, vz)
    end
    physics(entity, Vec3(0.25, 0.25, 0.25), Vec3(0.0, 0.125, 0.0), game_state)
    return event.ACCEPT
end

-- Drawn as a small spinning cube showing the item's icon.
function on_render(entity, client_state, frame, gui)
    local model = get_model(client_state, "DroppedItem:Kestrunia")
    local inventory = get_inventory(entity.metadata)
    if model == nil or inventory == nil or not inventory[1] then return event.ACCEPT end
    local icon = get_texture(client_state, inventory[1].item.icon)
    local seconds = (client_state.game_state.tick % 100000 + client_state.frame_interpolate) * world.TICK_TIME
    local overrides = { ModelMaterial("Item", tint(1.0, 1.0, 1.0, 1.0), icon, get_shader(client_state, "Standard:Kestrunia"), false) }
    draw(model, translate(entity.position), { AnimationBlend("Spin", seconds % 4.0, 1.0) }, overrides, frame, client_state)
    return event.ACCEPT
end
