/*
 * Holds the client's loaded assets once loading has finished, and keeps the texture map and the
 * GUI registration map in step when textures are replaced at run time. The constructor takes
 * ownership of every registry and frees the voxel animations' CPU frame images. Runtime
 * replacement registers the new texture first and only then releases the old GUI id, so the GUI
 * map never holds a released id. Animation updates go to the GPU array only when one exists.
 */
#include "assets/client_assets.hpp"

namespace kest {

// Swapping each frame list with an empty vector gives its storage back, which `clear()` would keep
// as capacity.
ClientAssets::ClientAssets(ShaderRegistry shaders, ModelRegistry models, TextureRegistry textures, SoundRegistry sounds,
                           GuiTextureRegistry gui_textures, std::vector<VoxelAnimation> voxel_animations,
                           std::shared_ptr<const VoxelTextureArrayGpu> voxel_textures,
                           std::shared_ptr<const gl::Program> lighting_program)
    : shaders_(std::move(shaders)),
      models_(std::move(models)),
      textures_(std::move(textures)),
      sounds_(std::move(sounds)),
      gui_textures_(std::move(gui_textures)),
      voxel_animations_(std::move(voxel_animations)),
      voxel_textures_(std::move(voxel_textures)),
      lighting_program_(std::move(lighting_program)) {
    // The frames were handed to the GPU with the array; only the settings are needed from here on.
    for (auto& animation : voxel_animations_) std::vector<std::vector<std::uint8_t>>().swap(animation.frame_images);
}

// Unlike the handle getters, an absent identifier gives `nullopt` here, and a found entry is
// returned by copy.
std::optional<GuiTexture> ClientAssets::get_gui_texture(const TextureIdentifier& id) const {
    auto it = gui_textures_.find(id);
    if (it == gui_textures_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<const Texture> ClientAssets::create_replace_runtime_texture(ClientSink& sink, Texture texture) {
    auto handle = std::make_shared<const Texture>(std::move(texture));
    textures_[handle->identifier] = handle;
    const GuiTexture gui = sink.register_gui_texture(*handle);
    // `try_emplace` leaves an existing entry alone, so a repeat identifier is handled below. For
    // example, the first call for an identifier stores GUI id 5; the second registers id 6,
    // releases 5 and stores 6.
    auto [it, added] = gui_textures_.try_emplace(handle->identifier, gui);
    if (!added) {
        sink.release_gui_texture(it->second.id);
        it->second = gui;
    }
    return handle;
}

void ClientAssets::update_animation(std::uint64_t tick) const {
    // Null under a headless sink, so nothing happens there.
    if (voxel_textures_) voxel_textures_->update_animation(tick);
}

}  // namespace kest
