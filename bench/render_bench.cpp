// Renderer costs on generated terrain:
//  - meshing throughput of the worker pool with 1 to 8 workers (chunks per second, and chunks with
//    faces per second), on a frame-sized batch and on a world load's, taking results as they come
//    or after the whole batch, beside plain threads running the same kernel as a reference for
//    what the cores allow;
//  - the CPU time to prepare a frame's chunk draws at render distance 8 with nothing changed
//    (the walk, the view culling and the draw list);
//  - one whole frame's GPU time at render distance 3 in a 1280 x 720 window on whatever GL the
//    machine has (Mesa's software rasteriser in CI), pass by pass.
// KEST_RENDER_BENCH_PPM=<file> writes the last frame of the GPU benchmark as a binary PPM picture.
#include "support/source_dir.hpp"
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>

#include "../tests/support/test_content.hpp"
#include "assets/setting.hpp"
#include "chunk_mesh.hpp"
#include "game_state.hpp"
#include "gl/headless_context.hpp"
#include "lighting.hpp"
#include "render/chunk_meshes.hpp"
#include "render/gpu_assets.hpp"
#include "render/mesh_pool.hpp"
#include "render/passes.hpp"
#include "render/voxel_pass.hpp"
#include "util/thread_cpu_clock.hpp"
#include "world.hpp"


using namespace kest;
using namespace std::chrono_literals;

namespace {

// The base voxels on generated terrain, decorated, within `render_distance` of the origin.
struct Terrain {
    test::TestContent content;
    GameStateCell game_state;

    explicit Terrain(std::int64_t render_distance) {
        content.air = content.add_voxel(test::air_builder().with_replacable_by_growth());
        content.add_base_voxels();
        const std::pair<const char*, std::int64_t> settings[] = {{"RenderDistance:Kestrunia", render_distance},
                                                                 {"TerrainRate:Kestrunia", 4096}};
        for (const auto& [id, value] : settings) {
            SettingBuilder b(id, id, "General", "World", 0, {SettingBehavior::IntegerSliderSetting{-1, 64}},
                             SettingValue::integer(value));
            auto setting = std::make_shared<const Setting>(b.to_setting());
            content.assets.settings.insert_or_assign(setting->identifier, setting);
        }
        game_state = make_game_state(World("bench", 0x5EED), std::shared_ptr<const Assets>(std::shared_ptr<void>{}, &content.assets));
        for (int pass = 0; pass < 8; ++pass) World::generate_terrain(game_state);
    }
    const World& world() const { return game_state.borrow()->world; }
    std::vector<Chunk> decorated() const {
        std::vector<Chunk> out;
        for (const auto& [at, chunk] : world().chunks)
            if (chunk.generation_state == 2) out.push_back(chunk);
        return out;
    }
};

// As the renderer hands over a frame's chunks: together where the pool takes batches.
template <typename Pool>
void hand_over(Pool& pool, const std::vector<Chunk>& chunks) {
    if constexpr (requires { pool.batch(); }) {
        auto batch = pool.batch();
        for (const Chunk& c : chunks) batch.add(c);
    } else {
        for (const Chunk& c : chunks) pool.submit(c);
    }
}

// The decorated chunks of a render-distance-3 terrain, what a player's frame hands over when a few
// chunks change (a frame-sized batch), and of a render-distance-8 terrain, what the renderer hands
// over in one batch on a world load or a change of render distance.
const std::vector<Chunk>& pool_chunks(std::int64_t world_load) {
    if (world_load) {
        static const Terrain terrain(8);
        static const std::vector<Chunk> chunks = terrain.decorated();
        return chunks;
    }
    static const Terrain terrain(3);
    static const std::vector<Chunk> chunks = terrain.decorated();
    return chunks;
}

std::size_t drawable_count(const std::vector<Chunk>& chunks) {
    std::size_t n = 0;
    for (const Chunk& c : chunks) n += has_drawable_voxels(c.volume);
    return n;
}

unsigned thread_count(std::int64_t arg) {
    return arg > 0 ? static_cast<unsigned>(arg) : std::max(1u, std::thread::hardware_concurrency());
}

// CPU time of the process's threads but the calling one, in microseconds: what the meshing threads
// spend. On a machine shared with other work, the wall time of a many-thread row depends on what
// else runs; the CPU time the workers spend per chunk (meshing, copying, page faults, taking jobs,
// looking for them) much less so.
double worker_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    const double process = static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    return process - std::chrono::duration<double, std::micro>(thread_cpu_time()).count();
}

void rates(benchmark::State& state, const std::vector<Chunk>& chunks, double cpu_us) {
    const auto batches = static_cast<double>(state.iterations());
    state.counters["worker_cpu_us/drawn"] = cpu_us / batches / static_cast<double>(drawable_count(chunks));
    state.counters["chunks"] = static_cast<double>(chunks.size());
    state.counters["chunks/s"] = benchmark::Counter(batches * static_cast<double>(chunks.size()), benchmark::Counter::kIsRate);
    state.counters["drawn/s"] =
        benchmark::Counter(batches * static_cast<double>(drawable_count(chunks)), benchmark::Counter::kIsRate);
}

// Args: workers (0: one per processor); 1 for the world-load batch, 0 for the frame-sized one;
// 1 to take results as they arrive (as the renderer does, frame after frame), 0 to wait for the
// whole batch and then take them all. Every face list goes back to the pool once used, as the
// renderer gives them back after uploading them.
void BM_MeshPool(benchmark::State& state) {
    const auto& chunks = pool_chunks(state.range(1));
    const bool streaming = state.range(2) != 0;
    MeshPool pool(static_cast<unsigned>(state.range(0)));
    std::size_t faces = 0;
    const auto use = [&](MeshResult& result) {
        faces += result.faces.size();
        benchmark::DoNotOptimize(result.faces.data());
        pool.recycle(std::move(result.faces));
    };
    const double cpu_start = worker_cpu_us();
    for (auto _ : state) {
        hand_over(pool, chunks);
        if (streaming) {
            for (std::size_t taken = 0; taken < chunks.size(); ++taken) {
                auto result = pool.receive_for(60s);
                if (!result) {
                    state.SkipWithError("results missing");
                    break;
                }
                use(*result);
            }
            continue;
        }
        if (!pool.wait_for_results(chunks.size(), 60s)) state.SkipWithError("results missing");
        while (auto result = pool.try_receive()) use(*result);
    }
    state.counters["threads"] = pool.threads();
    const double cpu_us = worker_cpu_us() - cpu_start;
    state.counters["MiB/batch"] = static_cast<double>(faces * sizeof(VoxelFace)) / static_cast<double>(state.iterations()) / (1 << 20);
    rates(state, chunks, cpu_us);
}
void pool_args(benchmark::internal::Benchmark* b) {
    for (std::int64_t world_load : {0, 1})
        for (std::int64_t streaming : {0, 1})
            for (std::int64_t threads : {1, 2, 4, 8}) b->Args({threads, world_load, streaming});
    b->ArgNames({"threads", "world_load", "streaming"});
}
BENCHMARK(BM_MeshPool)->Apply(pool_args)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the hardware allows the pool at the moment: plain threads, started once, mesh the same
// chunks with the same kernel, split statically (thread i takes every n-th drawable chunk). They
// wait for each round, and the main thread for its end, by polling and yielding, so no thread is
// ever woken: no snapshots, no queues, no result lists, no sleeps. On a shared machine, compare the
// pool's scaling with this one's from the same run. Args: threads, world-load batch.
void BM_MeshThreadsReference(benchmark::State& state) {
    const auto& chunks = pool_chunks(state.range(1));
    std::vector<const Chunk*> drawable;
    for (const Chunk& c : chunks)
        if (has_drawable_voxels(c.volume)) drawable.push_back(&c);
    const unsigned n = thread_count(state.range(0));
    std::atomic<std::uint64_t> round = 0;  // odd while stopping
    std::atomic<unsigned> done = 0;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            ChunkMesher mesher;
            for (std::uint64_t seen = 0;;) {
                std::uint64_t now;
                while ((now = round.load(std::memory_order_acquire)) == seen) std::this_thread::yield();
                if (now % 2 == 1) return;
                seen = now;
                for (std::size_t k = i; k < drawable.size(); k += n)
                    benchmark::DoNotOptimize(mesher.collect_vertices(drawable[k]->volume).size());
                done.fetch_add(1, std::memory_order_release);
            }
        });
    const double cpu_start = worker_cpu_us();
    for (auto _ : state) {
        done.store(0, std::memory_order_relaxed);
        round.fetch_add(2, std::memory_order_release);
        while (done.load(std::memory_order_acquire) != n) std::this_thread::yield();
    }
    const double cpu_us = worker_cpu_us() - cpu_start;
    round.fetch_add(1, std::memory_order_release);
    for (auto& t : threads) t.join();
    state.counters["threads"] = n;
    rates(state, chunks, cpu_us);
}
void reference_args(benchmark::internal::Benchmark* b) {
    for (std::int64_t world_load : {0, 1})
        for (std::int64_t threads : {1, 2, 4, 8}) b->Args({threads, world_load});
    b->ArgNames({"threads", "world_load"});
}
BENCHMARK(BM_MeshThreadsReference)->Apply(reference_args)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrepareChunkDrawsRD8(benchmark::State& state) {
    static const Terrain terrain(8);
    const World& world = terrain.world();
    ChunkRenderRecords records;
    FaceCursor cursor{kFaceRingCapacity, 0};
    for (const auto& [at, chunk] : world.chunks)
        if (chunk.generation_state == 2) records[at].faces = FaceRange{cursor.place(5000).value(), 5000};
    ChunkDrawList list;
    std::size_t scheduled = 0;
    // Looking along +x from above the origin, as a player would: the walk culls to the view.
    Camera camera;
    camera.position = {8.5, 40.5, 8.5};
    camera.aspect = 16.0f / 9.0f;
    camera.rotation = glm::quat_cast(glm::mat3(glm::lookAt(glm::vec3(camera.position),
                                                           glm::vec3(camera.position) + glm::vec3(1, -0.2f, 0),
                                                           glm::vec3(0, 1, 0))));
    ChunkWalk walk{0, 0, 8, cursor.position, cursor.capacity, camera.get_projection_matrix() * camera.world_view()};
    for (auto _ : state) {
        list.clear();
        plan_chunk_draws(world, records, walk, [&](const Chunk&) { ++scheduled; }, list);
        benchmark::DoNotOptimize(list.commands.data());
    }
    state.counters["chunks"] = static_cast<double>(records.size());
    state.counters["draws"] = static_cast<double>(list.commands.size());
    state.counters["scheduled"] = static_cast<double>(scheduled);
}
BENCHMARK(BM_PrepareChunkDrawsRD8)->Unit(benchmark::kMicrosecond);

// A texture layer for each base texture path: a flat colour by name with a little grain, and
// plants cut out of a clear background.
std::vector<RgbaImage> base_layers(const test::FakeTextures& textures) {
    const std::map<std::string, glm::vec3> colours = {
        {"Grass", {0.35f, 0.62f, 0.24f}}, {"Dirt", {0.47f, 0.33f, 0.2f}},  {"Stone", {0.5f, 0.5f, 0.52f}},
        {"Floor", {0.2f, 0.2f, 0.22f}},   {"OakLog", {0.42f, 0.3f, 0.18f}}, {"OakLeaves", {0.2f, 0.45f, 0.15f}},
        {"Ore", {0.45f, 0.42f, 0.4f}},    {"Blades", {0.3f, 0.6f, 0.2f}},   {"Poppy", {0.85f, 0.15f, 0.1f}},
        {"Dandelion", {0.95f, 0.85f, 0.2f}}, {"Cornflower", {0.3f, 0.4f, 0.9f}}, {"Warning", {0.9f, 0.7f, 0.1f}}};
    std::vector<RgbaImage> layers(textures.layers.size(), RgbaImage{16, 16, std::vector<std::uint8_t>(16 * 16 * 4)});
    for (const auto& [path, layer] : textures.layers) {
        glm::vec3 c(0.8f);
        for (const auto& [name, colour] : colours)
            if (path.find(name) != std::string::npos) c = colour;
        const bool plant = path.find("Blades") != std::string::npos || path.find("Poppy") != std::string::npos ||
                           path.find("Dandelion") != std::string::npos || path.find("Cornflower") != std::string::npos;
        auto& px = layers[layer].pixels;
        for (std::uint32_t i = 0; i < 256; ++i) {
            const float grain = 0.85f + 0.3f * static_cast<float>((i * 2654435761u >> 13) % 100) / 100.0f;
            const std::uint32_t x = i % 16, y = i / 16;
            const bool solid = !plant || (x % 5 == 2 && y < 12) || (y < 4 && x % 3 == 0);
            for (int k = 0; k < 3; ++k) px[i * 4 + k] = static_cast<std::uint8_t>(std::min(255.0f, c[k] * grain * 255.0f));
            px[i * 4 + 3] = solid ? 255 : 0;
        }
    }
    return layers;
}

// The made object; on failure an empty one, with the reason printed and `failed` set.
template <typename T>
T take(std::variant<T, std::string> made, bool& failed) {
    if (auto* e = std::get_if<std::string>(&made)) {
        std::fprintf(stderr, "%s\n", e->c_str());
        failed = true;
        return T{};
    }
    return std::move(std::get<T>(made));
}

gl::Program program(const std::string& id, const std::string& vertex, const std::string& fragment,
                    const std::string& geometry = "") {
    const std::string dir = std::string(KEST_SOURCE_DIR) + "/mods/kestrunia/assets/shaders/";
    auto built = load_shader_program(id, dir + vertex, dir + fragment,
                                     geometry.empty() ? std::nullopt : std::optional<std::string>(dir + geometry));
    if (auto* e = std::get_if<std::string>(&built)) {
        std::fprintf(stderr, "%s\n", e->c_str());
        return {};
    }
    return std::move(std::get<gl::Program>(built));
}

void BM_FrameGpuTimeRD3(benchmark::State& state) {
    auto context = gl::HeadlessContext::create();
    if (auto* why = std::get_if<std::string>(&context)) {
        state.SkipWithError(why->c_str());
        return;
    }
    static const Terrain terrain(3);
    const World& world = terrain.world();
    const glm::uvec2 size(1280, 720);

    bool failed = false;
    auto textures = take(VoxelTextureArray::create(base_layers(terrain.content.textures), {}), failed);
    auto ring = take(FaceRing::create(8u << 20), failed);
    auto voxels = take(VoxelPass::create(ring), failed);
    auto gbuffer = take(GBuffer::create(size), failed);
    auto resources = take(PassResources::create(), failed);
    auto light_program = take(load_compute_program(std::string(KEST_SOURCE_DIR) + "/mods/kestrunia/assets/shaders/lighting.comp"), failed);
    const gl::Program sky = program("Skybox:Kestrunia", "sky.vert", "sky.frag");
    const gl::Program chunks = program("ChunkVoxelStandard:Kestrunia", "chunk_voxel.vert", "voxel.frag", "voxel_face.geom");
    const gl::Program lighting = program("Lighting:Kestrunia", "fullscreen.vert", "lighting.frag");
    const gl::Program blur = program("Blur:Kestrunia", "fullscreen.vert", "blur.frag");
    const gl::Program final_blit = program("FinalBlit:Kestrunia", "fullscreen.vert", "final_blit.frag");
    if (failed || !sky || !chunks || !lighting || !blur || !final_blit) {
        state.SkipWithError("the renderer could not be set up");
        return;
    }
    auto window_color = take(gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Rgba8, size.x, size.y}), failed);
    auto window_depth = take(gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Depth32f, size.x, size.y}), failed);
    const gl::Texture* colors[] = {&window_color};
    auto window = take(gl::Framebuffer::create(colors, &window_depth), failed);

    // The camera above the ground near the origin, looking along +x and a little down.
    Camera camera;
    std::int64_t ground = 100;
    while (ground > 0 && !(world.get_voxel(8, ground, 8) && (*world.get_voxel(8, ground, 8))->prefab->model)) --ground;
    camera.position = {8.5, static_cast<double>(ground) + 6.5, 8.5};
    camera.rotation = glm::quat_cast(glm::mat3(glm::lookAt(glm::vec3(camera.position),
                                                           glm::vec3(camera.position) + glm::vec3(1.0f, -0.3f, 0.35f),
                                                           glm::vec3(0, 1, 0))));
    camera.aspect = static_cast<float>(size.x) / static_cast<float>(size.y);

    // Every chunk meshed and uploaded before the measurement.
    ChunkRenderRecords records;
    ChunkDrawList list;
    MeshPool pool;
    const auto [cx, cz] = camera_chunk_column(camera.position);
    std::size_t jobs = 0;
    plan_chunk_draws(world, records, {cx, cz, 3, ring.position(), ring.capacity()},
                     [&](const Chunk& c) { pool.submit(c), ++jobs; }, list);
    pool.wait_for_results(jobs, 60s);
    collect_meshes(pool, records, ring, jobs);

    LightingSettings settings;
    settings.requested_size = *lighting_quality_size("potato");
    settings.apply_render_distance(3);
    auto light = take(Lighting::create(settings.requested_size), failed);
    if (failed) {
        state.SkipWithError("the light volume could not be made");
        return;
    }
    const Assets no_settings;
    // Let the light settle in before measuring (sun from the top of the box down to the ground).
    for (int i = 0; i < 40; ++i) light.update(settings, no_settings, world, camera.position, light_program, false);

    enum Pass { kLight, kSky, kClear, kChunks, kLighting, kBlur, kFinal, kPasses };
    const char* names[kPasses] = {"light_step_ms", "sky_ms",  "clear_ms", "chunks_ms",
                                  "lighting_ms",   "blur_ms", "final_ms"};
    // Each pass is timed from issue to finish: glFinish before and after it. Mesa's software
    // rasteriser runs the commands on the CPU, and its timer queries do not cover that work.
    // With LP_NUM_THREADS=0 the rasteriser runs on this thread, and its CPU time is the pass's cost
    // however loaded the machine is: "main_thread_cpu_ms" is then the frame's work on one core.
    double totals[kPasses] = {}, frame_ms[kPasses] = {}, cpu_ms[kPasses] = {}, cpu_total = 0, chunk_cpu = 0;
    std::uint64_t faces = 0;
    for (auto _ : state) {
        list.clear();
        const FrameMatrices m = FrameMatrices::of(camera);
        plan_chunk_draws(world, records, {cx, cz, 3, ring.position(), ring.capacity(), m.projection * m.world_view},
                         [](const Chunk&) {}, list);
        window.clear_color(0, 0, 0, 0, 1);
        window.clear_depth(1.0f);
        auto timed = [&](Pass p, auto&& run) {
            glFinish();
            const auto start = std::chrono::steady_clock::now();
            const auto cpu_start = thread_cpu_time();
            run();
            glFinish();
            frame_ms[p] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            cpu_ms[p] = std::chrono::duration<double, std::milli>(thread_cpu_time() - cpu_start).count();
        };
        timed(kLight, [&] { light.update(settings, no_settings, world, camera.position, light_program, false); });
        timed(kSky, [&] { sky_pass(resources, sky, {m.projection, m.rotation, settings.horizon_color, settings.zenith_color}, window.target()); });
        timed(kClear, [&] { gbuffer.begin_geometry(); });
        timed(kChunks, [&] {
            voxels.draw_chunks(chunks, ring, list,
                               {m.projection, m.world_view, &textures.texture(), &light.lighting_out, &textures.cutout_layers(),
                                settings.sun_light(), light.origin});
        });
        timed(kLighting, [&] {
            lighting_pass(resources, lighting, {&light.lighting_out, settings.sun_light(), m.inverse_relative_view, m.inverse_projection}, gbuffer);
        });
        timed(kBlur, [&] { blur_pass(resources, blur, gbuffer); });
        timed(kFinal, [&] {
            final_pass(resources, final_blit, gbuffer,
                       {m.inverse_projection, m.inverse_relative_view, settings.horizon_color, settings.horizon_color,
                        settings.fog_start, settings.fog_end},
                       window.target());
        });
        double frame = 0;
        for (int p = 0; p < kPasses; ++p) {
            totals[p] += frame_ms[p];
            frame += frame_ms[p];
            cpu_total += cpu_ms[p];
        }
        chunk_cpu += cpu_ms[kChunks];
        state.SetIterationTime(frame / 1000.0);
        for (const auto& c : list.commands) faces += c.count;
    }
    for (int p = 0; p < kPasses; ++p) state.counters[names[p]] = totals[p] / static_cast<double>(state.iterations());
    state.counters["main_thread_cpu_ms"] = cpu_total / static_cast<double>(state.iterations());
    state.counters["chunks_main_thread_cpu_ms"] = chunk_cpu / static_cast<double>(state.iterations());
    state.counters["chunk_draws"] = static_cast<double>(list.commands.size());
    state.counters["faces"] = static_cast<double>(faces / std::max<std::uint64_t>(state.iterations(), 1));
    if (const char* ppm = std::getenv("KEST_RENDER_BENCH_PPM")) {
        const auto rgba = window_color.read_rgba8();
        if (std::FILE* out = std::fopen(ppm, "wb")) {
            std::fprintf(out, "P6\n%u %u\n255\n", size.x, size.y);
            for (std::uint32_t row = size.y; row-- > 0;)  // the picture's top row is GL's last
                for (std::uint32_t x = 0; x < size.x; ++x) std::fwrite(&rgba[(std::size_t{row} * size.x + x) * 4], 1, 3, out);
            std::fclose(out);
        }
    }
}
BENCHMARK(BM_FrameGpuTimeRD3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
