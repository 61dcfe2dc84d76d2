/*
 * Forwards the frame loop's sounds to the shared audio player, resolving identifiers through the
 * lookup.
 */
#include "app_audio.hpp"

namespace kest {

std::shared_ptr<PlayerAudioOutput> PlayerAudioOutput::create_default() {
    return std::make_shared<PlayerAudioOutput>(AudioPlayerCell::make(AudioPlayer::create_default()));
}

void PlayerAudioOutput::play(const SoundIdentifier& sound, const std::string& track) {
    // Until set_sound_lookup is called, every play request is dropped.
    if (!lookup_) return;
    if (auto handle = lookup_(sound)) player_.borrow_mut()->play(track, handle);
}

void PlayerAudioOutput::kill() { player_.borrow_mut()->kill(); }

void PlayerAudioOutput::update(const Assets& assets) { player_.borrow_mut()->update(assets); }

}  // namespace kest
