#pragma once
// Ray casts and the entity movement step on a World: adapters of the grid kernels in physics.hpp.
#include <optional>

#include <glm/vec3.hpp>

#include "assets/entity.hpp"
#include "assets/voxel.hpp"
#include "physics.hpp"
#include "world.hpp"

namespace kest {

// Ray cast result on a world: the variant hit, its cell, the outward normal of the face entered
// and the distance from the origin along the normalised direction.
using VoxelRaycast = BasicVoxelRaycast<VoxelVariantHandle>;

// The world's voxels as the physics kernels see them. Remembers the last chunk it read, since
// both kernels read runs of neighbouring cells; the world's chunks must not change while a view
// is in use.
class WorldGridView final : public VoxelGridView {
public:
    explicit WorldGridView(const World& world) : world_(world) {}
    GridCell cell(std::int64_t x, std::int64_t y, std::int64_t z) const override;

private:
    const World& world_;
    mutable const Chunk* last_ = nullptr;
};

// One entity's membership in the world's entity index. The id's node is carried from the cell it
// leaves to the one it joins, so a movement step allocates nothing (most steps stay in their cell).
class EntityIndexSlot final : public EntityIndexView {
public:
    EntityIndexSlot(World& world, EntityId id) : world_(world), id_(id) {}
    void remove_from(const VoxelLocation& cell) override { node_ = world_.unindex_entity(cell, id_); }
    void add_to(const VoxelLocation& cell) override { world_.index_entity(cell, id_, std::move(node_)); }

private:
    World& world_;
    EntityId id_;
    EntitySet::node_type node_;  // empty unless removed and not yet added
};

namespace physics {

// First collider met by the ray (see cast_ray). `include_no_clip` also tests voxels whose prefab
// is no_clip. Nothing for a degenerate ray, past max_distance, or on reaching an unloaded chunk.
// `done` is told of the cells walked as the ray goes (see WorkDone).
std::optional<VoxelRaycast> raycast(const World& world, const glm::dvec3& origin, const glm::dvec3& direction,
                                    bool include_no_clip, double max_distance, WorkDone done = nullptr);

// Moves the entity for one tick (see move_entity): changes its position and velocity and the
// world's entity index, nothing else. The first refusal of an entity prints one line on stdout.
// `done` is told of the work as the step goes (see WorkDone).
MoveReport entity_physics(Entity& entity, const glm::dvec3& collider_size, const glm::dvec3& collider_offset,
                          World& world, WorkDone done = nullptr);

}  // namespace physics
}  // namespace kest
