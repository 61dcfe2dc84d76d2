-- Entity types: the player every connected person controls, and items lying in the world.
function register(mod_data)
    mod_data:add(EntityBuilder("Player:Kestrunia", "Player", "kestrunia/scripts/entities/player.lua"))
    mod_data:add(EntityBuilder("DroppedItem:Kestrunia", "Dropped item", "kestrunia/scripts/entities/dropped_item.lua"))
end
