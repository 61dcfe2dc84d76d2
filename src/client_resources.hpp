#pragma once
// What the client takes from the loaded client assets: sounds, textures and shaders by
// identifier for scripts and the chat overlay, the GUI painter's ids of textures, the textures
// made at run time from players' pictures, and for drawing the GL objects behind the shaders and
// the voxel textures. Kept to this narrow interface so that the client runs headless (nothing on
// the GPU: every GL lookup gives null) and so that the store behind it can change on its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "assets/asset_builders.hpp"
#include "assets/identifier.hpp"
#include "assets/sound.hpp"
#include "util/image.hpp"
#include "util/map_lookup.hpp"

namespace kest {

namespace gl {
class Buffer;
class Program;
class Texture;
}  // namespace gl

struct Model;

class ClientResources {
public:
    virtual ~ClientResources() = default;

    // Null when nothing is registered under the identifier.
    virtual std::shared_ptr<const Sound> get_sound(const SoundIdentifier& id) const = 0;
    virtual std::shared_ptr<const Texture> get_texture(const TextureIdentifier& id) const = 0;
    virtual std::shared_ptr<const Shader> get_shader(const ShaderIdentifier& id) const = 0;
    virtual std::shared_ptr<const Model> get_model(const ModelIdentifier& id) const = 0;
    // The GUI painter's id of the texture's GUI image; nothing when it has none.
    virtual std::optional<std::uint64_t> get_gui_texture(const TextureIdentifier& id) const = 0;

    // Makes a texture of `image` (8-bit RGBA, top row first) under `id`, replacing an earlier one
    // of that identifier (holders of the old handle keep it), and gives it a GUI image. Null when
    // the texture could not be made.
    virtual std::shared_ptr<const Texture> create_replace_runtime_texture(const TextureIdentifier& id,
                                                                          const RgbaImage& image) = 0;

    // The GPU side; null without one.
    virtual const gl::Program* program(const ShaderIdentifier& id) const = 0;
    virtual const gl::Texture* voxel_textures() const = 0;
    virtual const gl::Program* lighting_program() const = 0;
    // Which voxel texture layers have cut-out texels (VoxelTextureArray::cutout_layers); null: unknown.
    virtual const gl::Buffer* cutout_layers() const { return nullptr; }
    // Every animated voxel layer shows the frame of `tick`.
    virtual void update_animation(std::uint64_t tick) const = 0;
};

// A store filled by hand: what tests use, and what the game runs on until the loaded client
// assets are given. Runtime textures are made on the GPU only when `gpu` is set (a GL context
// must then be current).
class ClientResourceTable final : public ClientResources {
public:
    explicit ClientResourceTable(bool gpu = false);
    ~ClientResourceTable() override;

    std::unordered_map<SoundIdentifier, std::shared_ptr<const Sound>> sounds;
    std::unordered_map<TextureIdentifier, std::shared_ptr<const Texture>> textures;
    std::unordered_map<ShaderIdentifier, std::shared_ptr<const Shader>> shaders;
    std::unordered_map<ModelIdentifier, std::shared_ptr<const Model>> models;
    std::unordered_map<TextureIdentifier, std::uint64_t> gui_textures;
    std::unordered_map<ShaderIdentifier, std::shared_ptr<const gl::Program>> programs;
    std::shared_ptr<const gl::Texture> voxel_array;
    std::shared_ptr<const gl::Program> light_program;
    std::function<void(std::uint64_t tick)> animate;

    std::shared_ptr<const Sound> get_sound(const SoundIdentifier& id) const override {
        return find_or_null(sounds, id);
    }
    std::shared_ptr<const Texture> get_texture(const TextureIdentifier& id) const override {
        return find_or_null(textures, id);
    }
    std::shared_ptr<const Shader> get_shader(const ShaderIdentifier& id) const override {
        return find_or_null(shaders, id);
    }
    std::shared_ptr<const Model> get_model(const ModelIdentifier& id) const override {
        return find_or_null(models, id);
    }
    std::optional<std::uint64_t> get_gui_texture(const TextureIdentifier& id) const override;
    std::shared_ptr<const Texture> create_replace_runtime_texture(const TextureIdentifier& id,
                                                                  const RgbaImage& image) override;
    const gl::Program* program(const ShaderIdentifier& id) const override { return find_or_null(programs, id).get(); }
    const gl::Texture* voxel_textures() const override { return voxel_array.get(); }
    const gl::Program* lighting_program() const override { return light_program.get(); }
    void update_animation(std::uint64_t tick) const override {
        if (animate) animate(tick);
    }

private:
    struct RuntimeImages;
    bool gpu_;
    std::unique_ptr<RuntimeImages> runtime_;
    std::uint64_t next_headless_id_ = 1;
};

}  // namespace kest
