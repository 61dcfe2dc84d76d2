-- A crate: a voxel with twenty slots of its own. A player opens it by using it (the secondary
-- button); its window shows the crate's slots above the player's, and every click there is an
-- action "Transfer" that the host carries out with the transfer rules. Breaking it drops what it
-- holds and the crate itself.
local loot = import("kestrunia/scripts/lib/drops")

local SLOTS = 20
local ICON = TextureIdentifier("CrateIcon:Kestrunia")

local function empty_slots(count)
    local slots = {}
    for i = 1, count do slots[i] = false end
    return slots
end

-- On the host. A crate placed from an item has no slots yet: they are made when it is first used.
function on_interact(voxel, location, entity, game_state)
    local state = voxel.metadata
    if get_inventory(state) == nil then
        set_inventory(state, empty_slots(SLOTS))
        set_voxel(game_state, location, get_variant(voxel.prefab, state))
    end
    start_interacting(entity, location)
    return event.ACCEPT
end

-- On the host: a click in the crate's window, from the player who has it open.
function on_action(voxel, location, player, action, metadata, game_state)
    if action ~= "Transfer" then return event.ACCEPT end
    local entity = validate_player_interact(game_state, player, location)
    local slot = metadata:get_slot_ref("Slot")
    if entity ~= nil and slot ~= nil then voxel_entity_transfer(slot, location, voxel, entity, game_state) end
    return event.ACCEPT
end

function on_break(voxel, location, origin, entity, game_state)
    if location ~= origin then return event.ACCEPT end
    for _, stack in ipairs(get_inventory(voxel.metadata) or {}) do
        if stack then drop(stack, location, game_state) end
    end
    loot.drop_for(voxel, location, game_state)
    return event.ACCEPT
end

-- On the client, every frame while the local player has the crate open.
function on_interacting(voxel, location, entity, gui, client_state)
    local state = entity.metadata
    local mine = get_inventory(state)
    local held = get_inventory(voxel.metadata)
    if mine == nil or held == nil then return event.ACCEPT end
    local grabbed = state:get_slot_ref("State:SelectedSlot")
    window(gui, "Crate", AlignCenter(Vec2(0, -40)), function(ui)
        heading(ui, ICON, "Crate", "", client_state)
        local clicked = container(ui, held, grabbed, 1, client_state)
        heading(ui, nil, "Inventory", "", client_state)
        clicked = container(ui, mine, grabbed, 0, client_state) or clicked
        if clicked ~= nil then
            local m = MetaData()
            set_slot_ref(m, "Slot", clicked)
            action(client_state, location, "Transfer", m)
        end
    end)
    if grabbed ~= nil then
        local from = grabbed.inventory_index == 1 and held or mine
        local stack = from[grabbed.slot_index + 1]
        if stack then render_grabbed_slot(gui, grabbed.using_primary, stack, client_state) end
    end
    return event.ACCEPT
end
