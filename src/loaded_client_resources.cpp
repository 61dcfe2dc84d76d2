/*
 * Adapts a shared ClientAssets store to the ClientResources interface. Most lookups pass straight
 * through, and the GL-backed entries are handed out as raw GL pointers. Runtime textures are first
 * made on the GPU through the GlClientSink held alongside the store, and are then registered in
 * the store.
 */
#include "loaded_client_resources.hpp"

#include <iostream>

namespace kest {

LoadedClientResources::LoadedClientResources(std::shared_ptr<ClientAssets> assets, AudioPlayerCell player)
    : assets_(std::move(assets)), sink_(std::move(player)) {}

std::optional<std::uint64_t> LoadedClientResources::get_gui_texture(const TextureIdentifier& id) const {
    auto texture = assets_->get_gui_texture(id);
    // A missing texture and a texture whose id is 0 both give nullopt, so callers need to handle
    // only one case.
    if (!texture || texture->id == 0) return std::nullopt;
    return texture->id;
}

std::shared_ptr<const Texture> LoadedClientResources::create_replace_runtime_texture(const TextureIdentifier& id,
                                                                                     const RgbaImage& image) {
    // The GPU object is made before the store is touched. If that fails, the error is printed with
    // the identifier, nullptr is returned and the store is left unchanged.
    auto made = sink_.create_texture(image);
    if (auto* error = std::get_if<std::string>(&made)) {
        std::cout << "Failed to create texture '" << id.identifier() << "': " << *error << "\n";
        return nullptr;
    }
    return assets_->create_replace_runtime_texture(
        sink_, Texture{id, std::get<std::shared_ptr<const GpuTexture>>(std::move(made)), image.width, image.height});
}

const gl::Program* LoadedClientResources::program(const ShaderIdentifier& id) const {
    auto shader = assets_->get_shader(id);
    return shader ? &shader->program : nullptr;
}

const GlVoxelTextures* LoadedClientResources::array() const {
    // Gives nullptr when the store's voxel textures are not a GlVoxelTextures, or when there are
    // none. voxel_textures and cutout_layers pass that nullptr on.
    return dynamic_cast<const GlVoxelTextures*>(assets_->voxel_textures().get());
}

const gl::Texture* LoadedClientResources::voxel_textures() const {
    const auto* gl_array = array();
    return gl_array ? &gl_array->array().texture() : nullptr;
}

const gl::Buffer* LoadedClientResources::cutout_layers() const {
    const auto* gl_array = array();
    return gl_array ? &gl_array->array().cutout_layers() : nullptr;
}

}  // namespace kest
