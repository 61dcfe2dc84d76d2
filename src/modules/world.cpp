#include "modules/world.hpp"

#include <cstdint>

#include "modules/handles.hpp"

namespace kest::modules {

const ModuleTable& world_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("world", "/// World");
        // The values handlers receive; their own modules register functions on them.
        add_handler_types(m);
        m.constant("TICK_RATE", std::int64_t{100});
        m.constant("TICK_TIME", 0.01);
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
