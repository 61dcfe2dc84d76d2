-- The shader programs the renderer draws with; the sources are in assets/shaders.
local dir = "kestrunia/assets/shaders/"

local function program(mod_data, id, vertex, fragment, geometry)
    local builder = ShaderBuilder(id .. ":Kestrunia", dir .. vertex, dir .. fragment)
    if geometry then builder = builder:with_geometry(dir .. geometry) end
    mod_data:add(builder)
end

function register(mod_data)
    program(mod_data, "Skybox", "sky.vert", "sky.frag")
    program(mod_data, "Lighting", "fullscreen.vert", "lighting.frag")
    program(mod_data, "Blur", "fullscreen.vert", "blur.frag")
    program(mod_data, "FinalBlit", "fullscreen.vert", "final_blit.frag")
    program(mod_data, "ChunkVoxelStandard", "chunk_voxel.vert", "voxel.frag", "voxel_face.geom")
    program(mod_data, "WorldVoxelStandard", "world_voxel.vert", "voxel.frag", "voxel_face.geom")
    program(mod_data, "Standard", "standard.vert", "standard.frag")
end
