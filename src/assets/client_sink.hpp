#pragma once
// Where loading hands its decoded data over to the GPU and the audio output.
//
// The loader only reads, checks and decodes: shader sources, images, animation frames, sounds and
// models stay CPU data, and every GPU or audio object is made through this interface. The game
// passes its GL and audio implementation; `HeadlessClientSink` makes no GPU object at all, so
// loading (and with it the host server and every network test) runs without a display.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "assets/asset_builders.hpp"
#include "assets/shader.hpp"
#include "assets/voxel_texture.hpp"
#include "audioplayer.hpp"

namespace kest {

namespace gl {
class Program;
}

// What the GUI draws a texture by: the painter's id for it and the image's size in pixels.
struct GuiTexture {
    std::uint64_t id = 0;
    float width = 0.0f, height = 0.0f;
    friend bool operator==(const GuiTexture&, const GuiTexture&) = default;
};

// The voxel texture array on the GPU, with the animated layers' frames waiting beside it.
class VoxelTextureArrayGpu {
public:
    virtual ~VoxelTextureArrayGpu() = default;
    // Every animated layer shows the frame its animation gives for the tick
    // (VoxelAnimation::frame_at), copied into mipmap level 0 of its layer on every call.
    virtual void update_animation(std::uint64_t tick) const = 0;
};

class ClientSink {
public:
    virtual ~ClientSink() = default;

    // False for a sink that makes no GPU objects: the loader then skips work that only feeds
    // them (reading the lighting program).
    virtual bool makes_gpu_objects() const = 0;

    // A linked program from the sources; the error is the GL layer's description of the failure
    // (the loader wraps it into "Shader '<id>' loading had error: '...'.").
    virtual std::variant<std::shared_ptr<const Shader>, std::string> create_shader(const ShaderSources& sources) = 0;
    // An sRGB 2D texture with a full mipmap chain from 8-bit RGBA, top row first as decoded; the
    // image's bottom row becomes the texture's first (GL's origin is the bottom left).
    virtual std::variant<std::shared_ptr<const GpuTexture>, std::string> create_texture(const RgbaImage& image) = 0;
    // The player every loaded sound plays through.
    virtual AudioPlayerCell audio_player() = 0;

    // At the end of loading: the texture registered with the GUI painter (nearest magnification,
    // linear minification, clamp to edge, no mipmaps).
    virtual GuiTexture register_gui_texture(const Texture& texture) = 0;
    // A registration that a replaced runtime texture no longer needs.
    virtual void release_gui_texture(std::uint64_t id) = 0;
    // Every voxel texture layer (all of one size, bottom row first; at least one) stacked into an
    // sRGB array with full mipmaps, and the animations' frames kept ready for show_frame.
    virtual std::variant<std::shared_ptr<const VoxelTextureArrayGpu>, std::string> create_voxel_textures(
        std::span<const RgbaImage> layers, std::span<const VoxelAnimation> animations) = 0;
    // The light-propagation compute program from its source text.
    virtual std::variant<std::shared_ptr<const gl::Program>, std::string> create_compute_program(
        const std::string& path, const std::string& source) = 0;
};

// Makes nothing: shader, texture and array handles are null, GUI ids count up from 1, and sounds
// play on a silent audio engine.
class HeadlessClientSink final : public ClientSink {
public:
    HeadlessClientSink();

    bool makes_gpu_objects() const override { return false; }
    std::variant<std::shared_ptr<const Shader>, std::string> create_shader(const ShaderSources&) override {
        return std::shared_ptr<const Shader>();
    }
    std::variant<std::shared_ptr<const GpuTexture>, std::string> create_texture(const RgbaImage&) override {
        return std::shared_ptr<const GpuTexture>();
    }
    AudioPlayerCell audio_player() override { return player_; }
    GuiTexture register_gui_texture(const Texture& texture) override {
        return {next_gui_id_++, static_cast<float>(texture.width), static_cast<float>(texture.height)};
    }
    void release_gui_texture(std::uint64_t) override {}
    std::variant<std::shared_ptr<const VoxelTextureArrayGpu>, std::string> create_voxel_textures(
        std::span<const RgbaImage>, std::span<const VoxelAnimation>) override {
        return std::shared_ptr<const VoxelTextureArrayGpu>();
    }
    std::variant<std::shared_ptr<const gl::Program>, std::string> create_compute_program(const std::string&,
                                                                                        const std::string&) override {
        return std::shared_ptr<const gl::Program>();
    }

private:
    AudioPlayerCell player_;
    std::uint64_t next_gui_id_ = 1;
};

}  // namespace kest
