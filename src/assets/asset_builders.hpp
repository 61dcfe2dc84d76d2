#pragma once
// The client-asset builders that a mod's `setup` fills (shader, sound, texture, model) and the
// script values that describe one model draw (animation layers, material overrides).
//
// Builders are plain records: nothing in them is checked until the loader converts them. Every
// path a mod gives is stored as "./mods/" followed by the text, by plain concatenation; the loader
// refuses a stored path that is absolute, contains "..", or resolves outside `./mods`.
//
// The loaded forms (`Shader`, `Sound`, the GPU image of a `Texture`, `Model`) belong to the GL,
// audio and glTF layers. This header only names them, so that builders, script values and the
// collector stay free of any GL or audio header.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "assets/identifier.hpp"

namespace kest {

// Red, green, blue, alpha (the same alias as the render commands').
using Rgba = std::array<float, 4>;

// A path as a mod gives it, as the builders store it.
inline std::string mod_path(std::string_view given) {
    std::string out = "./mods/";
    out.append(given);
    return out;
}

// Defined by the GL layer: a linked shader program with its identifier, and an sRGB 2D texture
// on the GPU. Shared by handle; only the main thread, which owns the GL context, holds them.
class Shader;
class GpuTexture;
// Defined by the audio layer: decoded sound data with the player it plays on.
class Sound;

// A loaded texture as the client assets hold it. Model materials and GUI icons share its image.
struct Texture {
    TextureIdentifier identifier;
    std::shared_ptr<const GpuTexture> image;  // null where nothing is drawn (headless loading)
    std::uint32_t width = 0, height = 0;      // of the image, in pixels
};

struct ShaderBuilder {
    ShaderIdentifier identifier;
    std::string vertex_path;
    std::string fragment_path;
    std::optional<std::string> geometry_path;  // absent unless `with_geometry` was called

    static ShaderBuilder create(std::string_view identifier, std::string_view vertex_path,
                                std::string_view fragment_path) {
        return {ShaderIdentifier(identifier), mod_path(vertex_path), mod_path(fragment_path), std::nullopt};
    }
    // A second call replaces the first path.
    ShaderBuilder& with_geometry(std::string_view geometry_path) & {
        this->geometry_path = mod_path(geometry_path);
        return *this;
    }
    ShaderBuilder&& with_geometry(std::string_view geometry_path) && {
        return std::move(with_geometry(geometry_path));
    }
    ShaderBuilder clone() const { return *this; }
};

struct SoundBuilder {
    SoundIdentifier identifier;
    std::string name;  // display name, unchanged
    std::string path;

    static SoundBuilder create(std::string_view identifier, std::string_view name, std::string_view sound_path) {
        return {SoundIdentifier(identifier), std::string(name), mod_path(sound_path)};
    }
    SoundBuilder clone() const { return *this; }
};

struct TextureBuilder {
    TextureIdentifier identifier;
    std::string path;

    static TextureBuilder create(std::string_view identifier, std::string_view texture_path) {
        return {TextureIdentifier(identifier), mod_path(texture_path)};
    }
    TextureBuilder clone() const { return *this; }
};

// A binary glTF model; the file is read only when the loader converts the builder.
struct ModelBuilder {
    ModelIdentifier identifier;
    std::string model_path;

    static ModelBuilder create(std::string_view identifier, std::string_view model_path) {
        return {ModelIdentifier(identifier), mod_path(model_path)};
    }
    ModelBuilder clone() const { return *this; }
};

// One animation layer of a draw: the model's animation of that name sampled at `progress`
// seconds, contributing with the weight `priority`.
struct AnimationBlend {
    std::string animation;
    float progress = 0.0f;
    float priority = 0.0f;
};

// A model material, or an override that replaces the model's material of the same name for one
// draw (all of its fields).
struct ModelMaterial {
    std::string name;
    Rgba tint{1.0f, 1.0f, 1.0f, 1.0f};
    std::shared_ptr<const GpuTexture> albedo;  // null: no albedo image
    std::shared_ptr<const Shader> shader;
    bool double_sided = false;
};

}  // namespace kest
