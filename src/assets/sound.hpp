#pragma once
// Sounds as mods ship them: MPEG audio files read whole and decoded once into memory, ready to be
// played any number of times. Decoding needs no audio device, so loading runs headless.
//
// Files come from mods and are not trusted: the file's size is checked before it is read, the
// decoded length is bounded while decoding, and a file that is not MPEG audio gives an error text
// instead of stopping the game.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "assets/asset_builders.hpp"
#include "assets/identifier.hpp"
#include "audioplayer.hpp"
#include "platform/audio.hpp"

namespace kest {

struct SoundLimits {
    std::uint64_t max_file_bytes = 32ull << 20;
    // Interleaved 16-bit samples; 128 MiB holds about 12 minutes of 44.1 kHz stereo.
    std::uint64_t max_decoded_bytes = 128ull << 20;
};

// The file at `path`, whole. Failure: "Failed to load sound '" + path + "'. Error: " followed by
// the system's description (or the size that was refused).
std::variant<std::vector<std::uint8_t>, std::string> read_sound_file(const std::string& path,
                                                                     const SoundLimits& limits = {});

// MPEG audio (layers I to III, mono or stereo) decoded to 16-bit samples at the file's own rate.
// The error text says what was wrong with the data, with nothing added.
std::variant<SoundHandle, std::string> decode_sound(std::span<const std::uint8_t> bytes,
                                                    const SoundLimits& limits = {});

// A loaded sound: its decoded data and the player it plays on, so that whoever holds the sound
// can play it without holding the player.
class Sound {
public:
    SoundHandle data;
    SoundIdentifier identifier;
    std::string name;
    AudioPlayerCell player;

    // Plays the whole sound once on the named track. Throws BorrowError when the player is
    // borrowed already (script natives turn that into a script error).
    void play(const std::string& track) const;
    // Once per entity: see AudioPlayer::play_oneshot_3d.
    bool play_oneshot_3d(EntityId entity, const std::string& track, const glm::dvec3& position, double min_distance,
                         double max_distance) const;
};

// Reads and decodes the file at `path` (the path as stored, "./mods/..."). The error text is the
// reading or the decoding error.
std::variant<Sound, std::string> load_sound(SoundIdentifier identifier, std::string name, const std::string& path,
                                            AudioPlayerCell player, const SoundLimits& limits = {});
// The same for a mod's builder (its stored path, identifier and name).
std::variant<Sound, std::string> load_sound(const SoundBuilder& builder, AudioPlayerCell player,
                                            const SoundLimits& limits = {});

}  // namespace kest
