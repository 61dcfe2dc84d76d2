-- Models the entity scripts draw.
function register(mod_data)
    mod_data:add(ModelBuilder("Player:Kestrunia", "kestrunia/assets/models/player.glb"))
    mod_data:add(ModelBuilder("DroppedItem:Kestrunia", "kestrunia/assets/models/dropped_item.glb"))
end
