#pragma once
// The frame loop's sound through the audio player: the player lives in its shared cell (loaded
// sounds keep handles on it), and sounds are found by identifier through a lookup that the
// client assets fill once they exist.
#include <functional>

#include "app.hpp"
#include "audioplayer.hpp"

namespace kest {

class PlayerAudioOutput final : public AudioOutput {
public:
    // The sound of an identifier, or an empty handle.
    using SoundLookup = std::function<SoundHandle(const SoundIdentifier&)>;

    explicit PlayerAudioOutput(AudioPlayerCell player) : player_(std::move(player)) {}
    // The player on the default output device (silent when there is none).
    static std::shared_ptr<PlayerAudioOutput> create_default();

    const AudioPlayerCell& player() const { return player_; }
    void set_sound_lookup(SoundLookup lookup) { lookup_ = std::move(lookup); }

    void play(const SoundIdentifier& sound, const std::string& track) override;
    void kill() override;
    void update(const Assets& assets) override;

private:
    AudioPlayerCell player_;
    SoundLookup lookup_;
};

}  // namespace kest
