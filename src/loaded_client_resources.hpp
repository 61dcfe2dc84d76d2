#pragma once
// The client's view of the loaded client assets (the store the loading screen made on the
// window's GPU): what the client state, its scripts and its renderer look up.
#include <memory>

#include "assets/client_assets.hpp"
#include "client_resources.hpp"
#include "render/gl_client_sink.hpp"

namespace kest {

class LoadedClientResources final : public ClientResources {
public:
    // Players' pictures and skins become textures through a sink of their own on the current
    // context; `player` is the audio player the loaded sounds play through.
    LoadedClientResources(std::shared_ptr<ClientAssets> assets, AudioPlayerCell player);

    std::shared_ptr<const Sound> get_sound(const SoundIdentifier& id) const override { return assets_->get_sound(id); }
    std::shared_ptr<const Texture> get_texture(const TextureIdentifier& id) const override {
        return assets_->get_texture(id);
    }
    std::shared_ptr<const Shader> get_shader(const ShaderIdentifier& id) const override {
        return assets_->get_shader(id);
    }
    std::shared_ptr<const Model> get_model(const ModelIdentifier& id) const override { return assets_->get_model(id); }
    std::optional<std::uint64_t> get_gui_texture(const TextureIdentifier& id) const override;
    std::shared_ptr<const Texture> create_replace_runtime_texture(const TextureIdentifier& id,
                                                                  const RgbaImage& image) override;
    const gl::Program* program(const ShaderIdentifier& id) const override;
    const gl::Texture* voxel_textures() const override;
    const gl::Buffer* cutout_layers() const override;
    const gl::Program* lighting_program() const override { return assets_->lighting_program().get(); }
    void update_animation(std::uint64_t tick) const override { assets_->update_animation(tick); }

private:
    const GlVoxelTextures* array() const;

    std::shared_ptr<ClientAssets> assets_;
    GlClientSink sink_;
};

}  // namespace kest
