#include <gtest/gtest.h>

#include "app_audio.hpp"
#include "support/fake_audio_engine.hpp"

using namespace kest;

TEST(PlayerAudioOutput, PlaysSoundsTheLookupFindsAndIgnoresTheRest) {
    auto engine = std::make_shared<test::FakeAudioEngine>();
    PlayerAudioOutput audio(AudioPlayerCell::make(AudioPlayer(engine)));
    const SoundIdentifier click("UIInteract-1:Kestrunia");
    auto sound = std::make_shared<const StaticSoundData>(StaticSoundData{44100, 1, std::vector<std::int16_t>(10)});

    audio.play(click, "UI:Kestrunia");  // no client assets yet: nothing to look in
    EXPECT_EQ(engine->live_tracks(), 0u);

    audio.set_sound_lookup([&](const SoundIdentifier& id) { return id == click ? sound : SoundHandle{}; });
    audio.play(SoundIdentifier("Missing:Kestrunia"), "UI:Kestrunia");
    EXPECT_EQ(engine->track_playing(sound), nullptr);
    audio.play(click, "UI:Kestrunia");
    EXPECT_NE(engine->track_playing(sound), nullptr);

    audio.kill();  // fades the named tracks out; a new sound starts on a fresh track
    audio.play(click, "UI:Kestrunia");
    EXPECT_EQ(engine->live_tracks(), 2u);
}
