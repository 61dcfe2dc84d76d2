// Model import and per-frame animation cost: importing the committed test model and the base mod's
// player from memory (the file read is the loader's), and one model's frame of blending two
// animations and posing its node tree, as a client script's draw call does before the GL draw.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "assets/model.hpp"
#include "assets/model_animation.hpp"
#include "util/lanczos.hpp"

using namespace kest;

namespace {

std::vector<std::uint8_t> file_bytes(const std::string& relative) {
    std::ifstream in(std::string(KEST_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) throw std::runtime_error("cannot read " + relative);
    return bytes;
}

Model import_or_throw(const std::vector<std::uint8_t>& bytes) {
    auto r = import_glb(ModelIdentifier("Bench:Kestrunia"), bytes);
    if (auto* e = std::get_if<std::string>(&r)) throw std::runtime_error(*e);
    return std::get<Model>(std::move(r));
}

void run_import(benchmark::State& state, const char* file) {
    const auto bytes = file_bytes(file);
    for (auto _ : state) benchmark::DoNotOptimize(import_or_throw(bytes));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_ModelImportTestModel(benchmark::State& state) { run_import(state, "tests/fixtures/models/test_model.glb"); }
void BM_ModelImportPlayer(benchmark::State& state) { run_import(state, "mods/kestrunia/assets/models/player.glb"); }

// Walk and Idle blended at a time that moves every frame: six animated nodes, one eigenproblem each.
void BM_ModelBlendAndPosePlayer(benchmark::State& state) {
    const Model model = import_or_throw(file_bytes("mods/kestrunia/assets/models/player.glb"));
    const std::size_t walk = *model.find_animation("Walk"), idle = *model.find_animation("Idle");
    AnimationBlender blender;
    ModelPoser poser;
    const glm::mat4 placement(1.0f);
    float t = 0.0f;
    for (auto _ : state) {
        t = t + 0.016f > 1.0f ? 0.0f : t + 0.016f;
        const AnimationLayer layers[] = {{walk, t, 0.75f}, {idle, 2.0f * t, 0.25f}};
        benchmark::DoNotOptimize(poser.pose(model, placement, blender.blend(model, layers)).data());
    }
}

void BM_ModelPosePlayerUnanimated(benchmark::State& state) {
    const Model model = import_or_throw(file_bytes("mods/kestrunia/assets/models/player.glb"));
    ModelPoser poser;
    const glm::mat4 placement(1.0f);
    for (auto _ : state) benchmark::DoNotOptimize(poser.pose(model, placement, {}).data());
}

// One node's rotation blend: the 4x4 eigenproblem of two weighted quaternions.
void BM_Lanczos4(benchmark::State& state) {
    const double a[4] = {0.0, 0.0, 0.38268343, 0.92387953}, b[4] = {0.0, 0.2, 0.0, 0.9797959};
    std::array<double, 16> m{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m[static_cast<std::size_t>(4 * r + c)] = 0.75 * a[r] * a[c] + 0.25 * b[r] * b[c];
    for (auto _ : state) benchmark::DoNotOptimize(lanczos_eigen<4>(m).values[0]);
}

BENCHMARK(BM_Lanczos4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelImportTestModel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelImportPlayer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelBlendAndPosePlayer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelPosePlayerUnanimated)->Unit(benchmark::kMicrosecond);

}  // namespace
