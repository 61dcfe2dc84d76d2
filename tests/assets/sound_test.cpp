/*
 * Exercises sound decoding and loading against a short stereo tone fixture. decode_sound yields
 * either a SoundHandle or an error string, and corrupt input or exceeded SoundLimits must produce
 * that string. read_sound_file and load_sound report missing paths, folders and oversized files
 * with the path and an OS-style message. A loaded Sound is played through a shared
 * AudioPlayerCell, checked here with a fake engine that records each play.
 */
#include "support/source_dir.hpp"
#include "assets/sound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "support/fake_audio_engine.hpp"
#include "support/temp_dir.hpp"

namespace kest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Built from KEST_SOURCE_DIR so the fixture resolves no matter which directory the test runs in.
const std::string tone_path = std::string(KEST_SOURCE_DIR) + "/tests/fixtures/sound/tone.mp3";

// A read failure is reported as a non-fatal failure, and the std::get that follows then throws
// bad_variant_access, so the calling test still stops.
Bytes tone_bytes() {
    auto read = read_sound_file(tone_path);
    if (auto* error = std::get_if<std::string>(&read)) ADD_FAILURE() << *error;
    return std::get<Bytes>(read);
}

// Collapses the result to its error text, or to the word "decoded" on success, so that cases can
// be compared as plain strings.
std::string decode_error(const Bytes& bytes, const SoundLimits& limits = {}) {
    auto decoded = decode_sound(bytes, limits);
    if (auto* error = std::get_if<std::string>(&decoded)) return *error;
    return "decoded";
}

// Samples are interleaved, so frame f of channel c sits at f * channels + c.
double rms(const StaticSoundData& s, std::size_t channel) {
    double sum = 0;
    for (std::size_t f = 0; f < s.frames(); ++f) sum += std::pow(s.samples[f * s.channels + channel], 2.0);
    return std::sqrt(sum / static_cast<double>(s.frames()));
}

TEST(SoundDecode, DecodesTheToneWhole) {
    auto decoded = decode_sound(tone_bytes());
    ASSERT_TRUE(std::holds_alternative<SoundHandle>(decoded)) << std::get<std::string>(decoded);
    const auto& s = *std::get<SoundHandle>(decoded);
    EXPECT_EQ(s.sample_rate, 22050u);
    EXPECT_EQ(s.channels, 2u);
    // 0.25 s; the encoder's lead-in and padding are trimmed from its length tag.
    EXPECT_EQ(s.frames(), 22050u / 4);
    // Both channels carry the sine (amplitude 12,000: RMS about 8,500), not silence or noise.
    EXPECT_NEAR(rms(s, 0), 12000 / std::sqrt(2.0), 1500);
    EXPECT_NEAR(rms(s, 1), 12000 / std::sqrt(2.0), 1500);
}

TEST(SoundDecode, CorruptDataGivesAnErrorText) {
    const Bytes tone = tone_bytes();
    Bytes noise(4096);
    // A xorshift generator with a fixed seed, so the noise is the same on every run; each step
    // keeps only the low byte.
    std::uint64_t x = 0x243F6A8885A308D3ULL;
    for (auto& b : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    const std::string text = "This is not a sound file at all, just words.";
    // A PNG signature padded with zeros to 512 bytes.
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    png.resize(512, 0);
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"text", Bytes(text.begin(), text.end())},
        {"PNG header", png},
        {"noise", noise},
        {"only the first frame header", Bytes(tone.begin(), tone.begin() + 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string error = decode_error(c.bytes);
        EXPECT_NE(error, "decoded");
        // A failure must also carry some text, not just the absence of "decoded".
        EXPECT_FALSE(error.empty());
    }
}

TEST(SoundDecode, SizesAreBoundedBeforeAndWhileDecoding) {
    const Bytes tone = tone_bytes();
    // The first SoundLimits field caps the encoded input, the second the decoded output. Here the
    // 4096-byte output cap trips during decoding, and the 100-byte input cap trips before decoding
    // starts.
    EXPECT_EQ(decode_error(tone, SoundLimits{1 << 20, 4096}), "The decoded sound is too long (more than 4096 bytes)");
    EXPECT_EQ(decode_error(tone, SoundLimits{100, 1 << 20}), "The sound file is too large");

    test::TempDir dir;
    const std::string big = (dir.path / "big.mp3").string();
    // Only the first 1000 bytes of the tone are written, so the file is exactly 1000 bytes long.
    std::ofstream(big, std::ios::binary).write(reinterpret_cast<const char*>(tone.data()), 1000);
    auto read = read_sound_file(big, SoundLimits{999, 1 << 20});
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), "Failed to load sound '" + big + "'. Error: File too large (more than 999 bytes)");
    // The size limit is inclusive: a 1000-byte file fails at a limit of 999 and passes at 1000.
    EXPECT_TRUE(std::holds_alternative<Bytes>(read_sound_file(big, SoundLimits{1000, 1 << 20})));
}

TEST(SoundLoad, MissingFileOrFolderNamesThePath) {
    test::TempDir dir;
    const std::string missing = (dir.path / "missing.mp3").string();
    const std::string folder = dir.path.string();
    // A null engine is enough here, because every load in this test fails before anything is
    // played.
    auto player = AudioPlayerCell::make(AudioPlayer(make_null_audio_engine()));
    const auto error_of = [&](const std::string& path) {
        auto loaded = load_sound(SoundIdentifier("A:B"), "A", path, player);
        return std::holds_alternative<std::string>(loaded) ? std::get<std::string>(loaded) : "loaded";
    };
    EXPECT_EQ(error_of(missing), "Failed to load sound '" + missing + "'. Error: No such file or directory");
    EXPECT_EQ(error_of(folder), "Failed to load sound '" + folder + "'. Error: Is a directory");
    // A builder's path is the stored one, under ./mods/.
    auto from_builder = load_sound(SoundBuilder::create("A:B", "A", "nowhere/a.mp3"), player);
    ASSERT_TRUE(std::holds_alternative<std::string>(from_builder));
    EXPECT_EQ(std::get<std::string>(from_builder),
              "Failed to load sound './mods/nowhere/a.mp3'. Error: No such file or directory");
}

TEST(SoundLoad, ALoadedSoundPlaysThroughItsPlayer) {
    auto engine = std::make_shared<test::FakeAudioEngine>();
    auto player = AudioPlayerCell::make(AudioPlayer(engine));
    auto loaded = load_sound(SoundIdentifier("Tone:Test"), "Tone", tone_path, player);
    ASSERT_TRUE(std::holds_alternative<Sound>(loaded)) << std::get<std::string>(loaded);
    const Sound& sound = std::get<Sound>(loaded);
    EXPECT_EQ(sound.identifier, SoundIdentifier("Tone:Test"));
    EXPECT_EQ(sound.name, "Tone");

    sound.play("UI:Kestrunia");
    EXPECT_TRUE(sound.play_oneshot_3d(EntityId{3}, "UI:Kestrunia", {1, 2, 3}, 1.0, 8.0));
    // Both the plain play and the 3D one-shot land on the same fake track, which is looked up by
    // the sound's data, so two plays are recorded.
    const auto* track = engine->track_playing(sound.data);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->plays.size(), 2u);

    // Playing while the player is borrowed elsewhere is an error, not a second borrow.
    auto held = player.borrow_mut();
    EXPECT_THROW(sound.play("UI:Kestrunia"), BorrowError);
}

}  // namespace
}  // namespace kest
