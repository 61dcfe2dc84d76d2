#pragma once
// Voxel textures on the CPU side: every distinct texture file becomes one layer of the voxel texture
// array, and a horizontal strip of square frames becomes an animated layer with its settings. The
// layers are only laid out here; uploading them is the client asset store's job.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/image.hpp"

namespace kest {

// Largest accepted width or height of a texture file.
inline constexpr std::uint32_t kMaxVoxelTextureEdge = 4096;
// The packed face word of the chunk mesher keeps the layer in 13 bits.
inline constexpr std::uint32_t kMaxVoxelTextureLayers = 1u << 13;

// The settings file beside an animated texture (TOML): all three keys required, others ignored.
struct VoxelAnimationSettings {
    std::uint64_t offset = 0;      // ticks added to the clock before the frame is chosen
    std::uint64_t frame_rate = 0;  // steps through `frames` per 100 ticks
    std::vector<std::uint64_t> frames;

    // Error: the reader's text, without the file name.
    static std::variant<VoxelAnimationSettings, std::string> parse(std::string_view toml_text);
};

struct VoxelAnimation {
    std::vector<std::uint64_t> frames;  // never empty, every entry < frame_images.size()
    std::uint64_t offset = 0;
    std::uint64_t frame_rate = 0;
    // One per strip frame in strip order, width * height * 4 bytes each, bottom row first.
    std::vector<std::vector<std::uint8_t>> frame_images;
    std::uint32_t width = 0, height = 0;
    std::uint16_t layer = 0;

    // The strip frame to show at tick t: frames[((t + offset) * frame_rate / 100) mod frames.size()],
    // in wrapping unsigned 64-bit arithmetic.
    std::uint64_t frame_at(std::uint64_t tick) const;
};

// Where texture bytes come from and how they become pixels; tests substitute their own.
class TextureSource {
public:
    virtual ~TextureSource() = default;
    // The whole file, or the system's error text.
    virtual std::variant<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) const;
    // Width and height from the PNG header alone, without decoding the pixels.
    virtual std::variant<ImageSize, std::string> probe_png(std::span<const std::uint8_t> bytes) const;
    // Decoded as PNG whatever the file's name, to 8-bit RGBA, top row first, within the voxel
    // texture edge.
    virtual std::variant<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes) const;
};

// The loader's voxel texture state: layer images, layers by full path and animations.
class VoxelTextureStore {
public:
    // `mods_root` is put in front of every texture path as it is ("./mods/" in the game).
    explicit VoxelTextureStore(std::string mods_root = "./mods/", std::shared_ptr<const TextureSource> source = {});

    // The layer that shows the texture at `path` (relative to the mods root), loading it the first
    // time the path is seen, or a loading error text that names the file. A failed path is not
    // remembered and is tried again next time; earlier layers are never touched by a failure.
    std::variant<std::uint16_t, std::string> load_texture(std::string_view path);

    // The future texture-array layers, each edge x edge pixels, 8-bit RGBA, bottom row first.
    const std::vector<RgbaImage>& layer_images() const { return layers_; }
    const std::unordered_map<std::string, std::uint16_t>& layers_by_path() const { return by_path_; }
    const std::vector<VoxelAnimation>& animations() const { return animations_; }
    // The common edge of all layers; empty while no texture is loaded.
    std::optional<std::uint32_t> layer_edge() const;

    std::vector<RgbaImage> take_layer_images() { return std::move(layers_); }
    std::vector<VoxelAnimation> take_animations() { return std::move(animations_); }

private:
    std::string root_;
    std::shared_ptr<const TextureSource> source_;
    std::vector<RgbaImage> layers_;
    std::unordered_map<std::string, std::uint16_t> by_path_;
    std::vector<VoxelAnimation> animations_;
};

}  // namespace kest
