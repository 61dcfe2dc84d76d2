/*
 * Implements the world module's script functions and builds their table once in `world_module`.
 * The functions read and set voxels, draw from the world's generator, search for a voxel type, and
 * find, spawn, list and remove entities. Each function takes the game-state lock it needs for its
 * own span, except `flood_search`, which holds the write lock for the whole search. `get_entities`
 * holds a read lock around each filter call. Box queries use `cells_looked_at` and
 * `occupied_cells`, which apply the same volume-against-index test, so the work charged matches
 * the walk done. `draw_bool` and `draw_int` return nothing for bad arguments, and their callers
 * turn that into script errors.
 */
#include "modules/world.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_set>

#include "modules/entity.hpp"
#include "modules/handles.hpp"
#include "modules/mod.hpp"
#include "modules/script_values.hpp"
#include "modules/voxel.hpp"
#include "util/rng_draws.hpp"

namespace kest::modules {

std::optional<bool> draw_bool(Xoshiro256pp& rng, double chance) {
    if (!(chance >= 0.0 && chance <= 1.0)) return std::nullopt;  // NaN too
    if (chance == 1.0) return true;                               // certain: nothing drawn
    // chance < 1, so chance * 2^64 < 2^64 and the conversion is exact enough and defined.
    const auto threshold = static_cast<std::uint64_t>(chance * 0x1.0p64);
    // Example: a chance of 0.25 gives a threshold of 2^62, so a quarter of all 64-bit draws fall
    // below it. A chance of 0.0 gives a threshold of 0, which is always false but still consumes
    // one draw.
    return rng.next_u64() < threshold;
}

std::optional<std::int64_t> draw_int(Xoshiro256pp& rng, std::int64_t min, std::int64_t max) {
    // An equal `min` and `max` is an empty range and is refused too. Example: min 3 and max 5
    // yields 3 or 4.
    if (min >= max) return std::nullopt;
    // [min, max - 1] with the widening multiply and its rare second draw; max - 1 cannot overflow.
    return draws::uniform_i64_inclusive(rng, min, max - 1);
}

namespace {

// The cells of the box, corners included (0 when it is empty).
long double box_volume(const VoxelLocation& min, const VoxelLocation& max) {
    // An inverted axis makes the whole box empty, and `occupied_cells` then returns at once.
    if (min.x > max.x || min.y > max.y || min.z > max.z) return 0;
    auto extent = [](std::int64_t a, std::int64_t b) {
        // The difference is taken in unsigned arithmetic so even the full int64 span, from -2^63
        // to 2^63-1, gives 2^64-1 without overflow. The extent is then 2^64. Long double keeps the
        // product of three such extents from wrapping.
        return static_cast<long double>(static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a)) + 1.0L;
    };
    // Example: a box from (0,0,0) to (1,2,0) holds 2 × 3 × 1 = 6 cells.
    return extent(min.x, max.x) * extent(min.y, max.y) * extent(min.z, max.z);
}

}  // namespace

// The number of cells the walk will visit. When the box has no more cells than the index, every
// box cell is visited; otherwise every index entry is. Example: against an index of 100 cells, a
// 2×2×2 box costs 8 and a 10×10×10 box costs 100.
std::uint64_t cells_looked_at(const World::EntityIndex& index, const VoxelLocation& min, const VoxelLocation& max) {
    const long double volume = box_volume(min, max);
    return volume <= static_cast<long double>(index.size()) ? static_cast<std::uint64_t>(volume) : index.size();
}

std::vector<VoxelLocation> occupied_cells(const World::EntityIndex& index, const VoxelLocation& min,
                                          const VoxelLocation& max) {
    std::vector<VoxelLocation> out;
    const long double volume = box_volume(min, max);
    if (volume == 0) return out;
    if (volume <= static_cast<long double>(index.size())) {
        // Few cells: look each one up. The loops stop at the last value before stepping past it.
        for (std::int64_t x = min.x;; ++x) {
            // Each loop tests for its last value before incrementing. A `<=` test would never end
            // when a bound is INT64_MAX, and the increment past it would overflow.
            for (std::int64_t y = min.y;; ++y) {
                for (std::int64_t z = min.z;; ++z) {
                    auto it = index.find(VoxelLocation{x, y, z});
                    // Index entries may remain with no ids left, and those cells are not reported.
                    if (it != index.end() && !it->second.empty()) out.push_back(it->first);
                    if (z == max.z) break;
                }
                if (y == max.y) break;
            }
            if (x == max.x) break;
        }
        return out;
    }
    // A box larger than the index: the index's own cells that lie in it, in the same order.
    for (const auto& [cell, ids] : index) {
        // Empty entries are skipped here as well, so both paths report the same cells.
        if (ids.empty()) continue;
        if (cell.x < min.x || cell.x > max.x || cell.y < min.y || cell.y > max.y || cell.z < min.z || cell.z > max.z)
            continue;
        out.push_back(cell);
    }
    // Sorting gives the x, then y, then z ascending order the cell loops produce, so the result's
    // order does not depend on which path ran or on the index's iteration order.
    std::sort(out.begin(), out.end(), [](const VoxelLocation& a, const VoxelLocation& b) {
        if (a.x != b.x) return a.x < b.x;
        if (a.y != b.y) return a.y < b.y;
        return a.z < b.z;
    });
    return out;
}

namespace {

// Only a null handle is rejected here; the variant's prefab is not checked.
const VoxelVariantHandle& require(const VoxelVariantHandle& v) {
    if (!v) throw ScriptError("empty VoxelVariant handle");
    return v;
}

std::optional<VoxelVariantHandle> get_voxel(const GameStateHandle& game_state, VoxelLocation location) {
    return game_state.read()->world.get_voxel(location);
}
std::optional<VoxelVariantHandle> get_voxel_xyz(const GameStateHandle& game_state, std::int64_t x, std::int64_t y,
                                                std::int64_t z) {
    return game_state.read()->world.get_voxel(x, y, z);
}
void set_voxel(GameStateHandle game_state, VoxelLocation location, const VoxelVariantHandle& voxel) {
    game_state.write()->world.set_voxel(location, require(voxel));
}
void set_voxel_xyz(GameStateHandle game_state, std::int64_t x, std::int64_t y, std::int64_t z,
                   const VoxelVariantHandle& voxel) {
    game_state.write()->world.set_voxel(x, y, z, require(voxel));
}

bool random_bool(GameStateHandle game_state, double chance) {
    auto gs = game_state.write();
    // The write lock is taken because drawing advances the world's generator state.
    auto r = draw_bool(gs->world.random, chance);
    if (!r) throw ScriptError("random_bool: the chance must lie between 0.0 and 1.0, got " + std::to_string(chance));
    return *r;
}

std::int64_t random_int(GameStateHandle game_state, std::int64_t min, std::int64_t max) {
    auto gs = game_state.write();
    auto r = draw_int(gs->world.random, min, max);
    if (!r)
        throw ScriptError("random_int: min must be below max, got " + std::to_string(min) + " and " + std::to_string(max));
    return *r;
}

// |a - b| summed over the axes, in unsigned arithmetic, saturating: never overflows.
std::uint64_t manhattan(const VoxelLocation& a, const VoxelLocation& b) {
    // Subtracting in unsigned arithmetic keeps a difference such as 2^63-1 minus -2^63, which is
    // 2^64-1, from overflowing a signed value.
    auto d = [](std::int64_t p, std::int64_t q) {
        return p >= q ? static_cast<std::uint64_t>(p) - static_cast<std::uint64_t>(q)
                      : static_cast<std::uint64_t>(q) - static_cast<std::uint64_t>(p);
    };
    std::uint64_t sum = d(a.x, b.x);
    // Each addition saturates at UINT64_MAX instead of wrapping. Without that, a far-away cell
    // could wrap to a small distance and pass the limit test.
    for (std::uint64_t part : {d(a.y, b.y), d(a.z, b.z)}) sum = sum > UINT64_MAX - part ? UINT64_MAX : sum + part;
    return sum;
}

std::optional<VoxelLocation> flood_search(GameStateHandle game_state, VoxelLocation location,
                                          VoxelPrefabHandle spread_allow, VoxelPrefabHandle search_target,
                                          std::int64_t max_distance) {
    const VoxelIdentifier spread = deref(spread_allow).identifier;
    const VoxelIdentifier target = deref(search_target).identifier;
    auto gs = game_state.write();  // for the whole search, as the world must not change under it
    // This test comes before the cast below, so `limit` is never built from a negative value.
    if (max_distance < 0) return std::nullopt;  // not even the start is expanded
    const World& world = gs->world;
    // The order of the steps decides which of two equally near targets is returned first.
    static constexpr std::array<VoxelLocation, 6> kOrder{{
        {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}, {0, 1, 0}, {0, -1, 0},
    }};
    const auto limit = static_cast<std::uint64_t>(max_distance);
    // The start is marked visited before the search, so it is never tested, even when it is of the
    // target type.
    std::unordered_set<VoxelLocation> visited{location};
    std::deque<VoxelLocation> queue{location};
    while (!queue.empty()) {
        const VoxelLocation cell = queue.front();
        queue.pop_front();
        // Example: with max_distance 0, the start is expanded and its six neighbours are tested. A
        // neighbour of the spread type is queued, but it is skipped here at distance 1, so a
        // result can lie one step past the limit.
        if (manhattan(cell, location) > limit) continue;
        // Bounded only by max_distance: the run's budget and time limit end a search too wide.
        charge_script_work(kFloodCellPrice);
        for (const auto& step : kOrder) {
            const VoxelLocation next = wrapping_add(cell, step);
            // A cell is marked visited before it is tested, so each cell, even an unloaded one, is
            // looked at at most once.
            if (!visited.insert(next).second) continue;
            const VoxelVariantHandle* voxel = world.voxel_at(next.x, next.y, next.z);
            if (!voxel || !*voxel) continue;  // unloaded: visited, never tested again
            const VoxelIdentifier& kind = (*voxel)->prefab->identifier;
            // The target is checked first, so a type that is both target and spread ends the
            // search.
            if (kind == target) return next;
            if (kind == spread) queue.push_back(next);
        }
    }
    return std::nullopt;
}

std::optional<EntityHandle> get_entity(GameStateHandle game_state, EntityId entity_id) {
    EntityCell cell = game_state.read()->world.get_entity(entity_id);
    // An empty cell means no live entity has that id.
    if (!cell) return std::nullopt;
    return entity_handle(std::move(cell));
}

EntityId spawn_entity(GameStateHandle game_state, EntityPrefabHandle prefab, math::Vec3 position,
                      MetaDataContainer metadata) {
    deref(prefab);
    Entity entity;
    entity.prefab = std::move(prefab);
    entity.position = position;
    entity.metadata = std::move(metadata);
    return game_state.write()->world.spawn_entity(std::move(entity));
}

std::int64_t tick(GameStateHandle game_state) { return as_script_integer(game_state.read()->world.tick); }

void print_line(CallContext& ctx, const std::string& text) {
    const auto& output = ctx.engine().options().output;
    // The engine's output callback is used when one is set. Otherwise the text goes to stdout and
    // is flushed so the line appears at once.
    if (output) {
        output(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

// "path:line" of the script calling the native, for the filter's error line.
std::string script_position(lua_State* L) {
    // Level 1 is the Lua function that called this native. The position string's trailing ": " is
    // stripped off below.
    luaL_where(L, 1);
    std::string where = lua_tostring(L, -1);
    lua_pop(L, 1);
    while (!where.empty() && (where.back() == ' ' || where.back() == ':')) where.pop_back();
    return where;
}

std::vector<EntityHandle> get_entities(CallContext& ctx, GameStateHandle game_state, math::Vec3 min, math::Vec3 max,
                                       Callback filter) {
    std::vector<VoxelLocation> cells;
    {
        auto gs = game_state.read();
        const VoxelLocation low = World::entity_cell(min), high = World::entity_cell(max);
        // What the walk costs shows in no argument's size (the box's cells or the world's): charged first.
        charge_script_work(static_cast<double>(cells_looked_at(gs->world.entity_index, low, high)) * kEntityCellPrice);
        // The cells are collected under this lock and then looked up again one by one, each under
        // a fresh read lock. A cell no longer in the index is skipped.
        cells = occupied_cells(gs->world.entity_index, low, high);
    }
    lua_State* L = ctx.L;
    std::vector<EntityHandle> kept;
    std::vector<EntityId> ids;
    for (const VoxelLocation& cell : cells) {
        {
            auto gs = game_state.read();
            auto it = gs->world.entity_index.find(cell);
            if (it == gs->world.entity_index.end()) continue;
            // The ids are copied out so the loop does not iterate the index after the read lock is
            // released.
            ids.assign(it->second.begin(), it->second.end());
        }
        for (EntityId id : ids) {
            // Kept while the filter runs: it may read the world, never change it.
            auto gs = game_state.read();
            EntityCell entity = gs->world.get_entity(id);
            if (!entity) continue;  // a registration left behind by a removed entity
            EntityHandle handle = entity_handle(std::move(entity));
            // `ctx.call` returns a message on failure. Otherwise it leaves the filter's single
            // result on top of L, which is checked and popped below.
            std::optional<std::string> failure =
                ctx.call(filter, 1, [&handle](lua_State* S) {
                    Conv<EntityHandle>::push(S, handle);
                    return 1;
                });
            bool keep = false;
            if (!failure) {
                // Only a real boolean counts. Nil, a number or a string is reported as a failure
                // rather than taken as false.
                if (lua_type(L, -1) == LUA_TBOOLEAN) keep = lua_toboolean(L, -1);
                else failure = std::string("filter returned ") + detail::kind_name(L, -1) + ", expected bool";
                lua_pop(L, 1);
            }
            // A failing filter prints a line and leaves only this entity out; the query goes on
            // with the rest.
            if (failure)
                print_line(ctx, "GetEntities callback error: " + *failure + "\n    at get_entities " + script_position(L) + "\n");
            if (keep) kept.push_back(std::move(handle));
        }
    }
    return kept;
}

void remove_entity(GameStateHandle& game_state, EntityId entity_id) {
    auto gs = game_state.write();
    EntityCell entity = gs->world.get_entity(entity_id);
    // The removal reads the entity's position; an entity being changed further up is refused.
    if (entity && !entity.try_borrow()) throw ScriptError("Entity is being changed and cannot be read now");
    // An id with no entity skips the borrow check and goes straight to the world's removal.
    gs->world.remove_entity(entity_id);
}

}  // namespace

const ModuleTable& world_module() {
    // The lambda runs once, on the first call, and every later call returns the same table.
    static const ModuleTable table = [] {
        ModuleBuilder m("world", "/// World");
        // The values handlers receive; their own modules register functions on them.
        add_handler_types(m);

        const std::string voxel_doc =
            "/// The voxel at the location, or nil when its chunk is not loaded. No event is sent.\n/// # index:1";
        // Both overloads are registered under one name, one taking a location and one taking x, y
        // and z, and they share their documentation.
        m.fn<&get_voxel>("get_voxel", {"game_state", "location"}, voxel_doc);
        m.fn<&get_voxel_xyz>("get_voxel", {"game_state", "x", "y", "z"}, voxel_doc);
        const std::string set_doc =
            "/// Puts the voxel at the location without any event to it, the voxel it replaces or the\n"
            "/// neighbours; the chunk goes to the clients with the next update. Nothing happens when the\n"
            "/// chunk is not loaded.\n/// # index:2";
        m.fn<&set_voxel>("set_voxel", {"game_state", "location", "voxel"}, set_doc);
        m.fn<&set_voxel_xyz>("set_voxel", {"game_state", "x", "y", "z", "voxel"}, set_doc);
        m.fn<&random_bool>("random_bool", {"game_state", "chance"},
                           "/// True with probability `chance` (0.0 to 1.0), drawn from the world's generator; every\n"
                           "/// draw of a tick depends only on the tick's number and the order of the draws. 1.0 is\n"
                           "/// always true and draws nothing. A chance outside 0.0 to 1.0 is a script error.\n"
                           "/// # index:4");
        m.fn<&random_int>("random_int", {"game_state", "min", "max"},
                          "/// A uniformly drawn integer with min <= result < max, from the world's generator (one or\n"
                          "/// two draws). min >= max is a script error.\n/// # index:5");
        m.fn<&flood_search>("flood_search", {"game_state", "location", "spread_allow", "search_target", "max_distance"},
                            "/// The nearest voxel of the type `search_target` reachable from `location` through voxels\n"
                            "/// of the type `spread_allow`, breadth first (neighbours in the order +x, -x, +z, -z, +y,\n"
                            "/// -y), or nil. Cells up to `max_distance` (counted in steps along the axes) are spread\n"
                            "/// from, so a result can lie one step further; the start itself is never tested, and\n"
                            "/// unloaded cells are passed over. The cells searched grow with the cube of max_distance\n"
                            "/// and are charged to the script's run: a search too wide for its budget or time limit\n"
                            "/// stops the script like any run limit.\n/// # index:6");
        m.fn<&get_entity>("get_entity", {"game_state", "entity_id"},
                          "/// The live entity with that id, or nil.\n/// # index:7");
        m.fn<&spawn_entity>("spawn_entity", {"game_state", "prefab", "position", "metadata"},
                            "/// Adds a new entity of the type at the position with the metadata, at rest and facing\n"
                            "/// (0, 0), and gives its new id. No event is sent.\n/// # index:7");
        m.fn<&tick>("get$tick", {"game_state"}, "/// The world's current tick (100 per second).\n/// # index:5");
        m.fn<&get_entities>("get_entities", {"game_state", "min", "max", "filter"},
                            "/// The entities whose position lies in a cell of the box from `min` to `max` (each\n"
                            "/// coordinate rounded down; corners included) and for which `filter(entity)` returns\n"
                            "/// true, in the order of their cells (x, then y, then z ascending). An entity is found by\n"
                            "/// the cell of its position when it was spawned or last moved by `physics`; widen the box\n"
                            "/// by the size of what you look for. A filter that fails or returns anything but a bool\n"
                            "/// prints a line and leaves the entity out. While the filter runs the world can be read\n"
                            "/// but not changed: changing calls are script errors there. A huge box costs no more than\n"
                            "/// a walk over the world's entity index; the cells looked at are charged to the script's run.\n"
                            "/// # index:6");
        m.fn<&remove_entity>("remove_entity", {"game_state", "entity_id"},
                             "/// Removes the entity with that id from the world (an id without entity changes\n"
                             "/// nothing). Handles to it keep reading its last state. No event is sent.");
        m.constant("TICK_RATE", std::int64_t{100});
        // TICK_TIME is the length of one tick in seconds, 1 / TICK_RATE.
        m.constant("TICK_TIME", 0.01);
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
