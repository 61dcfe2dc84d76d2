#pragma once
// The client's one sound output. Sounds play on named tracks (identifier texts such as
// "Music:Kestrunia") made on first use as sub-tracks of the engine's main track; the volume of
// each of the game's own tracks, and of the main track, follows a user setting. Spatial one-shots
// belong to an entity and play at most once while it exists. Fading every named track out (when
// the game starts or ends, and at exit) leaves the faded tracks held until the next fade-out, so
// that the fade can finish while new tracks start fresh.
//
// Main thread only; the engine mixes and fades on threads of its own. The application keeps the
// player in a shared cell (`AudioPlayerCell`) and every loaded sound holds a handle on it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "assets/entity.hpp"
#include "platform/audio.hpp"
#include "util/shared_cell.hpp"
#include "world.hpp"

namespace kest {

struct Assets;

// A track name and the setting that gives its volume.
struct TrackVolumeSetting {
    std::string_view track;
    std::string_view setting;
};
inline constexpr std::string_view master_volume_setting = "MasterVolume:Kestrunia";
inline constexpr TrackVolumeSetting track_volume_settings[] = {
    {"Music:Kestrunia", "MusicVolume:Kestrunia"},     {"UI:Kestrunia", "UIVolume:Kestrunia"},
    {"Chat:Kestrunia", "ChatVolume:Kestrunia"},       {"Machine:Kestrunia", "MachineVolume:Kestrunia"},
    {"Player:Kestrunia", "PlayerVolume:Kestrunia"},
};

// How long `kill` fades the named tracks out.
inline constexpr AudioDuration kill_fade{250};
// The quietest a volume setting makes an existing track: quiet, never silent.
inline constexpr double min_track_decibels = -60.0;

// A linear volume (1.0 = unchanged) in decibels: 20 x log10(v), so 0 gives -infinity (silence).
double volume_to_decibels(double linear);

class AudioPlayer {
public:
    explicit AudioPlayer(std::shared_ptr<AudioEngine> manager);
    // On the default output device, or silent when there is none (see open_audio_engine).
    static AudioPlayer create_default();

    AudioPlayer(AudioPlayer&&) = default;
    AudioPlayer& operator=(AudioPlayer&&) = default;

    // Once per frame from the end of loading on: the main track follows "MasterVolume:Kestrunia"
    // (set only when the value changed) and the game's tracks follow their settings. A missing
    // or unreadable setting counts as 1.0; a negative or NaN one as 0.
    void update(const Assets& assets);
    // Remembers `volume` for the name and sets the track to it at once when it exists, never
    // below -60 dB.
    void track_volume(const std::string& name, double volume);
    // The whole sound once, without position, on the named track.
    void play(const std::string& name, const SoundHandle& sound);
    // The whole sound once at `position` on a new spatial track of the named track, unless this
    // entity has started one already. True when the sound was started by this call; a sound the
    // engine refuses still uses up the entity's one-shot.
    bool play_oneshot_3d(EntityId entity, const std::string& name, const glm::dvec3& position, const SoundHandle& sound,
                         double min_distance, double max_distance);
    // Once per in-game frame: forgets the one-shot entities that `world` no longer holds and puts
    // the listener at the camera, turned by the inverse of the camera's rotation.
    void update_listener(const World& world, const glm::dvec3& camera_position, const glm::quat& camera_rotation);
    // Fades every named track out over 250 ms; the next sound on any name starts a fresh track.
    void kill();

    // What the engine is doing (for debug displays).
    AudioStats stats() const { return manager_->stats(); }

private:
    // The named track, made on first use at its remembered volume. Null when the engine has no
    // room for another track.
    const AudioTrack* track(const std::string& name);

    std::shared_ptr<AudioEngine> manager_;
    std::unordered_map<std::string, AudioTrack> tracks_;
    std::unordered_map<std::string, double> volumes_;
    std::optional<std::vector<AudioTrack>> held_tracks_;
    std::optional<double> master_volume_;
    EntitySet oneshot_entities_;
    bool reported_full_ = false;
};

using AudioPlayerCell = SharedCell<AudioPlayer>;

}  // namespace kest
