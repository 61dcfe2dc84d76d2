#include "util/image.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>
#include <spng.h>

namespace kest {
namespace {

// --- memory budget ---------------------------------------------------------------------------
// Every allocation of the decoders goes through these functions while a decode runs on this
// thread. A request past the budget fails like an exhausted heap, which each decoder reports as
// an error; nothing is ever allocated from a size the file merely claims.

struct DecodeBudget {
    std::size_t limit = 0;
    std::size_t in_use = 0;
    std::size_t peak = 0;
    bool refused = false;

    bool take(std::size_t size) {
        if (size > limit - in_use) {
            refused = true;
            return false;
        }
        in_use += size;
        peak = std::max(peak, in_use);
        return true;
    }
    void give_back(std::size_t size) { in_use -= std::min(size, in_use); }
};

thread_local DecodeBudget* t_budget = nullptr;

class BudgetScope {
public:
    explicit BudgetScope(std::size_t limit) : previous_(t_budget) {
        budget_.limit = limit;
        t_budget = &budget_;
    }
    ~BudgetScope() { t_budget = previous_; }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;
    DecodeBudget& budget() { return budget_; }

private:
    DecodeBudget budget_;
    DecodeBudget* previous_;
};

// Each block carries its size in front, so that frees and reallocations can settle the budget.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

void* budget_malloc(std::size_t size) {
    DecodeBudget* budget = t_budget;
    if (!budget || size > SIZE_MAX - kBlockHeader || !budget->take(size)) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (!raw) {
        budget->give_back(size);
        return nullptr;
    }
    std::memcpy(raw, &size, sizeof size);
    return raw + kBlockHeader;
}

void budget_free(void* block) {
    if (!block) return;
    unsigned char* raw = static_cast<unsigned char*>(block) - kBlockHeader;
    std::size_t size;
    std::memcpy(&size, raw, sizeof size);
    if (t_budget) t_budget->give_back(size);
    std::free(raw);
}

void* budget_realloc(void* block, std::size_t size) {
    if (!block) return budget_malloc(size);
    DecodeBudget* budget = t_budget;
    unsigned char* raw = static_cast<unsigned char*>(block) - kBlockHeader;
    std::size_t old_size;
    std::memcpy(&old_size, raw, sizeof old_size);
    if (!budget || size > SIZE_MAX - kBlockHeader) return nullptr;
    if (size > old_size && !budget->take(size - old_size)) return nullptr;
    auto* moved = static_cast<unsigned char*>(std::realloc(raw, size + kBlockHeader));
    if (!moved) {
        if (size > old_size) budget->give_back(size - old_size);
        return nullptr;
    }
    if (size < old_size) budget->give_back(old_size - size);
    std::memcpy(moved, &size, sizeof size);
    return moved + kBlockHeader;
}

void* budget_calloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* block = budget_malloc(count * size);
    if (block) std::memset(block, 0, count * size);
    return block;
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// QOI's decoder allocates one block for its pixels. When the caller has set a target of exactly
// that size, the decoder writes straight into it: the picture never exists twice.
struct QoiTarget {
    std::uint8_t* pixels = nullptr;
    std::size_t size = 0;
};
thread_local QoiTarget t_qoi_target;

void* qoi_malloc(std::size_t size) {
    if (t_qoi_target.pixels && size == t_qoi_target.size) return std::exchange(t_qoi_target.pixels, nullptr);
    return budget_malloc(size);
}

}  // namespace
}  // namespace kest

// QOI's reference decoder, with its allocations on the budget. PNG goes to libspng and JPEG to
// libjpeg-turbo, on the same budget.
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#define QOI_MALLOC(size) ::kest::qoi_malloc(size)
#define QOI_FREE(block) ::kest::budget_free(block)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <qoi.h>
#pragma GCC diagnostic pop

namespace kest {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Decoded = std::variant<RgbaImage, std::string>;

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kQoiHeaderBytes = 14;
constexpr std::size_t kQoiEndMarkerBytes = 8;

std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::string chunk_name(const std::uint8_t* p) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(p[i]);
        name += (c >= 0x21 && c <= 0x7E) ? c : '?';
    }
    return name;
}

// Walks every chunk up to IEND, checking that each one's length fits in what follows it, and
// gives the size from IHDR. This runs before any decoder sees the data.
std::variant<ImageSize, std::string> walk_png_chunks(Bytes bytes) {
    if (bytes.size() < sizeof kPngSignature || !std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin()))
        return std::string("not a PNG file");
    std::optional<ImageSize> size;
    std::size_t at = sizeof kPngSignature;
    while (at < bytes.size()) {
        const std::size_t left = bytes.size() - at;
        if (left < 12) return std::string("PNG data ends inside a chunk header");
        const std::uint32_t length = read_be32(&bytes[at]);
        const std::string name = chunk_name(&bytes[at + 4]);
        if (length > 0x7FFFFFFFu || length > left - 12)
            return "PNG chunk '" + name + "' claims " + std::to_string(length) + " bytes, but only " +
                   std::to_string(left - 12) + " follow it";
        if (!size) {
            if (name != "IHDR" || length != 13) return std::string("PNG data does not start with its header chunk");
            size = ImageSize{read_be32(&bytes[at + 8]), read_be32(&bytes[at + 12])};
        }
        at += 12 + length;
        if (name == "IEND") break;
    }
    if (!size) return std::string("PNG data has no header chunk");
    if (size->width == 0 || size->height == 0) return std::string("image has no pixels");
    return *size;
}

std::variant<ImageSize, std::string> probe_qoi(Bytes bytes) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), "qoif", 4) != 0) return std::string("not a QOI file");
    if (bytes.size() < kQoiHeaderBytes + kQoiEndMarkerBytes) return std::string("QOI data is too short");
    const ImageSize size{read_be32(&bytes[4]), read_be32(&bytes[8])};
    if (size.width == 0 || size.height == 0) return std::string("image has no pixels");
    if ((bytes[12] != 3 && bytes[12] != 4) || bytes[13] > 1) return std::string("QOI header is malformed");
    return size;
}

// libjpeg reports errors by a jump out of the library; everything that lives across the jump is
// plain C data, and the C++ objects the decode fills belong to the caller.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Damaged data is an error, not a warning to decode through: the pictures come from strangers.
void jpeg_message(j_common_ptr info, int level) {
    if (level < 0) jpeg_fail(info);
}

// Progressive files can hold any number of scans; real ones have a handful.
constexpr int kMaxJpegScans = 64;

void jpeg_progress(j_common_ptr info) {
    if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
        auto* errors = reinterpret_cast<JpegErrors*>(info->err);
        std::snprintf(errors->message, sizeof errors->message, "JPEG data has more than %d scans", kMaxJpegScans);
        std::longjmp(errors->jump, 1);
    }
}

// One run of libjpeg. Only plain data lives in the frame that the error jump returns to.
struct JpegJob {
    std::vector<std::uint8_t>* pixels = nullptr;  // null: read the header only
    // Sees the header before anything is allocated for the pixels; false refuses (the reason in
    // `message`, or in what `context` points to).
    bool (*accept)(JpegJob& job, jpeg_decompress_struct& info) = nullptr;
    void* context = nullptr;
    ImageSize size;
    bool own_allocator = false;  // libjpeg's memory came through jpeg_get_small/large below
    bool memory_refused = false;
    char message[JMSG_LENGTH_MAX] = {};
};

std::uint8_t* jpeg_pixels(JpegJob& job) {
    job.pixels->resize(std::size_t{job.size.width} * job.size.height * 4);
    return job.pixels->data();
}

thread_local std::size_t t_jpeg_blocks = 0;  // blocks libjpeg took through our allocator

// False with the reason in `job.message` when the data does not decode or is refused.
bool run_jpeg(Bytes bytes, JpegJob& job) {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    jpeg_progress_mgr progress{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpeg_fail;
    errors.manager.emit_message = jpeg_message;
    if (setjmp(errors.jump)) {
        job.memory_refused = errors.manager.msg_code == JERR_NO_BACKING_STORE || errors.manager.msg_code == JERR_OUT_OF_MEMORY;
        jpeg_destroy_decompress(&info);
        std::memcpy(job.message, errors.message, sizeof job.message);
        return false;
    }
    const std::size_t blocks_before = t_jpeg_blocks;
    jpeg_create_decompress(&info);
    job.own_allocator = t_jpeg_blocks != blocks_before;
    progress.progress_monitor = jpeg_progress;
    info.progress = &progress;
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    job.size = ImageSize{info.image_width, info.image_height};
    if (job.accept && !job.accept(job, info)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    if (!job.pixels) {
        jpeg_destroy_decompress(&info);
        return true;
    }
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    if (info.output_width != job.size.width || info.output_height != job.size.height || info.output_components != 4) {
        jpeg_destroy_decompress(&info);
        std::snprintf(job.message, sizeof job.message, "JPEG header is inconsistent");
        return false;
    }
    std::uint8_t* pixels = jpeg_pixels(job);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels + std::size_t{info.output_scanline} * job.size.width * 4;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

std::variant<ImageSize, std::string> probe_jpeg(Bytes bytes) {
    if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) return std::string("not a JPEG file");
    if (bytes.size() > ULONG_MAX) return std::string("file too large");
    JpegJob job;
    if (!run_jpeg(bytes, job)) return std::string(job.message);
    if (job.size.width == 0 || job.size.height == 0) return std::string("image has no pixels");
    return job.size;
}

std::optional<std::string> check_limits(ImageSize size, const ImageLimits& limits) {
    if (size.width > limits.max_width || size.height > limits.max_height)
        return "image is " + std::to_string(size.width) + " x " + std::to_string(size.height) +
               " pixels, more than the " + std::to_string(limits.max_width) + " x " +
               std::to_string(limits.max_height) + " allowed";
    const std::uint64_t pixel_bytes = std::uint64_t{size.width} * size.height * 4;
    if (pixel_bytes > limits.max_bytes)
        return "image needs " + std::to_string(pixel_bytes) + " bytes, more than the " +
               std::to_string(limits.max_bytes) + " allowed";
    return std::nullopt;
}

std::string out_of_budget(const DecodeBudget& budget, std::string reason) {
    if (budget.refused)
        return "decoding needs more memory than the " + std::to_string(budget.limit) + " bytes allowed";
    return reason;
}

Decoded decode_png(Bytes bytes, ImageSize size, DecodeBudget& budget, const ImageLimits& limits) {
    spng_alloc alloc{budget_malloc, budget_realloc, budget_calloc, budget_free};
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new2(&alloc, 0), spng_ctx_free);
    if (!ctx) return out_of_budget(budget, "out of memory");
    spng_set_image_limits(ctx.get(), limits.max_width, limits.max_height);
    spng_set_chunk_limits(ctx.get(), bytes.size(), limits.max_bytes);
    if (int err = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) return std::string(spng_strerror(err));

    std::size_t out_size = 0;
    if (int err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &out_size))
        return out_of_budget(budget, spng_strerror(err));
    if (out_size != std::size_t{size.width} * size.height * 4) return std::string("PNG header is inconsistent");
    // The pixels live outside the decoder but count against the same budget.
    if (!budget.take(out_size)) return out_of_budget(budget, "");
    RgbaImage image;
    image.width = size.width;
    image.height = size.height;
    image.pixels.resize(out_size);
    const int err = spng_decode_image(ctx.get(), image.pixels.data(), out_size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    budget.give_back(out_size);
    if (err) return out_of_budget(budget, spng_strerror(err));
    return image;
}

Decoded decode_qoi(Bytes bytes, ImageSize size, DecodeBudget& budget) {
    if (bytes.size() > INT_MAX) return std::string("file too large");
    const std::size_t out_size = std::size_t{size.width} * size.height * 4;
    if (!budget.take(out_size)) return out_of_budget(budget, "");
    RgbaImage image;
    image.width = size.width;
    image.height = size.height;
    image.pixels.resize(out_size);
    t_qoi_target = {image.pixels.data(), out_size};
    qoi_desc desc{};
    void* block = qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, 4);
    const bool in_place = block == image.pixels.data();
    t_qoi_target = {};
    budget.give_back(out_size);
    if (block && !in_place) budget_free(block);
    if (!block) return out_of_budget(budget, "QOI data is malformed");
    if (!in_place || desc.width != size.width || desc.height != size.height) return std::string("QOI header is inconsistent");
    return image;
}

// What libjpeg keeps for a whole picture: a buffer of every DCT coefficient when the file has more
// than one scan (progressive, or components in scans of their own), since no row can be finished
// before the last scan. Counted up front only where libjpeg's memory does not reach the budget.
std::size_t jpeg_coefficient_bytes(const jpeg_decompress_struct& info) {
    if (!info.progressive_mode && info.comps_in_scan >= info.num_components) return 0;
    int max_h = 1, max_v = 1;
    for (int c = 0; c < info.num_components; ++c) {
        max_h = std::max(max_h, info.comp_info[c].h_samp_factor);
        max_v = std::max(max_v, info.comp_info[c].v_samp_factor);
    }
    std::size_t total = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const auto h = static_cast<std::size_t>(info.comp_info[c].h_samp_factor);
        const auto v = static_cast<std::size_t>(info.comp_info[c].v_samp_factor);
        const std::size_t mcu_w = std::size_t{8} * static_cast<std::size_t>(max_h);
        const std::size_t mcu_h = std::size_t{8} * static_cast<std::size_t>(max_v);
        const std::size_t blocks_wide = (info.image_width + mcu_w - 1) / mcu_w * h;
        const std::size_t blocks_high = (info.image_height + mcu_h - 1) / mcu_h * v;
        total += blocks_wide * blocks_high * sizeof(JBLOCK);
    }
    return total;
}

// The pixels are taken from the budget before libjpeg starts; libjpeg's own memory comes out of
// the same budget through its allocator (below), and libjpeg is told what is left, so it refuses a
// coefficient buffer too big for it before asking for one.
struct JpegBudget {
    DecodeBudget* budget;
    std::size_t needed = 0;
};

bool take_jpeg_budget(JpegJob& job, jpeg_decompress_struct& info) {
    auto& taken = *static_cast<JpegBudget*>(job.context);
    std::size_t needed = std::size_t{job.size.width} * job.size.height * 4;
    if (!job.own_allocator) needed += jpeg_coefficient_bytes(info) + (std::size_t{1} << 16);
    if (!taken.budget->take(needed)) return false;  // the budget records the refusal
    taken.needed = needed;
    const std::size_t left = taken.budget->limit - taken.budget->in_use;
    info.mem->max_memory_to_use = static_cast<long>(std::min<std::size_t>(std::max<std::size_t>(left, 1), LONG_MAX));
    return true;
}

Decoded decode_jpeg(Bytes bytes, DecodeBudget& budget) {
    JpegBudget taken{&budget};
    RgbaImage image;
    JpegJob job;
    job.pixels = &image.pixels;
    job.accept = take_jpeg_budget;
    job.context = &taken;
    const bool ok = run_jpeg(bytes, job);
    budget.give_back(taken.needed);
    if (!ok) {
        // libjpeg's own out-of-memory is the budget's refusal too: it was told what is left.
        if (job.memory_refused) budget.refused = true;
        return out_of_budget(budget, job.message);
    }
    image.width = job.size.width;
    image.height = job.size.height;
    return image;
}

// libjpeg's memory. libjpeg-turbo leaves the four functions that get and free its memory to the
// system (its "jmemsys" layer); the game defines them, so every block libjpeg takes while a decode
// runs on this thread comes out of that decode's budget and a refused block is libjpeg's own
// out-of-memory error. Outside a decode they are plain allocations.
struct JpegBlockHeader {
    std::size_t size;
    bool counted;
};
static_assert(sizeof(JpegBlockHeader) <= kBlockHeader);

void* jpeg_block(std::size_t size) {
    ++t_jpeg_blocks;
    DecodeBudget* budget = t_budget;
    if (size > SIZE_MAX - kBlockHeader || (budget && !budget->take(size))) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (!raw) {
        if (budget) budget->give_back(size);
        return nullptr;
    }
    const JpegBlockHeader header{size, budget != nullptr};
    std::memcpy(raw, &header, sizeof header);
    return raw + kBlockHeader;
}

void jpeg_block_free(void* block) {
    if (!block) return;
    unsigned char* raw = static_cast<unsigned char*>(block) - kBlockHeader;
    JpegBlockHeader header;
    std::memcpy(&header, raw, sizeof header);
    if (header.counted && t_budget) t_budget->give_back(header.size);
    std::free(raw);
}

}  // namespace

std::string_view image_format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png: return "PNG";
        case ImageFormat::Qoi: return "QOI";
        case ImageFormat::Jpeg: return "JPEG";
    }
    return "?";
}

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= sizeof kPngSignature && std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin()))
        return ImageFormat::Png;
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "qoif", 4) == 0) return ImageFormat::Qoi;
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return ImageFormat::Jpeg;
    return std::nullopt;
}

std::variant<ImageSize, std::string> probe_image(std::span<const std::uint8_t> bytes, ImageFormat format) {
    switch (format) {
        case ImageFormat::Png: return walk_png_chunks(bytes);
        case ImageFormat::Qoi: return probe_qoi(bytes);
        case ImageFormat::Jpeg: return probe_jpeg(bytes);
    }
    return std::string("unknown image format");
}

std::variant<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                                                  const ImageLimits& limits, ImageDecodeStats* stats) {
    auto probed = probe_image(bytes, format);
    if (auto* error = std::get_if<std::string>(&probed)) return std::move(*error);
    const ImageSize size = std::get<ImageSize>(probed);
    if (auto refused = check_limits(size, limits)) return std::move(*refused);

    BudgetScope scope(limits.max_bytes);
    Decoded result = std::string("unknown image format");
    switch (format) {
        case ImageFormat::Png: result = decode_png(bytes, size, scope.budget(), limits); break;
        case ImageFormat::Qoi: result = decode_qoi(bytes, size, scope.budget()); break;
        case ImageFormat::Jpeg: result = decode_jpeg(bytes, scope.budget()); break;
    }
    if (stats) stats->peak_bytes = scope.budget().peak;
    return result;
}

std::variant<RgbaImage, std::string> decode_any_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits,
                                                      ImageDecodeStats* stats) {
    auto format = sniff_image_format(bytes);
    if (!format) return std::string("not a PNG, QOI or JPEG file");
    return decode_image(bytes, *format, limits, stats);
}

void flip_rows(RgbaImage& image) {
    const std::size_t row = std::size_t{image.width} * 4;
    if (image.height < 2 || image.pixels.size() != row * image.height) return;
    for (std::size_t top = 0, bottom = image.height - 1; top < bottom; ++top, --bottom)
        std::swap_ranges(image.pixels.begin() + static_cast<std::ptrdiff_t>(top * row),
                         image.pixels.begin() + static_cast<std::ptrdiff_t>((top + 1) * row),
                         image.pixels.begin() + static_cast<std::ptrdiff_t>(bottom * row));
}

}  // namespace kest

extern "C" {
void* jpeg_get_small(j_common_ptr, std::size_t size) { return kest::jpeg_block(size); }
void jpeg_free_small(j_common_ptr, void* block, std::size_t) { kest::jpeg_block_free(block); }
void* jpeg_get_large(j_common_ptr, std::size_t size) { return kest::jpeg_block(size); }
void jpeg_free_large(j_common_ptr, void* block, std::size_t) { kest::jpeg_block_free(block); }
}
