-- An item lying in the world: it falls, and the first player who comes close picks it up. Its
-- metadata holds one key, "State:Inventory", with one slot.

local BOX = Vec3(0.25, 0.25, 0.25)
local BOX_OFFSET = Vec3(0.0, 0.125, 0.0)
local GRAVITY = 20.0
-- From the item's centre to the nearest point of a player's body: enough for an item at the
-- bottom of a two-deep hole beside the player.
local PICKUP_RADIUS = 2.25
local PICKUP_DELAY_TICKS = 50
-- A player's body from its position, the corner of its feet cell (as in player.lua).
local BODY_LOW, BODY_HIGH = Vec3(0.2, 0.0, 0.2), Vec3(0.8, 1.8, 0.8)

local function distance_to_body(point, player)
    local low, high = player.position + BODY_LOW, player.position + BODY_HIGH
    local dx = math.max(low.x - point.x, 0.0, point.x - high.x)
    local dy = math.max(low.y - point.y, 0.0, point.y - high.y)
    local dz = math.max(low.z - point.z, 0.0, point.z - high.z)
    return math.sqrt(dx * dx + dy * dy + dz * dz)
end

function on_tick(entity, game_state)
    local v = entity.velocity
    entity.velocity = Vec3(v.x * 0.9, v.y - GRAVITY * world.TICK_TIME, v.z * 0.9)
    physics(entity, BOX, BOX_OFFSET, game_state)

    local state = entity.metadata
    local age = (state:get_u64("Item:Age") or 0) + 1
    state:set_u64("Item:Age", age)
    entity.metadata = state
    if age < PICKUP_DELAY_TICKS then return event.ACCEPT end

    local inventory = get_inventory(state)
    if inventory == nil or not inventory[1] then
        remove_entity(game_state, entity.id)
        return event.ACCEPT
    end
    -- Players are found by the cell of their position, the bottom corner of the body: the box
    -- reaches further down and to the low sides by the body's size.
    local centre = entity.position + BOX_OFFSET
    local low = centre - Vec3(PICKUP_RADIUS + 1.0, PICKUP_RADIUS + 2.0, PICKUP_RADIUS + 1.0)
    local high = centre + Vec3(PICKUP_RADIUS, PICKUP_RADIUS, PICKUP_RADIUS)
    local player_type = get_prefab(game_state, EntityIdentifier("Player:Kestrunia"))
    local players = get_entities(game_state, low, high, function(other)
        return other.prefab == player_type and distance_to_body(centre, other) <= PICKUP_RADIUS
    end)
    for _, player in ipairs(players) do
        local left = try_insert_some(player, { inventory[1] }, game_state)
        if left == nil or not left[1] then
            remove_entity(game_state, entity.id)
            return event.ACCEPT
        end
        inventory[1] = left[1]
        set_inventory(state, inventory)
        entity.metadata = state
    end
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
