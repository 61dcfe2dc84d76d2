#include <gtest/gtest.h>

#include <cmath>

#include <imgui.h>

#include "assets/setting.hpp"
#include "lighting.hpp"
#include "support/gl_fixture.hpp"
#include "support/test_world.hpp"
#include "world.hpp"

using namespace kest;

namespace {

TEST(LightBoxTest, CentreTruncatesTowardZeroAndTheBoxFollowsTheCamera) {
    const LightBox box = LightBox::around({10.7, -3.2, 5.5}, {32, 32, 32});
    EXPECT_EQ(box.min, glm::i64vec3(-6, -19, -11));
    EXPECT_EQ(box.max, glm::i64vec3(25, 12, 20));
    EXPECT_EQ(box.origin, glm::ivec3(-6, -19, -11));
    // Moving from x = 10.9 to 11.1 moves the box one voxel: the step's read offset is (1, 0, 0).
    const glm::ivec3 before = LightBox::around({10.9, 0, 0}, {32, 32, 32}).origin;
    const glm::ivec3 after = LightBox::around({11.1, 0, 0}, {32, 32, 32}).origin;
    EXPECT_EQ(after - before, glm::ivec3(1, 0, 0));
    // Far away and broken coordinates: the box saturates, the origin is clamped to 32 bits.
    const LightBox far = LightBox::around({1e30, NAN, -1e30}, {16, 16, 16});
    EXPECT_EQ(far.min.y, -8);
    EXPECT_EQ(far.origin.x, INT32_MAX - 8);
    EXPECT_EQ(far.origin.z, static_cast<std::int32_t>(static_cast<std::uint32_t>(INT32_MIN) - 8u));
}

TEST(LightingSettingsTest, FogQualityAndFlashlightFromTheTables) {
    LightingSettings s;
    struct Fog {
        std::int64_t r;
        float start, end;
    } fogs[] = {{8, 224, 256}, {0, 0, 0}, {1, 0, 32}, {-3, 0, 0}};
    for (const Fog& f : fogs) {
        s.apply_render_distance(f.r);
        EXPECT_EQ(s.fog_start, f.start) << f.r;
        EXPECT_EQ(s.fog_end, f.end) << f.r;
    }
    EXPECT_EQ(lighting_quality_size("potato"), glm::uvec3(32, 32, 32));
    EXPECT_EQ(lighting_quality_size("high"), glm::uvec3(128, 96, 128));
    EXPECT_EQ(lighting_quality_size("ultra"), glm::uvec3(160, 128, 160));
    EXPECT_EQ(lighting_quality_size("Ultra"), std::nullopt);
    EXPECT_EQ(flashlight_index({96, 64, 96}), 298'032u);
    EXPECT_EQ(flashlight_index({32, 32, 32}), 32u * (32 * 16 + 16) + 16);
}

TEST(LightingSettingsTest, SettingsAreReadFromTheAssetsAndBadValuesKeepThePreviousOnes) {
    Assets assets;
    auto add = [&](std::string_view id, SettingBehavior behavior, SettingValue value) {
        auto s = std::make_shared<const Setting>(
            SettingBuilder(id, std::string(id), "Graphics", "Lighting", 0, std::move(behavior), std::move(value)).to_setting());
        assets.settings.insert_or_assign(s->identifier, s);
        return s;
    };
    LightingSettings s;
    EXPECT_FALSE(read_lighting_settings(assets, s));  // nothing defined: defaults stay
    EXPECT_EQ(s.requested_size, glm::uvec3(16, 16, 16));
    EXPECT_EQ(s.fog_end, 10.0f);

    auto distance = add("RenderDistance:Kestrunia", {SettingBehavior::IntegerSliderSetting{0, 16}}, SettingValue::integer(3));
    auto quality = add("LightingQuality:Kestrunia", {SettingBehavior::Select{}}, SettingValue::string("medium"));
    add("LightingDebug:Kestrunia", {SettingBehavior::Toggle{}}, SettingValue::toggle(true));
    EXPECT_TRUE(read_lighting_settings(assets, s));
    EXPECT_EQ(s.fog_start, 64.0f);
    EXPECT_EQ(s.fog_end, 96.0f);
    EXPECT_EQ(s.requested_size, glm::uvec3(96, 64, 96));

    quality->set_current(SettingValue::string("extreme"));
    distance->set_current(SettingValue::string("far"));
    read_lighting_settings(assets, s);
    EXPECT_EQ(s.requested_size, glm::uvec3(96, 64, 96));
    EXPECT_EQ(s.fog_end, 96.0f);
}

TEST(LightingToolsTest, TheWindowDrawsItsControlsAndLeavesTheSettingsAloneWithoutInput) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    LightingSettings s;
    s.frames_between = 9000;  // beyond the slider: shown at its end, kept as it is
    for (int frame = 0; frame < 2; ++frame) {
        ImGui::NewFrame();
        lighting_tools_window(s);
        ImGui::Render();
    }
    EXPECT_GT(ImGui::GetDrawData()->CmdListsCount, 0);
    EXPECT_EQ(s.frames_between, 9000u);
    EXPECT_EQ(s.decay_rate, LightingSettings{}.decay_rate);
    ImGui::DestroyContext(context);
}

// The base mod's light program over a small box.
class LightStepTest : public kest::test::GlTest {
protected:
    void SetUp() override {
        GlTest::SetUp();
        if (IsSkipped()) return;
        program = kest::test::base_compute_program();
        content.add_voxel(kest::test::voxel_builder("Lamp:Test").with_lighting(opaque_light(192, 128, 64)));
        content.add_voxel("Stone:Test");
        content.add_voxel(kest::test::voxel_builder("Glass:Test").with_lighting(LIGHT_TRANSLUCENT));
        for (std::int64_t y = 0; y < 2; ++y) kest::test::add_chunk(world, content, {0, y, 0});
        settings.sun_intensity = 0.0f;  // block light only, unless a test turns the sun on
        auto made = Lighting::create(settings.requested_size);
        ASSERT_TRUE(std::holds_alternative<Lighting>(made)) << std::get<std::string>(made);
        lighting = std::move(std::get<Lighting>(made));
    }

    void place(glm::ivec3 at, const char* voxel) { world.set_voxel(at.x, at.y, at.z, content.variant(voxel)); }
    void step(glm::dvec3 camera) { ASSERT_EQ(lighting.step(settings, world, camera, program), std::nullopt); }
    // Light of world voxel `at` in the last step's output.
    glm::vec3 light(glm::ivec3 at) {
        const glm::ivec3 p = at - lighting.origin;
        const auto out = lighting.lighting_out.read_rgb_float();
        const std::size_t i = ((std::size_t(p.z) * 16 + std::size_t(p.y)) * 16 + std::size_t(p.x)) * 3;
        return {out[i], out[i + 1], out[i + 2]};
    }
    static void expect_light(glm::vec3 actual, glm::vec3 expected, const char* what) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(actual[c], expected[c], 0.03f * expected[c] + 1e-4f) << what << " " << c;
    }

    kest::test::TestContent content;
    World world{"test", 0};
    gl::Program program;
    LightingSettings settings;
    Lighting lighting;
    const glm::vec3 emitted = glm::vec3(192, 128, 64) / 64.0f;
};

TEST_F(LightStepTest, EachStepSpreadsAnEmittersLightOneVoxelFurther) {
    place({16, 16, 16}, "Lamp:Test");
    place({15, 16, 16}, "Stone:Test");  // blocks the way to -x
    step({16.5, 16.5, 16.5});
    const float d = settings.decay_rate;
    expect_light(light({16, 16, 16}), emitted, "the emitter");
    expect_light(light({17, 16, 16}), emitted * d, "+x");
    expect_light(light({16, 15, 16}), emitted * d, "-y");
    expect_light(light({16, 16, 17}), emitted * d, "+z");
    expect_light(light({18, 16, 16}), glm::vec3(0), "two away after one step");
    expect_light(light({17, 17, 16}), glm::vec3(0), "diagonal after one step");
    expect_light(light({15, 16, 16}), glm::vec3(0), "the stone");

    step({16.5, 16.5, 16.5});
    expect_light(light({18, 16, 16}), emitted * d * d, "two away after two steps");
    expect_light(light({17, 17, 16}), emitted * d * d, "diagonal after two steps");
    expect_light(light({14, 16, 16}), glm::vec3(0), "behind the stone");
    expect_light(light({17, 16, 16}), emitted * d, "steady next to the emitter");
}

TEST_F(LightStepTest, TheStateFollowsTheBoxWhenTheCameraMoves) {
    place({16, 16, 16}, "Lamp:Test");
    step({16.5, 16.5, 16.5});
    const glm::ivec3 first = lighting.origin;
    // One voxel along +x and two down: the next step reads the old state shifted accordingly.
    step({17.5, 14.2, 16.5});
    EXPECT_EQ(lighting.origin - first, glm::ivec3(1, -2, 0));
    const float d = settings.decay_rate;
    expect_light(light({18, 16, 16}), emitted * d * d, "two away, in world place");
    expect_light(light({16, 17, 16}), emitted * d, "one away, in world place");
    expect_light(light({16, 16, 16}), emitted, "the emitter");
}

TEST_F(LightStepTest, SunLightFallsFromTheTopLayerAndTranslucentVoxelsHalveIt) {
    settings.sun_intensity = 1.0f;
    const glm::vec3 sun = settings.sun_light();
    place({16, 20, 16}, "Glass:Test");
    const glm::dvec3 camera{16.5, 16.5, 16.5};  // box y from 8 to 23
    step(camera);
    expect_light(light({10, 23, 10}), sun, "top layer, first step");
    expect_light(light({10, 22, 10}), glm::vec3(0), "below the top, first step");
    for (int i = 0; i < 3; ++i) step(camera);
    expect_light(light({10, 20, 10}), sun, "straight down without decay, one layer a step");
    expect_light(light({10, 19, 10}), glm::vec3(0), "not yet reached");
    expect_light(light({16, 20, 16}), sun * 0.5f, "through glass");
    for (int i = 0; i < 2; ++i) step(camera);
    // Under the glass the sun from the side (decayed once) beats the halved sun from above.
    expect_light(light({16, 19, 16}), sun * settings.decay_rate, "under the glass");
}

TEST_F(LightStepTest, UpdatesStepEveryFramesBetweenPlusOneFramesAndFollowTheQuality) {
    Assets assets;  // no settings: the requested size stays
    lighting.settled = true;  // past the warm-up
    settings.frames_between = 2;
    std::vector<int> stepped;
    glm::ivec3 last = lighting.origin;
    for (int frame = 0; frame < 7; ++frame) {
        ASSERT_EQ(lighting.update(settings, assets, world, {16.5 + frame, 16.5, 16.5}, program, false), std::nullopt);
        if (lighting.origin != last) stepped.push_back(frame);
        last = lighting.origin;
    }
    EXPECT_EQ(stepped, (std::vector<int>{0, 3, 6}));

    // Simulation off: nothing runs, the countdown stays.
    settings.simulate = false;
    const auto countdown = lighting.countdown;
    ASSERT_EQ(lighting.update(settings, assets, world, {99.5, 16.5, 16.5}, program, false), std::nullopt);
    EXPECT_EQ(lighting.origin, last);
    EXPECT_EQ(lighting.countdown, countdown);

    // A new requested size re-creates the volumes and starts the state again.
    settings.simulate = true;
    settings.requested_size = {32, 32, 32};
    ASSERT_EQ(lighting.update(settings, assets, world, {16.5, 16.5, 16.5}, program, false), std::nullopt);
    EXPECT_EQ(lighting.size, glm::uvec3(32, 32, 32));
    EXPECT_EQ(lighting.lighting_read.width(), 7u * 32);
    EXPECT_EQ(lighting.origin, glm::ivec3(0, 0, 0));
}

TEST_F(LightStepTest, AQualityChangeStepsAtTheNewSizeBeforeTheVolumesFollow) {
    Assets assets;
    auto quality = std::make_shared<const Setting>(SettingBuilder("LightingQuality:Kestrunia", "Quality", "Graphics", "Lighting", 0,
                                                                  {SettingBehavior::Select{}}, SettingValue::string("potato"))
                                                       .to_setting());
    assets.settings.insert_or_assign(quality->identifier, quality);
    place({16, 16, 16}, "Lamp:Test");
    // This update reads "potato": its step already uses a 32-voxel box, the volumes are still 16.
    ASSERT_EQ(lighting.update(settings, assets, world, {16.5, 16.5, 16.5}, program, false), std::nullopt);
    EXPECT_EQ(settings.requested_size, glm::uvec3(32, 32, 32));
    EXPECT_EQ(lighting.size, glm::uvec3(16, 16, 16));
    EXPECT_EQ(lighting.voxel_map.width(), 32u);
    EXPECT_EQ(lighting.origin, glm::ivec3(0, 0, 0));
    // The next one makes the volumes at the new size and starts again from origin 0.
    ASSERT_EQ(lighting.update(settings, assets, world, {16.5, 16.5, 16.5}, program, false), std::nullopt);
    EXPECT_EQ(lighting.size, glm::uvec3(32, 32, 32));
    EXPECT_EQ(lighting.origin, glm::ivec3(0, 0, 0));
    const auto out = lighting.lighting_out.read_rgb_float();
    EXPECT_NEAR(out[(std::size_t{16} * 32 * 32 + 16 * 32 + 16) * 3], emitted.x, 0.03f * emitted.x);
}

TEST_F(LightStepTest, AFreshStateWarmsUpUntilSettledAndAJumpStartsItAgain) {
    Assets assets;
    settings.sun_intensity = 1.0f;
    settings.frames_between = 5;
    const glm::dvec3 camera{16.5, 16.5, 16.5};  // box y from 8 to 23
    // The first update already brings the sun down to the bottom of the box: 16 steps.
    ASSERT_EQ(lighting.update(settings, assets, world, camera, program, false), std::nullopt);
    EXPECT_FALSE(lighting.settled);
    EXPECT_EQ(lighting.warm_up_steps, Lighting::kWarmUpStepsPerFrame);
    expect_light(light({10, 8, 10}), settings.sun_light(), "the box's bottom after the first update");
    // The next batch changes nothing: settled, and from then on the countdown applies again.
    ASSERT_EQ(lighting.update(settings, assets, world, camera, program, false), std::nullopt);
    EXPECT_TRUE(lighting.settled);
    EXPECT_EQ(lighting.warm_up_steps, 2 * Lighting::kWarmUpStepsPerFrame);
    const glm::ivec3 settled_at = lighting.origin;
    ASSERT_EQ(lighting.update(settings, assets, world, camera + glm::dvec3(1, 0, 0), program, false), std::nullopt);
    EXPECT_EQ(lighting.origin, settled_at + glm::ivec3(1, 0, 0));
    ASSERT_EQ(lighting.update(settings, assets, world, camera + glm::dvec3(2, 0, 0), program, false), std::nullopt);
    EXPECT_EQ(lighting.origin, settled_at + glm::ivec3(1, 0, 0));  // counting down
    // A jump of more than half the box starts the warm-up again at once.
    ASSERT_EQ(lighting.update(settings, assets, world, camera + glm::dvec3(0, 9, 0), program, false), std::nullopt);
    EXPECT_FALSE(lighting.settled);
    EXPECT_EQ(lighting.warm_up_steps, Lighting::kWarmUpStepsPerFrame);
    expect_light(light({10, 17, 10}), settings.sun_light(), "the new box's bottom");
}

// A warm-up that runs out of time ends unsettled, after no more than its first step when the time
// is 0; the light then spreads at the countdown's pace.
TEST_F(LightStepTest, AWarmUpEndsAtItsTimeLimitAndTheCountdownAppliesAfterIt) {
    Assets assets;
    settings.sun_intensity = 1.0f;
    settings.frames_between = 1;
    lighting.max_warm_up_seconds = 0.0;
    const glm::dvec3 camera{16.5, 16.5, 16.5};
    ASSERT_EQ(lighting.update(settings, assets, world, camera, program, false), std::nullopt);
    EXPECT_TRUE(lighting.settled);
    EXPECT_TRUE(lighting.warm_up_cut_short);
    EXPECT_EQ(lighting.warm_up_steps, 1u);
    // One step on this update, none on the next, one on the one after: each moves the box by the
    // camera's step.
    const glm::ivec3 first = lighting.origin;
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(lighting.update(settings, assets, world, camera + glm::dvec3(i, 0, 0), program, false), std::nullopt);
    EXPECT_EQ(lighting.origin, first + glm::ivec3(3, 0, 0));
    EXPECT_EQ(lighting.warm_up_steps, 1u);
    // A jump starts a new warm-up, with the same limit.
    ASSERT_EQ(lighting.update(settings, assets, world, camera + glm::dvec3(0, 9, 0), program, false), std::nullopt);
    EXPECT_TRUE(lighting.settled);
    EXPECT_EQ(lighting.warm_up_steps, 1u);
}

// The time runs out inside a batch (a slow driver): the steps stop there, not at the batch's end,
// and the world is shown from that update on.
TEST_F(LightStepTest, AWarmUpStopsSteppingWhenItsTimeRunsOutInsideABatch) {
    Assets assets;
    settings.sun_intensity = 1.0f;
    // Half a second a step: 1.5 s hold 3 steps, and the 4th would start at the deadline.
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    lighting.clock = [&] { return start + std::chrono::milliseconds(500) * static_cast<int>(lighting.warm_up_steps); };
    const glm::dvec3 camera{16.5, 16.5, 16.5};
    ASSERT_EQ(lighting.update(settings, assets, world, camera, program, false), std::nullopt);
    EXPECT_EQ(lighting.warm_up_steps, 3u);
    EXPECT_TRUE(lighting.settled);
    EXPECT_TRUE(lighting.warm_up_cut_short);
    EXPECT_DOUBLE_EQ(lighting.warm_up_seconds, 1.5);
}

TEST_F(LightStepTest, TheFlashlightLightsTheCameraVoxel) {
    settings.flashlight = true;
    step({20.5, 18.5, 12.5});
    const glm::vec3 flash = glm::vec3(112, 112, 200) / 64.0f;
    expect_light(light({20, 18, 12}), flash, "the camera's voxel");
    expect_light(light({21, 18, 12}), flash * settings.decay_rate, "next to it");
}

}  // namespace
