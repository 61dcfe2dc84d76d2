#pragma once
// GPU light propagation: a box of voxels round the camera whose light a compute program spreads
// from voxel to voxel, one step every few frames. Each step uploads the light property of every
// voxel of the box (voxel_map), runs the program over the box with the previous state shifted by
// how far the box moved, and swaps the two state volumes; the renderers read lighting_out with
// origin. The program (the base mod's "lighting.comp") owns the meaning of the state volumes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <glm/glm.hpp>

#include "gl/program.hpp"
#include "gl/texture.hpp"

namespace kest {

class Assets;
class World;

// The client's lighting settings (they live as long as the client state; not saved).
struct LightingSettings {
    std::uint64_t frames_between = 0;  // frames skipped between steps
    float decay_rate = 0.85f;
    glm::vec3 sun_color{0.95f, 0.956f, 0.913f};
    float sun_intensity = 2.0f;
    glm::vec3 horizon_color{0.515f, 0.61f, 0.7f};
    glm::vec3 zenith_color{0.376f, 0.644f, 0.831f};
    float fog_start = 0.0f;
    float fog_end = 10.0f;
    glm::uvec3 requested_size{16, 16, 16};
    bool simulate = true;
    bool flashlight = false;

    glm::vec3 sun_light() const { return sun_color * sun_intensity; }
    // Fog from the render distance r (in chunks): start (r - 1) x 32, not below 0, end r x 32, on
    // the low 32 bits of r as an unsigned number. A negative r counts as 0.
    void apply_render_distance(std::int64_t r);
};

// The box size a "LightingQuality:Kestrunia" value asks for: potato 32^3, low 64 x 48 x 64,
// medium 96 x 64 x 96, high 128 x 96 x 128, ultra 160 x 128 x 160; nothing for other texts.
std::optional<glm::uvec3> lighting_quality_size(std::string_view quality);

// Reads "RenderDistance:Kestrunia" (fog) and "LightingQuality:Kestrunia" (requested size) into the
// settings; a missing setting or a value of another kind keeps what the settings held. Gives
// whether "LightingDebug:Kestrunia" is on (the "Lighting Tools" window is to be shown).
bool read_lighting_settings(const Assets& assets, LightingSettings& settings);

// The box of one step, from the camera position and the box size (halves by integer division):
// centre = each coordinate truncated toward zero (saturated; not-a-number gives 0); the box runs
// from centre - half to centre + half - 1; origin is the centre clamped to 32 bits minus half.
struct LightBox {
    glm::i64vec3 min{0};
    glm::i64vec3 max{0};
    glm::ivec3 origin{0};
    static LightBox around(const glm::dvec3& camera, glm::uvec3 size);
};

// Index of the camera's voxel in the box's x-fastest list: x * (y * (z / 2) + y / 2) + x / 2.
std::size_t flashlight_index(glm::uvec3 size);
// An opaque voxel emitting red 112, green 112, blue 200.
inline constexpr std::uint32_t kFlashlightValue = 0x321C1C1;

class Lighting {
public:
    // The four volumes at `size` (no contents, one level each): voxel_map and lighting_out
    // x * y * z, the two state volumes 7x * y * z. Countdown 0, origin 0.
    static std::variant<Lighting, std::string> create(glm::uvec3 size);

    // The per-frame update, in this order: re-create the volumes when the requested size differs
    // from theirs (the old state is dropped; countdown and origin start again); read the settings
    // (read_lighting_settings); show the "Lighting Tools" window when the debug setting is on and
    // `gui` is true; then, while simulating, count down, or at 0 reset the countdown to
    // frames_between and run a step. A step after a quality change uses the new size for the box
    // while the volumes keep the old one until the next update. Gives an error text when volumes
    // cannot be made (the old ones stay) or the step is refused.
    //
    // Light spreads one voxel a step, so a new state (new volumes, or a box that jumped more than
    // half its size, as on entering a world) is dark for as many steps as the box is high. Until
    // it has settled (`settled`), each update runs kWarmUpStepsPerFrame steps instead, ignoring
    // the countdown, and compares the output with the previous update's; the world should not be
    // shown meanwhile. A warm-up ends, settled or not, once `max_warm_up_seconds` have passed
    // since its first step (a slow driver, or light that keeps changing because the camera
    // moves): the world is then shown and the light goes on spreading at the countdown's pace.
    // The time is looked at before every step but a warm-up's first, and each step is waited for
    // on the GPU, so the warm-up ends within one step of its time; what the rest of the frame
    // costs (drawing the world it hides, the interface) comes on top.
    std::optional<std::string> update(LightingSettings& settings, const Assets& assets, const World& world,
                                      const glm::dvec3& camera, const gl::Program& program, bool gui = true);
    static constexpr std::uint32_t kWarmUpStepsPerFrame = 16;
    // The largest change of any light value between two warm-up checks that counts as settled.
    static constexpr float kSettledChange = 1e-3f;
    static constexpr double kMaxWarmUpSeconds = 1.5;
    // Starts the warm-up again from the next update (a new world was loaded, say).
    void unsettle();

    // One step over the box round `camera` with the settings' requested size: upload, dispatch
    // ceil(size / 10) work groups, then take the new origin and swap the state volumes. A program
    // that is not a compute program of the expected uniforms is refused with the reason.
    std::optional<std::string> step(const LightingSettings& settings, const World& world, const glm::dvec3& camera,
                                    const gl::Program& program);

    std::uint64_t countdown = 0;
    gl::Texture voxel_map;       // R32UI
    gl::Texture lighting_read;   // R11F_G11F_B10F, 7x wide
    gl::Texture lighting_write;  // R11F_G11F_B10F, 7x wide
    gl::Texture lighting_out;    // R11F_G11F_B10F
    glm::ivec3 origin{0};        // the box's minimum corner at the last step
    glm::uvec3 size{0};
    bool settled = false;
    double max_warm_up_seconds = kMaxWarmUpSeconds;
    std::uint64_t warm_up_steps = 0;  // steps of the current or last warm-up
    // From the start of its first batch to the end of its last, frames between included.
    double warm_up_seconds = 0.0;
    bool warm_up_cut_short = false;  // the last warm-up ended on its time limit, not settled
    // The warm-up's clock; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;

private:
    std::optional<std::string> warm_up(const LightingSettings& settings, const World& world, const glm::dvec3& camera,
                                       const gl::Program& program);
    std::vector<float> last_check_;  // lighting_out at the previous warm-up check
    std::optional<std::chrono::steady_clock::time_point> warm_up_began_;
    bool stepped_ = false;           // origin holds a step's box
};

// The "Lighting Tools" debug window over the settings (the GUI frame must be open).
void lighting_tools_window(LightingSettings& settings);

}  // namespace kest
