/*
 * Implements the player declared in its header: volume settings are read from the assets and
 * turned into decibels for the engine, and named tracks are made lazily through the engine. Every
 * volume is remembered by track name, so a track made later starts at the last volume given for
 * its name. A set of entities limits spatial one-shots to one per entity until the entity leaves
 * the world. `kill` pauses the named tracks and moves them into `held_tracks_`, so `track` makes
 * fresh ones afterwards.
 */
#include "audioplayer.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "assets/mod.hpp"
#include "assets/setting.hpp"

namespace kest {
namespace {

// The settings are mod data: a missing one keeps the level unchanged, and a value that cannot be
// a volume (negative, NaN) silences instead of reaching the logarithm.
double read_volume(const Assets& assets, const SettingIdentifier& id) {
    const auto setting = assets.get_setting(id);
    if (!setting) return 1.0;
    const auto value = setting->get_float();
    if (!value) return 1.0;
    if (std::isnan(*value) || *value < 0.0) return 0.0;
    // A usable value is capped at `max_linear_gain`, so the result is never NaN and never below 0.
    return std::min(*value, max_linear_gain);
}

}  // namespace

// For example, 1.0 gives 0 dB, 0.5 gives about -6.02 dB and 0 gives negative infinity.
double volume_to_decibels(double linear) { return 20.0 * std::log10(linear); }

AudioPlayer::AudioPlayer(std::shared_ptr<AudioEngine> manager) : manager_(std::move(manager)) {
    // A null engine is swapped for a null-object engine, so every later `manager_->` call has a
    // target.
    if (!manager_) manager_ = make_null_audio_engine();
    manager_->set_listener(glm::vec3(0.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
}

AudioPlayer AudioPlayer::create_default() { return AudioPlayer(open_audio_engine()); }

void AudioPlayer::update(const Assets& assets) {
    static const SettingIdentifier master_id{master_volume_setting};
    // Built once, on the first call, from the `track_volume_settings` table and shared by every
    // player.
    static const auto track_ids = [] {
        std::vector<std::pair<std::string, SettingIdentifier>> ids;
        for (const auto& entry : track_volume_settings) ids.emplace_back(entry.track, SettingIdentifier(entry.setting));
        return ids;
    }();

    const double master = read_volume(assets, master_id);
    // The optional is empty before the first update, so the first call always sets the main
    // volume.
    if (!master_volume_ || *master_volume_ != master) {
        master_volume_ = master;
        manager_->set_main_volume(volume_to_decibels(master));
    }
    // Each game track is updated every call, changed or not, through `track_volume`.
    for (const auto& [track_name, setting] : track_ids) track_volume(track_name, read_volume(assets, setting));
}

void AudioPlayer::track_volume(const std::string& name, double volume) {
    // The value is stored even while no track has that name, so `track` can start one at it later.
    volumes_.insert_or_assign(name, volume);
    auto it = tracks_.find(name);
    if (it == tracks_.end()) return;
    // The clamp keeps a setting of 0 at -60 dB on a playing track. For example, 0 gives negative
    // infinity, and `std::max` turns that into -60.
    manager_->set_track_volume(it->second.id(), std::max(volume_to_decibels(volume), min_track_decibels),
                               AudioDuration::zero());
}

const AudioTrack* AudioPlayer::track(const std::string& name) {
    if (auto it = tracks_.find(name); it != tracks_.end()) return &it->second;
    const auto id = manager_->create_track();
    if (!id) {
        // The flag is never reset, so the message is printed at most once per player.
        if (!reported_full_) {
            std::cout << "Audio | No room for another audio track, not playing on '" << name << "'" << std::endl;
            reported_full_ = true;
        }
        return nullptr;
    }
    AudioTrack created(manager_, *id);
    // `try_emplace` also records 1.0 for a name not seen before.
    const double volume = volumes_.try_emplace(name, 1.0).first->second;
    // A new track takes its volume as it is: a remembered 0 starts it silent.
    manager_->set_track_volume(*id, volume_to_decibels(volume), AudioDuration::zero());
    return &tracks_.emplace(name, std::move(created)).first->second;
}

void AudioPlayer::play(const std::string& name, const SoundHandle& sound) {
    if (const AudioTrack* t = track(name)) manager_->play(t->id(), sound);
}

bool AudioPlayer::play_oneshot_3d(EntityId entity, const std::string& name, const glm::dvec3& position,
                                  const SoundHandle& sound, double min_distance, double max_distance) {
    // The entity is inserted before the track is looked up. A repeated entity returns false
    // without touching the engine.
    if (!oneshot_entities_.insert(entity).second) return false;
    const AudioTrack* t = track(name);
    // A sound the engine has no room for counts as this entity's one-shot all the same.
    if (!t) return false;
    const SpatialPlacement placement{glm::vec3(position), static_cast<float>(min_distance),
                                     static_cast<float>(max_distance)};
    return manager_->play_spatial(t->id(), placement, sound);
}

void AudioPlayer::update_listener(const World& world, const glm::dvec3& camera_position,
                                  const glm::quat& camera_rotation) {
    // Only this call removes entities from the set, so an entity that stays in the world can never
    // get a second one-shot.
    std::erase_if(oneshot_entities_, [&](EntityId id) { return !world.entities.contains(id); });
    manager_->set_listener(glm::vec3(camera_position), glm::inverse(camera_rotation));
}

void AudioPlayer::kill() {
    std::vector<AudioTrack> fading;
    fading.reserve(tracks_.size());
    // Each track is paused with a fade and then moved out, so the engine keeps the sound while
    // `tracks_` is emptied.
    for (auto& [name, t] : tracks_) {
        manager_->pause_track(t.id(), kill_fade);
        fading.push_back(std::move(t));
    }
    tracks_.clear();
    // Replacing the held tracks destroys those of the previous fade-out, long since silent.
    held_tracks_ = std::move(fading);
}

}  // namespace kest
