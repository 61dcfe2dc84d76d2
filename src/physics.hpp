#pragma once
// Ray casts and the entity movement step, written against two narrow views so that they can be
// built and tested without the world:
//   - VoxelGridView answers, for one cell, whether its chunk is loaded and what can collide there;
//   - EntityIndexView moves one entity's id between cells of the world's entity index.
// The world-facing operations are thin adapters over these kernels:
//   physics::raycast(world, origin, direction, include_no_clip, max_distance)
//       = cast_ray(WorldGridView{world}, ...), with the token of the hit mapped back to the
//         variant handle (VoxelRaycast = BasicVoxelRaycast<variant handle>);
//   physics::entity_physics(entity, size, offset, world)
//       = move_entity(entity.position, entity.velocity, size, offset,
//                     WorldGridView{world}, EntityIndexSlot{world.entity_index, entity.id}).
// Both kernels always end: degenerate rays find nothing, the grid walk has a step cap, and the
// movement step refuses (without moving) boxes or speeds that would need too much work.
#include <cstdint>
#include <optional>
#include <span>

#include <glm/vec3.hpp>

#include "assets/voxel_location.hpp"

namespace kest {

// A ray's hit of one box: the entry distance along the line (negative when the origin is inside
// the box or past it) and the axis whose face was entered (one 1 at most; all 0 when undefined).
struct RayHit {
    double distance = 0.0;
    int axis[3] = {0, 0, 0};
};

// An axis-aligned box: centre and half extents.
struct AABB {
    glm::dvec3 center{0.5, 0.5, 0.5};
    glm::dvec3 extents{0.5, 0.5, 0.5};

    glm::dvec3 min() const { return center - extents; }
    glm::dvec3 max() const { return center + extents; }

    // Slab test against the whole line through origin along direction (axes x, y, z).
    std::optional<RayHit> intersects_ray(const glm::dvec3& origin, const glm::dvec3& direction) const;

    friend bool operator==(const AABB&, const AABB&) = default;
};

// Opaque name of the voxel in a cell; the grid view decides what it means (a variant pointer,
// a palette index, ...) and maps it back.
using VoxelToken = std::uint64_t;

// What can collide in one cell. Colliders are in cell coordinates (the cell spans 0..1) and must
// stay valid while the kernel runs (they belong to the immutable prefab).
struct GridCell {
    bool loaded = false;
    VoxelToken voxel = 0;
    bool air = false;      // the "Air:Kestrunia" prefab, by identifier hash
    bool no_clip = false;  // prefab flag: entities pass, ray casts skip it unless asked
    std::span<const AABB> colliders;
};

class VoxelGridView {
public:
    virtual ~VoxelGridView() = default;
    virtual GridCell cell(std::int64_t x, std::int64_t y, std::int64_t z) const = 0;
};

// The moving entity's membership in the entity index; the view knows the entity's id.
class EntityIndexView {
public:
    virtual ~EntityIndexView() = default;
    virtual void remove_from(const VoxelLocation& cell) = 0;
    virtual void add_to(const VoxelLocation& cell) = 0;  // creates the cell's set if needed
};

// Result of a ray cast, generic in the voxel handle so the world adapter keeps the same fields.
template <typename Voxel>
struct BasicVoxelRaycast {
    Voxel voxel{};
    VoxelLocation location;
    VoxelLocation normal;  // outward normal of the face entered
    double distance = 0.0;
};
using GridRaycast = BasicVoxelRaycast<VoxelToken>;

namespace physics {

inline constexpr double kTickSeconds = 0.01;
// Cells a ray may cross before the cast gives up (only reachable with huge max distances).
inline constexpr std::uint64_t kMaxRaySteps = std::uint64_t{1} << 20;
// What one movement step may examine: the cells of its predicted box, the colliders it looks at
// there, its sub-steps and each sub-step's look at every candidate box. A collider of 64 voxels a
// side (65^3 cells) moving fast onto a floor under it needs about a third of it.
inline constexpr std::uint64_t kMaxMoveWork = std::uint64_t{1} << 20;

// Told of the work a kernel has done as it goes (cells walked, colliders and candidate boxes looked
// at, in the units of kMaxMoveWork), kWorkSlice at a time and the rest when the kernel ends, so that
// a caller whose time is counted (a script's run) can charge it or end the kernel by throwing from
// here. The kernels hold nothing that a throw from here would leave behind. Null: nobody is told.
using WorkDone = void (*)(std::uint64_t work);
inline constexpr std::uint64_t kWorkSlice = 4096;

// floor(v) as a signed 64-bit integer: NaN gives 0, values beyond the range the nearest bound.
std::int64_t floor_to_i64(double v);
VoxelLocation floor_cell(const glm::dvec3& p);

// First collider met by the ray, walking the grid cell by cell from the cell after the origin's.
// max_distance bounds the boundary crossings, not the hit. A zero, infinite or NaN direction, a
// non-finite origin or a NaN max_distance give nothing; so does reaching an unloaded chunk.
std::optional<GridRaycast> cast_ray(const VoxelGridView& grid, const glm::dvec3& origin,
                                    const glm::dvec3& direction, bool include_no_clip,
                                    double max_distance, WorkDone done = nullptr);

enum class MoveOutcome {
    Moved,
    TooMuchWork,  // the step would examine more than kMaxMoveWork cells and boxes: not moved
};

struct MoveReport {
    MoveOutcome outcome = MoveOutcome::Moved;
    std::uint32_t sub_steps = 0;  // 0 when not moved
    std::size_t candidates = 0;   // collider boxes gathered by the broad phase
};

// One tick of movement with collision against the voxel colliders, axis by axis (y, x, z).
// Changes position, velocity and the index cell only. When refused, and when the sub-step count
// wraps to 0 (a speed of about 10^11 or more), the entity stays where it is (still removed from
// and re-added to its index cell). Prints nothing.
MoveReport move_entity(glm::dvec3& position, glm::dvec3& velocity, const glm::dvec3& collider_size,
                       const glm::dvec3& collider_offset, const VoxelGridView& grid,
                       EntityIndexView& index, WorkDone done = nullptr);

}  // namespace physics
}  // namespace kest
