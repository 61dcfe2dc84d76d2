#pragma once
// Textures with immutable storage (glTextureStorage*): kind, format, size and mipmap levels are
// fixed at creation, so a texture is always complete. A texture "without mipmaps" has exactly one
// level, which keeps it complete whatever its sampling, and usable as an image.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "gl/gl.hpp"

namespace kest::gl {

enum class TextureKind { Tex2D, Tex2DArray, Tex3D, Tex2DMultisample };

enum class TextureFormat {
    Rgba8,         // 8-bit RGBA, linear
    Srgb8Alpha8,   // 8-bit RGBA, sRGB-encoded colour, linear alpha
    R11fG11fB10f,  // packed small floats, no alpha, no negatives
    R32ui,         // one unsigned 32-bit integer
    Depth32f,      // 32-bit float depth
};

GLenum target_of(TextureKind kind);
GLenum internal_format_of(TextureFormat format);
const char* format_name(TextureFormat format);

// Bytes of one texel of tightly packed client data (GL_RGBA + GL_UNSIGNED_BYTE: 4); 0 for
// combinations this layer does not upload.
std::size_t bytes_per_texel(GLenum pixel_format, GLenum type);

// Levels of a full mipmap chain down to 1 x 1: floor(log2(max(width, height))) + 1.
std::uint32_t full_mip_levels(std::uint32_t width, std::uint32_t height);

struct TextureDesc {
    TextureKind kind = TextureKind::Tex2D;
    TextureFormat format = TextureFormat::Rgba8;
    std::uint32_t width = 1, height = 1;
    std::uint32_t depth = 1;    // layers of an array, slices of a 3D texture, 1 otherwise
    std::uint32_t levels = 1;   // 1 for multisampled textures
    std::uint32_t samples = 0;  // multisampled textures only: the count asked for
};

class Texture {
public:
    Texture() = default;
    // Fails with a text for a zero size, and with the GL error when the driver refuses (a size over
    // its limits, out of memory).
    static std::variant<Texture, std::string> create(const TextureDesc& desc);

    GLuint id() const { return object_.id(); }
    explicit operator bool() const { return static_cast<bool>(object_); }
    const TextureDesc& desc() const { return desc_; }
    TextureKind kind() const { return desc_.kind; }
    TextureFormat format() const { return desc_.format; }
    std::uint32_t width() const { return desc_.width; }
    std::uint32_t height() const { return desc_.height; }
    std::uint32_t depth() const { return desc_.depth; }
    std::uint32_t levels() const { return desc_.levels; }
    // Multisampled textures: the count the driver gave, which may exceed the count asked for
    // (Mesa's software rasteriser gives 4 where 2 are asked). 0 for the other kinds.
    std::uint32_t samples() const { return samples_; }

    // Writes a box of texels into `level` (z and d are layers or slices; 0 and 1 for 2D), from
    // tightly packed rows, the first row at y. `pixel_format`/`type` describe the bytes
    // (GL_RGBA/GL_UNSIGNED_BYTE, GL_RED_INTEGER/GL_UNSIGNED_INT, ...). Refused (false) when the
    // box leaves the level, the bytes are too few or their layout is unknown; multisampled
    // textures take no uploads.
    bool upload(std::uint32_t level, std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t w,
                std::uint32_t h, std::uint32_t d, GLenum pixel_format, GLenum type, std::span<const std::byte> bytes);
    // The whole of level 0 (every layer) from RGBA bytes / unsigned integers.
    bool upload_rgba8(std::span<const std::uint8_t> rgba);
    bool upload_r32ui(std::span<const std::uint32_t> values);

    // Levels 1.. from level 0.
    void generate_mipmaps();

    // A view of the same texels under another format of the same size class (sRGB <-> linear RGBA8),
    // with its own sampling state: what the GUI draws sRGB textures through.
    std::variant<Texture, std::string> view(TextureFormat format) const;

    // Read back for tests and tools: level `level` whole, in the given pixel format and type.
    std::vector<std::byte> read(std::uint32_t level, GLenum pixel_format, GLenum type) const;
    std::vector<std::uint8_t> read_rgba8(std::uint32_t level = 0) const;
    std::vector<float> read_rgb_float(std::uint32_t level = 0) const;  // 3 floats per texel
    std::vector<std::uint32_t> read_r32ui(std::uint32_t level = 0) const;

private:
    Object<destroy_texture> object_;
    TextureDesc desc_;
    std::uint32_t samples_ = 0;
};

// Sampling parameters kept apart from the texture, so one texture can be sampled differently by
// different passes.
struct SamplerDesc {
    GLenum mag_filter = GL_LINEAR;
    GLenum min_filter = GL_LINEAR;
    GLenum wrap = GL_CLAMP_TO_EDGE;  // on every axis
    float max_anisotropy = 1.0f;
};

class Sampler {
public:
    Sampler() = default;
    static Sampler create(const SamplerDesc& desc);
    GLuint id() const { return object_.id(); }
    const SamplerDesc& desc() const { return desc_; }

private:
    Object<destroy_sampler> object_;
    SamplerDesc desc_;
};

}  // namespace kest::gl
