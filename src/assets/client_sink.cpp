/*
 * Gives the headless sink one player built on a null audio engine.
 */
#include "assets/client_sink.hpp"

namespace kest {

HeadlessClientSink::HeadlessClientSink() : player_(AudioPlayerCell::make(AudioPlayer(make_null_audio_engine()))) {}

}  // namespace kest
