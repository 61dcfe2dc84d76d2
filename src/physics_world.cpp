/*
 * Adapts a World to the physics kernels. WorldGridView turns a cell coordinate into a chunk lookup
 * plus a GridCell read from that voxel's prefab, keeping the last chunk so runs of neighbouring
 * cells cost one world lookup. raycast and entity_physics build a fresh view per call (and, for
 * movement, an EntityIndexSlot), run the kernel, then map the hit token back to a variant handle
 * or report an entity's first refusal.
 */
#include "physics_world.hpp"

#include <bit>
#include <cstdio>

namespace kest {

namespace {

const std::uint64_t kAirHash = VoxelIdentifier(kAirIdentifier).hash();

}  // namespace

GridCell WorldGridView::cell(std::int64_t x, std::int64_t y, std::int64_t z) const {
    // Chunks are 32 cells a side. The arithmetic shift floors towards negative infinity and the
    // masks below keep the low five bits, so x = -1 lands in chunk -1 at local 31, and x = 40 in
    // chunk 1 at local 8.
    const ChunkLocation at{x >> 5, y >> 5, z >> 5};
    // A missing chunk leaves last_ null, so the next call asks the world again, and it yields a
    // cell whose loaded is false, which cast_ray reports as no hit.
    if (!last_ || !(last_->location == at)) {
        last_ = world_.get_chunk(at);
        if (!last_) return GridCell{};
    }
    const VoxelVariantHandle* voxel = last_->get_voxel(static_cast<std::uint64_t>(x) & 31,
                                                       static_cast<std::uint64_t>(y) & 31,
                                                       static_cast<std::uint64_t>(z) & 31);
    GridCell c;
    c.loaded = true;
    const VoxelPrefab& prefab = *(*voxel)->prefab;
    // The token is the variant pointer's bits; raycast below never decodes it but reads the
    // variant again from the world at the hit location.
    c.voxel = std::bit_cast<VoxelToken>(voxel->get());
    c.air = prefab.identifier.hash() == kAirHash;
    c.no_clip = prefab.no_clip;
    c.colliders = prefab.colliders;
    return c;
}

namespace physics {

std::optional<VoxelRaycast> raycast(const World& world, const glm::dvec3& origin, const glm::dvec3& direction,
                                    bool include_no_clip, double max_distance, WorkDone done) {
    const WorldGridView grid(world);
    auto hit = cast_ray(grid, origin, direction, include_no_clip, max_distance, done);
    if (!hit) return std::nullopt;
    VoxelRaycast out;
    // The world has not changed since the cast: the cell still holds the variant that was hit.
    out.voxel = *world.voxel_at(hit->location.x, hit->location.y, hit->location.z);
    out.location = hit->location;
    out.normal = hit->normal;
    out.distance = hit->distance;
    return out;
}

MoveReport entity_physics(Entity& entity, const glm::dvec3& collider_size, const glm::dvec3& collider_offset,
                          World& world, WorkDone done) {
    const WorldGridView grid(world);
    EntityIndexSlot slot(world, entity.id);
    const MoveReport report =
        move_entity(entity.position, entity.velocity, collider_size, collider_offset, grid, slot, done);
    // The flag limits the message to one per entity; every refusal is still returned in the
    // report.
    if (report.outcome == MoveOutcome::TooMuchWork && !entity.move_refusal_reported) {
        entity.move_refusal_reported = true;  // it may stay too big or too fast for every tick
        std::printf("Entity physics skipped: entity %llu would examine more than %llu cells and collider boxes in "
                    "one step; it stays where it is\n",
                    static_cast<unsigned long long>(entity.id.value), static_cast<unsigned long long>(kMaxMoveWork));
        std::fflush(stdout);
    }
    return report;
}

}  // namespace physics
}  // namespace kest
