#pragma once
// The game's client sink: the shader programs, textures, voxel texture array and lighting program
// of loading made on the GL context current on the main thread, and sounds played through the
// application's audio player.
#include <memory>
#include <string>
#include <variant>

#include "assets/client_sink.hpp"
#include "gl/program.hpp"
#include "gl/texture.hpp"
#include "render/gpu_assets.hpp"

namespace kest {

// A mod's linked shader program.
class Shader {
public:
    ShaderIdentifier identifier;
    gl::Program program;
};

// A mod texture on the GPU: the sRGB texture with its mipmaps, and the linear view without mipmaps
// that the GUI draws it through.
class GpuTexture {
public:
    gl::Texture texture;
    gl::Texture gui_view;
};

// The voxel texture array the game's sink makes.
class GlVoxelTextures final : public VoxelTextureArrayGpu {
public:
    explicit GlVoxelTextures(VoxelTextureArray array) : array_(std::move(array)) {}
    void update_animation(std::uint64_t tick) const override { array_.update_animation(tick); }
    const VoxelTextureArray& array() const { return array_; }

private:
    VoxelTextureArray array_;
};

class GlClientSink final : public ClientSink {
public:
    explicit GlClientSink(AudioPlayerCell player) : player_(std::move(player)) {}

    bool makes_gpu_objects() const override { return true; }
    std::variant<std::shared_ptr<const Shader>, std::string> create_shader(const ShaderSources& sources) override;
    std::variant<std::shared_ptr<const GpuTexture>, std::string> create_texture(const RgbaImage& image) override;
    AudioPlayerCell audio_player() override { return player_; }
    // The GUI id is the GL name of the texture's GUI view (0 for a texture without an image).
    GuiTexture register_gui_texture(const Texture& texture) override;
    // The view belongs to its texture and goes with the last handle on it.
    void release_gui_texture(std::uint64_t) override {}
    std::variant<std::shared_ptr<const VoxelTextureArrayGpu>, std::string> create_voxel_textures(
        std::span<const RgbaImage> layers, std::span<const VoxelAnimation> animations) override;
    std::variant<std::shared_ptr<const gl::Program>, std::string> create_compute_program(
        const std::string& path, const std::string& source) override;

private:
    AudioPlayerCell player_;
};

}  // namespace kest
