/*
 * Loads PNG voxel textures from under a mods root into the layers of one texture array, and parses
 * the TOML that animates strip textures. load_texture drives the flow: it reads the file through a
 * TextureSource, probes the header size, decodes, checks the shape, cuts frames with cut_frame
 * and, for strips, validates settings from VoxelAnimationSettings::parse. Layers, animations and
 * the path-to-layer cache are appended only after every check passes, so a failed load leaves the
 * store unchanged. VoxelAnimation::frame_at then maps a tick to a frame index.
 */
#include "assets/voxel_texture.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "util/tomlpp.hpp"

namespace kest {
namespace {

// Refuses to read files past this size: a texture path can name anything, /dev/zero included.
constexpr std::size_t kMaxTextureFileBytes = std::size_t{256} << 20;

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

using Bytes = std::vector<std::uint8_t>;

// Returns the value or an error naming the key: missing, not an integer, or negative; e.g. offset
// = -1 gives "`offset` must not be negative".
std::variant<std::uint64_t, std::string> read_unsigned(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (!node) return "missing key `" + std::string(key) + "`";
    const auto* value = node->as_integer();
    if (!value) return "`" + std::string(key) + "` must be an integer";
    if (value->get() < 0) return "`" + std::string(key) + "` must not be negative";
    return static_cast<std::uint64_t>(value->get());
}

// One frame of a top-row-first strip, cut out and stored bottom row first.
std::vector<std::uint8_t> cut_frame(const RgbaImage& strip, std::uint32_t frame, std::uint32_t edge) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(edge) * edge * 4);
    const std::size_t row_bytes = static_cast<std::size_t>(edge) * 4;
    for (std::uint32_t row = 0; row < edge; ++row) {
        const std::size_t src_row = edge - 1 - row;
        const std::size_t src = (src_row * strip.width + static_cast<std::size_t>(frame) * edge) * 4;
        std::copy_n(strip.pixels.begin() + static_cast<std::ptrdiff_t>(src), row_bytes,
                    out.begin() + static_cast<std::ptrdiff_t>(row * row_bytes));
    }
    return out;
}

std::string settings_error(const std::string& settings_path, const std::string& text) {
    return "Failed to read animated texture toml at '" + settings_path + "'.\n  - Error: '" + text + "'";
}

}  // namespace

// offset, frame_rate and frames are all required; an empty frames array is accepted here and
// refused later by load_texture, which also checks entries against the strip.
std::variant<VoxelAnimationSettings, std::string> VoxelAnimationSettings::parse(std::string_view toml_text) {
    auto parsed = parse_toml(toml_text);
    if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
    const toml::table& table = std::get<toml::table>(parsed);
    VoxelAnimationSettings out;
    auto offset = read_unsigned(table, "offset");
    if (auto* err = std::get_if<std::string>(&offset)) return *err;
    out.offset = std::get<std::uint64_t>(offset);
    auto rate = read_unsigned(table, "frame_rate");
    if (auto* err = std::get_if<std::string>(&rate)) return *err;
    out.frame_rate = std::get<std::uint64_t>(rate);

    const toml::node* frames = table.get("frames");
    if (!frames) return std::string("missing key `frames`");
    const toml::array* list = frames->as_array();
    if (!list) return std::string("`frames` must be an array of integers");
    for (const toml::node& entry : *list) {
        const auto* value = entry.as_integer();
        if (!value) return std::string("`frames` must be an array of integers");
        if (value->get() < 0) return std::string("`frames` entries must not be negative");
        out.frames.push_back(static_cast<std::uint64_t>(value->get()));
    }
    return out;
}

std::uint64_t VoxelAnimation::frame_at(std::uint64_t tick) const {
    if (frames.empty()) return 0;
    // Position advances frame_rate steps per 100 ticks. Example: tick 250, offset 50, frame_rate
    // 40 gives 300 * 40 / 100 = 120; with three frames that picks frames[0].
    const std::uint64_t position = (tick + offset) * frame_rate / 100;
    return frames[position % frames.size()];
}

// Reads in 64 KiB chunks until a short read; the size limit is checked after each chunk, so at
// most one chunk beyond it is buffered before giving up.
std::variant<std::vector<std::uint8_t>, std::string> TextureSource::read_file(const std::string& path) const {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return system_error_text(errno);
    Bytes out;
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
        out.insert(out.end(), chunk, chunk + n);
        if (out.size() > kMaxTextureFileBytes) {
            std::fclose(file);
            return std::string("File too large");
        }
        if (n < sizeof chunk) break;
    }
    // A short read means end of file or an error; ferror tells them apart, and errno is saved
    // before fclose can change it. An empty file gives an empty vector.
    const bool failed = std::ferror(file);
    const int err = errno;
    std::fclose(file);
    if (failed) return system_error_text(err);
    return out;
}

std::variant<ImageSize, std::string> TextureSource::probe_png(std::span<const std::uint8_t> bytes) const {
    return probe_image(bytes, ImageFormat::Png);
}

// Caps the decoder at kMaxVoxelTextureEdge per side, the same bound load_texture checks.
std::variant<RgbaImage, std::string> TextureSource::decode_png(std::span<const std::uint8_t> bytes) const {
    ImageLimits limits;
    limits.max_width = limits.max_height = kMaxVoxelTextureEdge;
    return decode_image(bytes, ImageFormat::Png, limits);
}

// A null source falls back to a default TextureSource, so source_ is never null afterwards.
VoxelTextureStore::VoxelTextureStore(std::string mods_root, std::shared_ptr<const TextureSource> source)
    : root_(std::move(mods_root)), source_(source ? std::move(source) : std::make_shared<const TextureSource>()) {}

// The edge of the first layer; load_texture keeps every stored layer square with this edge.
std::optional<std::uint32_t> VoxelTextureStore::layer_edge() const {
    if (layers_.empty()) return std::nullopt;
    return layers_.front().width;
}

// Paths are cached by root_ + path, so a repeat load returns the same layer without reading,
// logging or checking capacity again.
std::variant<std::uint16_t, std::string> VoxelTextureStore::load_texture(std::string_view path) {
    const std::string full = root_ + std::string(path);
    if (auto it = by_path_.find(full); it != by_path_.end()) return it->second;

    std::cout << "Asset Loader | Loading texture '" << full << "'\n" << std::flush;

    if (layers_.size() >= kMaxVoxelTextureLayers)
        return "Can't load voxel texture '" + full + "': the voxel texture array is full (" +
               std::to_string(kMaxVoxelTextureLayers) + " layers).";
    // The index the new layer will take; nothing is stored until the end, so a failed load leaves
    // this index free for the next call.
    const auto layer = static_cast<std::uint16_t>(layers_.size());

    auto file = source_->read_file(full);
    if (auto* err = std::get_if<std::string>(&file))
        return "Resource '" + full + "' was not available. Error: " + *err;
    const Bytes& bytes = std::get<Bytes>(file);

    // Check the size from the header before the pixels are allocated.
    auto probed = source_->probe_png(bytes);
    if (auto* err = std::get_if<std::string>(&probed))
        return "Failed to decode voxel texture '" + full + "' as a PNG image. Error: " + *err;
    const ImageSize size = std::get<ImageSize>(probed);
    auto too_large = [&](std::uint32_t w, std::uint32_t h) {
        return "Voxel texture '" + full + "' is " + std::to_string(w) + " x " + std::to_string(h) +
               " pixels; width and height must not exceed " + std::to_string(kMaxVoxelTextureEdge) + ".";
    };
    if (size.width > kMaxVoxelTextureEdge || size.height > kMaxVoxelTextureEdge)
        return too_large(size.width, size.height);

    // The decoded size is checked again because the stored layers use it, not the header's; the
    // pixel count check guards cut_frame's reads.
    auto decoded = source_->decode_png(bytes);
    if (auto* err = std::get_if<std::string>(&decoded))
        return "Failed to decode voxel texture '" + full + "' as a PNG image. Error: " + *err;
    const RgbaImage& image = std::get<RgbaImage>(decoded);
    const std::uint32_t w = image.width, h = image.height;
    if (w > kMaxVoxelTextureEdge || h > kMaxVoxelTextureEdge) return too_large(w, h);
    if (w == 0 || h == 0 || image.pixels.size() != static_cast<std::size_t>(w) * h * 4)
        return "Failed to decode voxel texture '" + full + "' as a PNG image. Error: Image has no pixels";

    // A width that is a whole multiple of the height is a strip of w / h frames: 64 x 16 is four
    // frames, 16 x 16 is a still texture, 40 x 16 is refused.
    if (w % h != 0)
        return "Can't handle a voxel texture that isn't either square or an animation strip. File: '" + full + "'";

    // One texture array holds every layer, so all layers share the first layer's size.
    if (auto edge = layer_edge(); edge && *edge != h)
        return "Voxel texture '" + full + "' has layers of " + std::to_string(h) + " x " + std::to_string(h) +
               " pixels, but the voxel textures loaded before it have " + std::to_string(*edge) + " x " +
               std::to_string(*edge) + ". All voxel textures must have one size.";

    std::optional<VoxelAnimation> animation;
    if (w != h) {
        const std::string settings_path = full + ".toml";
        auto settings_file = source_->read_file(settings_path);
        if (auto* err = std::get_if<std::string>(&settings_file))
            return "Failed to load animated texture toml at '" + settings_path + "'.\n  - Error: '" + *err + "'";
        const Bytes& settings_bytes = std::get<Bytes>(settings_file);
        auto parsed = VoxelAnimationSettings::parse(
            std::string_view(reinterpret_cast<const char*>(settings_bytes.data()), settings_bytes.size()));
        if (auto* err = std::get_if<std::string>(&parsed)) return settings_error(settings_path, *err);
        VoxelAnimationSettings& settings = std::get<VoxelAnimationSettings>(parsed);

        // The client picks frames[position mod frames.size()] every frame: refuse what it could not show.
        const std::uint32_t frame_count = w / h;
        // Example: a 64 x 16 strip has four frames, so frames = [0, 3, 4] fails on 4.
        if (settings.frames.empty()) return settings_error(settings_path, "`frames` must list at least one frame");
        for (std::uint64_t f : settings.frames)
            if (f >= frame_count)
                return settings_error(settings_path, "`frames` entry " + std::to_string(f) +
                                                         " is out of range: the strip has " +
                                                         std::to_string(frame_count) + " frames");

        animation.emplace();
        animation->frames = std::move(settings.frames);
        animation->offset = settings.offset;
        animation->frame_rate = settings.frame_rate;
        animation->width = animation->height = h;
        animation->layer = layer;
        animation->frame_images.reserve(frame_count);
        // Every frame of the strip is cut, in strip order, including ones frames never names.
        for (std::uint32_t i = 0; i < frame_count; ++i) animation->frame_images.push_back(cut_frame(image, i, h));
    }

    RgbaImage layer_image;
    layer_image.width = layer_image.height = h;
    // The array layer holds strip image 0 (not frames[0]) for an animation, or the whole image of
    // a still texture.
    layer_image.pixels = animation ? animation->frame_images.front() : cut_frame(image, 0, h);
    layers_.push_back(std::move(layer_image));
    if (animation) animations_.push_back(std::move(*animation));
    // Registered last, after layers_ and animations_, so the cache only names layers that exist.
    by_path_.emplace(full, layer);
    return layer;
}

}  // namespace kest
