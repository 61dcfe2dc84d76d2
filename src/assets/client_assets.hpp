#pragma once
// The client's store of loaded shaders, models, textures and sounds, made once by
// `AssetLoader::consume` and kept for the rest of the run. Main thread only.
//
// Lookups give a null handle when the identifier is absent; callers choose their own fallback
// (an icon without a texture is drawn as "MissingIcon:Kestrunia"). Under a headless sink the
// entries exist but their GPU handles are null.
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "assets/asset_builders.hpp"
#include "assets/client_sink.hpp"
#include "assets/identifier.hpp"
#include "assets/model.hpp"
#include "assets/sound.hpp"
#include "assets/voxel_texture.hpp"
#include "util/map_lookup.hpp"

namespace kest {

using ShaderRegistry = std::unordered_map<ShaderIdentifier, std::shared_ptr<const Shader>>;
using ModelRegistry = std::unordered_map<ModelIdentifier, std::shared_ptr<const Model>>;
using TextureRegistry = std::unordered_map<TextureIdentifier, std::shared_ptr<const Texture>>;
using SoundRegistry = std::unordered_map<SoundIdentifier, std::shared_ptr<const Sound>>;
using GuiTextureRegistry = std::unordered_map<TextureIdentifier, GuiTexture>;

class ClientAssets {
public:
    ClientAssets() = default;
    ClientAssets(ShaderRegistry shaders, ModelRegistry models, TextureRegistry textures, SoundRegistry sounds,
                 GuiTextureRegistry gui_textures, std::vector<VoxelAnimation> voxel_animations,
                 std::shared_ptr<const VoxelTextureArrayGpu> voxel_textures,
                 std::shared_ptr<const gl::Program> lighting_program);

    std::shared_ptr<const Shader> get_shader(const ShaderIdentifier& id) const { return find_or_null(shaders_, id); }
    std::shared_ptr<const Model> get_model(const ModelIdentifier& id) const { return find_or_null(models_, id); }
    std::shared_ptr<const Texture> get_texture(const TextureIdentifier& id) const {
        return find_or_null(textures_, id);
    }
    std::shared_ptr<const Sound> get_sound(const SoundIdentifier& id) const { return find_or_null(sounds_, id); }
    std::optional<GuiTexture> get_gui_texture(const TextureIdentifier& id) const;

    // Stores the texture under its identifier and registers it with the GUI, replacing an entry of
    // the same identifier in both maps (holders of the old handle keep it; its GUI registration
    // is released). Used for players' pictures and skins.
    std::shared_ptr<const Texture> create_replace_runtime_texture(ClientSink& sink, Texture texture);

    // Once per rendered frame with the world's tick: every animated voxel layer shows the frame
    // its animation gives for that tick, whether or not it changed.
    void update_animation(std::uint64_t tick) const;

    const ShaderRegistry& shaders() const { return shaders_; }
    const ModelRegistry& models() const { return models_; }
    const TextureRegistry& textures() const { return textures_; }
    const SoundRegistry& sounds() const { return sounds_; }
    const GuiTextureRegistry& gui_textures() const { return gui_textures_; }
    // The animations' settings and layers; their frame images live on the GPU only.
    const std::vector<VoxelAnimation>& voxel_animations() const { return voxel_animations_; }
    // Null under a headless sink.
    const std::shared_ptr<const VoxelTextureArrayGpu>& voxel_textures() const { return voxel_textures_; }
    const std::shared_ptr<const gl::Program>& lighting_program() const { return lighting_program_; }

private:
    ShaderRegistry shaders_;
    ModelRegistry models_;
    TextureRegistry textures_;
    SoundRegistry sounds_;
    GuiTextureRegistry gui_textures_;
    std::vector<VoxelAnimation> voxel_animations_;
    std::shared_ptr<const VoxelTextureArrayGpu> voxel_textures_;
    std::shared_ptr<const gl::Program> lighting_program_;
};

}  // namespace kest
