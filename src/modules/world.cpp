#include "modules/world.hpp"

#include <cstdint>

namespace kest::modules {

const ModuleTable& world_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("world", "/// World");
        m.constant("TICK_RATE", std::int64_t{100});
        m.constant("TICK_TIME", 0.01);
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
