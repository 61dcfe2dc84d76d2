/*
 * Checks AudioPlayer against FakeAudioEngine, which records every volume, play, placement,
 * listener pose, fade and track lifetime it is given. Volumes reach the engine in decibels, 20 *
 * log10 of the setting value. update applies mod settings to live tracks at once and clamps at -60
 * dB, while a track made later starts at its remembered value without that clamp. One-shot 3D
 * sounds are limited to one per entity until a listener update finds the entity gone, and kill
 * fades tracks out while holding them until the next kill. VolumeSettings builds the registry that
 * update reads from Assets.
 */
#include "audioplayer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "assets/mod.hpp"
#include "assets/setting.hpp"
#include "support/fake_audio_engine.hpp"
#include "support/test_world.hpp"

namespace kest {
namespace {

using test::FakeAudioEngine;

constexpr double inf = std::numeric_limits<double>::infinity();

// Each call makes a new handle, so track_playing can tell tracks apart by the sound played on
// them; the 100 samples are silent.
SoundHandle tone() {
    auto data = std::make_shared<StaticSoundData>();
    data->sample_rate = 22050;
    data->channels = 1;
    data->samples.assign(100, 0);
    return data;
}

struct VolumeSettings {
    Assets assets;

    // The first set for an id registers a float slider setting with default 1.0; later sets change
    // the current value of that same setting.
    void set(std::string_view id, SettingValue value) {
        auto& slot = assets.settings[SettingIdentifier(id)];
        if (!slot) {
            slot = std::make_shared<const Setting>(SettingBuilder(id, std::string(id), "Audio", "Volume", 0,
                                                                  {SettingBehavior::FloatSliderSetting{0.0, 1.0}},
                                                                  SettingValue::floating(1.0))
                                                       .to_setting());
        }
        slot->set_current(std::move(value));
    }
    void set(std::string_view id, double v) { set(id, SettingValue::floating(v)); }
};

struct AudioPlayerTest : ::testing::Test {
    std::shared_ptr<FakeAudioEngine> engine = std::make_shared<FakeAudioEngine>();
    AudioPlayer player{engine};
    VolumeSettings settings;
    SoundHandle sound = tone();

    double last_volume(const std::string& track_name) {
        player.play(track_name, sound);
        const auto* t = engine->track_playing(sound);
        EXPECT_NE(t, nullptr);
        // NaN when nothing was recorded, so the caller's comparison fails instead of reading an
        // empty vector.
        return t && !t->volumes.empty() ? t->volumes.back() : std::nan("");
    }
};

TEST_F(AudioPlayerTest, GameTracksFollowTheirVolumeSettings) {
    struct Case {
        std::string track;
        std::string setting;
        double value;
        double decibels;
    };
    // 2.0 gives about +6.02 dB, so values above 1 are not clamped; 0.0001 would be -80 dB and is
    // raised to -60.
    const Case cases[] = {
        {"Music:Kestrunia", "MusicVolume:Kestrunia", 0.5, 20 * std::log10(0.5)},
        {"UI:Kestrunia", "UIVolume:Kestrunia", 0.25, 20 * std::log10(0.25)},
        {"Chat:Kestrunia", "ChatVolume:Kestrunia", 1.0, 0.0},
        {"Machine:Kestrunia", "MachineVolume:Kestrunia", 2.0, 20 * std::log10(2.0)},
        {"Player:Kestrunia", "PlayerVolume:Kestrunia", 0.0001, -60.0},  // clamped: -60 dB, not silent
        // A volume of 0 on a playing track is the quietest level, not silence.
        {"Music:Kestrunia", "MusicVolume:Kestrunia", 0.0, -60.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.track + " = " + std::to_string(c.value));
        player.play(c.track, sound);  // the track exists before the setting is applied
        settings.set(c.setting, c.value);
        player.update(settings.assets);
        const auto* t = engine->track_playing(sound);
        ASSERT_NE(t, nullptr);
        EXPECT_NEAR(t->volumes.back(), c.decibels, 1e-9);
        player.kill();
    }
    // tweened stays false: update sets the new volume directly instead of fading to it.
    EXPECT_FALSE(engine->tweened) << "volume settings apply at once";
}

TEST_F(AudioPlayerTest, NewTrackStartsAtTheRememberedVolumeUnclamped) {
    // A track made while its setting is 0 starts silent; a name no setting controls plays at
    // 1.0 unless a volume was remembered for it.
    settings.set("MusicVolume:Kestrunia", 0.0);
    player.update(settings.assets);
    // A setting of 0 gives 20 * log10(0) = -inf at creation, not the -60 that update would apply.
    EXPECT_EQ(last_volume("Music:Kestrunia"), -inf);
    // No setting and no remembered volume means 1.0, which is 0 dB.
    EXPECT_EQ(last_volume("Bells:SomeMod"), 0.0);
    player.track_volume("Horns:SomeMod", 0.5);
    EXPECT_NEAR(last_volume("Horns:SomeMod"), 20 * std::log10(0.5), 1e-12);
}

TEST_F(AudioPlayerTest, MasterVolumeIsSetFirstTimeThenOnlyOnChange) {
    settings.set("MasterVolume:Kestrunia", 0.5);
    // Two updates with the same value make one engine call.
    player.update(settings.assets);
    player.update(settings.assets);
    ASSERT_EQ(engine->main_volumes.size(), 1u);
    EXPECT_NEAR(engine->main_volumes[0], 20 * std::log10(0.5), 1e-12);
    settings.set("MasterVolume:Kestrunia", 0.25);
    player.update(settings.assets);
    player.update(settings.assets);
    ASSERT_EQ(engine->main_volumes.size(), 2u);
    EXPECT_NEAR(engine->main_volumes[1], 20 * std::log10(0.25), 1e-12);
}

TEST_F(AudioPlayerTest, UnusableVolumeSettingsNeverReachTheEngineAsNaN) {
    // Settings are mod data: a missing one, one of another kind, a negative or a NaN value.
    struct Case {
        const char* what;
        std::optional<SettingValue> value;  // nothing: the setting is not registered
        double decibels;
    };
    // A missing or integer setting leaves the volume at 1.0, 0 dB; a negative or NaN value becomes
    // -inf, so no NaN reaches the engine.
    const Case cases[] = {
        {"missing", std::nullopt, 0.0},
        {"integer", SettingValue::integer(1), 0.0},
        {"negative", SettingValue::floating(-0.5), -inf},
        {"NaN", SettingValue::floating(std::nan("")), -inf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh engine per case, so main_volumes counts only this case's updates.
        auto fresh = std::make_shared<FakeAudioEngine>();
        AudioPlayer p(fresh);
        VolumeSettings s;
        if (c.value) s.set("MasterVolume:Kestrunia", *c.value);
        p.update(s.assets);
        p.update(s.assets);
        ASSERT_EQ(fresh->main_volumes.size(), 1u) << "a steady bad value is applied once, not every frame";
        EXPECT_EQ(fresh->main_volumes[0], c.decibels);
    }
}

TEST_F(AudioPlayerTest, OneshotPlaysOncePerEntityUntilItLeavesTheWorld) {
    test::WorldContent content;
    World world("w", 1);
    const EntityId mob = world.spawn_entity(content.entity_at({1, 2, 3}));
    const EntityId other = world.spawn_entity(content.entity_at({0, 0, 0}));
    const SoundHandle second_sound = tone();

    // True when it plays; the position is handed on as floats, and -3.25 is exact in float.
    EXPECT_TRUE(player.play_oneshot_3d(mob, "Machine:Kestrunia", {1.5, 2.5, -3.25}, sound, 2.0, 16.0));
    // The same entity again, also with another sound or track: nothing plays.
    EXPECT_FALSE(player.play_oneshot_3d(mob, "Machine:Kestrunia", {1, 2, 3}, sound, 2.0, 16.0));
    EXPECT_FALSE(player.play_oneshot_3d(mob, "Player:Kestrunia", {1, 2, 3}, second_sound, 2.0, 16.0));
    EXPECT_EQ(engine->track_playing(second_sound), nullptr);
    // Another entity is not blocked, even on the same track.
    EXPECT_TRUE(player.play_oneshot_3d(other, "Machine:Kestrunia", {0, 0, 0}, second_sound, 1.0, 4.0));

    const auto* t = engine->track_playing(sound);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->plays.size(), 2u);  // both one-shots share the named track
    ASSERT_TRUE(t->plays[0].placement);
    EXPECT_EQ(t->plays[0].placement->position, glm::vec3(1.5f, 2.5f, -3.25f));
    EXPECT_EQ(t->plays[0].placement->min_distance, 2.0f);
    EXPECT_EQ(t->plays[0].placement->max_distance, 16.0f);

    // While the entity exists a frame forgets nothing; once it has gone, it can play again.
    player.update_listener(world, {}, glm::quat(1, 0, 0, 0));
    EXPECT_FALSE(player.play_oneshot_3d(mob, "Machine:Kestrunia", {1, 2, 3}, sound, 2.0, 16.0));
    world.remove_entity(mob);
    EXPECT_FALSE(player.play_oneshot_3d(mob, "Machine:Kestrunia", {1, 2, 3}, sound, 2.0, 16.0))
        << "forgotten only by the next frame's listener update";
    player.update_listener(world, {}, glm::quat(1, 0, 0, 0));
    // The listener update found mob gone, so it plays again; other still exists and stays blocked.
    EXPECT_TRUE(player.play_oneshot_3d(mob, "Machine:Kestrunia", {1, 2, 3}, sound, 2.0, 16.0));
    EXPECT_FALSE(player.play_oneshot_3d(other, "Machine:Kestrunia", {0, 0, 0}, sound, 1.0, 4.0));
}

TEST_F(AudioPlayerTest, ListenerFollowsTheCameraTurnedByTheInverseRotation) {
    World world("w", 1);
    // Not of unit length: the inverse is the conjugate divided by the squared length.
    const glm::quat rotation(2.0f, 0.0f, 2.0f, 0.0f);
    player.update_listener(world, {4.0, -5.0, 6.5}, rotation);
    EXPECT_EQ(engine->listener_position, glm::vec3(4.0f, -5.0f, 6.5f));
    const glm::quat product = engine->listener_orientation * rotation;
    EXPECT_NEAR(product.w, 1.0f, 1e-6f);
    EXPECT_NEAR(glm::length(glm::vec3(product.x, product.y, product.z)), 0.0f, 1e-6f);
}

TEST_F(AudioPlayerTest, KillFadesTracksOutAndTheNextPlayStartsFresh) {
    player.track_volume("Music:Kestrunia", 0.5);
    player.play("Music:Kestrunia", sound);
    const std::uint32_t music = engine->track_playing(sound)->id;
    player.play("UI:Kestrunia", sound);

    player.kill();
    for (const auto& [id, t] : engine->tracks) {
        EXPECT_TRUE(t.alive) << "held so that the fade can finish";
        // Each track is faded over an AudioDuration of 250.
        EXPECT_EQ(t.paused_with, AudioDuration(250));
    }

    const SoundHandle next = tone();
    player.play("Music:Kestrunia", next);
    const auto* fresh = engine->track_playing(next);
    ASSERT_NE(fresh, nullptr);
    // A new track id: the faded track is not reused.
    EXPECT_NE(fresh->id, music);
    EXPECT_FALSE(fresh->paused_with) << "a track made after the fade-out is not faded";
    EXPECT_NEAR(fresh->volumes.back(), 20 * std::log10(0.5), 1e-12) << "the remembered volume";

    // The next fade-out lets the first one's tracks go.
    player.kill();
    // The second kill releases the first kill's tracks and fades the track made since.
    EXPECT_FALSE(engine->tracks.at(music).alive);
    EXPECT_TRUE(engine->tracks.at(fresh->id).alive);
    EXPECT_EQ(engine->tracks.at(fresh->id).paused_with, AudioDuration(250));
}

TEST_F(AudioPlayerTest, AFullEngineDropsSoundsWithoutStoppingTheGame) {
    // The engine holds one track, taken by Music.
    engine->capacity = 1;
    player.play("Music:Kestrunia", sound);
    testing::internal::CaptureStdout();
    player.play("UI:Kestrunia", sound);
    player.play("UI:Kestrunia", sound);
    EXPECT_FALSE(player.play_oneshot_3d(EntityId{7}, "Chat:Kestrunia", {}, sound, 1, 2));
    const std::string out = testing::internal::GetCapturedStdout();
    // Three plays were refused, yet only one line is printed, for UI.
    EXPECT_EQ(out, "Audio | No room for another audio track, not playing on 'UI:Kestrunia'\n");
    EXPECT_EQ(engine->live_tracks(), 1u);
    // Entity 7 counts as played although its Chat one-shot was refused, so this one is refused
    // too.
    EXPECT_FALSE(player.play_oneshot_3d(EntityId{7}, "Music:Kestrunia", {}, sound, 1, 2)) << "used up all the same";
}

}  // namespace
}  // namespace kest
