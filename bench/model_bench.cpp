// Model import and per-frame animation cost: importing the committed test model and the base mod's
// player from memory (the file read is the loader's), one model's frame of blending two
// animations and posing its node tree, and a frame's model draws into the G-buffer.
#include "support/source_dir.hpp"
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "assets/model.hpp"
#include "assets/model_animation.hpp"
#include "gl/headless_context.hpp"
#include "render/camera.hpp"
#include "render/gbuffer.hpp"
#include "render/gpu_assets.hpp"
#include "render/model_renderer.hpp"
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

// 50 players walking in a 10 x 5 grid in front of the camera, drawn into a 1280 x 720 G-buffer:
// the frame's list recorded, blended, posed and drawn, until the GPU has finished. On Mesa's
// software rasteriser this is the CPU cost of the draws plus the rasterising.
void BM_ModelDrawFiftyPlayers(benchmark::State& state) {
    auto context = gl::HeadlessContext::create();
    if (auto* why = std::get_if<std::string>(&context)) {
        state.SkipWithError(why->c_str());
        return;
    }
    const auto model = std::make_shared<const Model>(import_or_throw(file_bytes("mods/kestrunia/assets/models/player.glb")));
    const std::string dir = std::string(KEST_SOURCE_DIR) + "/mods/kestrunia/assets/shaders/";
    auto standard = load_shader_program("Standard:Kestrunia", dir + "standard.vert", dir + "standard.frag", std::nullopt);
    auto blank = create_srgb_texture(RgbaImage{1, 1, {255, 255, 255, 255}});
    auto gbuffer = GBuffer::create({1280, 720});
    auto renderer = ModelRenderer::create();
    if (!std::holds_alternative<gl::Program>(standard) || !std::holds_alternative<gl::Texture>(blank) ||
        !std::holds_alternative<GBuffer>(gbuffer) || !std::holds_alternative<ModelRenderer>(renderer)) {
        state.SkipWithError("the model renderer could not be set up");
        return;
    }
    Camera camera;
    camera.position = {0.0, 1.5, 12.0};
    camera.aspect = 1280.0f / 720.0f;
    ModelFrameInputs in;
    in.projection = camera.get_projection_matrix();
    in.view = camera.world_view();
    in.standard = &std::get<gl::Program>(standard);
    in.blank = &std::get<gl::Texture>(blank);
    ModelDrawList list;
    std::size_t meshes = 0;
    float t = 0.0f;
    for (auto _ : state) {
        t = t + 0.016f > 1.0f ? 0.0f : t + 0.016f;
        for (int i = 0; i < 50; ++i) {
            const glm::mat4 at = glm::translate(glm::mat4(1.0f), glm::vec3(2.0f * (i % 10) - 9.0f, 0.0f, -2.0f * (i / 10)));
            list.commands.push_back({model, at, {{"Walk", t, 0.75f}, {"Idle", 2.0f * t, 0.25f}}, {}, glm::vec4(1.0f)});
        }
        std::get<GBuffer>(gbuffer).begin_geometry();
        meshes = std::get<ModelRenderer>(renderer).draw(list, in);
        glFinish();
    }
    state.counters["meshes"] = static_cast<double>(meshes);
}
BENCHMARK(BM_ModelDrawFiftyPlayers)->Unit(benchmark::kMillisecond)->UseRealTime();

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
