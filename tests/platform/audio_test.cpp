#include "support/source_dir.hpp"
#include "platform/audio.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <thread>

#include "assets/sound.hpp"
#include "audioplayer.hpp"
#include "support/test_world.hpp"

namespace kest {
namespace {

// OpenAL Soft reads its driver list once, at its first use in the process: the tests play through
// its null output, which mixes in real time without a sound card.
const bool null_audio_output = [] { return setenv("ALSOFT_DRIVERS", "null", 1) == 0; }();

using namespace std::chrono_literals;
using Clock = AudioTween::Clock;

TEST(AudioTween, FadesLinearlyAndAnInterruptedFadeNeverJumps) {
    const Clock::time_point t0{};
    AudioTween level(1.0);
    EXPECT_EQ(level.value_at(t0), 1.0);
    level.move_to(0.0, t0, 250ms);
    struct Case {
        AudioDuration at;
        double value;
        bool finished;
    };
    for (const Case c : {Case{0ms, 1.0, false}, Case{125ms, 0.5, false}, Case{250ms, 0.0, true}, Case{900ms, 0.0, true}}) {
        EXPECT_DOUBLE_EQ(level.value_at(t0 + c.at), c.value) << c.at.count();
        EXPECT_EQ(level.finished_at(t0 + c.at), c.finished) << c.at.count();
    }
    // Fading back in half-way through starts from where the level is.
    level.move_to(1.0, t0 + 125ms, 100ms);
    EXPECT_DOUBLE_EQ(level.value_at(t0 + 125ms), 0.5);
    EXPECT_DOUBLE_EQ(level.value_at(t0 + 175ms), 0.75);
    EXPECT_DOUBLE_EQ(level.value_at(t0 + 225ms), 1.0);
    // A zero-length move is at once.
    level.move_to(0.25, t0 + 300ms, 0ms);
    EXPECT_DOUBLE_EQ(level.value_at(t0 + 300ms), 0.25);
}

TEST(AudioTween, DecibelsToGain) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(linear_gain(-inf), 0.0);
    EXPECT_EQ(linear_gain(std::nan("")), 0.0);
    EXPECT_EQ(linear_gain(inf), max_linear_gain);
    EXPECT_NEAR(linear_gain(-60.0), 0.001, 1e-12);
    EXPECT_NEAR(linear_gain(20.0 * std::log10(0.5)), 0.5, 1e-12);
    EXPECT_EQ(spatial_cutoff_hz(0.5, 1.0, 9.0), 24000.0);
    EXPECT_EQ(spatial_cutoff_hz(5.0, 1.0, 9.0), 13000.0);
    EXPECT_EQ(spatial_cutoff_hz(90.0, 1.0, 9.0), 2000.0);
}

SoundHandle sine(double seconds) {
    auto data = std::make_shared<StaticSoundData>();
    data->sample_rate = 22050;
    data->channels = 1;
    const auto frames = static_cast<std::size_t>(seconds * data->sample_rate);
    for (std::size_t i = 0; i < frames; ++i)
        data->samples.push_back(static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i) * 2 * std::numbers::pi * 440 / 22050)));
    return data;
}

// Polls the engine until `done` holds or twenty seconds have passed (its mixing thread may run
// seldom on a busy machine).
bool wait_for(const AudioPlayer& player, const std::function<bool(const AudioStats&)>& done) {
    const auto give_up = Clock::now() + 20s;
    while (Clock::now() < give_up) {
        if (done(player.stats())) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done(player.stats());
}

TEST(OpenAlAudio, PlaysFadesAndFreesThroughTheNullOutput) {
    ASSERT_TRUE(null_audio_output);
    auto opened = open_openal_audio_engine();
    ASSERT_TRUE(opened.engine) << opened.error;
    AudioPlayer player(opened.engine);

    // The committed MP3 (stereo) as a plain sound and, mixed to mono, as a spatial one. A paused
    // track holds them so that they can be counted before they end.
    auto decoded = decode_sound(std::get<std::vector<std::uint8_t>>(
        read_sound_file(std::string(KEST_SOURCE_DIR) + "/tests/fixtures/sound/tone.mp3")));
    ASSERT_TRUE(std::holds_alternative<SoundHandle>(decoded));
    const SoundHandle tone = std::get<SoundHandle>(decoded);
    AudioEngine& engine = *opened.engine;
    const auto track = engine.create_track();
    ASSERT_TRUE(track);
    engine.pause_track(*track, 0ms);
    EXPECT_TRUE(engine.play(*track, tone));
    EXPECT_TRUE(engine.play_spatial(*track, SpatialPlacement{{3, 0, -4}, 1.0f, 10.0f}, tone));
    World world("w", 1);
    player.update_listener(world, {0, 1, 0}, glm::quat(1, 0, 0, 0));
    AudioStats s = engine.stats();
    EXPECT_EQ(s.sounds_paused, 2u);
    EXPECT_EQ(s.sounds_refused, 0u);
    // Resumed, both play their quarter of a second to the end and are freed.
    engine.resume_track(*track, 0ms);
    EXPECT_TRUE(wait_for(player, [](const AudioStats& st) { return st.sounds_playing + st.sounds_paused == 0; }));
    engine.destroy_track(*track);

    // A long sound, faded out: still heard while the fade runs, held paused once it has ended.
    player.play("Music:Kestrunia", sine(3.0));
    ASSERT_EQ(player.stats().sounds_playing, 1u);
    const auto faded_at = Clock::now();
    player.kill();
    EXPECT_TRUE(wait_for(player, [](const AudioStats& st) { return st.sounds_paused == 1; }));
    EXPECT_GE(Clock::now() - faded_at, 200ms) << "the pause waits for the fade";

    // The next sound on that name starts a fresh, audible track beside the held one.
    player.play("Music:Kestrunia", sine(3.0));
    s = player.stats();
    EXPECT_EQ(s.sounds_playing, 1u);
    EXPECT_EQ(s.sounds_paused, 1u);
    EXPECT_EQ(s.tracks, 2u);  // the faded one is held until the next fade-out
}

TEST(OpenAlAudio, BadInputIsRefusedOrRepaired) {
    ASSERT_TRUE(null_audio_output);
    auto opened = open_openal_audio_engine();
    ASSERT_TRUE(opened.engine) << opened.error;
    AudioEngine& engine = *opened.engine;
    const auto track = engine.create_track();
    ASSERT_TRUE(track);

    EXPECT_FALSE(engine.play(*track, nullptr));
    EXPECT_FALSE(engine.play(*track, std::make_shared<StaticSoundData>()));
    EXPECT_FALSE(engine.play(AudioTrackId{track->value + 100}, sine(0.1)));
    EXPECT_EQ(engine.stats().sounds_refused, 3u);

    // Values a script could pass: not finite, or the distances the wrong way round.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(engine.play_spatial(*track, SpatialPlacement{{nan, 0, 1}, -1.0f, -5.0f}, sine(3.0)));
    engine.set_listener({nan, 0, 0}, glm::quat(0, 0, 0, 0));
    engine.set_track_volume(*track, std::nan(""), 0ms);
    engine.set_main_volume(std::numeric_limits<double>::infinity());
    EXPECT_EQ(engine.stats().sounds_playing, 1u);
    engine.destroy_track(*track);
    EXPECT_EQ(engine.stats().tracks, 0u);
}

}  // namespace
}  // namespace kest
