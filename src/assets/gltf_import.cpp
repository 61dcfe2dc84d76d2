// Binary glTF import. The file is untrusted mod data, so it passes three gates before anything of
// the sizes it declares is allocated:
// 1. the container header and both chunk headers are checked against the bytes there are;
// 2. the JSON chunk is scanned without building a tree: nesting depth, number of values and the
//    buffer sizes it declares are bounded (the glTF reader copies the binary chunk per buffer and
//    recurses into nested values), every buffer that takes its bytes from the binary chunk fits in
//    it, and every buffer view fits in its buffer (the reader takes both on trust);
// 3. the glTF reader parses the document with file access switched off (a .glb carries its data;
//    a reference to an outside file is never followed) and images decoded by our own bounded
//    callback.
// The conversion then reads every accessor itself, checking each range against its buffer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include "assets/model.hpp"
#include "modules/math.hpp"
#include "util/image.hpp"

namespace kest {
namespace {

constexpr std::uint32_t kGlbMagic = 0x46546C67;      // "glTF"
constexpr std::uint32_t kJsonChunk = 0x4E4F534A;     // "JSON"
constexpr std::uint32_t kBinChunk = 0x004E4942;      // "BIN\0"
constexpr std::uint32_t kGlbHeaderBytes = 12;
constexpr std::uint32_t kChunkHeaderBytes = 8;

// Little-endian: for example, bytes 01 02 00 00 give 0x0201 = 513. The caller must make sure that
// at + 3 lies inside `bytes`.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

// The chunks of a binary glTF container.
struct Container {
    std::span<const std::uint8_t> json;
    std::optional<std::uint32_t> bin_length;  // the binary chunk's payload, when there is one
};

// The container's chunks, or what is wrong with them.
std::variant<Container, std::string> read_container(std::span<const std::uint8_t> bytes, const ModelImportLimits& limits) {
    // 20 bytes cover the 12-byte header and the first chunk's header, which must be there before
    // the reads at offsets 12 and 16.
    if (bytes.size() < kGlbHeaderBytes + kChunkHeaderBytes)
        return "file is " + std::to_string(bytes.size()) + " bytes, too short for a binary glTF header";
    if (read_u32(bytes, 0) != kGlbMagic) return std::string("not a binary glTF file (no 'glTF' magic)");
    if (const std::uint32_t version = read_u32(bytes, 4); version != 2)
        return "binary glTF version " + std::to_string(version) + " is not supported (only 2)";
    // From here on every bound is checked against the header's length, not the span's size, so any
    // bytes past that length are never looked at in this function.
    const std::uint64_t length = read_u32(bytes, 8);
    if (length > bytes.size())
        return "file is truncated: the header gives " + std::to_string(length) + " bytes, there are " +
               std::to_string(bytes.size());
    // The sums are done in 64 bits, so 20 plus a 32-bit chunk length cannot wrap. For example, a
    // length of 100 with a JSON chunk of 80 bytes gives json_end = 100.
    const std::uint64_t json_length = read_u32(bytes, 12);
    if (read_u32(bytes, 16) != kJsonChunk) return std::string("the first chunk is not the JSON chunk");
    const std::uint64_t json_end = kGlbHeaderBytes + kChunkHeaderBytes + json_length;
    if (json_end > length)
        return "the JSON chunk (" + std::to_string(json_length) + " bytes) runs past the end of the file";
    if (json_length > limits.max_json_bytes)
        return "the JSON chunk is " + std::to_string(json_length) + " bytes, more than the " +
               std::to_string(limits.max_json_bytes) + " accepted";
    Container out{bytes.subspan(kGlbHeaderBytes + kChunkHeaderBytes, static_cast<std::size_t>(json_length)), std::nullopt};
    // When the JSON chunk ends exactly at the declared length there is no binary chunk, and
    // `bin_length` stays empty.
    if (json_end == length) return out;
    // The binary chunk's payload starts after its own 8-byte header, which must fit as well.
    if (json_end + kChunkHeaderBytes > length) return std::string("the binary chunk's header runs past the end of the file");
    // The binary chunk's header is its 4-byte payload length followed by its 4-byte type, both
    // starting at json_end.
    const std::uint64_t bin_length = read_u32(bytes, static_cast<std::size_t>(json_end));
    if (read_u32(bytes, static_cast<std::size_t>(json_end) + 4) != kBinChunk)
        return std::string("the second chunk is not the binary chunk");
    if (json_end + kChunkHeaderBytes + bin_length > length)
        return "the binary chunk (" + std::to_string(bin_length) + " bytes) runs past the end of the file";
    // The check above bounds `bin_length` by a length that came from a 32-bit field, so this
    // narrowing cannot lose bits.
    out.bin_length = static_cast<std::uint32_t>(bin_length);
    return out;
}

// Scans the document as a stream of events: depth and value count bounded, buffer sizes summed.
class JsonScan {
public:
    // The limits are held by reference and must outlive the scan.
    explicit JsonScan(const ModelImportLimits& limits) : limits_(limits) {}

    // These members form the SAX handler that `nlohmann::json::sax_parse` calls for each event.
    // Returning false from any of them stops the parse.
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(std::int64_t v) { return number(static_cast<double>(v)); }
    bool number_unsigned(std::uint64_t v) { return number(static_cast<double>(v)); }
    bool number_float(double v, const std::string&) { return number(v); }
    // A buffer with a string under "uri" takes its bytes from somewhere other than the binary
    // chunk, so `check_declared_data` does not measure it against that chunk.
    bool string(std::string&) {
        if (in_element("buffers") && frames_[2].key == "uri") buffers.back().has_uri = true;
        return value();
    }
    bool binary(nlohmann::json::binary_t&) { return value(); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Depth 1 is the root object, whose key names the top-level array. Depth 3 is an element
    // object, whose key names the field. Keys at other depths are never recorded, so they cannot
    // match in `in_element`.
    bool key(std::string& k) {
        // Only the keys on the path root -> "buffers" -> [i] -> "byteLength" matter.
        if (frames_.size() == 1 || frames_.size() == 3) frames_.back().key = k;
        return true;
    }
    // Only the first error is kept. Returning false makes the parser stop.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
        if (error.empty()) error = "malformed JSON at byte " + std::to_string(position) + ": " + e.what();
        return false;
    }

    std::string error;
    // The sum of the positive byteLength values of all buffers. It is kept as a double so that a
    // huge declared size cannot wrap around.
    double buffer_bytes = 0.0;
    // What the document declares about its data (a later duplicate key wins, as in the reader).
    struct DeclaredBuffer {
        // A value of -1 means byteLength was never seen, and `check_declared_data` refuses it.
        double byte_length = -1;
        bool has_uri = false;
    };
    struct DeclaredView {
        // `byte_offset` starts at 0 because it may be left out, while -1 marks a missing buffer or
        // byteLength.
        double buffer = -1, byte_offset = 0, byte_length = -1;
    };
    std::vector<DeclaredBuffer> buffers;
    std::vector<DeclaredView> views;

private:
    struct Frame {
        bool array;
        std::string key;
    };

    // This runs once for every scalar and for every container that opens, so the limit bounds the
    // total number of values in the document.
    bool value() {
        if (++values_ > limits_.max_json_values)
            return fail("the JSON has more than " + std::to_string(limits_.max_json_values) + " values");
        return true;
    }
    // Inside an object that is an element of the root's array `name`.
    bool in_element(std::string_view name) const {
        // `frames_[0]` is the root object whose current key is `name`, `frames_[1]` is that array,
        // and `frames_[2]` is the element object. For example, in {"buffers":[{"byteLength":5}]}
        // the 5 arrives with the frames root("buffers"), array, object("byteLength").
        return frames_.size() == 3 && frames_[0].key == name && frames_[1].array && !frames_[2].array;
    }
    // Integer events arrive here already converted to double, so one comparison path serves all
    // numeric kinds.
    bool number(double v) {
        if (in_element("buffers") && frames_[2].key == "byteLength") {
            if (v > 0.0) buffer_bytes += v;
            buffers.back().byte_length = v;
        } else if (in_element("bufferViews")) {
            const std::string& key = frames_[2].key;
            if (key == "buffer") views.back().buffer = v;
            else if (key == "byteOffset") views.back().byte_offset = v;
            else if (key == "byteLength") views.back().byte_length = v;
        }
        return value();
    }
    // The depth is checked before the push, so at most max_json_depth frames ever exist. This
    // bounds how deeply the glTF reader later recurses into the same text.
    bool open(bool array) {
        if (frames_.size() >= limits_.max_json_depth)
            return fail("the JSON nests deeper than " + std::to_string(limits_.max_json_depth) + " levels");
        // An entry is added whenever an object opens directly inside a root array, so the entries
        // follow the document's buffers and bufferViews in order.
        if (!array && frames_.size() == 2 && frames_[1].array) {
            if (frames_[0].key == "buffers") buffers.emplace_back();
            else if (frames_[0].key == "bufferViews") views.emplace_back();
        }
        frames_.push_back({array, {}});
        return value();
    }
    bool close() {
        // The parser reports balanced open and close events, so a frame is always there to pop.
        frames_.pop_back();
        return true;
    }
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }

    const ModelImportLimits& limits_;
    std::vector<Frame> frames_;
    std::size_t values_ = 0;
};

// Every buffer that takes its bytes from the binary chunk fits in it, and every buffer view lies
// inside its buffer: the reader copies buffers and hands views to the image callback on trust.
std::optional<std::string> check_declared_data(const JsonScan& scan, const Container& container) {
    // Without a binary chunk the available size is 0, so any buffer without a uri that declares
    // bytes is refused. For example, with a 100-byte chunk, a buffer declaring 120 bytes fails.
    const double bin = container.bin_length ? static_cast<double>(*container.bin_length) : 0.0;
    for (std::size_t i = 0; i < scan.buffers.size(); ++i) {
        const auto& buffer = scan.buffers[i];
        // The negated comparison also catches NaN and the -1 left when byteLength was missing.
        if (!(buffer.byte_length >= 0.0)) return "buffer " + std::to_string(i) + " has no valid byteLength";
        if (!buffer.has_uri && buffer.byte_length > bin)
            return "buffer " + std::to_string(i) + " declares " + std::to_string(static_cast<std::uint64_t>(buffer.byte_length)) +
                   " bytes, but the binary chunk holds " + std::to_string(static_cast<std::uint64_t>(bin));
    }
    for (std::size_t i = 0; i < scan.views.size(); ++i) {
        const auto& view = scan.views[i];
        // The buffer index must be a whole number within the declared buffers. For example, 1.5 or
        // 3 with three buffers names no buffer, and NaN fails the first test.
        if (!(view.buffer >= 0.0) || view.buffer >= static_cast<double>(scan.buffers.size()) ||
            view.buffer != std::floor(view.buffer))
            return "buffer view " + std::to_string(i) + " names no buffer";
        const double available = scan.buffers[static_cast<std::size_t>(view.buffer)].byte_length;
        // The sum is taken in doubles, so it does not wrap. For example, offset 10 plus length 20
        // against a 25-byte buffer gives 30 > 25, which is refused.
        if (!(view.byte_offset >= 0.0) || !(view.byte_length >= 0.0) || view.byte_offset + view.byte_length > available)
            return "buffer view " + std::to_string(i) + " lies outside its buffer";
    }
    return std::nullopt;
}

// ---- the glTF reader's callbacks ----

bool no_file_exists(const std::string&, void*) { return false; }
// Together with `no_file_exists` and `no_file_read`, this means a reference to an outside file
// makes the reader fail with the message below instead of touching the disk.
std::string same_path(const std::string& path, void*) { return path; }
bool no_file_read(std::vector<unsigned char>*, std::string* err, const std::string& path, void*) {
    if (err) *err = "the file refers to the outside file '" + path + "', which is not read";
    return false;
}
bool no_file_write(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
    if (err) *err = "writing is not supported";
    return false;
}

// Passed to the reader as the image loader's user pointer. Because it holds the model being
// filled, the decoder can look at buffer views the reader has already parsed.
struct ImageContext {
    const tinygltf::Model* model = nullptr;
    const ModelImportLimits* limits = nullptr;
    std::size_t pixels = 0;  // decoded so far, all images together
};

// Decodes one PNG or JPEG image (told by its content, whatever its declared type) to 8-bit RGBA,
// its size checked before decoding.
bool decode_gltf_image(tinygltf::Image* image, const int index, std::string* err, std::string*, int, int,
                  const unsigned char* bytes, int size, void* user) {
    // Any refusal appends "image <index>: ..." to the reader's error text and returns false, which
    // makes the reader reject the file.
    auto& ctx = *static_cast<ImageContext*>(user);
    const auto fail = [&](const std::string& text) {
        if (err) *err += "image " + std::to_string(index) + ": " + text;
        return false;
    };
    if (size < 0 || (size > 0 && bytes == nullptr)) return fail("no image data");
    // A non-negative buffer view means the image bytes come from a buffer, so the view is checked
    // against the bytes that buffer really holds before the size is compared with it.
    if (image->bufferView >= 0) {
        // The reader hands over the buffer view's range without checking it against the buffer.
        const auto view_index = static_cast<std::size_t>(image->bufferView);
        if (view_index >= ctx.model->bufferViews.size()) return fail("no such buffer view");
        const tinygltf::BufferView& view = ctx.model->bufferViews[view_index];
        if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= ctx.model->buffers.size())
            return fail("no such buffer");
        const std::size_t available = ctx.model->buffers[static_cast<std::size_t>(view.buffer)].data.size();
        // `byteOffset` is tested first, so `available - byteOffset` cannot wrap.
        if (view.byteOffset > available || view.byteLength > available - view.byteOffset)
            return fail("its buffer view lies outside its buffer");
        if (static_cast<std::size_t>(size) != view.byteLength) return fail("the image data is too large");
    }
    const std::span<const std::uint8_t> data(bytes, static_cast<std::size_t>(size));
    // The format is taken from the bytes themselves, so a mismatched declared type neither helps
    // nor hurts.
    const std::optional<ImageFormat> format = sniff_image_format(data);
    if (format != ImageFormat::Png && format != ImageFormat::Jpeg) return fail("not a PNG or JPEG image");
    // Probing reads only the header's dimensions, so oversized images are refused before any pixel
    // memory is allocated.
    auto probed = probe_image(data, *format);
    if (auto* e = std::get_if<std::string>(&probed)) return fail(*e);
    const ImageSize dims = std::get<ImageSize>(probed);
    const ModelImportLimits& limits = *ctx.limits;
    if (dims.width > limits.max_image_edge || dims.height > limits.max_image_edge)
        return fail(std::to_string(dims.width) + "x" + std::to_string(dims.height) + " pixels, larger than " +
                    std::to_string(limits.max_image_edge) + " on an edge");
    const std::size_t pixels = std::size_t{dims.width} * dims.height;
    // `ctx.pixels` never exceeds the limit, so the subtraction cannot wrap. For example, with a
    // limit of 1,000,000 and 600,000 pixels already decoded, a 500x1000 image (500,000 pixels) is
    // refused.
    if (pixels > limits.max_image_pixels - ctx.pixels)
        return fail("the images hold more than " + std::to_string(limits.max_image_pixels) + " pixels together");
    ImageLimits decode_limits;
    decode_limits.max_width = decode_limits.max_height = limits.max_image_edge;
    // For example, a 256x256 image allows 262,144 x 4 bytes plus 16 MiB.
    decode_limits.max_bytes = pixels * 4 + (std::size_t{16} << 20);  // the pixels and the decoder's own state
    auto decoded = decode_image(data, *format, decode_limits);
    if (auto* e = std::get_if<std::string>(&decoded)) return fail(*e);
    RgbaImage& rgba = std::get<RgbaImage>(decoded);
    // Pixels are counted only after a successful decode, so a refused image uses none of the
    // shared budget.
    ctx.pixels += pixels;
    image->width = static_cast<int>(rgba.width);
    image->height = static_cast<int>(rgba.height);
    // `convert_texture` accepts only images that carry exactly these values and a pixel buffer of
    // width x height x 4 bytes.
    image->component = 4;
    image->bits = 8;
    image->pixel_type = TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE;
    image->image = std::move(rgba.pixels);
    return true;
}

// Strips trailing newlines, carriage returns and spaces that the reader leaves on its error text.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// ---- conversion ----

int component_bytes(int type) {
    // An unknown component type gives 0, which `layout` refuses before any element size is
    // computed from it.
    switch (type) {
        case TINYGLTF_COMPONENT_TYPE_BYTE:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
        case TINYGLTF_COMPONENT_TYPE_SHORT:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
        case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
        default: return 0;
    }
}

// Matrix types count every entry: MAT2 is 4, MAT3 is 9 and MAT4 is 16. An unknown type gives 0.
int type_components(int type) {
    switch (type) {
        case TINYGLTF_TYPE_SCALAR: return 1;
        case TINYGLTF_TYPE_VEC2: return 2;
        case TINYGLTF_TYPE_VEC3: return 3;
        case TINYGLTF_TYPE_VEC4: return 4;
        case TINYGLTF_TYPE_MAT2: return 4;
        case TINYGLTF_TYPE_MAT3: return 9;
        case TINYGLTF_TYPE_MAT4: return 16;
        default: return 0;
    }
}

template <class T>
T load(const std::uint8_t* p) {
    // `memcpy` reads a value at any address, since buffer data need not be aligned for T.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One component as a float; normalised integers map onto [0, 1] or [-1, 1].
float to_float(const std::uint8_t* p, int type, bool normalized) {
    switch (type) {
        case TINYGLTF_COMPONENT_TYPE_BYTE: {
            const float v = load<std::int8_t>(p);
            return normalized ? std::max(v / 127.0f, -1.0f) : v;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: {
            const float v = load<std::uint8_t>(p);
            return normalized ? v / 255.0f : v;
        }
        case TINYGLTF_COMPONENT_TYPE_SHORT: {
            const float v = load<std::int16_t>(p);
            return normalized ? std::max(v / 32767.0f, -1.0f) : v;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
            const float v = load<std::uint16_t>(p);
            return normalized ? v / 65535.0f : v;
        }
        // Unsigned ints are never normalised and are returned as plain values.
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: return static_cast<float>(load<std::uint32_t>(p));
        default: return load<float>(p);
    }
}

// Any other type is read as 32 bits, so callers check `is_index_type` first.
std::uint32_t to_index(const std::uint8_t* p, int type) {
    switch (type) {
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return load<std::uint8_t>(p);
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return load<std::uint16_t>(p);
        default: return load<std::uint32_t>(p);
    }
}

bool is_index_type(int type) {
    return type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE || type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ||
           type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
}

// Whether `count` elements of `element` bytes, `stride` apart, starting `offset` bytes in, fit in
// `size` bytes; stride >= element > 0.
bool fits(std::size_t size, std::size_t offset, std::size_t count, std::size_t stride, std::size_t element) {
    if (offset > size) return false;
    if (count == 0) return true;
    if (element > size - offset) return false;
    return count - 1 <= (size - offset - element) / stride;
}

template <class T>
std::string at(std::string_view what, T index) {
    return std::string(what) + " " + std::to_string(index);
}

class Converter {
public:
    // Each budget starts at its limit and is decremented as the converter uses up elements. The
    // slot and mark tables start at -1 for every glTF mesh, texture and node.
    Converter(const tinygltf::Model& gltf, const ModelImportLimits& limits, Model& out)
        : g_(gltf), limits_(limits), out_(out), vertices_left_(limits.max_vertices),
          indices_left_(limits.max_indices), keys_left_(limits.max_animation_keys), objects_left_(limits.max_objects),
          reads_left_(limits.max_accessor_reads),
          mesh_slot_(gltf.meshes.size(), -1), texture_slot_(gltf.textures.size(), -1),
          scene_mark_(gltf.nodes.size(), -1) {}

    // Materials are converted first and in glTF order, so a primitive's material index is also its
    // position in `Model::materials`. The default material, added later, comes after all of them.
    bool run() {
        // Only this required extension is accepted. Its integer and normalised attribute types go
        // through `to_float` like any other type.
        for (const std::string& extension : g_.extensionsRequired)
            if (extension != "KHR_mesh_quantization")
                return fail("the file requires the extension '" + extension + "', which is not supported");
        for (std::size_t m = 0; m < g_.materials.size(); ++m)
            if (!convert_material(m)) return false;
        // Each root of each scene becomes one top-level object. A node shared by two scenes is
        // converted once per scene, because its mark records only the last scene that reached it.
        for (std::size_t s = 0; s < g_.scenes.size(); ++s)
            for (const int root : g_.scenes[s].nodes) {
                ModelObject object;
                if (!convert_node(root, static_cast<int>(s), 0, object)) return false;
                out_.objects.push_back(std::move(object));
            }
        // Animations run after the nodes, so their channels reuse the name ids the nodes already
        // registered.
        for (std::size_t a = 0; a < g_.animations.size(); ++a)
            if (!convert_animation(a)) return false;
        return true;
    }

    std::string error;

private:
    // The bytes of an accessor's elements, checked against its buffer view and buffer.
    struct Layout {
        const std::uint8_t* base = nullptr;  // null: no buffer view, the elements start as zeros
        std::size_t count = 0, stride = 0;
        int components = 0, component_type = 0, component_size = 0;
        bool normalized = false;
    };

    // Only the first failure is kept, since callers return false at once and never overwrite it.
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }

    // Gives the view's bytes as one span, checked against the buffer's real data rather than the
    // declared sizes.
    std::optional<std::span<const std::uint8_t>> view_bytes(int index, const std::string& what) {
        if (index < 0 || static_cast<std::size_t>(index) >= g_.bufferViews.size()) {
            fail(what + " refers to the missing buffer view " + std::to_string(index));
            return std::nullopt;
        }
        const tinygltf::BufferView& view = g_.bufferViews[static_cast<std::size_t>(index)];
        if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= g_.buffers.size()) {
            fail(at("buffer view", index) + " refers to the missing buffer " + std::to_string(view.buffer));
            return std::nullopt;
        }
        const std::vector<unsigned char>& data = g_.buffers[static_cast<std::size_t>(view.buffer)].data;
        // The offset is tested first, so `size - byteOffset` cannot wrap.
        if (view.byteOffset > data.size() || view.byteLength > data.size() - view.byteOffset) {
            fail(at("buffer view", index) + " lies outside its buffer");
            return std::nullopt;
        }
        return std::span<const std::uint8_t>(data.data() + view.byteOffset, view.byteLength);
    }

    // Fills `out` with where the accessor's elements lie and how to decode them. Nothing is read
    // yet, and every byte range is checked before `read` touches it.
    bool layout(int index, std::initializer_list<int> types, std::size_t max_count, const std::string& what,
                Layout& out) {
        if (index < 0 || static_cast<std::size_t>(index) >= g_.accessors.size())
            return fail(what + " refers to the missing accessor " + std::to_string(index));
        const tinygltf::Accessor& a = g_.accessors[static_cast<std::size_t>(index)];
        const std::string name = at("accessor", index) + " (" + what + ")";
        if (std::find(types.begin(), types.end(), a.type) == types.end())
            return fail(name + " has the wrong element type");
        out.components = type_components(a.type);
        out.component_type = a.componentType;
        out.component_size = component_bytes(a.componentType);
        if (out.component_size == 0) return fail(name + " has an unknown component type");
        out.normalized = a.normalized;
        out.count = a.count;
        // Callers pass their remaining budget as `max_count`, so an accessor larger than what is
        // left is refused before anything is allocated.
        if (out.count > max_count)
            return fail(name + " has " + std::to_string(a.count) + " elements, more than the " +
                        std::to_string(max_count) + " accepted");
        const std::size_t element = static_cast<std::size_t>(out.components) * out.component_size;
        // With no buffer view the elements are packed and start as zeros, which only sparse
        // substitutions can change.
        if (a.bufferView == -1) {
            out.base = nullptr;
            out.stride = element;
            return true;
        }
        auto view = view_bytes(a.bufferView, name);
        if (!view) return false;
        const std::size_t byte_stride = g_.bufferViews[static_cast<std::size_t>(a.bufferView)].byteStride;
        // A stride of 0 means the elements are tightly packed.
        out.stride = byte_stride == 0 ? element : byte_stride;
        if (out.stride < element) return fail(name + " has elements wider than its buffer view's stride");
        // `fits` also catches an accessor offset that lies beyond the view.
        if (!fits(view->size(), a.byteOffset, out.count, out.stride, element))
            return fail(name + " runs past the end of its buffer view");
        out.base = view->data() + a.byteOffset;
        return true;
    }

    // Every component of every element, through `convert`, sparse substitutions applied.
    template <class T, class Convert>
    bool read(int index, const Layout& l, const std::string& what, std::vector<T>& out, Convert convert) {
        const tinygltf::Accessor& a = g_.accessors[static_cast<std::size_t>(index)];
        // Both the plain elements and the sparse substitutions count against the one read budget.
        // For example, 1000 elements with 10 substitutions cost 1010.
        const std::size_t work = l.count + (a.sparse.isSparse ? static_cast<std::size_t>(std::max(a.sparse.count, 0)) : 0);
        if (work > reads_left_)
            return fail("the accessors are read more than " + std::to_string(limits_.max_accessor_reads) +
                        " elements in all");
        reads_left_ -= work;
        const std::size_t n = static_cast<std::size_t>(l.components);
        // The output is zero-filled first, so a layout without a base still yields `count` zeroed
        // elements.
        out.assign(l.count * n, T{});
        if (l.base)
            for (std::size_t e = 0; e < l.count; ++e)
                for (std::size_t c = 0; c < n; ++c)
                    out[e * n + c] = convert(l.base + e * l.stride + c * static_cast<std::size_t>(l.component_size));
        if (!a.sparse.isSparse) return true;
        const std::string name = at("accessor", index) + " (" + what + ")";
        const auto& sparse = a.sparse;
        // More substitutions than elements are refused, which also bounds the index and value
        // reads below.
        if (sparse.count < 0 || static_cast<std::size_t>(sparse.count) > l.count)
            return fail(name + " has more sparse substitutions than elements");
        const auto count = static_cast<std::size_t>(sparse.count);
        if (!is_index_type(sparse.indices.componentType)) return fail(name + " has sparse indices of a bad type");
        const std::size_t index_size = static_cast<std::size_t>(component_bytes(sparse.indices.componentType));
        auto index_view = view_bytes(sparse.indices.bufferView, name + "'s sparse indices");
        if (!index_view) return false;
        // A negative offset is refused before it is cast to size_t, where it would become huge.
        if (sparse.indices.byteOffset < 0 ||
            !fits(index_view->size(), static_cast<std::size_t>(sparse.indices.byteOffset), count, index_size, index_size))
            return fail(name + "'s sparse indices run past the end of their buffer view");
        const std::size_t element = n * static_cast<std::size_t>(l.component_size);
        auto value_view = view_bytes(sparse.values.bufferView, name + "'s sparse values");
        if (!value_view) return false;
        if (sparse.values.byteOffset < 0 ||
            !fits(value_view->size(), static_cast<std::size_t>(sparse.values.byteOffset), count, element, element))
            return fail(name + "'s sparse values run past the end of their buffer view");
        const std::uint8_t* indices = index_view->data() + sparse.indices.byteOffset;
        const std::uint8_t* values = value_view->data() + sparse.values.byteOffset;
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint32_t target = to_index(indices + k * index_size, sparse.indices.componentType);
            // Each target index must name an existing element, so every write below stays inside
            // `out`.
            if (target >= l.count)
                return fail(name + " substitutes element " + std::to_string(target) + " of " + std::to_string(l.count));
            for (std::size_t c = 0; c < n; ++c)
                out[target * n + c] = convert(values + k * element + c * static_cast<std::size_t>(l.component_size));
        }
        return true;
    }

    // `l` is returned to the caller, which compares its count with the positions.
    bool read_floats(int index, std::initializer_list<int> types, std::size_t max_count, const std::string& what,
                     Layout& l, std::vector<float>& out) {
        if (!layout(index, types, max_count, what, l)) return false;
        return read(index, l, what, out,
                    [&](const std::uint8_t* p) { return to_float(p, l.component_type, l.normalized); });
    }

    bool read_indices(int index, std::size_t max_count, const std::string& what, std::vector<std::uint32_t>& out) {
        Layout l;
        if (!layout(index, {TINYGLTF_TYPE_SCALAR}, max_count, what, l)) return false;
        if (!is_index_type(l.component_type)) return fail(what + ": indices must be unsigned integers");
        return read(index, l, what, out, [&](const std::uint8_t* p) { return to_index(p, l.component_type); });
    }

    // Each distinct name gets the next index into `node_names`, and a repeated name reuses its id.
    // For example, "Arm", "Leg", "Arm" give 0, 1, 0.
    std::uint32_t name_id(const std::string& name) {
        auto [it, added] = name_ids_.try_emplace(name, static_cast<std::uint32_t>(out_.node_names.size()));
        if (added) out_.node_names.push_back(name);
        return it->second;
    }

    static std::string or_default(const std::string& name, std::string_view fallback) {
        return name.empty() ? std::string(fallback) : name;
    }

    bool convert_material(std::size_t index) {
        const tinygltf::Material& m = g_.materials[index];
        ImportedMaterial out;
        out.name = or_default(m.name, kDefaultMaterial);
        const std::vector<double>& factor = m.pbrMetallicRoughness.baseColorFactor;
        // The colour is refused if the material does not carry exactly four components.
        if (factor.size() != 4) return fail(at("material", index) + " has a base colour of the wrong length");
        out.tint = {math::to_f32(factor[0]), math::to_f32(factor[1]), math::to_f32(factor[2]), math::to_f32(factor[3])};
        out.double_sided = m.doubleSided;
        if (const int texture = m.pbrMetallicRoughness.baseColorTexture.index; texture >= 0) {
            if (static_cast<std::size_t>(texture) >= g_.textures.size())
                return fail(at("material", index) + " refers to the missing texture " + std::to_string(texture));
            // Each texture is converted once, on first use, and later materials reuse its slot.
            if (texture_slot_[static_cast<std::size_t>(texture)] < 0 && !convert_texture(texture)) return false;
            out.albedo = static_cast<std::uint32_t>(texture_slot_[static_cast<std::size_t>(texture)]);
        }
        out_.materials.push_back(std::move(out));
        return true;
    }

    bool convert_texture(int index) {
        const int source = g_.textures[static_cast<std::size_t>(index)].source;
        if (source < 0 || static_cast<std::size_t>(source) >= g_.images.size())
            return fail(at("texture", index) + " has no image");
        const tinygltf::Image& image = g_.images[static_cast<std::size_t>(source)];
        // Only our decoder fills pixels, always 8-bit RGBA; anything else was never decoded
        // (an image in an outside file).
        const std::size_t expected = static_cast<std::size_t>(std::max(image.width, 0)) *
                                     static_cast<std::size_t>(std::max(image.height, 0)) * 4;
        // Anything not filled by `decode_gltf_image` fails this check, because only that decoder
        // produces 8-bit RGBA of exactly width x height x 4 bytes.
        if (image.width <= 0 || image.height <= 0 || image.component != 4 || image.bits != 8 ||
            image.image.size() != expected)
            return fail(at("image", source) + " has no pixel data");
        RgbaImage out;
        out.width = static_cast<std::uint32_t>(image.width);
        out.height = static_cast<std::uint32_t>(image.height);
        out.pixels.resize(expected);
        const std::size_t row = std::size_t{out.width} * 4;
        // Row y of the output is row height - 1 - y of the image, which matches the 1 - v flip of
        // texture coordinates in `convert_primitive`.
        for (std::size_t y = 0; y < out.height; ++y)  // bottom row first
            std::memcpy(out.pixels.data() + y * row, image.image.data() + (out.height - 1 - y) * row, row);
        texture_slot_[static_cast<std::size_t>(index)] = static_cast<int>(out_.textures.size());
        out_.textures.push_back(std::move(out));
        return true;
    }

    bool node_transform(const tinygltf::Node& node, const std::string& name, glm::mat4& out) {
        // A matrix, when present, replaces translation, rotation and scale entirely. Its 16
        // numbers are column-major, so entry 4c + r goes to column c, row r.
        if (!node.matrix.empty()) {
            if (node.matrix.size() != 16) return fail(name + " has a matrix of the wrong length");
            for (int c = 0; c < 4; ++c)
                for (int r = 0; r < 4; ++r) out[c][r] = math::to_f32(node.matrix[static_cast<std::size_t>(4 * c + r)]);
            return true;
        }
        // Missing parts keep the identity defaults: no translation, unit scale, and the rotation
        // quaternion (0, 0, 0, 1).
        glm::vec3 t(0.0f), s(1.0f);
        glm::vec4 q(0.0f, 0.0f, 0.0f, 1.0f);
        if (!node.translation.empty() && node.translation.size() != 3)
            return fail(name + " has a translation of the wrong length");
        if (!node.rotation.empty() && node.rotation.size() != 4)
            return fail(name + " has a rotation of the wrong length");
        if (!node.scale.empty() && node.scale.size() != 3) return fail(name + " has a scale of the wrong length");
        for (std::size_t i = 0; i < node.translation.size(); ++i) t[static_cast<int>(i)] = math::to_f32(node.translation[i]);
        for (std::size_t i = 0; i < node.rotation.size(); ++i) q[static_cast<int>(i)] = math::to_f32(node.rotation[i]);
        for (std::size_t i = 0; i < node.scale.size(); ++i) s[static_cast<int>(i)] = math::to_f32(node.scale[i]);
        out = trs_matrix(t, q, s);
        return true;
    }

    // Converts one node and its subtree, depth first, into `out`.
    bool convert_node(int index, int scene, std::size_t depth, ModelObject& out) {
        if (index < 0 || static_cast<std::size_t>(index) >= g_.nodes.size())
            return fail(at("scene", scene) + " refers to the missing node " + std::to_string(index));
        const std::string name = at("node", index);
        int& mark = scene_mark_[static_cast<std::size_t>(index)];
        // A node may be reached only once per scene. For example, if node 2 is a child of both
        // node 0 and node 1 in scene 0, the second visit fails here.
        if (mark == scene) return fail(name + " is reached twice in scene " + std::to_string(scene) +
                                       " (a cycle, or a node with two parents)");
        mark = scene;
        // The depth limit bounds the recursion, and the object budget bounds the total number of
        // nodes across all scenes.
        if (depth >= limits_.max_node_depth)
            return fail("the node tree is deeper than " + std::to_string(limits_.max_node_depth) + " levels");
        if (objects_left_ == 0) return fail("the scenes hold more than " + std::to_string(limits_.max_objects) + " nodes");
        --objects_left_;

        const tinygltf::Node& node = g_.nodes[static_cast<std::size_t>(index)];
        out.name = or_default(node.name, kUnknownNode);
        out.name_id = name_id(out.name);
        if (!node_transform(node, name, out.transform)) return false;
        // -1 means the node has no mesh. Any other negative value is refused below.
        if (node.mesh >= 0) {
            if (static_cast<std::size_t>(node.mesh) >= g_.meshes.size())
                return fail(name + " refers to the missing mesh " + std::to_string(node.mesh));
            if (mesh_slot_[static_cast<std::size_t>(node.mesh)] < 0 && !convert_mesh(node.mesh)) return false;
            out.mesh = static_cast<std::uint32_t>(mesh_slot_[static_cast<std::size_t>(node.mesh)]);
        } else if (node.mesh != -1) {
            return fail(name + " refers to the missing mesh " + std::to_string(node.mesh));
        }
        // The children are sized before the recursion, so each child is converted in place in its
        // slot.
        out.children.resize(node.children.size());
        for (std::size_t c = 0; c < node.children.size(); ++c)
            if (!convert_node(node.children[c], scene, depth + 1, out.children[c])) return false;
        return true;
    }

    // Each primitive becomes its own `ModelMesh` under the mesh's name. The slot is set only after
    // all primitives succeed.
    bool convert_mesh(int index) {
        const tinygltf::Mesh& mesh = g_.meshes[static_cast<std::size_t>(index)];
        std::vector<ModelMesh> primitives;
        for (std::size_t p = 0; p < mesh.primitives.size(); ++p) {
            ModelMesh out;
            out.name = or_default(mesh.name, kUnknownMesh);
            if (!convert_primitive(mesh.primitives[p], at("mesh", index) + " primitive " + std::to_string(p), out))
                return false;
            primitives.push_back(std::move(out));
        }
        mesh_slot_[static_cast<std::size_t>(index)] = static_cast<int>(out_.meshes.size());
        out_.meshes.push_back(std::move(primitives));
        return true;
    }

    // -2 marks an absent attribute. A present attribute with a negative index is passed on, and
    // `layout` refuses it as a missing accessor.
    int attribute(const tinygltf::Primitive& p, const char* name) {
        const auto it = p.attributes.find(name);
        return it == p.attributes.end() ? -2 : it->second;
    }

    bool convert_primitive(const tinygltf::Primitive& p, const std::string& name, ModelMesh& out) {
        // Only modes 0 to 6 are accepted, and they are cast directly to `ModelPrimitiveMode`.
        if (p.mode < 0 || p.mode > 6) return fail(name + " has the unknown mode " + std::to_string(p.mode));
        out.mode = static_cast<ModelPrimitiveMode>(p.mode);

        const int position_accessor = attribute(p, "POSITION");
        if (position_accessor == -2) return fail(name + " has no positions");
        Layout l;
        std::vector<float> positions, normals, uvs;
        // Positions alone set the vertex count n and spend the vertex budget.
        if (!read_floats(position_accessor, {TINYGLTF_TYPE_VEC3}, vertices_left_, name + " positions", l, positions))
            return false;
        const std::size_t n = l.count;
        vertices_left_ -= n;

        const int normal_accessor = attribute(p, "NORMAL");
        if (normal_accessor == -2) return fail(name + " has no normals");
        // Normals are bounded only by the overall limit. They must cover all n vertices, and any
        // extra ones are ignored.
        if (!read_floats(normal_accessor, {TINYGLTF_TYPE_VEC3}, limits_.max_vertices, name + " normals", l, normals))
            return false;
        if (l.count < n) return fail(name + " has fewer normals than positions");

        // Without texture coordinates every vertex samples the texture's corner: a plain tint.
        const int uv_accessor = attribute(p, "TEXCOORD_0");
        if (uv_accessor != -2) {
            if (!read_floats(uv_accessor, {TINYGLTF_TYPE_VEC2}, limits_.max_vertices, name + " texture coordinates",
                             l, uvs))
                return false;
            if (l.count < n) return fail(name + " has fewer texture coordinates than positions");
        }

        out.vertices.resize(n);
        for (std::size_t v = 0; v < n; ++v) {
            ModelVertex& vertex = out.vertices[v];
            vertex.position = {positions[3 * v], positions[3 * v + 1], positions[3 * v + 2]};
            vertex.normal = {normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]};
            // v is flipped to 1 - v. Without coordinates, every vertex gets (0, 1).
            vertex.uv = uvs.empty() ? glm::vec2(0.0f, 1.0f) : glm::vec2(uvs[2 * v], 1.0f - uvs[2 * v + 1]);
        }

        if (p.indices >= 0) {
            if (!read_indices(p.indices, indices_left_, name + " indices", out.indices)) return false;
            for (const std::uint32_t i : out.indices)
                if (i >= n) return fail(name + " has the index " + std::to_string(i) + " for " + std::to_string(n) + " vertices");
        } else if (p.indices == -1) {
            // Not indexed: the vertices in order.
            if (n > indices_left_) return fail("the model has more than " + std::to_string(limits_.max_indices) + " indices");
            out.indices.resize(n);
            for (std::size_t i = 0; i < n; ++i) out.indices[i] = static_cast<std::uint32_t>(i);
        } else {
            return fail(name + " refers to the missing accessor " + std::to_string(p.indices));
        }
        indices_left_ -= out.indices.size();

        if (p.material >= 0) {
            if (static_cast<std::size_t>(p.material) >= g_.materials.size())
                return fail(name + " refers to the missing material " + std::to_string(p.material));
            // The glTF material index is used as is, because `run` converted all materials in
            // order before any mesh.
            out.material = static_cast<std::uint32_t>(p.material);
        } else {
            // One default material is appended, on the first primitive that has none, and every
            // later such primitive shares it.
            if (!default_material_) {
                default_material_ = static_cast<std::uint32_t>(out_.materials.size());
                out_.materials.push_back({std::string(kDefaultMaterial), glm::vec4(1.0f), std::nullopt, false});
            }
            out.material = *default_material_;
        }
        return true;
    }

    template <class Value>
    bool convert_track(const tinygltf::AnimationSampler& sampler, const std::string& name,
                       ModelAnimationTrack<Value>& out) {
        // Any interpolation text other than these three is refused before any data is read.
        if (sampler.interpolation == "LINEAR")
            out.interpolation = ModelAnimationInterpolation::Linear;
        else if (sampler.interpolation == "STEP")
            out.interpolation = ModelAnimationInterpolation::Step;
        else if (sampler.interpolation == "CUBICSPLINE")
            out.interpolation = ModelAnimationInterpolation::CubicSpline;
        else
            return fail(name + " has the unknown interpolation '" + sampler.interpolation + "'");

        Layout l;
        if (!read_floats(sampler.input, {TINYGLTF_TYPE_SCALAR}, keys_left_, name + " key times", l, out.times))
            return false;
        const std::size_t keys = out.times.size();
        if (keys == 0) return fail(name + " has no keys");
        // Key times must be finite and non-decreasing, so equal neighbouring times are allowed.
        for (std::size_t k = 0; k < keys; ++k)
            if (!std::isfinite(out.times[k]) || (k > 0 && out.times[k] < out.times[k - 1]))
                return fail(name + " has key times that are not finite and increasing");
        keys_left_ -= keys;

        constexpr int width = Value::length();
        // Cubic splines store an in-tangent, a value and an out-tangent for each key, hence three
        // outputs per key.
        const std::size_t per_key = out.interpolation == ModelAnimationInterpolation::CubicSpline ? 3 : 1;
        std::vector<float> values;
        if (!read_floats(sampler.output, {width == 3 ? TINYGLTF_TYPE_VEC3 : TINYGLTF_TYPE_VEC4},
                         limits_.max_animation_keys * 3, name + " values", l, values))
            return false;
        // The values must cover keys x per_key entries. Any extra ones are not copied.
        if (l.count < keys * per_key) return fail(name + " has fewer values than key times");
        out.values.resize(keys * per_key);
        for (std::size_t k = 0; k < out.values.size(); ++k)
            for (int c = 0; c < width; ++c) out.values[k][c] = values[k * width + static_cast<std::size_t>(c)];
        return true;
    }

    bool convert_animation(std::size_t index) {
        const tinygltf::Animation& a = g_.animations[index];
        ModelAnimation out;
        out.name = or_default(a.name, kUnknownAnimation);
        // Channels are grouped by the target node's name id, so nodes with the same name, or
        // targets with no node, share one channel.
        std::unordered_map<std::uint32_t, std::size_t> by_node;  // node name -> channel
        for (std::size_t c = 0; c < a.channels.size(); ++c) {
            const tinygltf::AnimationChannel& channel = a.channels[c];
            const std::string name = at("animation", index) + " channel " + std::to_string(c);
            if (channel.sampler < 0 || static_cast<std::size_t>(channel.sampler) >= a.samplers.size())
                return fail(name + " refers to the missing sampler " + std::to_string(channel.sampler));
            const tinygltf::AnimationSampler& sampler = a.samplers[static_cast<std::size_t>(channel.sampler)];
            std::string node_name(kUnknownNode);
            if (channel.target_node >= 0) {
                if (static_cast<std::size_t>(channel.target_node) >= g_.nodes.size())
                    return fail(name + " targets the missing node " + std::to_string(channel.target_node));
                node_name = or_default(g_.nodes[static_cast<std::size_t>(channel.target_node)].name, kUnknownNode);
            }
            const std::uint32_t node_id = name_id(node_name);
            auto [it, added] = by_node.try_emplace(node_id, out.channels.size());
            if (added) out.channels.push_back({node_name, node_id, std::nullopt, std::nullopt, std::nullopt});
            ModelAnimationChannel& target = out.channels[it->second];
            // A later track for the same node and path replaces the earlier one.
            if (channel.target_path == "translation") {
                if (!convert_track(sampler, name, target.translation.emplace())) return false;
            } else if (channel.target_path == "rotation") {
                if (!convert_track(sampler, name, target.rotation.emplace())) return false;
            } else if (channel.target_path == "scale") {
                if (!convert_track(sampler, name, target.scale.emplace())) return false;
            } else if (channel.target_path == "weights") {
                return fail("not yet implemented: Morph target weights");
            } else {
                return fail(name + " has the unknown target path '" + channel.target_path + "'");
            }
        }
        out_.animations.push_back(std::move(out));
        return true;
    }

    const tinygltf::Model& g_;
    const ModelImportLimits& limits_;
    Model& out_;
    std::size_t vertices_left_, indices_left_, keys_left_, objects_left_, reads_left_;
    std::vector<int> mesh_slot_;     // glTF mesh -> Model::meshes, -1 until converted
    std::vector<int> texture_slot_;  // glTF texture -> Model::textures, -1 until converted
    std::vector<int> scene_mark_;    // glTF node -> the scene that last reached it
    std::unordered_map<std::string, std::uint32_t> name_ids_;
    std::optional<std::uint32_t> default_material_;
};

}  // namespace

std::variant<Model, std::string> import_glb(const ModelIdentifier& identifier, std::span<const std::uint8_t> bytes,
                                            const ModelImportLimits& limits) {
    // The size is also capped at the `unsigned int` maximum, because the reader's memory loader
    // takes its length in that type.
    if (bytes.size() > limits.max_file_bytes || bytes.size() > std::numeric_limits<unsigned int>::max())
        return "file is " + std::to_string(bytes.size()) + " bytes, more than the " +
               std::to_string(limits.max_file_bytes) + " accepted";
    auto read = read_container(bytes, limits);
    if (auto* err = std::get_if<std::string>(&read)) return *err;
    const Container& container = std::get<Container>(read);
    const auto json = container.json;

    JsonScan scan(limits);
    try {
        // The scan's callbacks stop the parse by returning false and leave their reason in
        // `scan.error`. Anything the parser throws is caught here.
        nlohmann::json::sax_parse(json.begin(), json.end(), &scan);
    } catch (const std::exception& e) {
        return std::string("malformed JSON: ") + e.what();
    }
    if (!scan.error.empty()) return scan.error;
    // The total declared buffer size is checked before the reader runs, since the reader allocates
    // every buffer it copies.
    if (scan.buffer_bytes > static_cast<double>(limits.max_buffer_bytes))
        return "the buffers declare more than the " + std::to_string(limits.max_buffer_bytes) + " bytes accepted";
    if (auto refused = check_declared_data(scan, container)) return *refused;

    tinygltf::Model gltf;
    tinygltf::TinyGLTF reader;
    // With these callbacks the reader cannot find, read or write any outside file.
    reader.SetFsCallbacks({&no_file_exists, &same_path, &no_file_read, &no_file_write, nullptr});
    ImageContext images{&gltf, &limits, 0};
    reader.SetImageLoader(&decode_gltf_image, &images);
    std::string err, warn;
    bool ok = false;
    try {
        ok = reader.LoadBinaryFromMemory(&gltf, &err, &warn, bytes.data(), static_cast<unsigned int>(bytes.size()));
    } catch (const std::exception& e) {
        return std::string("the glTF reader failed: ") + e.what();
    }
    // The reader's own error text is returned, trimmed, or a fixed text when it gave none.
    if (!ok) return err.empty() ? std::string("the glTF reader refused the file") : trimmed(err);

    Model model;
    model.identifier = identifier;
    Converter converter(gltf, limits, model);
    try {
        if (!converter.run()) return converter.error;
    } catch (const std::bad_alloc&) {
        return std::string("out of memory while converting the model");
    }
    return model;
}

}  // namespace kest
