/*
 * Exposes voxel ray casts and one tick of entity movement to scripts as the `physics` module. Both
 * ray functions go through one helper that holds a read guard on the game state for the whole
 * walk; they differ only in whether no_clip voxels can be hit. Movement holds write guards on the
 * entity and the game state for the whole step. Every walk reports its work through charge_walk,
 * whose charge_script_work throws ScriptError once the run is stopped; a throw unwinds through
 * these functions and releases their guards. The hit accessors only read fields of a VoxelRaycast
 * the script already holds.
 */
#include "modules/physics_module.hpp"

#include <optional>

#include "modules/handles.hpp"
#include "modules/mod.hpp"

namespace kest::modules {

namespace {

// A ray's or a move's work grows with the cells it walks (a million at most, tens of milliseconds):
// it is charged to the script's run as it goes, so that a walk stops once the run's time is up.
void charge_walk(std::uint64_t work) { charge_script_work(static_cast<double>(work) * kWalkedCellPrice); }

// Shared by both ray functions. With include_no_clip true, no_clip voxels can be hit; with false,
// the ray walks through them. The read guard taken below lives until physics::raycast returns, so
// the whole walk sees one unchanging world.
std::optional<VoxelRaycast> cast(const GameStateHandle& game_state, math::Vec3 position, math::Vec3 direction,
                                 bool include_no_clip, double max_distance) {
    auto gs = game_state.read();
    // Example: a ray that walks the full 1048576 cells reports 1048576 × 4 = 4194304 instruction
    // units in all through charge_walk, whatever max_distance was.
    return physics::raycast(gs->world, position, direction, include_no_clip, max_distance, &charge_walk);
}

std::optional<VoxelRaycast> raycast(GameStateHandle game_state, math::Vec3 position, math::Vec3 direction,
                                    double max_distance) {
    return cast(game_state, position, direction, true, max_distance);
}
std::optional<VoxelRaycast> raycast_clip(GameStateHandle game_state, math::Vec3 position, math::Vec3 direction,
                                         double max_distance) {
    return cast(game_state, position, direction, false, max_distance);
}

// The entity first, then the game state, both exclusively until the move is done.
void move(EntityHandle entity, math::Vec3 collider_size, math::Vec3 collider_offset, GameStateHandle game_state) {
    auto e = entity.write();
    // This guard is taken after the entity's and, on return or on a throw from charge_walk,
    // released before it.
    auto gs = game_state.write();
    physics::entity_physics(*e, collider_size, collider_offset, gs->world, &charge_walk);
}

// These take no guard: they read only fields of the stored result, not the world.
VoxelVariantHandle hit_voxel(const VoxelRaycast& r) { return r.voxel; }
VoxelLocation hit_location(const VoxelRaycast& r) { return r.location; }
VoxelLocation hit_normal(const VoxelRaycast& r) { return r.normal; }
double hit_distance(const VoxelRaycast& r) { return r.distance; }

}  // namespace

const ModuleTable& physics_module() {
    // Built once, on the first call, by this lambda. C++ runs such an initialiser once even when
    // first calls race, and every later call returns the same table.
    static const ModuleTable table = [] {
        ModuleBuilder m("physics", "/// Entity");
        m.type<VoxelRaycast>();
        // Appended to both ray entries so their shared rules are written once. Each entry puts its
        // own first line before this text and its index tag after it.
        const std::string ray_doc =
            "/// The direction is normalised; the ray walks the grid from the cell after the one holding\n"
            "/// `position` (which is never tested) and tests cells it enters within `max_distance`. In a\n"
            "/// tested cell the voxel's colliders are tried in order and the first one hit answers.\n"
            "/// nil when nothing is hit, at the first unloaded chunk, for a zero, infinite or NaN\n"
            "/// direction or position, and after 1048576 cells. Each cell walked counts as 4 instructions\n"
            "/// of the run.\n";
        m.fn<&raycast>("raycast", {"game_state", "position", "direction", "max_distance"},
                       "/// The first voxel collider on the ray, or nil.\n" + ray_doc + "/// # index:4");
        m.fn<&raycast_clip>("raycast_clip", {"game_state", "position", "direction", "max_distance"},
                            "/// As raycast, but passing through voxels whose type is no_clip.\n" + ray_doc +
                                "/// # index:5");
        // The movement function is exposed to scripts under the name physics, not move.
        m.fn<&move>("physics", {"entity", "collider_size", "collider_offset", "game_state"},
                    "/// Moves the entity by its velocity (units per second) for one tick, colliding with the\n"
                    "/// voxels that are neither air nor no_clip: the box centred on position + collider_offset,\n"
                    "/// collider_size across, moves in sub-steps (one more per 25 units per second of speed),\n"
                    "/// axis by axis (y, x, z); a blocked axis loses its velocity. Unloaded chunks do not\n"
                    "/// collide. A step may examine 1048576 cells and collider boxes (enough for a box 64 voxels\n"
                    "/// across); an entity that needs more is not moved, and a line says so the first time. Each\n"
                    "/// cell, collider and box looked at counts as 4 instructions of the run.\n"
                    "/// Changes only position, velocity and the entity's cell for get_entities. Needs the entity\n"
                    "/// and the game state free.\n/// # index:5");
        m.fn<&hit_voxel>("get$voxel", {"raycast"}, "/// The voxel that was hit.\n/// # index:6");
        m.fn<&hit_location>("get$location", {"raycast"}, "/// The hit voxel's location.\n/// # index:7");
        m.fn<&hit_normal>("get$normal", {"raycast"},
                          "/// The unit step out of the face the ray entered, against the ray.\n/// # index:8");
        m.fn<&hit_distance>("get$distance", {"raycast"},
                            "/// How far along the normalised direction the ray entered the hit box.\n/// # index:9");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
