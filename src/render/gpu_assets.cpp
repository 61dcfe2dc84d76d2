/*
 * Reads shader sources and textures and builds the GPU objects the client draws with. Both program
 * loaders read each file through read_text, which checks for UTF-8, then build the program and
 * wrap any failure in the loading screen's text. Texture loading checks the PNG header's size
 * against the driver's limit before decoding. create_srgb_texture flips the rows and uploads them
 * with mipmaps, and create_gui_view derives the GUI's sampling view from that texture.
 * VoxelTextureArray::create fills the array layer by layer, records which layers have cut-out
 * texels and keeps the valid animations as one pixel buffer per frame, which update_animation
 * copies in.
 */
#include "render/gpu_assets.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "util/file_read.hpp"
#include "util/utf8.hpp"

namespace kest {

namespace {

// Shader sources are small; anything this large is a wrong path.
constexpr std::size_t kMaxShaderFileBytes = std::size_t{16} << 20;

// The file as UTF-8 text into `text`; the error description when that fails.
std::optional<std::string> read_text(const std::string& path, std::string& text) {
    auto bytes = read_regular_file(path, kMaxShaderFileBytes);
    if (auto* error = std::get_if<std::string>(&bytes)) return *error;
    const auto& b = std::get<std::vector<std::uint8_t>>(bytes);
    // Validation runs on the raw bytes, so `text` is left untouched on any failure and is assigned
    // only once the whole file is known to be UTF-8.
    if (!is_valid_utf8(b)) return std::string("stream did not contain valid UTF-8");
    text.assign(b.begin(), b.end());
    return std::nullopt;
}

}  // namespace

std::variant<gl::Program, std::string> load_shader_program(const std::string& identifier,
                                                          const std::string& vertex_path,
                                                          const std::string& fragment_path,
                                                          const std::optional<std::string>& geometry_path) {
    std::vector<gl::StageSource> stages;
    // Reads one file and appends its stage, or returns the error wrapped with `kind` and the path;
    // `stages` keeps the order of the calls below until the sort.
    auto add = [&](gl::Stage stage, const std::string& path, const char* kind) -> std::optional<std::string> {
        std::string text;
        if (auto error = read_text(path, text))
            return std::string(kind) + " file '" + path + "' loading had error: '" + *error + "'.";
        stages.push_back({stage, path, std::move(text)});
        return std::nullopt;
    };
    if (auto e = add(gl::Stage::Vertex, vertex_path, "Vertex")) return *e;
    if (auto e = add(gl::Stage::Fragment, fragment_path, "Fragment")) return *e;
    if (geometry_path)
        if (auto e = add(gl::Stage::Geometry, *geometry_path, "Geometry")) return *e;
    // GL wants the stages in pipeline order only for messages; keep vertex, geometry, fragment.
    std::stable_sort(stages.begin(), stages.end(),
                     [](const gl::StageSource& a, const gl::StageSource& b) { return a.stage < b.stage; });
    // A build failure is wrapped once more, this time with the shader's identifier.
    auto built = gl::Program::build(stages, identifier);
    if (auto* error = std::get_if<std::string>(&built))
        return "Shader '" + identifier + "' loading had error: '" + *error + "'.";
    return std::move(std::get<gl::Program>(built));
}

std::variant<gl::Program, std::string> load_compute_program(const std::string& path) {
    std::string text;
    if (auto error = read_text(path, text)) return "Compute file '" + path + "' loading had error: '" + *error + "'.";
    const gl::StageSource stage{gl::Stage::Compute, path, std::move(text)};
    auto built = gl::Program::build(std::span(&stage, 1), path);
    if (auto* error = std::get_if<std::string>(&built))
        return "Compute shader '" + path + "' loading had error: '" + *error + "'.";
    return std::move(std::get<gl::Program>(built));
}

std::variant<gl::Texture, std::string> create_srgb_texture(const RgbaImage& image) {
    // The byte count must be exactly four bytes per pixel: a 2 x 3 image needs 24 bytes, and 23 or
    // 25 is refused.
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return std::string("the image has no pixels or a wrong byte count");
    GLint max_size = 0;
    // The limit is asked of the current context on each call, so this needs a current GL context,
    // as does the texture creation after it.
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    if (image.width > static_cast<std::uint32_t>(max_size) || image.height > static_cast<std::uint32_t>(max_size))
        return std::to_string(image.width) + " x " + std::to_string(image.height) +
               " pixels is more than the driver's limit of " + std::to_string(max_size);
    auto made = gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Srgb8Alpha8, image.width,
                                     image.height, 1, gl::full_mip_levels(image.width, image.height), 0});
    if (auto* error = std::get_if<std::string>(&made)) return *error;
    auto& texture = std::get<gl::Texture>(made);
    const std::size_t row = std::size_t{image.width} * 4;
    std::vector<std::uint8_t> flipped(image.pixels.size());
    // Row y of the texture comes from row height - 1 - y of the image: for a 3-row image, texture
    // rows 0, 1, 2 take image rows 2, 1, 0.
    for (std::size_t y = 0; y < image.height; ++y)
        std::memcpy(flipped.data() + y * row, image.pixels.data() + (image.height - 1 - y) * row, row);
    texture.upload_rgba8(flipped);
    texture.generate_mipmaps();
    return std::move(texture);
}

std::variant<gl::Texture, std::string> load_texture_file(const std::string& path, const TextureSource& source) {
    auto bytes = source.read_file(path);
    if (auto* error = std::get_if<std::string>(&bytes))
        return "Failed to load texture '" + path + "'. Error: " + *error;
    const auto& b = std::get<std::vector<std::uint8_t>>(bytes);
    const auto decode_error = [&](const std::string& why) {
        return "Failed to decode texture '" + path + "' as a PNG image. Error: " + why;
    };
    // The size comes from the header first, so a huge image is refused before its pixels exist.
    auto size = source.probe_png(b);
    if (auto* error = std::get_if<std::string>(&size)) return decode_error(*error);
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    const ImageSize s = std::get<ImageSize>(size);
    // The same limit check as in create_srgb_texture, but made before decode_png and with the path
    // in the message.
    if (s.width > static_cast<std::uint32_t>(max_size) || s.height > static_cast<std::uint32_t>(max_size))
        return "Failed to create texture '" + path + "': " + std::to_string(s.width) + " x " +
               std::to_string(s.height) + " pixels is more than the driver's limit of " + std::to_string(max_size);
    auto image = source.decode_png(b);
    if (auto* error = std::get_if<std::string>(&image)) return decode_error(*error);
    auto texture = create_srgb_texture(std::get<RgbaImage>(image));
    if (auto* error = std::get_if<std::string>(&texture)) return "Failed to create texture '" + path + "': " + *error;
    return std::move(std::get<gl::Texture>(texture));
}

std::variant<gl::Texture, std::string> create_gui_view(const gl::Texture& texture) {
    // The sampling state below is set on the view's own name, so the mipmapped texture's
    // parameters stay as they were.
    auto view = texture.view(gl::TextureFormat::Rgba8);
    if (auto* error = std::get_if<std::string>(&view)) return *error;
    const GLuint id = std::get<gl::Texture>(view).id();
    KEST_GL(glTextureParameteri(id, GL_TEXTURE_MAG_FILTER, GL_NEAREST));
    KEST_GL(glTextureParameteri(id, GL_TEXTURE_MIN_FILTER, GL_LINEAR));
    KEST_GL(glTextureParameteri(id, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE));
    KEST_GL(glTextureParameteri(id, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE));
    KEST_GL(glTextureParameteri(id, GL_TEXTURE_MAX_LEVEL, 0));
    return view;
}

namespace {
bool has_cutout(std::span<const std::uint8_t> rgba) {
    // The alpha is every fourth byte, starting at index 3; a value of 127 or less counts as cut
    // out, and 128 or more does not.
    for (std::size_t i = 3; i < rgba.size(); i += 4)
        if (rgba[i] < 128) return true;
    return false;
}
}  // namespace

std::variant<VoxelTextureArray, std::string> VoxelTextureArray::create(std::span<const RgbaImage> layers,
                                                                      std::span<const VoxelAnimation> animations) {
    if (layers.empty()) return std::string("No voxel textures were loaded; the voxel texture array needs one.");
    const std::uint32_t w = layers.front().width, h = layers.front().height;
    GLint max_layers = 0;
    glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &max_layers);
    if (layers.size() > static_cast<std::size_t>(max_layers))
        return std::to_string(layers.size()) + " voxel texture layers are more than the driver's limit of " +
               std::to_string(max_layers);
    auto made = gl::Texture::create({gl::TextureKind::Tex2DArray, gl::TextureFormat::Srgb8Alpha8, w, h,
                                     static_cast<std::uint32_t>(layers.size()), gl::full_mip_levels(w, h), 0});
    if (auto* error = std::get_if<std::string>(&made)) return "Voxel texture array: " + *error;
    VoxelTextureArray out;
    out.array_ = std::move(std::get<gl::Texture>(made));
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const RgbaImage& layer = layers[i];
        // A mismatched layer ends create with its index, and the partly uploaded array goes away
        // with `out`.
        if (layer.width != w || layer.height != h || layer.pixels.size() != std::size_t{w} * h * 4)
            return "Voxel texture layer " + std::to_string(i) + " is " + std::to_string(layer.width) + " x " +
                   std::to_string(layer.height) + "; every layer must be " + std::to_string(w) + " x " +
                   std::to_string(h);
        out.array_.upload(0, 0, 0, static_cast<std::uint32_t>(i), w, h, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                          std::as_bytes(std::span(layer.pixels)));
    }
    out.array_.generate_mipmaps();
    // One word per 32 layers, rounded up: 33 layers need 2 words, and layer 32 is bit 0 of word 1.
    out.cutout_bits_.assign((layers.size() + 31) / 32, 0);
    for (std::size_t i = 0; i < layers.size(); ++i)
        if (has_cutout(layers[i].pixels)) out.cutout_bits_[i / 32] |= 1u << (i % 32);

    for (const VoxelAnimation& a : animations) {
        // Every frame index must name an image of the strip: frames {0, 2} with two images fail,
        // since 2 is not below 2.
        const bool frames_exist = !a.frames.empty() && std::all_of(a.frames.begin(), a.frames.end(), [&](auto f) {
            return f < a.frame_images.size();
        });
        const std::size_t bytes = std::size_t{a.width} * a.height * 4;
        // Each frame image must be exactly one layer's size in bytes and aim at an existing layer,
        // because update_animation copies a full layer from it with no further checks.
        const bool fits = a.width == w && a.height == h && a.layer < layers.size() &&
                          std::all_of(a.frame_images.begin(), a.frame_images.end(),
                                      [&](const auto& img) { return img.size() == bytes; });
        if (!frames_exist || !fits) {
            std::cout << "Leaving out the animation of voxel texture layer " << a.layer
                      << ": its frames do not fit the voxel texture array.\n";
            continue;
        }
        Animated anim;
        // Copies the animation's metadata with an empty frame-image list, so the CPU images are
        // not kept once their buffers exist.
        anim.animation = VoxelAnimation{a.frames, a.offset, a.frame_rate, {}, a.width, a.height, a.layer};
        for (const auto& image : a.frame_images) {
            auto buffer = gl::Buffer::from(std::span<const std::uint8_t>(image));
            // A misfit animation is only skipped, but a failed buffer fails the whole array.
            if (auto* error = std::get_if<std::string>(&buffer)) return "Voxel animation frames: " + *error;
            anim.pixels.push_back(std::move(std::get<gl::Buffer>(buffer)));
        }
        for (const auto& image : a.frame_images)
            if (has_cutout(image)) out.cutout_bits_[a.layer / 32] |= 1u << (a.layer % 32);
        out.animations_.push_back(std::move(anim));
    }
    // The bits are uploaded only after every animation has added its layers, so the GPU copy
    // matches cutout_bits_.
    auto bits = gl::Buffer::from(std::span<const std::uint32_t>(out.cutout_bits_));
    if (auto* error = std::get_if<std::string>(&bits)) return "Voxel texture cut-outs: " + *error;
    out.cutout_ = std::move(std::get<gl::Buffer>(bits));
    return out;
}

void VoxelTextureArray::update_animation(std::uint64_t tick) const {
    if (animations_.empty()) return;
    // Tightly packed rows: byte alignment with row length 0 makes GL read width * 4 bytes per row,
    // the size that create checked for each frame buffer.
    KEST_GL(glPixelStorei(GL_UNPACK_ALIGNMENT, 1));
    KEST_GL(glPixelStorei(GL_UNPACK_ROW_LENGTH, 0));
    for (const Animated& a : animations_) {
        const VoxelAnimation& v = a.animation;
        // With a pixel unpack buffer bound, the null pointer in the next call means offset 0 into
        // that frame's buffer, not client memory.
        KEST_GL(glBindBuffer(GL_PIXEL_UNPACK_BUFFER, a.pixels[v.frame_at(tick)].id()));
        KEST_GL(glTextureSubImage3D(array_.id(), 0, 0, 0, v.layer, static_cast<GLsizei>(v.width),
                                    static_cast<GLsizei>(v.height), 1, GL_RGBA, GL_UNSIGNED_BYTE, nullptr));
    }
    // Unbinding restores client-memory uploads for later texture calls, which would otherwise read
    // from the last frame's buffer.
    KEST_GL(glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0));
}

}  // namespace kest
