#pragma once
// Client assets on the GPU: shader programs built from their source files, textures uploaded from
// PNG files, and the voxel texture array with its animated layers. The error texts are the ones
// the loading screen shows.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "assets/voxel_texture.hpp"
#include "gl/buffer.hpp"
#include "gl/program.hpp"
#include "gl/texture.hpp"

namespace kest {

// Reads the vertex, fragment and (when given) geometry files in that order as UTF-8 text and
// builds the program. The first failure decides the text; later files are not read:
//   "Vertex file '<path>' loading had error: '<system error>'."  (likewise Fragment, Geometry)
//   "Shader '<identifier>' loading had error: '<stage, file and driver log>'."
std::variant<gl::Program, std::string> load_shader_program(const std::string& identifier,
                                                          const std::string& vertex_path,
                                                          const std::string& fragment_path,
                                                          const std::optional<std::string>& geometry_path);

// A compute program from one file: "Compute file '<path>' loading had error: '<error>'." or
// "Compute shader '<path>' loading had error: '<driver log>'.".
std::variant<gl::Program, std::string> load_compute_program(const std::string& path);

// An sRGB 2D texture of the image (top row first, as decoded) with a full mipmap chain. The rows
// are reversed on the way, so the image's bottom row is the texture's first (GL's origin is the
// bottom left).
std::variant<gl::Texture, std::string> create_srgb_texture(const RgbaImage& image);

// The PNG file at `path` as create_srgb_texture makes it; the file must be PNG whatever its name.
//   "Failed to load texture '<path>'. Error: <system error>"
//   "Failed to decode texture '<path>' as a PNG image. Error: <decoder's reason>"
//   "Failed to create texture '<path>': <GL error>"  (a size over the driver's limit, say)
std::variant<gl::Texture, std::string> load_texture_file(const std::string& path, const TextureSource& source = {});

// What the GUI draws a texture through: a linear RGBA8 view of the same texels (the GUI painter
// writes to a non-sRGB window), nearest magnification, linear minification, clamp to edge, level 0
// only.
std::variant<gl::Texture, std::string> create_gui_view(const gl::Texture& texture);

// Every voxel texture layer in one sRGB 2D array texture with full mipmaps, and the animated
// layers, whose frames wait in GPU pixel buffers and are copied into their layer (level 0) on
// each update_animation.
class VoxelTextureArray {
public:
    // `layers` are the loader's layer images (bottom row first, all of one size); at least one.
    // Animations whose frame list is empty or names a frame the strip lacks, or whose frame size
    // or layer does not fit the array, are left out with a printed line.
    static std::variant<VoxelTextureArray, std::string> create(std::span<const RgbaImage> layers,
                                                              std::span<const VoxelAnimation> animations);

    const gl::Texture& texture() const { return array_; }
    // One bit per layer (bit l % 32 of word l / 32): set when some texel of the layer, or of a
    // frame its animation shows, is below half alpha (cut out). Opaque faces then draw without
    // alpha to coverage, which lets a software rasteriser test depth before shading.
    const gl::Buffer& cutout_layers() const { return cutout_; }
    const std::vector<std::uint32_t>& cutout_bits() const { return cutout_bits_; }
    std::size_t animation_count() const { return animations_.size(); }

    // For every animation in order: the frame for `tick` (VoxelAnimation::frame_at) copied into its
    // layer, every call, from GPU buffer to texture.
    void update_animation(std::uint64_t tick) const;

private:
    struct Animated {
        VoxelAnimation animation;        // without its CPU frame images
        std::vector<gl::Buffer> pixels;  // one per strip frame
    };
    gl::Texture array_;
    std::vector<Animated> animations_;
    std::vector<std::uint32_t> cutout_bits_;
    gl::Buffer cutout_;
};

}  // namespace kest
