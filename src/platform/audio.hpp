#pragma once
// The audio engine behind the audio player: a main track, sub-tracks of it with their own volumes,
// one-shot sounds on a track (plain or placed in space and heard from the one listener), volume
// tweens and fades, pause and resume. Fades run on the engine's own thread, so a fade keeps going
// while the caller sleeps (the application waits out the exit fade).
//
// Three implementations: OpenAL Soft (`open_audio_engine`), a silent one that accepts everything
// (used when no audio device can be opened, so the game plays on without sound), and the
// recording fake of the tests. Nothing here names a window, GL or GUI type.
//
// Volumes are in decibels; -infinity is silence. An engine never throws for bad values: a NaN
// volume counts as silence, and positions or distances that are not finite are replaced.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace kest {

// A whole sound decoded into memory: interleaved signed 16-bit samples. Immutable once made and
// shared by every playback of it.
struct StaticSoundData {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;  // 1 or 2
    std::vector<std::int16_t> samples;

    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
    double seconds() const { return sample_rate == 0 ? 0.0 : static_cast<double>(frames()) / sample_rate; }
};
using SoundHandle = std::shared_ptr<const StaticSoundData>;

struct AudioTrackId {
    std::uint32_t value = 0;
    friend bool operator==(AudioTrackId, AudioTrackId) = default;
};

// Where a spatial one-shot plays: full volume up to `min_distance` from the listener, silent
// from `max_distance` on, and duller with distance (a low-pass cutoff falling from 24 kHz at the
// minimum distance to 2 kHz at the maximum).
struct SpatialPlacement {
    glm::vec3 position{0.0f};
    float min_distance = 1.0f;
    float max_distance = 32.0f;
};

using AudioDuration = std::chrono::milliseconds;

// What an engine is doing, for the debug overlay and the tests.
struct AudioStats {
    std::size_t tracks = 0;          // sub-tracks alive
    std::size_t sounds_playing = 0;  // playbacks audible or waiting for their track to resume
    std::size_t sounds_paused = 0;   // playbacks held by a paused track
    std::uint64_t sounds_refused = 0;
};

class AudioEngine {
public:
    virtual ~AudioEngine() = default;

    // The main track, through which every sub-track plays.
    virtual void set_main_volume(double decibels) = 0;

    // A new sub-track of the main track at 0 dB, playing. Nothing when the engine is at capacity.
    virtual std::optional<AudioTrackId> create_track() = 0;
    // Stops everything on the track at once and forgets it. Unknown ids are ignored.
    virtual void destroy_track(AudioTrackId track) = 0;
    // Moves the track's volume to `decibels` over `tween` (zero: at once).
    virtual void set_track_volume(AudioTrackId track, double decibels, AudioDuration tween) = 0;
    // Fades the track out over `fade`, then holds its sounds where they are. Sounds started on a
    // paused track wait for it.
    virtual void pause_track(AudioTrackId track, AudioDuration fade) = 0;
    // Starts the track's sounds again and fades it back in over `fade`.
    virtual void resume_track(AudioTrackId track, AudioDuration fade) = 0;

    // Starts the whole sound once on the track; the engine lets it play to its end and then
    // drops it. False when it was refused (unknown track, no room for another sound, no data).
    virtual bool play(AudioTrackId track, SoundHandle sound) = 0;
    // The same at a place in space; the sound stays where it was placed.
    virtual bool play_spatial(AudioTrackId track, const SpatialPlacement& placement, SoundHandle sound) = 0;

    // The one listener. `orientation` turns the listener's own axes (forward -Z, up +Y) into
    // world directions.
    virtual void set_listener(const glm::vec3& position, const glm::quat& orientation) = 0;

    virtual AudioStats stats() const = 0;
};

// One sub-track, owned: destroying the handle destroys the track. Move-only.
class AudioTrack {
public:
    AudioTrack() = default;
    AudioTrack(std::shared_ptr<AudioEngine> engine, AudioTrackId id) : engine_(std::move(engine)), id_(id) {}
    AudioTrack(AudioTrack&& other) noexcept : engine_(std::move(other.engine_)), id_(other.id_) {}
    AudioTrack& operator=(AudioTrack&& other) noexcept {
        if (this != &other) {
            release();
            engine_ = std::move(other.engine_);
            id_ = other.id_;
        }
        return *this;
    }
    AudioTrack(const AudioTrack&) = delete;
    AudioTrack& operator=(const AudioTrack&) = delete;
    ~AudioTrack() { release(); }

    AudioTrackId id() const { return id_; }
    explicit operator bool() const { return engine_ != nullptr; }

private:
    void release() {
        if (engine_) engine_->destroy_track(id_);
        engine_.reset();
    }
    std::shared_ptr<AudioEngine> engine_;
    AudioTrackId id_{};
};

// Linear amplitude of a volume in decibels: 10^(dB / 20); 0 for -infinity and for NaN, and never
// above `max_linear_gain`.
inline constexpr double max_linear_gain = 16.0;
double linear_gain(double decibels);

// A level that moves in a straight line from one amplitude to another over a time span. Starting
// a new move begins from wherever the level is at that instant, so a fade interrupted by another
// fade never jumps.
class AudioTween {
public:
    using Clock = std::chrono::steady_clock;

    explicit AudioTween(double value = 1.0) : from_(value), to_(value) {}
    void move_to(double target, Clock::time_point now, AudioDuration length);
    double value_at(Clock::time_point now) const;
    bool finished_at(Clock::time_point now) const { return now >= start_ + length_; }
    double target() const { return to_; }

private:
    double from_;
    double to_;
    Clock::time_point start_{};
    Clock::duration length_{0};
};

// The low-pass cutoff of a spatial sound at `distance` from the listener: 24,000 Hz up to the
// minimum distance, falling linearly to 2,000 Hz at the maximum and staying there beyond it.
double spatial_cutoff_hz(double distance, double min_distance, double max_distance);

// The engine that accepts every command and plays nothing.
std::shared_ptr<AudioEngine> make_null_audio_engine();

// The OpenAL Soft engine on the default output device, or the error text when no device or
// context can be had.
struct AudioEngineOpenResult {
    std::shared_ptr<AudioEngine> engine;
    std::string error;
};
AudioEngineOpenResult open_openal_audio_engine();

// The game's engine: OpenAL Soft when it opens; otherwise the silent engine, after printing
// "Audio | No audio output, playing without sound: " and the reason.
std::shared_ptr<AudioEngine> open_audio_engine();

}  // namespace kest
