/*
 * Builds the "event" script module once, on first call, and returns that same table afterwards;
 * the module registers EventResponse, its == and != comparisons, and the constants ACCEPT and
 * CANCEL.
 */
#include "modules/event.hpp"

namespace kest::modules {

namespace {
bool response_eq(const EventResponse& a, EventResponse b) { return a == b; }
bool response_ne(const EventResponse& a, EventResponse b) { return a != b; }
}  // namespace

const ModuleTable& event_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("event", "/// Event handling");
        m.type<EventResponse>();
        m.fn<&response_eq>("==", {"a", "b"});
        m.fn<&response_ne>("!=", {"a", "b"});
        m.constant("ACCEPT", EventResponse::Accept);
        m.constant("CANCEL", EventResponse::Cancel);
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
