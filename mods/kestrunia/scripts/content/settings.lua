-- Every setting the game reads, with its editor and default. Categories are the settings window's
-- tabs: General, Controls, Graphics, Sounds and Debug.

local function key(code) return BindingSettingValue('Key = { Code = "' .. code .. '" }') end
local function mouse(button) return BindingSettingValue('Mouse = "' .. button .. '"') end

local function options(list)
    local out = {}
    for _, pair in ipairs(list) do out[#out + 1] = SelectSettingOption(pair[1], pair[2]) end
    return SelectSettingBehavior(out)
end

local function add(mod_data, id, name, category, section, priority, behavior, default)
    mod_data:add(SettingBuilder(id .. ":Kestrunia", name, category, section, priority, behavior, default))
end

function register(mod_data)
    -- General
    add(mod_data, "UIScale", "Interface scale", "General", "Interface", 0,
        options({ { "Small", "small" }, { "Normal", "normal" }, { "Large", "large" }, { "Huge", "huge" } }),
        SettingValue("normal"))
    add(mod_data, "FullscreenMode", "Window mode", "General", "Interface", 1,
        options({ { "Windowed", "windowed" }, { "Borderless fullscreen", "borderless" } }), SettingValue("windowed"))
    add(mod_data, "MouseSensitivity", "Mouse sensitivity", "General", "Camera", 2,
        SliderSettingBehavior(0.1, 5.0), SettingValue(1.0))
    add(mod_data, "FOV", "Field of view", "General", "Camera", 3, SliderSettingBehavior(50.0, 110.0), SettingValue(75.0))
    -- Minutes between automatic saves.
    add(mod_data, "AutosaveInterval", "Autosave every (minutes)", "General", "World", 4,
        SliderSettingBehavior(1, 60), SettingValue(5))

    -- Graphics
    -- Chunks from the player that are kept loaded and drawn; a small value keeps world downloads small.
    add(mod_data, "RenderDistance", "Render distance", "Graphics", "World", 0, SliderSettingBehavior(2, 16),
        SettingValue(6))
    -- Chunks whose terrain is generated per tick.
    add(mod_data, "TerrainRate", "Terrain generated per tick", "Graphics", "World", 1, SliderSettingBehavior(1, 32),
        SettingValue(4))
    add(mod_data, "LightingQuality", "Lighting quality", "Graphics", "Lighting", 2,
        options({ { "Potato", "potato" }, { "Low", "low" }, { "Medium", "medium" }, { "High", "high" },
            { "Ultra", "ultra" } }),
        SettingValue("medium"))

    -- Sounds
    local volumes = {
        { "MasterVolume", "Master", 1.0 }, { "MusicVolume", "Music", 0.6 }, { "UIVolume", "Interface", 0.8 },
        { "ChatVolume", "Chat", 0.8 }, { "MachineVolume", "Machines", 1.0 }, { "PlayerVolume", "Players", 1.0 },
    }
    for i, v in ipairs(volumes) do
        add(mod_data, v[1], v[2] .. " volume", "Sounds", "Volume", i - 1, SliderSettingBehavior(0.0, 1.0),
            SettingValue(v[3]))
    end

    -- Controls
    local bindings = {
        { "Forward", "Forward", key("KeyW") }, { "Back", "Back", key("KeyS") }, { "Left", "Left", key("KeyA") },
        { "Right", "Right", key("KeyD") }, { "Jump", "Jump", key("Space") }, { "Sprint", "Sprint", key("ShiftLeft") },
        { "Crouch", "Crouch", key("ControlLeft") },
        { "PrimaryAction", "Break", mouse("Left") }, { "SecondaryAction", "Place and use", mouse("Right") },
        { "Pipette", "Pick block", mouse("Middle") }, { "Flip", "Flip construct", key("KeyR") },
        { "CameraCycle", "Change camera", key("F5") },
        { "BuildMenu", "Build menu", key("KeyB") }, { "InventoryMenu", "Inventory", key("KeyE") },
        { "PauseMenu", "Pause", key("Escape") }, { "OpenChat", "Open chat", key("KeyT") },
        { "SendChat", "Send chat message", key("Enter") },
    }
    for i, b in ipairs(bindings) do
        add(mod_data, b[1], b[2], "Controls", "Bindings", i - 1, BindingSettingBehavior(), b[3])
    end
    for n = 0, 9 do
        -- Slots 1 to 9 then 0, as on the keyboard's top row.
        local digit = n == 9 and "Digit0" or ("Digit" .. (n + 1))
        add(mod_data, "Quickbar" .. n, "Quickbar slot " .. (n + 1), "Controls", "Quickbar", n,
            BindingSettingBehavior(), key(digit))
    end

    -- Debug
    add(mod_data, "PerformanceDebug", "Show frame timing", "Debug", "Overlays", 0, ToggleSettingBehavior(),
        SettingValue(false))
    add(mod_data, "MultiplayerDebug", "Show network statistics", "Debug", "Overlays", 1, ToggleSettingBehavior(),
        SettingValue(false))
    add(mod_data, "LightingDebug", "Show the lighting volume", "Debug", "Overlays", 2, ToggleSettingBehavior(),
        SettingValue(false))
end
