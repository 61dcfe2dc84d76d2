-- The base game's entry script. Each content file registers one kind of content; they are kept
-- apart so that a mod author can read one kind at a time.
local settings = import("kestrunia/scripts/content/settings")
local shaders = import("kestrunia/scripts/content/shaders")
local textures = import("kestrunia/scripts/content/textures")
local models = import("kestrunia/scripts/content/models")
local sounds = import("kestrunia/scripts/content/sounds")
local voxels = import("kestrunia/scripts/content/voxels")
local items = import("kestrunia/scripts/content/items")
local recipes = import("kestrunia/scripts/content/recipes")
local constructs = import("kestrunia/scripts/content/constructs")
local entities = import("kestrunia/scripts/content/entities")

function setup(mod_data)
    settings.register(mod_data)
    shaders.register(mod_data)
    textures.register(mod_data)
    models.register(mod_data)
    sounds.register(mod_data)
    voxels.register(mod_data)
    items.register(mod_data)
    recipes.register(mod_data)
    constructs.register(mod_data)
    entities.register(mod_data)
    return mod_data
end
