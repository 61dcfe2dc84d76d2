/*
 * Drives the GPU light volumes. read_lighting_settings pulls fog and box size from the assets.
 * update then re-creates the volumes when the size changes, and either warms up or counts down
 * frames_between before one step. A warm-up runs many steps a frame, each waited on the GPU, until
 * the output stops changing or the time limit passes. Each step builds the box round the camera,
 * uploads the world's voxel light values, and binds the four volumes. It then dispatches the
 * program with the offset from the last origin and swaps the read and write state.
 */
#include "lighting.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "assets/mod.hpp"
#include "assets/setting.hpp"
#include "gl/sync.hpp"
#include "physics.hpp"
#include "world.hpp"

namespace kest {

namespace {

// Truncated toward zero, saturated to 64 bits; not-a-number gives 0.
std::int64_t saturating_trunc(double v) { return physics::floor_to_i64(std::trunc(v)); }

std::int32_t clamp_to_i32(std::int64_t v) {
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// Adds in unsigned arithmetic, so a sum past the 64-bit range wraps instead of being undefined.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// The same wrapping on 32 bits, used for origins and the offset between two of them.
std::int32_t wrapping_sub32(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// One 3D texture of the given format with a single level.
std::variant<gl::Texture, std::string> volume(gl::TextureFormat format, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return gl::Texture::create({gl::TextureKind::Tex3D, format, x, y, z, 1, 0});
}

}  // namespace

void LightingSettings::apply_render_distance(std::int64_t r) {
    // Example: r = 8 gives fog_start 224 and fog_end 256; r = 0 gives 0 and 0.
    const auto low = static_cast<std::uint32_t>(r < 0 ? 0 : r);
    // The guard keeps low - 1 from wrapping when low is 0.
    fog_start = static_cast<float>((low > 0 ? low - 1 : 0u) * 32u);
    fog_end = static_cast<float>(low * 32u);
}

std::optional<glm::uvec3> lighting_quality_size(std::string_view quality) {
    if (quality == "potato") return glm::uvec3(32, 32, 32);
    if (quality == "low") return glm::uvec3(64, 48, 64);
    if (quality == "medium") return glm::uvec3(96, 64, 96);
    if (quality == "high") return glm::uvec3(128, 96, 128);
    if (quality == "ultra") return glm::uvec3(160, 128, 160);
    return std::nullopt;
}

bool read_lighting_settings(const Assets& assets, LightingSettings& settings) {
    // Each nested test fails quietly, leaving the old value when a setting is missing or of
    // another kind.
    if (auto distance = assets.get_setting(SettingIdentifier("RenderDistance:Kestrunia")))
        if (auto r = distance->get_integer()) settings.apply_render_distance(*r);
    if (auto quality = assets.get_setting(SettingIdentifier("LightingQuality:Kestrunia")))
        if (auto text = quality->get_value())
            if (auto size = lighting_quality_size(*text)) settings.requested_size = *size;
    auto debug = assets.get_setting(SettingIdentifier("LightingDebug:Kestrunia"));
    // A missing debug setting counts as off.
    return debug && debug->is_current_toggled_on();
}

LightBox LightBox::around(const glm::dvec3& camera, glm::uvec3 size) {
    LightBox box;
    const glm::dvec3 c = camera;
    for (int i = 0; i < 3; ++i) {
        const std::int64_t centre = saturating_trunc(c[i]);
        const auto half = static_cast<std::int64_t>(size[i] / 2);
        box.min[i] = wrapping_add(centre, -half);
        box.max[i] = wrapping_add(centre, half - 1);
        // Example: camera x = -3.7 with size 32 gives centre -3 and half 16, so min -19, max 12
        // (32 voxels) and origin -19.
        box.origin[i] = wrapping_sub32(clamp_to_i32(centre), static_cast<std::int32_t>(half));
    }
    return box;
}

std::size_t flashlight_index(glm::uvec3 size) {
    // Example: size 32³ gives 32 * (32 * 16 + 16) + 16 = 16912, the voxel at (16, 16, 16).
    return std::size_t{size.x} * (std::size_t{size.y} * (size.z / 2) + size.y / 2) + size.x / 2;
}

std::variant<Lighting, std::string> Lighting::create(glm::uvec3 size) {
    // Zero sizes are refused before any texture is made.
    if (size.x == 0 || size.y == 0 || size.z == 0) return std::string("light volume: a zero size");
    Lighting l;
    l.size = size;
    using gl::TextureFormat;
    // Moves a made texture into its field, or returns the error with the light volume prefix.
    auto take = [](std::variant<gl::Texture, std::string>&& made, gl::Texture& into) -> std::optional<std::string> {
        if (auto* e = std::get_if<std::string>(&made)) return "light volume: " + *e;
        into = std::move(std::get<gl::Texture>(made));
        return std::nullopt;
    };
    if (auto e = take(volume(TextureFormat::R32ui, size.x, size.y, size.z), l.voxel_map)) return *e;
    if (auto e = take(volume(TextureFormat::R11fG11fB10f, size.x * 7, size.y, size.z), l.lighting_read)) return *e;
    if (auto e = take(volume(TextureFormat::R11fG11fB10f, size.x * 7, size.y, size.z), l.lighting_write)) return *e;
    if (auto e = take(volume(TextureFormat::R11fG11fB10f, size.x, size.y, size.z), l.lighting_out)) return *e;
    // The new object starts unsettled with countdown and origin at 0, so its first updates warm
    // up.
    return l;
}

std::optional<std::string> Lighting::update(LightingSettings& settings, const Assets& assets, const World& world,
                                            const glm::dvec3& camera, const gl::Program& program, bool gui) {
    // Assigning a new Lighting replaces every member, clock and max_warm_up_seconds included; on
    // failure nothing is assigned.
    if (settings.requested_size != size) {
        auto made = create(settings.requested_size);
        if (auto* error = std::get_if<std::string>(&made)) return *error;
        *this = std::move(std::get<Lighting>(made));
    }
    const bool debug = read_lighting_settings(assets, settings);
    if (debug && gui) lighting_tools_window(settings);
    // With simulation off, no steps or warm-up run and the countdown stays where it was.
    if (!settings.simulate) return std::nullopt;
    // The jump test needs a previous step's origin and is skipped during a warm-up.
    if (stepped_ && settled) {
        // A jump of more than half the box leaves too little of the old state to build on.
        const LightBox box = LightBox::around(camera, settings.requested_size);
        for (int i = 0; i < 3; ++i) {
            // Example: with x size 64 (half 32), a move of 40 voxels unsettles and a move of 32
            // does not.
            const std::int64_t moved = std::abs(static_cast<std::int64_t>(box.origin[i]) - origin[i]);
            if (moved > static_cast<std::int64_t>(settings.requested_size[i] / 2)) unsettle();
        }
    }
    // A warm-up ignores the countdown and runs every update.
    if (!settled) return warm_up(settings, world, camera, program);
    if (countdown > 0) {
        --countdown;
        return std::nullopt;
    }
    // With frames_between 2, steps fall on every third update.
    countdown = settings.frames_between;
    return step(settings, world, camera, program);
}

void Lighting::unsettle() {
    settled = false;
    warm_up_steps = 0;
    warm_up_seconds = 0.0;
    warm_up_cut_short = false;
    last_check_.clear();
    warm_up_began_.reset();
}

std::optional<std::string> Lighting::warm_up(const LightingSettings& settings, const World& world,
                                             const glm::dvec3& camera, const gl::Program& program) {
    using Clock = std::chrono::steady_clock;
    auto now = [&] { return clock ? clock() : Clock::now(); };
    // Set once per warm-up and kept across frames, so the deadline counts from the warm-up's first
    // step.
    if (!warm_up_began_) warm_up_began_ = now();
    const Clock::time_point deadline =
        *warm_up_began_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(max_warm_up_seconds));
    // No step starts past the deadline, and each is waited for on the GPU, so that the time looked
    // at is the light's own: a slow driver ends the warm-up within a step of its time, not a batch.
    // The first step of a warm-up always runs, so that the light shown comes from a step.
    std::uint32_t steps = 0;
    for (; steps < kWarmUpStepsPerFrame; ++steps) {
        const Clock::time_point at = now();
        if (warm_up_steps > 0 && at >= deadline) break;
        if (auto error = step(settings, world, camera, program)) return error;
        ++warm_up_steps;
        // Time left before the deadline; the fence wait below is bounded by it and is 0 once it
        // has passed.
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - at).count();
        gl::Fence::insert().wait(left > 0 ? static_cast<std::uint64_t>(left) : 0);
    }
    // Settled when a whole batch of steps changed nothing that shows.
    if (steps == kWarmUpStepsPerFrame) {
        std::vector<float> out = lighting_out.read_rgb_float();
        // After unsettle last_check_ is empty, so the first full batch only stores a baseline, and
        // settling takes at least two full batches.
        if (out.size() == last_check_.size()) {
            float change = 0.0f;
            for (std::size_t i = 0; i < out.size(); ++i) change = std::max(change, std::fabs(out[i] - last_check_[i]));
            settled = change <= kSettledChange;
        }
        last_check_ = std::move(out);
    }
    const Clock::time_point ended = now();
    warm_up_seconds = std::chrono::duration<double>(ended - *warm_up_began_).count();
    // Passing the deadline ends the warm-up as settled, marked as cut short.
    if (!settled && ended >= deadline) settled = warm_up_cut_short = true;
    if (settled) {
        // The baseline is freed and the start cleared, so the next warm-up begins afresh.
        last_check_ = {};
        warm_up_began_.reset();
    }
    return std::nullopt;
}

std::optional<std::string> Lighting::step(const LightingSettings& settings, const World& world,
                                          const glm::dvec3& camera, const gl::Program& program) {
    // The box uses the requested size even while the state volumes still have the old one.
    const glm::uvec3 s = settings.requested_size;
    const LightBox box = LightBox::around(camera, s);
    std::vector<VoxelLightValue> data =
        world.get_voxel_light({box.min.x, box.min.y, box.min.z}, {box.max.x, box.max.y, box.max.z});
    // Any count other than x * y * z voxels is refused before anything is uploaded.
    if (data.size() != std::size_t{s.x} * s.y * s.z) return std::string("light volume: the box is too large");
    // The flashlight replaces the value of the camera's voxel in this upload only.
    if (settings.flashlight) data[flashlight_index(s)] = kFlashlightValue;

    // voxel_map follows the requested size, because the upload must match the box.
    if (voxel_map.width() != s.x || voxel_map.height() != s.y || voxel_map.depth() != s.z) {
        auto made = volume(gl::TextureFormat::R32ui, s.x, s.y, s.z);
        if (auto* error = std::get_if<std::string>(&made)) return "light volume: " + *error;
        voxel_map = std::move(std::get<gl::Texture>(made));
    }
    voxel_map.upload_r32ui(data);

    // How far the box moved since the last step. Example: origin x from 10 to 12 gives 2. The
    // first step after create measures from origin 0.
    const glm::ivec3 read_offset(wrapping_sub32(box.origin.x, origin.x), wrapping_sub32(box.origin.y, origin.y),
                                 wrapping_sub32(box.origin.z, origin.z));
    // The && chain stops at the first volume the program cannot bind.
    const bool bound = program.set_image("lighting_read", lighting_read, GL_READ_ONLY) &&
                       program.set_image("lighting_write", lighting_write, GL_WRITE_ONLY) &&
                       program.set_image("voxel_map", voxel_map, GL_READ_WRITE) &&
                       program.set_image("lighting_out", lighting_out, GL_WRITE_ONLY);
    if (!bound) return "light program '" + program.label() + "' lacks the light volumes as image uniforms";
    program.set("read_offset", read_offset);
    program.set("decay_rate", settings.decay_rate);
    program.set("sun_light", settings.sun_light());
    // The index of the box's top layer.
    program.set("sun_height", s.y - 1);
    // Rounds up to whole groups of 10: a size of 32 gives 4 groups, 96 gives 10.
    program.dispatch((s.x + 9) / 10, (s.y + 9) / 10, (s.z + 9) / 10);
    // The next step reads what this one wrote, and the renderers read lighting_out.
    KEST_GL(glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT));
    origin = box.origin;
    stepped_ = true;
    // Swapped after the dispatch, so the next step reads what this one wrote.
    std::swap(lighting_read, lighting_write);
    return std::nullopt;
}

}  // namespace kest
