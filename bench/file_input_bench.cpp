// The bounded readers of outside files: PNG decoding at texture, skin and large sizes, and the
// preferences file (the TOML check, toml++ and the value forms) read and written.
#include <benchmark/benchmark.h>

#include <spng.h>

#include <stdexcept>
#include <vector>

#include "assets/setting.hpp"
#include "util/image.hpp"

using namespace kest;

namespace {

// Makes a w by h RGBA PNG in memory. Each pixel byte is a multiplicative hash of its index shifted
// right by 13, so the bytes vary across the image. Encoding failure throws.
std::vector<std::uint8_t> encode_png(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(ctx, &ihdr);
    if (spng_encode_image(ctx, px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) throw std::runtime_error("encode");
    std::size_t size = 0;
    int error = 0;
    // The buffer spng returns belongs to the caller: it is copied into `out` and then released
    // with free before the context is freed.
    auto* data = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
    std::vector<std::uint8_t> out(data, data + size);
    free(data);
    spng_ctx_free(ctx);
    return out;
}

void BM_DecodePng(benchmark::State& state) {
    const auto edge = static_cast<std::uint32_t>(state.range(0));
    const auto png = encode_png(edge, edge);
    for (auto _ : state) {
        auto image = decode_image(png, ImageFormat::Png, ImageLimits{});
        benchmark::DoNotOptimize(image);
    }
    // Counts decoded RGBA bytes, not PNG bytes: edge 64 gives 64·64·4 = 16,384 bytes an iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * edge * edge * 4);
}
BENCHMARK(BM_DecodePng)->Arg(8)->Arg(16)->Arg(64)->Arg(1024);

// Cycles through four value forms by i % 4, so 60 entries hold 15 of each. Ids run as
// "Setting0:Kestrunia", "Setting1:Kestrunia", and so on.
std::vector<std::pair<std::string, SettingValue>> preferences(int count) {
    std::vector<std::pair<std::string, SettingValue>> entries;
    for (int i = 0; i < count; ++i) {
        const std::string id = "Setting" + std::to_string(i) + ":Kestrunia";
        switch (i % 4) {
            case 0: entries.emplace_back(id, SettingValue::floating(i * 0.5)); break;
            case 1: entries.emplace_back(id, SettingValue::binding(BindingValue::key_code(KeyCode::KeyW))); break;
            case 2: entries.emplace_back(id, SettingValue::string("normal")); break;
            default: entries.emplace_back(id, SettingValue::binding(BindingValue::mouse({MouseButton::Other{8}})));
        }
    }
    return entries;
}

void BM_PreferencesRead(benchmark::State& state) {
    // The text parsed is the formatter's own output for the same entries, so reading is timed on a
    // document the writer produces.
    const std::string text = format_preferences_document(preferences(static_cast<int>(state.range(0)))).text;
    for (auto _ : state) {
        auto doc = parse_preferences_document(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PreferencesRead)->Arg(60);

// Only time is reported here: no bytes counter is set, unlike the read benchmark.
void BM_PreferencesWrite(benchmark::State& state) {
    const auto entries = preferences(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto text = format_preferences_document(entries);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_PreferencesWrite)->Arg(60);

}  // namespace
