-- Sounds the game and the scripts play. The tracks they play on are names, not content:
-- "Music:Kestrunia", "UI:Kestrunia", "Chat:Kestrunia", "Machine:Kestrunia" and "Player:Kestrunia".
local dir = "kestrunia/assets/sounds/"

function register(mod_data)
    mod_data:add(SoundBuilder("Electrical-Voxels:Kestrunia", "Electrical Voxels", dir .. "electrical_voxels.mp3"))
    for n = 1, 3 do
        mod_data:add(SoundBuilder("UIInteract-" .. n .. ":Kestrunia", "Click " .. n, dir .. "ui_interact_" .. n .. ".mp3"))
    end
    mod_data:add(SoundBuilder("ChatNotification:Kestrunia", "Chat message", dir .. "chat_notification.mp3"))
    mod_data:add(SoundBuilder("Break:Kestrunia", "Voxel broken", dir .. "break.mp3"))
    mod_data:add(SoundBuilder("Place:Kestrunia", "Voxel placed", dir .. "place.mp3"))
end
