/*
 * Engine-independent audio pieces: decibels to amplitude, the straight-line tween behind track
 * volumes and fades, the distance-to-cutoff mapping, and the silent engine used as a fallback. The
 * silent engine remembers only which track ids are alive, so play succeeds exactly when the track
 * exists and the sound is non-null.
 */
#include "platform/audio.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <unordered_set>

namespace kest {

double linear_gain(double decibels) {
    // pow would carry NaN through, so it is caught first; -infinity needs no case since pow(10,
    // -inf) is 0. 6 dB gives about 2.0, and 30 dB gives 31.6, which is capped to 16.
    if (std::isnan(decibels)) return 0.0;
    return std::min(std::pow(10.0, decibels / 20.0), max_linear_gain);
}

void AudioTween::move_to(double target, Clock::time_point now, AudioDuration length) {
    from_ = value_at(now);
    to_ = target;
    start_ = now;
    // A negative length becomes zero, so the tween is at its target from now on.
    length_ = std::max(length, AudioDuration::zero());
}

double AudioTween::value_at(Clock::time_point now) const {
    // Tested before dividing, so a zero length never reaches the division.
    if (now >= start_ + length_) return to_;
    if (now <= start_) return from_;
    const double t = std::chrono::duration<double>(now - start_) / std::chrono::duration<double>(length_);
    return from_ + (to_ - from_) * t;
}

double spatial_cutoff_hz(double distance, double min_distance, double max_distance) {
    constexpr double near_hz = 24000.0, far_hz = 2000.0;
    // The negated comparisons send a NaN distance to 24 kHz, and a NaN maximum or one not above
    // the minimum to 2 kHz. With min 1, max 32 and distance 16.5, t = 0.5 and the cutoff is 13,000
    // Hz.
    if (!(distance > min_distance)) return near_hz;
    if (!(max_distance > min_distance) || distance >= max_distance) return far_hz;
    const double t = (distance - min_distance) / (max_distance - min_distance);
    return near_hz + (far_hz - near_hz) * t;
}

namespace {

class NullAudioEngine final : public AudioEngine {
public:
    void set_main_volume(double) override {}
    std::optional<AudioTrackId> create_track() override {
        const AudioTrackId id{next_id_++};
        live_.insert(id.value);
        return id;
    }
    void destroy_track(AudioTrackId track) override { live_.erase(track.value); }
    void set_track_volume(AudioTrackId, double, AudioDuration) override {}
    void pause_track(AudioTrackId, AudioDuration) override {}
    void resume_track(AudioTrackId, AudioDuration) override {}
    bool play(AudioTrackId track, SoundHandle sound) override { return sound && live_.contains(track.value); }
    bool play_spatial(AudioTrackId track, const SpatialPlacement&, SoundHandle sound) override {
        return play(track, std::move(sound));
    }
    void set_listener(const glm::vec3&, const glm::quat&) override {}
    AudioStats stats() const override { return AudioStats{live_.size(), 0, 0, 0}; }

private:
    std::uint32_t next_id_ = 1;
    std::unordered_set<std::uint32_t> live_;
};

}  // namespace

std::shared_ptr<AudioEngine> make_null_audio_engine() { return std::make_shared<NullAudioEngine>(); }

std::shared_ptr<AudioEngine> open_audio_engine() {
    auto opened = open_openal_audio_engine();
    if (opened.engine) return opened.engine;
    std::cout << "Audio | No audio output, playing without sound: " << opened.error << std::endl;
    return make_null_audio_engine();
}

}  // namespace kest
