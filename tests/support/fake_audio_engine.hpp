#pragma once
// An audio engine that records what it is told: the main volume's history, every track with its
// volume history, its pause fade and what was played on it, and the listener.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/audio.hpp"

namespace kest::test {

class FakeAudioEngine final : public AudioEngine {
public:
    struct Play {
        SoundHandle sound;
        std::optional<SpatialPlacement> placement;
    };
    struct Track {
        std::uint32_t id = 0;
        bool alive = true;
        std::vector<double> volumes;  // decibels, in the order set; every one set at once
        std::optional<AudioDuration> paused_with;
        std::vector<Play> plays;
    };

    std::vector<double> main_volumes;
    std::map<std::uint32_t, Track> tracks;  // every track ever made, by id
    std::size_t capacity = 64;              // live tracks
    glm::vec3 listener_position{0.0f};
    glm::quat listener_orientation{1.0f, 0.0f, 0.0f, 0.0f};
    int listener_updates = 0;

    std::size_t live_tracks() const {
        std::size_t n = 0;
        for (const auto& [id, t] : tracks) n += t.alive;
        return n;
    }
    // The live track that `sound` was played on most recently, if any.
    const Track* track_playing(const SoundHandle& sound) const {
        const Track* found = nullptr;
        for (const auto& [id, t] : tracks)
            for (const auto& p : t.plays)
                if (t.alive && p.sound == sound) found = &t;
        return found;
    }

    void set_main_volume(double decibels) override { main_volumes.push_back(decibels); }
    std::optional<AudioTrackId> create_track() override {
        if (live_tracks() >= capacity) return std::nullopt;
        const std::uint32_t id = next_id_++;
        tracks[id] = Track{id, true, {}, std::nullopt, {}};
        return AudioTrackId{id};
    }
    void destroy_track(AudioTrackId track) override {
        if (auto* t = find(track)) t->alive = false;
    }
    void set_track_volume(AudioTrackId track, double decibels, AudioDuration tween) override {
        if (auto* t = find(track)) {
            t->volumes.push_back(decibels);
            if (tween != AudioDuration::zero()) tweened = true;
        }
    }
    void pause_track(AudioTrackId track, AudioDuration fade) override {
        if (auto* t = find(track)) t->paused_with = fade;
    }
    void resume_track(AudioTrackId track, AudioDuration) override {
        if (auto* t = find(track)) t->paused_with.reset();
    }
    bool play(AudioTrackId track, SoundHandle sound) override {
        auto* t = find(track);
        if (!t) return false;
        t->plays.push_back({std::move(sound), std::nullopt});
        return true;
    }
    bool play_spatial(AudioTrackId track, const SpatialPlacement& placement, SoundHandle sound) override {
        auto* t = find(track);
        if (!t) return false;
        t->plays.push_back({std::move(sound), placement});
        return true;
    }
    void set_listener(const glm::vec3& position, const glm::quat& orientation) override {
        listener_position = position;
        listener_orientation = orientation;
        ++listener_updates;
    }
    AudioStats stats() const override { return AudioStats{live_tracks(), 0, 0, 0}; }

    bool tweened = false;  // a volume was ever set with a tween rather than at once

private:
    Track* find(AudioTrackId id) {
        auto it = tracks.find(id.value);
        return it == tracks.end() || !it->second.alive ? nullptr : &it->second;
    }
    std::uint32_t next_id_ = 1;
};

}  // namespace kest::test
