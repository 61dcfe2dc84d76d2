#include "game_state.hpp"

namespace kest {

namespace {

AcceptingEventSink& accepting_sink() {
    static AcceptingEventSink sink;  // stateless: sharing it between threads is harmless
    return sink;
}

thread_local EventSink* current_sink = nullptr;

}  // namespace

EventSink& event_sink() { return current_sink ? *current_sink : accepting_sink(); }

EventSink* set_event_sink(EventSink* sink) {
    EventSink* previous = current_sink;
    current_sink = sink;
    return previous;
}

}  // namespace kest
