-- The crafting list of a window, one page at a time. Mods may add thousands of recipes to a
-- station; a frame draws, and works out what is affordable for, only the page shown, so drawing
-- stays as quick with 5,000 recipes as with 5.
--
-- Kept between frames in the client's script engine, which lives as long as the game: each
-- station's recipe list (recipes never change while a game runs) and the page shown.

ROW = 10  -- recipes per row, as wide as an inventory row
PAGE = 2 * ROW

local lists = {}  -- station name -> its recipes, in crafting order
local pages = {}  -- station name -> the page shown, from 0

-- The station's recipes (an empty array when it has none), read from the registry once.
function recipes(game_state, station)
    local list = lists[station]
    if list == nil then
        list = get_crafter_recipes(game_state, station) or {}
        lists[station] = list
    end
    return list
end

local function page_count(list)
    return math.max(1, (#list + PAGE - 1) // PAGE)
end

-- The positions of the first and last recipe of the page shown.
function shown(list, station)
    local page = math.min(pages[station] or 0, page_count(list) - 1)
    pages[station] = page
    return page * PAGE + 1, math.min(#list, (page + 1) * PAGE)
end

-- Draws the list's rows, one `draw_recipe(row, recipe)` per recipe of the page, and below them,
-- when there is more than one page, the buttons that turn the page.
function draw(ui, list, station, draw_recipe, client_state)
    local first, last = shown(list, station)
    for start = first, last, ROW do
        horizontal(ui, function(row)
            for i = start, math.min(start + ROW - 1, last) do draw_recipe(row, list[i]) end
        end)
    end
    local count = page_count(list)
    if count == 1 then return end
    local page = pages[station]
    local function turn(row, enabled, icon, hint, by)
        add_enabled(row, enabled, function(group)
            local response = selection_slot(group, TextureIdentifier(icon), "", hint, false, client_state)
            if enabled and clicked(response) then pages[station] = page + by end
        end)
    end
    horizontal(ui, function(row)
        turn(row, page > 0, "PreviousIcon:Kestrunia", "Previous recipes", -1)
        turn(row, page + 1 < count, "NextIcon:Kestrunia", "More recipes", 1)
        label(row, "Page " .. (page + 1) .. " of " .. count)
    end)
end
