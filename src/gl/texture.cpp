/*
 * Creates immutable-storage GL textures from a description, uploads and reads texel data with
 * bounds and size checks, makes reinterpreting views, and creates sampler objects. Each Texture
 * keeps its TextureDesc, so uploads and reads work out per-level sizes without querying GL. Errors
 * from storage and view creation are fetched with take_error right after the call and returned as
 * text.
 */
#include "gl/texture.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kest::gl {

GLenum target_of(TextureKind kind) {
    switch (kind) {
        case TextureKind::Tex2D: return GL_TEXTURE_2D;
        case TextureKind::Tex2DArray: return GL_TEXTURE_2D_ARRAY;
        case TextureKind::Tex3D: return GL_TEXTURE_3D;
        case TextureKind::Tex2DMultisample: return GL_TEXTURE_2D_MULTISAMPLE;
    }
    return GL_TEXTURE_2D;
}

GLenum internal_format_of(TextureFormat format) {
    switch (format) {
        case TextureFormat::Rgba8: return GL_RGBA8;
        case TextureFormat::Srgb8Alpha8: return GL_SRGB8_ALPHA8;
        case TextureFormat::R11fG11fB10f: return GL_R11F_G11F_B10F;
        case TextureFormat::R32ui: return GL_R32UI;
        case TextureFormat::Depth32f: return GL_DEPTH_COMPONENT32F;
    }
    return GL_RGBA8;
}

const char* format_name(TextureFormat format) {
    switch (format) {
        case TextureFormat::Rgba8: return "RGBA8";
        case TextureFormat::Srgb8Alpha8: return "SRGB8_ALPHA8";
        case TextureFormat::R11fG11fB10f: return "R11F_G11F_B10F";
        case TextureFormat::R32ui: return "R32UI";
        case TextureFormat::Depth32f: return "DEPTH_COMPONENT32F";
    }
    return "?";
}

// Returns bytes per texel for a client pixel format and type, or 0 for any unlisted combination.
// Callers treat 0 as failure. For example, GL_RGBA with GL_FLOAT gives 4 * 4 = 16.
std::size_t bytes_per_texel(GLenum pixel_format, GLenum type) {
    std::size_t components = 0;
    switch (pixel_format) {
        case GL_RED: case GL_RED_INTEGER: case GL_DEPTH_COMPONENT: components = 1; break;
        case GL_RG: case GL_RG_INTEGER: components = 2; break;
        case GL_RGB: case GL_RGB_INTEGER: components = 3; break;
        case GL_RGBA: case GL_RGBA_INTEGER: components = 4; break;
        default: return 0;
    }
    switch (type) {
        case GL_UNSIGNED_BYTE: case GL_BYTE: return components;
        case GL_UNSIGNED_SHORT: case GL_SHORT: case GL_HALF_FLOAT: return components * 2;
        case GL_UNSIGNED_INT: case GL_INT: case GL_FLOAT: return components * 4;
        default: return 0;
    }
}

// Counts levels down to 1 texel on the longer edge. bit_width(256) is 9 (256 down to 1), and
// bit_width(300) is also 9 (300, 150, ..., 1). A zero edge gives 1.
std::uint32_t full_mip_levels(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t edge = width > height ? width : height;
    return edge == 0 ? 1 : static_cast<std::uint32_t>(std::bit_width(edge));
}

std::variant<Texture, std::string> Texture::create(const TextureDesc& desc) {
    if (desc.width == 0 || desc.height == 0 || desc.depth == 0 || desc.levels == 0)
        return std::string("Cannot create a texture with a zero size or no levels");
    // Values above INT_MAX wrap negative when cast to GLsizei, and the next check rejects them.
    const auto w = static_cast<GLsizei>(desc.width), h = static_cast<GLsizei>(desc.height),
               d = static_cast<GLsizei>(desc.depth), levels = static_cast<GLsizei>(desc.levels);
    if (w < 0 || h < 0 || d < 0 || levels < 0) return std::string("Texture size out of range");
    GLuint id = 0;
    KEST_GL(glCreateTextures(target_of(desc.kind), 1, &id));
    Texture t;
    t.object_ = Object<destroy_texture>(id);
    t.desc_ = desc;
    const GLenum format = internal_format_of(desc.format);
    // Storage is immutable and allocated once here for all levels. 2D arrays use depth as their
    // layer count.
    switch (desc.kind) {
        case TextureKind::Tex2D: glTextureStorage2D(id, levels, format, w, h); break;
        case TextureKind::Tex2DArray:
        case TextureKind::Tex3D: glTextureStorage3D(id, levels, format, w, h, d); break;
        case TextureKind::Tex2DMultisample:
            // A multisampled texture always has one level, whatever was requested, so the stored
            // description matches what GL created.
            t.desc_.levels = 1;
            glTextureStorage2DMultisample(id, static_cast<GLsizei>(desc.samples), format, w, h, GL_TRUE);
            break;
    }
    if (auto error = take_error("glTextureStorage"); !error.empty())
        return error + " (" + format_name(desc.format) + ", " + std::to_string(desc.width) + " x " +
               std::to_string(desc.height) + " x " + std::to_string(desc.depth) + ")";
    // Reads back the sample count GL actually allocated instead of copying the requested value.
    if (desc.kind == TextureKind::Tex2DMultisample) {
        GLint samples = 0;
        KEST_GL(glGetTextureLevelParameteriv(id, 0, GL_TEXTURE_SAMPLES, &samples));
        t.samples_ = static_cast<std::uint32_t>(samples);
    }
    return t;
}

bool Texture::upload(std::uint32_t level, std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t w,
                     std::uint32_t h, std::uint32_t d, GLenum pixel_format, GLenum type,
                     std::span<const std::byte> bytes) {
    if (!object_ || desc_.kind == TextureKind::Tex2DMultisample || level >= desc_.levels) return false;
    // Each level halves the size, with a floor of 1: width 100 at level 3 is 12. Only 3D textures
    // shrink in depth; array layer counts stay the same.
    const std::uint32_t lw = std::max(desc_.width >> level, 1u), lh = std::max(desc_.height >> level, 1u);
    const std::uint32_t ld = desc_.kind == TextureKind::Tex3D ? std::max(desc_.depth >> level, 1u) : desc_.depth;
    // Written as w > lw - x so that x + w cannot overflow. For example, with lw 12, x 10 and w 4
    // the check fails, since 4 > 2.
    if (x > lw || w > lw - x || y > lh || h > lh - y || z > ld || d > ld - z) return false;
    const std::size_t texel = bytes_per_texel(pixel_format, type);
    // The span may be longer than needed; only w*h*d*texel bytes are read. A zero-sized region
    // passes these checks and returns true without any GL call.
    if (texel == 0 || bytes.size() < std::size_t{w} * h * d * texel) return false;
    if (w == 0 || h == 0 || d == 0) return true;
    // Treats rows as tightly packed in client memory (alignment 1, row length 0). Unbinding the
    // unpack buffer makes bytes.data() a pointer rather than a buffer offset. These states stay
    // set after the call.
    KEST_GL(glPixelStorei(GL_UNPACK_ALIGNMENT, 1));
    KEST_GL(glPixelStorei(GL_UNPACK_ROW_LENGTH, 0));
    KEST_GL(glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0));
    if (desc_.kind == TextureKind::Tex2D) {
        KEST_GL(glTextureSubImage2D(id(), static_cast<GLint>(level), static_cast<GLint>(x), static_cast<GLint>(y),
                                    static_cast<GLsizei>(w), static_cast<GLsizei>(h), pixel_format, type, bytes.data()));
    } else {
        KEST_GL(glTextureSubImage3D(id(), static_cast<GLint>(level), static_cast<GLint>(x), static_cast<GLint>(y),
                                    static_cast<GLint>(z), static_cast<GLsizei>(w), static_cast<GLsizei>(h),
                                    static_cast<GLsizei>(d), pixel_format, type, bytes.data()));
    }
    return true;
}

bool Texture::upload_rgba8(std::span<const std::uint8_t> rgba) {
    // Uploads the whole of level 0 in one call, so the span must hold width*height*depth*4 bytes.
    return upload(0, 0, 0, 0, desc_.width, desc_.height, desc_.depth, GL_RGBA, GL_UNSIGNED_BYTE, std::as_bytes(rgba));
}

bool Texture::upload_r32ui(std::span<const std::uint32_t> values) {
    return upload(0, 0, 0, 0, desc_.width, desc_.height, desc_.depth, GL_RED_INTEGER, GL_UNSIGNED_INT,
                  std::as_bytes(values));
}

void Texture::generate_mipmaps() {
    // Does nothing unless the texture was created with more than one level.
    if (object_ && desc_.levels > 1) KEST_GL(glGenerateTextureMipmap(id()));
}

std::variant<Texture, std::string> Texture::view(TextureFormat format) const {
    if (!object_) return std::string("No texture to view");
    GLuint id = 0;
    // Uses glGenTextures rather than glCreateTextures because glTextureView needs a name that has
    // never been bound to a target.
    KEST_GL(glGenTextures(1, &id));
    Texture v;
    v.object_ = Object<destroy_texture>(id);
    v.desc_ = desc_;
    v.desc_.format = format;
    v.samples_ = samples_;
    // The view covers every level and, for arrays, every layer. GL accepts only formats compatible
    // with the original's, and rejects others through the error returned below.
    const GLuint layers = desc_.kind == TextureKind::Tex2DArray ? desc_.depth : 1;
    glTextureView(id, target_of(desc_.kind), this->id(), internal_format_of(format), 0, desc_.levels, 0, layers);
    if (auto error = take_error("glTextureView"); !error.empty()) return error;
    return v;
}

std::vector<std::byte> Texture::read(std::uint32_t level, GLenum pixel_format, GLenum type) const {
    // Level sizes follow upload's rule. An unknown format/type pair gives 0 bytes per texel and an
    // empty result.
    const std::size_t w = std::max(desc_.width >> level, 1u), h = std::max(desc_.height >> level, 1u);
    const std::size_t d = desc_.kind == TextureKind::Tex3D ? std::max(desc_.depth >> level, 1u) : desc_.depth;
    std::vector<std::byte> out(w * h * d * bytes_per_texel(pixel_format, type));
    if (!object_ || out.empty()) return {};
    KEST_GL(glPixelStorei(GL_PACK_ALIGNMENT, 1));
    KEST_GL(glBindBuffer(GL_PIXEL_PACK_BUFFER, 0));
    KEST_GL(glGetTextureImage(id(), static_cast<GLint>(level), pixel_format, type, static_cast<GLsizei>(out.size()),
                              out.data()));
    return out;
}

namespace {
template <typename T>
std::vector<T> as_values(const std::vector<std::byte>& bytes) {
    std::vector<T> out(bytes.size() / sizeof(T));
    // Copies whole values only; a trailing partial value is dropped.
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}
}  // namespace

std::vector<std::uint8_t> Texture::read_rgba8(std::uint32_t level) const {
    return as_values<std::uint8_t>(read(level, GL_RGBA, GL_UNSIGNED_BYTE));
}
// Reads three floats per texel whatever the internal format; GL converts the values.
std::vector<float> Texture::read_rgb_float(std::uint32_t level) const {
    return as_values<float>(read(level, GL_RGB, GL_FLOAT));
}
std::vector<std::uint32_t> Texture::read_r32ui(std::uint32_t level) const {
    return as_values<std::uint32_t>(read(level, GL_RED_INTEGER, GL_UNSIGNED_INT));
}

Sampler Sampler::create(const SamplerDesc& desc) {
    GLuint id = 0;
    KEST_GL(glCreateSamplers(1, &id));
    Sampler s;
    s.object_ = Object<destroy_sampler>(id);
    s.desc_ = desc;
    KEST_GL(glSamplerParameteri(id, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(desc.mag_filter)));
    KEST_GL(glSamplerParameteri(id, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(desc.min_filter)));
    // Applies the same wrap mode on all three axes.
    for (GLenum axis : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        KEST_GL(glSamplerParameteri(id, axis, static_cast<GLint>(desc.wrap)));
    // Comparison is off, so a depth texture sampled through this sampler returns depth values.
    KEST_GL(glSamplerParameteri(id, GL_TEXTURE_COMPARE_MODE, GL_NONE));
    // Anisotropy is set only above 1 and only when the extension exists; otherwise the setting is
    // dropped without error.
    if (desc.max_anisotropy > 1.0f && epoxy_has_gl_extension("GL_ARB_texture_filter_anisotropic"))
        KEST_GL(glSamplerParameterf(id, GL_TEXTURE_MAX_ANISOTROPY, desc.max_anisotropy));
    return s;
}

}  // namespace kest::gl
