-- The body of a connected player. The client sends the action "Input" every frame with the keys
-- held and pressed (tags "Input:Forward", "Input:Primary", ...), the quickbar slot chosen
-- ("Input:Quickbar") and the mouse movement ("Input:HeadLookX", "Input:HeadLookY"). This script
-- turns them into looking, walking, jumping, breaking, placing and using voxels, building
-- constructs, picking the looked-at block, changing the camera, and opening and closing the
-- inventory and the build menu.
--
-- On the client it draws the player's interface every frame: the crosshair, the quickbar, the
-- inventory window with the hand-crafting list, the build menu with a preview of the chosen
-- construct where it would stand, and the window of a voxel being used. Clicks there only send
-- actions ("InventoryClick", "Craft", "ChooseConstruct", and "Transfer" to the voxel); this script
-- and the voxel's on the host decide what they do, and the client sees the result when the world
-- follows.
--
-- Position: the corner of the player's feet cell; the body is a 0.6 x 1.8 x 0.6 box whose centre is
-- 0.9 above the middle of that cell. Heading: x the yaw in degrees (turning left is positive, 0
-- looks towards -z), y the pitch in degrees (looking up is positive).
--
-- A module (entities/player.lua hands each event to it): an engine runs its top level once, so a
-- handler call does not make these helpers and constants again.

local placeable = import("kestrunia/scripts/lib/blocks")
local crafting = import("kestrunia/scripts/lib/crafting")
local shapes = import("kestrunia/scripts/lib/construct_cells")

local WALK_SPEED, SPRINT_SPEED, CROUCH_SPEED = 4.3, 6.4, 1.8  -- blocks per second
local JUMP_SPEED = 8.6
local GRAVITY = 30.0
local REACH = 5.0
local EYE_HEIGHT = 1.62
local BODY = Vec3(0.6, 1.8, 0.6)
local BODY_OFFSET = Vec3(0.5, 0.9, 0.5)
-- The primary and secondary buttons act when pressed. While one is held, breaking and placing
-- repeat: the first repeat comes after HOLD_TICKS, so that a click acts once, then one every
-- ACTION_TICKS, each only after the client has said again that the button is down (a frame that
-- takes longer than the pause never acts twice). A construct is built once a press.
local HOLD_TICKS = 60
local ACTION_TICKS = 25
local BUTTONS = { "Primary", "Secondary" }
local QUICKBAR_SLOTS = 10
local OPEN_MENU = "State:OpenMenu"  -- "Inventory" or "Build" while that window is open
local INTERACTING = "State:Interacting"
local GRABBED = "State:SelectedSlot"
-- While a construct is chosen in the build menu, the primary action places it instead of breaking.
local BUILDING = "Player:Construct"
local FLIPPED = "Player:Flipped"  -- the construct is turned the other way (the Flip key)
local CAMERA = "Player:Camera"  -- 1 while the camera looks from behind the player, 0 or absent: the eyes
local THIRD_PERSON_DISTANCE = 4.0

local HELD = { "Forward", "Back", "Left", "Right", "Sprint", "Crouch", "Jump" }
-- Items lying in the world (dropped_item.lua) are picked up once they have lain PICKUP_DELAY_TICKS,
-- when their centre, ITEM_CENTRE above their position, comes within PICKUP_RADIUS of the body:
-- enough for an item at the bottom of a two-deep hole beside the player.
local DROPPED_ITEM = "DroppedItem:Kestrunia"
local PICKUP_RADIUS = 2.25
local PICKUP_DELAY_TICKS = 50
local ITEM_CENTRE = 0.125
-- Players round the spawn find one another in every search for items, so a crowd's searches cost
-- the square of its size. Each player searches every PICKUP_EVERY ticks only, in turns by the last
-- character of its identifier, which spreads a crowd's searches over the ticks.
local PICKUP_EVERY = 4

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

-- While a window is open the player stands still and the pointer belongs to the window.
local function busy(state)
    return state:contains(OPEN_MENU) or state:contains(INTERACTING)
end

local function close_windows(state)
    state:remove(OPEN_MENU)
    state:remove(INTERACTING)
    state:remove(GRABBED)
end

-- The inventory and build keys open their window and close any open window; the pause key closes
-- them.
local function toggle_windows(state, metadata)
    local was_busy = busy(state)
    local opens = metadata:has_tag("Input:InventoryMenu") and "Inventory"
        or metadata:has_tag("Input:BuildMenu") and "Build" or nil
    if opens ~= nil then
        if was_busy then close_windows(state) else state:set_string(OPEN_MENU, opens) end
    elseif was_busy and metadata:has_tag("Input:PauseMenu") then
        close_windows(state)
    end
end

-- The build menu's choice: a construct to build with, or none to stop building. The menu closes.
local function choose_construct(state, metadata, game_state)
    if state:get_string(OPEN_MENU) ~= "Build" then return end
    local id = metadata:get_construct("Construct")
    if id ~= nil and get_construct(game_state, id) ~= nil then
        state:set_construct(BUILDING, id)
    else
        state:remove(BUILDING)
    end
    close_windows(state)
end

-- A recipe crafted by hand: its inputs leave the inventory and its outputs enter it; what does not
-- fit falls at the player's feet.
local function craft(entity, metadata, game_state)
    local state = entity.metadata
    local id = metadata:get_recipe("Recipe")
    if state:get_string(OPEN_MENU) ~= "Inventory" or id == nil then return end
    local recipe = get(game_state, id)
    if recipe == nil then return end
    local by_hand = false
    for _, station in ipairs(recipe.crafted_in) do by_hand = by_hand or station == "Hand" end
    local inventory = get_inventory(state)
    if not by_hand or inventory == nil or consumable_count(inventory, recipe.inputs) < 1 then return end
    set_inventory(state, consume(inventory, recipe.inputs))
    entity.metadata = state
    local left = try_insert_some(entity, recipe.outputs, game_state)
    for _, stack in ipairs(left or {}) do
        if stack then drop(stack, entity.position + Vec3(0.5, 1.0, 0.5), game_state) end
    end
end

function on_action(entity, player, action, metadata, game_state)
    local state = entity.metadata
    -- Only the player this body belongs to steers it.
    if state:get_string("PlayerIdentifier") ~= player then return event.CANCEL end
    if action == "InventoryClick" then
        local slot = metadata:get_slot_ref("Slot")
        if slot ~= nil and state:get_string(OPEN_MENU) == "Inventory" then entity_transfer(slot, entity) end
        return event.ACCEPT
    elseif action == "Craft" then
        craft(entity, metadata, game_state)
        return event.ACCEPT
    elseif action == "ChooseConstruct" then
        choose_construct(state, metadata, game_state)
        entity.metadata = state
        return event.ACCEPT
    elseif action ~= "Input" then
        return event.ACCEPT
    end

    toggle_windows(state, metadata)
    -- Each button's state, windows open or not ("Down:"). A press counts only where the player
    -- plays ("Pressed:"), so a button still down from a click in a window that just closed acts
    -- once it has been let go and pressed again. "Reported:" says that the client has told the
    -- button down since it last acted.
    for _, name in ipairs(BUTTONS) do
        local down = metadata:has_tag("Input:" .. name)
        if down and not busy(state) then
            if not state:has_tag("Down:" .. name) then state:set_tag("Pressed:" .. name) end
            state:set_tag("Reported:" .. name)
        end
        state:set_tag("Down:" .. name, down)
    end
    -- The quickbar slot, the camera and the construct's turn follow their keys, windows open or not.
    local slot = metadata:get_u64("Input:Quickbar")
    if slot ~= nil then state:set_u64("Player:Quickbar", slot) end
    if metadata:has_tag("Input:CameraCycle") then state:set_u64(CAMERA, state:get_u64(CAMERA) == 1 and 0 or 1) end
    if metadata:has_tag("Input:Flip") then state:set_tag(FLIPPED, not state:has_tag(FLIPPED)) end
    if busy(state) then
        for _, name in ipairs(HELD) do state:remove("Held:" .. name) end
        entity.metadata = state
        return event.ACCEPT
    end

    for _, name in ipairs(HELD) do state:set_tag("Held:" .. name, metadata:has_tag("Input:" .. name)) end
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

-- Whether the button acts now: a press, or a hold that the client has told again since the
-- button last acted.
local function wants(state, name)
    return state:has_tag("Pressed:" .. name)
        or state:has_tag("Holding:" .. name) and state:has_tag("Down:" .. name) and state:has_tag("Reported:" .. name)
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

-- Whether any player's body (the builder's or another's) overlaps one of the cells: nothing is
-- placed there, or the player would stand inside it.
local function takes_a_body(cells, game_state)
    local low, high = cells[1], cells[1]
    for _, c in ipairs(cells) do
        low = VoxelLocation(math.min(low.x, c.x), math.min(low.y, c.y), math.min(low.z, c.z))
        high = VoxelLocation(math.max(high.x, c.x), math.max(high.y, c.y), math.max(high.z, c.z))
    end
    -- A body overlapping a cell stands on a cell at most one lower each way, two below.
    local player = get_prefab(game_state, EntityIdentifier("Player:Kestrunia"))
    local bodies = get_entities(game_state, Vec3(low.x - 1, low.y - 2, low.z - 1), Vec3(high.x, high.y, high.z),
        function(e) return e.prefab == player end)
    for _, body in ipairs(bodies) do
        for _, c in ipairs(cells) do
            if inside_body(body, c) then return true end
        end
    end
    return false
end

-- Places the voxel of the selected quickbar item in front of the face looked at; the item is used up.
local function place_target(entity, state, game_state)
    local hit = target(entity, game_state)
    if hit == nil then return false end
    local at = hit.location + hit.normal
    if takes_a_body({ at }, game_state) then return false end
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

-- The chosen construct and its variant for placing against the face that the ray hit; nil when no
-- construct is chosen or it has no variant for that direction.
local function chosen_variant(entity, state, game_state, hit)
    local id = state:get_construct(BUILDING)
    local chosen = id and get_construct(game_state, id)
    if chosen == nil then return nil, nil end
    return chosen, get_variant(chosen, entity.heading, hit.normal, state:has_tag(FLIPPED))
end

-- The cells the chosen construct fills when placed at `at`: those the base game lists for it, or
-- only `at` for a construct of another mod, whose cells scripts cannot read.
local function construct_cells(chosen, entity, state, at)
    local offsets = shapes.cells_of(chosen, entity.heading, state:has_tag(FLIPPED))
    if offsets == nil then return { at } end
    local cells = {}
    for i, offset in ipairs(offsets) do cells[i] = at + offset end
    return cells
end

-- Builds the chosen construct in front of the face looked at; its costs leave the inventory. It is
-- refused where it would take a player's body.
local function build_target(entity, state, game_state)
    local hit = target(entity, game_state)
    if hit == nil then return false end
    local chosen, variant = chosen_variant(entity, state, game_state, hit)
    local at = hit.location + hit.normal
    if variant == nil or takes_a_body(construct_cells(chosen, entity, state, at), game_state) then return false end
    local inventory = get_inventory(state)
    local costs = chosen.costs
    if inventory == nil or consumable_count(inventory, costs) < 1 then return false end
    if place(variant, at, entity, game_state) ~= nil then return false end
    set_inventory(state, consume(inventory, costs))
    return true
end

-- Uses the voxel looked at when its type can be used (a crate opens); true when it was.
local function use_target(entity, game_state)
    local hit = target(entity, game_state)
    if hit == nil or not hit.voxel.prefab.does_interact then return false end
    interact(hit.location, entity, game_state)
    return true
end

-- Picks the block looked at. While building, its construct is chosen (when its type names one).
-- Otherwise its item comes into the hand: the quickbar slot holding it is chosen, or a stack of it
-- from the rest of the inventory changes places with the chosen slot's. A block whose item the
-- player does not hold chooses its construct, so that building can start from what one sees.
local function pipette(entity, state, game_state)
    local hit = target(entity, game_state)
    local inventory = get_inventory(state)
    if hit == nil or inventory == nil then return end
    local prefab = hit.voxel.prefab
    local construct_id = prefab.pipette
    if state:contains(BUILDING) then
        if construct_id ~= nil then state:set_construct(BUILDING, construct_id) end
        return
    end
    local wanted = prefab.identifier
    for slot = 1, #inventory do
        local stack = inventory[slot]
        if stack and placeable.places(stack.item, wanted) then
            if slot <= QUICKBAR_SLOTS then
                state:set_u64("Player:Quickbar", slot - 1)
            else
                local hand = selected_slot(state) + 1
                inventory[slot], inventory[hand] = inventory[hand], stack
                set_inventory(state, inventory)
            end
            return
        end
    end
    if construct_id ~= nil and get_construct(game_state, construct_id) ~= nil then
        state:set_construct(BUILDING, construct_id)
    end
end

-- Every item within reach goes into the inventory, as much of it as fits; an emptied item is gone.
-- Items are found by the cell of their position, which lies ITEM_CENTRE below their centre.
local function pick_up(entity, state, game_state)
    local turn = string.byte(state:get_string("PlayerIdentifier") or "", -1) or 0
    if (game_state.tick + turn) % PICKUP_EVERY ~= 0 then return end
    local p = entity.position
    local lx, ly, lz = p.x + 0.5 - BODY.x / 2, p.y, p.z + 0.5 - BODY.z / 2
    local hx, hy, hz = lx + BODY.x, ly + BODY.y, lz + BODY.z
    local r = PICKUP_RADIUS
    local item_type = get_prefab(game_state, EntityIdentifier(DROPPED_ITEM))
    local tick = game_state.tick
    local items = get_entities(game_state, Vec3(lx - r, ly - r - ITEM_CENTRE, lz - r),
        Vec3(hx + r, hy + r - ITEM_CENTRE, hz + r), function(other)
            if other.prefab ~= item_type or tick - other.spawn_tick < PICKUP_DELAY_TICKS then return false end
            local at = other.position
            local y = at.y + ITEM_CENTRE
            local dx = math.max(lx - at.x, 0.0, at.x - hx)
            local dy = math.max(ly - y, 0.0, y - hy)
            local dz = math.max(lz - at.z, 0.0, at.z - hz)
            return dx * dx + dy * dy + dz * dz <= r * r
        end)
    for _, item in ipairs(items) do
        local state = item.metadata
        local inventory = get_inventory(state)
        local left = nil
        if inventory ~= nil and inventory[1] then left = try_insert_some(entity, { inventory[1] }, game_state) end
        if left == nil or not left[1] then
            remove_entity(game_state, item.id)
        else
            inventory[1] = left[1]
            set_inventory(state, inventory)
            item.metadata = state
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

    -- Breaking, building, using and placing (see HOLD_TICKS). Wait counts the ticks to the next
    -- action; Repeating says that the hold has acted already; Holding that a press began it.
    local wait = state:get_u64("Player:Wait") or 0
    local acted = nil  -- the button that acted
    local playing = not busy(state)
    if wait > 0 then
        wait = wait - 1
    elseif playing and wants(state, "Primary") then
        if state:contains(BUILDING) then
            if state:has_tag("Pressed:Primary") and build_target(entity, state, game_state) then acted = "Primary" end
        elseif break_target(entity, game_state) then
            acted = "Primary"
        end
    elseif playing and wants(state, "Secondary") then
        if use_target(entity, game_state) then
            -- The voxel's script changed the entity (it is now interacting): go on from that.
            state = entity.metadata
            acted = "Secondary"
        elseif place_target(entity, state, game_state) then
            acted = "Secondary"
        end
    end
    if acted ~= nil then
        wait = state:has_tag("Player:Repeating") and ACTION_TICKS or HOLD_TICKS
        state:set_tag("Player:Repeating")
        state:remove("Reported:" .. acted)
    end
    playing = not busy(state)
    for _, name in ipairs(BUTTONS) do
        -- A press is acted on in the tick after it or not at all; it begins a hold.
        if state:has_tag("Pressed:" .. name) then
            state:remove("Pressed:" .. name)
            state:set_tag("Holding:" .. name)
        end
        -- Letting go ends the hold, and so does a window: a button held on needs a new press.
        if not state:has_tag("Down:" .. name) or not playing then
            state:remove("Holding:" .. name)
            state:remove("Reported:" .. name)
        end
    end
    if not state:has_tag("Holding:Primary") and not state:has_tag("Holding:Secondary") then
        wait = 0
        state:remove("Player:Repeating")
    end
    state:set_u64("Player:Wait", wait)

    -- A used voxel that is gone (broken by someone else) closes its window.
    local using = state:get_location(INTERACTING)
    if using ~= nil then
        local voxel = get_voxel(game_state, using)
        if voxel == nil or not voxel.prefab.does_interact then state:remove(INTERACTING) end
    end

    if state:has_tag("Player:Pipette") then
        pipette(entity, state, game_state)
        state:remove("Player:Pipette")
    end
    entity.metadata = state
    pick_up(entity, state, game_state)
    return event.ACCEPT
end

-- ---- the interface, drawn on the client ----

-- Texture names, made identifiers where they are drawn.
local CROSSHAIR = "Crosshair:Kestrunia"
local INVENTORY_ICON = "CrateIcon:Kestrunia"
local CRAFTING_ICON = "PlanksIcon:Kestrunia"
local BUILD_ICON = "CobblestoneIcon:Kestrunia"

local function send(client_state, entity, name, fill)
    local m = MetaData()
    fill(m)
    action(client_state, entity.id, name, m)
end

local function crosshair(gui, client_state)
    area(gui, "Crosshair", AlignCenter(Vec2(0, 0)), function(ui)
        draw_icon(ui, TextureIdentifier(CROSSHAIR), Vec2(16, 16), client_state)
    end, false)
end

-- The inventory's first row along the bottom of the screen, the chosen slot framed.
local function quickbar(gui, inventory, chosen, client_state)
    area(gui, "Quickbar", AlignCenterBottom(Vec2(0, -8)), function(ui)
        horizontal(ui, function(row)
            row.item_spacing = Vec2(0, 0)
            for slot = 1, QUICKBAR_SLOTS do
                inventory_slot(row, inventory[slot], slot - 1 == chosen, "", "", client_state)
            end
        end)
    end, false)
end

-- A tooltip's lines for what something costs, each red where the inventory holds too little.
local function cost_lines(tip, stacks, inventory, client_state)
    for _, stack in ipairs(stacks) do
        cost_tooltip(tip, item_count(inventory, stack.item), stack.quantity, stack.item.icon, stack.item.name,
            client_state)
    end
end

-- One recipe: its product's slot, greyed out when the inventory cannot pay for it; its tooltip lists
-- the costs (red when short) and the products.
local function recipe_slot(row, recipe, inventory, entity, client_state)
    local affordable = consumable_count(inventory, recipe.inputs) > 0
    add_enabled(row, affordable, function(group)
        local first = recipe.outputs[1]
        local response = selection_slot(group, recipe.icon, first and tostring(first.quantity) or "", "", false,
            client_state)
        local function costs(tip)
            label(tip, recipe.name)
            cost_lines(tip, recipe.inputs, inventory, client_state)
            seperator(tip)
            for _, output in ipairs(recipe.outputs) do
                product_tooltip(tip, output.quantity, item_count(inventory, output.item), output.item.icon,
                    output.item.name, client_state)
            end
        end
        on_disabled_hover_ui(on_hover_ui(response, costs), costs)
        if affordable and clicked(response) then
            send(client_state, entity, "Craft", function(m) set_recipe(m, "Recipe", recipe.identifier) end)
        end
    end)
end

local function inventory_window(gui, entity, inventory, grabbed, client_state)
    window(gui, "Inventory", AlignCenter(Vec2(0, -40)), function(ui)
        heading(ui, TextureIdentifier(INVENTORY_ICON), "Inventory",
            "Left click picks up a stack, right click half of it. Click a slot to put it down; right click puts down one.",
            client_state)
        local slot = container(ui, inventory, grabbed, 0, client_state)
        if slot ~= nil then
            send(client_state, entity, "InventoryClick", function(m) set_slot_ref(m, "Slot", slot) end)
        end
        heading(ui, TextureIdentifier(CRAFTING_ICON), "Crafting", "Hover a recipe to see what it costs; click it to craft.", client_state)
        crafting.draw(ui, crafting.recipes(client_state.game_state, "Hand"), "Hand", function(row, recipe)
            recipe_slot(row, recipe, inventory, entity, client_state)
        end, client_state)
    end)
end

-- One construct of the build menu, framed while chosen; its tooltip tells what it is and costs.
-- Clicking the chosen one again stops building.
local function construct_slot(row, chosen_id, inventory, entity, client_state)
    return function(choice)
        local selected = chosen_id ~= nil and chosen_id == choice.identifier
        local response = selection_slot(row, choice.icon, "", "", selected, client_state)
        on_hover_ui(response, function(tip)
            label(tip, choice.name)
            label(tip, choice.description)
            local costs = choice.costs
            if #costs > 0 then seperator(tip) end
            cost_lines(tip, costs, inventory, client_state)
        end)
        if clicked(response) then
            send(client_state, entity, "ChooseConstruct", function(m)
                if not selected then set_construct(m, "Construct", choice.identifier) end
            end)
        end
    end
end

local function build_window(gui, entity, state, inventory, client_state)
    window(gui, "Build", AlignCenter(Vec2(0, -40)), function(ui)
        heading(ui, TextureIdentifier(BUILD_ICON), "Build",
            "Click a construct to build with it: the primary action places it where the preview shows, Flip turns it. Click it again to stop building.",
            client_state)
        local chosen_id = state:get_construct(BUILDING)
        for _, category in ipairs(get_categorized_constructs(client_state.game_state)) do
            label(ui, category.name)
            horizontal(ui, function(row)
                local add = construct_slot(row, chosen_id, inventory, entity, client_state)
                for _, choice in ipairs(category.constructs) do add(choice) end
            end)
        end
    end)
end

-- The chosen construct drawn where the primary action would place it, tinted by whether it fits.
-- Where it would take a player's body it is refused: nothing is drawn, and the answer is true.
local function preview(entity, state, client_state)
    local game_state = client_state.game_state
    local hit = raycast(game_state, eye_of(entity), look_of(entity.heading), REACH)
    if hit == nil then return false end
    local chosen, variant = chosen_variant(entity, state, game_state, hit)
    if variant == nil then return false end
    local at = hit.location + hit.normal
    if takes_a_body(construct_cells(chosen, entity, state, at), game_state) then return true end
    render(variant, at, client_state)
    return false
end

local function building_hint(gui, state, refused, client_state)
    local id = state:get_construct(BUILDING)
    local chosen = id and get_construct(client_state.game_state, id)
    if chosen == nil then return end
    area(gui, "Building", AlignCenterBottom(Vec2(0, -64)), function(ui)
        horizontal(ui, function(row)
            draw_icon(row, chosen.icon, Vec2(24, 24), client_state)
            label(row, "Building: " .. chosen.name)
            if refused then label(row, "A player is in the way", tint(1.0, 0.35, 0.35, 1.0)) end
        end)
    end, false)
end

local function draw_interface(entity, client_state, gui)
    local state = entity.metadata
    local inventory = get_inventory(state)
    local using = state:get_location(INTERACTING)
    local menu = state:get_string(OPEN_MENU)
    if using == nil and menu == nil then
        crosshair(gui, client_state)
        if state:contains(BUILDING) then
            building_hint(gui, state, preview(entity, state, client_state), client_state)
        end
    end
    if inventory == nil then return end
    quickbar(gui, inventory, selected_slot(state), client_state)
    local grabbed = state:get_slot_ref(GRABBED)
    if menu == "Inventory" then
        inventory_window(gui, entity, inventory, grabbed, client_state)
    elseif menu == "Build" then
        build_window(gui, entity, state, inventory, client_state)
    elseif using ~= nil then
        interacting(using, entity, gui, client_state)  -- the voxel draws its own window
    end
    -- The stack being moved follows the pointer; a voxel's window draws the ones it holds.
    if grabbed ~= nil and grabbed.inventory_index == 0 and (menu ~= nil or using ~= nil) then
        local stack = inventory[grabbed.slot_index + 1]
        if stack then render_grabbed_slot(gui, grabbed.using_primary, stack, client_state) end
    end
end

local function behind(entity)
    return entity.metadata:get_u64(CAMERA) == 1
end

-- Where the camera stands: the eyes, or behind the head, closer where a block is in the way.
local function camera_position(entity, client_state)
    local eye = eye_of(entity)
    if not behind(entity) then return eye end
    local back = look_of(entity.heading) * -1.0
    local distance = THIRD_PERSON_DISTANCE
    local hit = raycast(client_state.game_state, eye, back, distance)
    if hit ~= nil then distance = math.max(hit.distance - 0.3, 0.0) end
    return eye + back * distance
end

-- The controlling client looks through the player's eyes, or from behind, and sees its interface.
function on_observe(entity, client_state, gui)
    local heading = entity.heading
    set_camera(client_state, camera_position(entity, client_state), Euler(-heading.y, -heading.x, 0.0))
    draw_interface(entity, client_state, gui)
    return event.ACCEPT
end

-- Other players see the body, with its owner's skin; its own player too, from behind.
function on_render(entity, client_state, frame, gui)
    if is_controlling(client_state, entity.id) and not behind(entity) then return event.ACCEPT end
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
