-- The body of a connected player. The client sends the action "Input" every frame with the keys
-- held and pressed (tags "Input:Forward", "Input:Primary", ...), the quickbar slot chosen
-- ("Input:Quickbar") and the mouse movement ("Input:HeadLookX", "Input:HeadLookY"). This script
-- turns them into looking, walking, jumping, breaking and placing voxels.
--
-- Position: the corner of the player's feet cell; the body is a 0.6 x 1.8 x 0.6 box whose centre is
-- 0.9 above the middle of that cell. Heading: x the yaw in degrees (turning left is positive, 0
-- looks towards -z), y the pitch in degrees (looking up is positive).

local placeable = import("kestrunia/scripts/lib/blocks")

local WALK_SPEED, SPRINT_SPEED, CROUCH_SPEED = 4.3, 6.4, 1.8  -- blocks per second
local JUMP_SPEED = 8.6
local GRAVITY = 30.0
local REACH = 5.0
local EYE_HEIGHT = 1.62
local BODY = Vec3(0.6, 1.8, 0.6)
local BODY_OFFSET = Vec3(0.5, 0.9, 0.5)
-- While the button is held: the first repeat comes after HOLD_TICKS, so that a click acts once,
-- then one every ACTION_TICKS.
local HOLD_TICKS = 60
local ACTION_TICKS = 25
local QUICKBAR_SLOTS = 10

local HELD = { "Forward", "Back", "Left", "Right", "Sprint", "Crouch", "Jump", "Primary", "Secondary" }

local function eye_of(entity)
    return entity.position + Vec3(0.5, EYE_HEIGHT, 0.5)
end

local function look_of(heading)
    local yaw, pitch = math.rad(heading.x), math.rad(heading.y)
    return Vec3(-math.sin(yaw) * math.cos(pitch), math.sin(pitch), -math.cos(yaw) * math.cos(pitch))
end

-- The quickbar slot in use (the inventory's first ten slots). Empty slots read as false.
local function selected_slot(state)
    local slot = state:get_u64("Player:Quickbar")
    if slot == nil or slot < 0 or slot >= QUICKBAR_SLOTS then return 0 end
    return slot
end

function on_action(entity, player, action, metadata, game_state)
    if action ~= "Input" then return event.ACCEPT end
    local state = entity.metadata
    -- Only the player this body belongs to steers it.
    if state:get_string("PlayerIdentifier") ~= player then return event.CANCEL end

    for _, name in ipairs(HELD) do state:set_tag("Held:" .. name, metadata:has_tag("Input:" .. name)) end
    -- A click that came and went before the next tick still acts on it, once.
    for _, name in ipairs({ "Primary", "Secondary" }) do
        if metadata:has_tag("Input:" .. name) then state:set_tag("Clicked:" .. name) end
    end
    local slot = metadata:get_u64("Input:Quickbar")
    if slot ~= nil then state:set_u64("Player:Quickbar", slot) end
    if metadata:has_tag("Input:Pipette") then state:set_tag("Player:Pipette") end

    local heading = entity.heading
    local turn = metadata:get_f64("Input:HeadLookX") or 0.0
    local tilt = metadata:get_f64("Input:HeadLookY") or 0.0
    local yaw = (heading.x - turn) % 360.0
    local pitch = clamp(heading.y - tilt, -89.0, 89.0)
    entity.heading = Vec2(yaw, pitch)
    entity.metadata = state
    return event.ACCEPT
end

-- The voxel the player looks at, within reach, or nil.
local function target(entity, game_state)
    return raycast(game_state, eye_of(entity), look_of(entity.heading), REACH)
end

local function break_target(entity, game_state)
    local hit = target(entity, game_state)
    if hit == nil then return false end
    return break_voxel(hit.location, entity, game_state) == event.ACCEPT
end

-- Whether the cell overlaps the player's body, which may straddle up to twelve cells.
local function inside_body(entity, location)
    local p = entity.position
    local low = p + BODY_OFFSET - BODY * 0.5
    local high = p + BODY_OFFSET + BODY * 0.5
    return location.x < high.x and location.x + 1 > low.x
        and location.y < high.y and location.y + 1 > low.y
        and location.z < high.z and location.z + 1 > low.z
end

-- Places the voxel of the selected quickbar item in front of the face looked at; the item is used up.
local function place_target(entity, state, game_state)
    local hit = target(entity, game_state)
    if hit == nil then return false end
    local at = hit.location + hit.normal
    if inside_body(entity, at) then return false end
    local inventory = get_inventory(state)
    if inventory == nil then return false end
    local slot = selected_slot(state) + 1
    local stack = inventory[slot]
    if not stack or stack.quantity == 0 then return false end
    local voxel = placeable.voxel_of(stack.item)
    if voxel == nil then return false end
    local prefab = get_prefab(game_state, VoxelIdentifier(voxel))
    if prefab == nil then return false end
    if place_voxel(at, get_variant(prefab), entity, game_state) ~= event.ACCEPT then return false end
    -- A stack used up to 0 leaves its slot empty.
    stack.quantity = stack.quantity - 1
    inventory[slot] = stack
    set_inventory(state, inventory)
    return true
end

-- Picks the quickbar slot holding the item of the voxel looked at.
local function pipette(entity, state, game_state)
    local hit = target(entity, game_state)
    local inventory = get_inventory(state)
    if hit == nil or inventory == nil then return end
    local wanted = hit.voxel.prefab.identifier
    for slot = 1, QUICKBAR_SLOTS do
        local stack = inventory[slot]
        if stack and placeable.places(stack.item, wanted) then
            state:set_u64("Player:Quickbar", slot - 1)
            return
        end
    end
end

function on_tick(entity, game_state)
    local state = entity.metadata

    -- Walking: the wished direction turned by the yaw, at the speed of the gait.
    local yaw = math.rad(entity.heading.x)
    local forward = Vec3(-math.sin(yaw), 0.0, -math.cos(yaw))
    local right = Vec3(math.cos(yaw), 0.0, -math.sin(yaw))
    local wish = Vec3(0.0, 0.0, 0.0)
    if state:has_tag("Held:Forward") then wish = wish + forward end
    if state:has_tag("Held:Back") then wish = wish - forward end
    if state:has_tag("Held:Right") then wish = wish + right end
    if state:has_tag("Held:Left") then wish = wish - right end
    local speed = WALK_SPEED
    if state:has_tag("Held:Crouch") then
        speed = CROUCH_SPEED
    elseif state:has_tag("Held:Sprint") then
        speed = SPRINT_SPEED
    end
    if wish.length > 0.0 then wish = normalize(wish) * speed end

    -- Falling and jumping: the body lands when the world stops its fall.
    local vertical = entity.velocity.y - GRAVITY * world.TICK_TIME
    if state:has_tag("Player:OnGround") and state:has_tag("Held:Jump") then vertical = JUMP_SPEED end
    entity.velocity = Vec3(wish.x, vertical, wish.z)
    physics(entity, BODY, BODY_OFFSET, game_state)
    state:set_tag("Player:OnGround", vertical < 0.0 and entity.velocity.y == 0.0)

    -- Breaking and placing: once on the press, then again while the button is held. Wait counts
    -- the ticks to the next action; Repeating says the press has acted already.
    local wait = state:get_u64("Player:Wait") or 0
    local acted = false
    if wait > 0 then
        wait = wait - 1
    elseif state:has_tag("Held:Primary") or state:has_tag("Clicked:Primary") then
        acted = break_target(entity, game_state)
    elseif state:has_tag("Held:Secondary") or state:has_tag("Clicked:Secondary") then
        acted = place_target(entity, state, game_state)
    end
    if acted then
        wait = state:has_tag("Player:Repeating") and ACTION_TICKS or HOLD_TICKS
        state:set_tag("Player:Repeating")
    end
    if not state:has_tag("Held:Primary") and not state:has_tag("Held:Secondary") then
        wait = 0
        state:remove("Player:Repeating")
    end
    state:remove("Clicked:Primary")
    state:remove("Clicked:Secondary")
    state:set_u64("Player:Wait", wait)

    if state:has_tag("Player:Pipette") then
        pipette(entity, state, game_state)
        state:remove("Player:Pipette")
    end
    entity.metadata = state
    return event.ACCEPT
end

-- The controlling client looks through the player's eyes.
function on_observe(entity, client_state, gui)
    local heading = entity.heading
    set_camera(client_state, eye_of(entity), Euler(-heading.y, -heading.x, 0.0))
    return event.ACCEPT
end

-- Other players see the body, with its owner's skin.
function on_render(entity, client_state, frame, gui)
    if is_controlling(client_state, entity.id) then return event.ACCEPT end
    local model = get_model(client_state, "Player:Kestrunia")
    if model == nil then return event.ACCEPT end
    local walking = entity.velocity.length > 0.1
    local seconds = (client_state.game_state.tick % 100000 + client_state.frame_interpolate) * world.TICK_TIME
    local animation = walking and AnimationBlend("Walk", seconds % 1.0, 1.0) or AnimationBlend("Idle", seconds % 2.0, 1.0)
    local skin = get_player_skin(client_state, entity.metadata:get_string("PlayerIdentifier"))
    local matrix = translate(entity.position + Vec3(0.5, 0.0, 0.5)) * rotate_y(entity.heading.x)
    local overrides = { ModelMaterial("Skin", tint(1.0, 1.0, 1.0, 1.0), skin, get_shader(client_state, "Standard:Kestrunia"), false) }
    draw(model, matrix, { animation }, overrides, frame, client_state)
    return event.ACCEPT
end
