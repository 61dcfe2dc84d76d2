#include "physics.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace kest {

namespace {

constexpr double kLowest = std::numeric_limits<double>::lowest();
constexpr double kHighest = std::numeric_limits<double>::max();

bool all_finite(const glm::dvec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Cells wrap at the ends of the 64-bit range instead of overflowing.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// direction / |direction|, or nothing when it defines no ray. A finite direction whose squared
// length overflows or loses precision below the normal range is first scaled by a power of two so it still gets a length.
std::optional<glm::dvec3> unit_direction(const glm::dvec3& v) {
    if (!all_finite(v)) return std::nullopt;
    const double len2 = v.x * v.x + v.y * v.y + v.z * v.z;
    if (len2 >= std::numeric_limits<double>::min() && std::isfinite(len2)) return v / std::sqrt(len2);
    double m = std::fmax(std::fabs(v.x), std::fmax(std::fabs(v.y), std::fabs(v.z)));
    if (m == 0.0) return std::nullopt;
    int e = 0;
    std::frexp(m, &e);
    glm::dvec3 s{std::ldexp(v.x, -e), std::ldexp(v.y, -e), std::ldexp(v.z, -e)};
    const double len = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
    if (!(len > 0.0) || !std::isfinite(len)) return std::nullopt;
    return s / len;
}

glm::dvec3 cell_offset(std::int64_t x, std::int64_t y, std::int64_t z) {
    return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
}

struct Box {
    glm::dvec3 min, max;
};

// Work told to a WorkDone a slice at a time, and the rest on flush().
class WorkMeter {
public:
    explicit WorkMeter(physics::WorkDone done) : done_(done) {}
    void add(std::uint64_t work) {
        pending_ += work;
        if (pending_ >= physics::kWorkSlice) flush();
    }
    void flush() {
        const std::uint64_t work = std::exchange(pending_, 0);
        if (done_ && work > 0) done_(work);
    }

private:
    physics::WorkDone done_;
    std::uint64_t pending_ = 0;
};

}  // namespace

std::optional<RayHit> AABB::intersects_ray(const glm::dvec3& o, const glm::dvec3& d) const {
    double tmin = kLowest;
    double tmax = kHighest;
    double near_at[3];
    double tmin_after[3];
    for (int a = 0; a < 3; ++a) {
        // A zero direction component makes 0/0 here; fmin/fmax pass the NaN over.
        double t1 = (center[a] - extents[a] - o[a]) / d[a];
        double t2 = (center[a] + extents[a] - o[a]) / d[a];
        double near = std::fmin(t1, t2);
        double far = std::fmax(t1, t2);
        if (tmin > far || near > tmax) return std::nullopt;
        near_at[a] = near;
        tmin = std::fmax(near, tmin);
        tmax = std::fmin(far, tmax);
        tmin_after[a] = tmin;
    }
    if (tmin > tmax) return std::nullopt;
    RayHit hit;
    hit.distance = tmin;
    if (near_at[2] > tmin_after[1]) {
        hit.axis[2] = 1;
    } else if (near_at[1] > tmin_after[0]) {
        hit.axis[1] = 1;
    } else if (near_at[0] > kLowest) {
        hit.axis[0] = 1;
    }
    return hit;
}

namespace physics {

std::int64_t floor_to_i64(double v) {
    if (std::isnan(v)) return 0;
    double f = std::floor(v);
    if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

VoxelLocation floor_cell(const glm::dvec3& p) {
    return {floor_to_i64(p.x), floor_to_i64(p.y), floor_to_i64(p.z)};
}

namespace {

std::optional<GridRaycast> walk_ray(const VoxelGridView& grid, const glm::dvec3& origin, const glm::dvec3& direction,
                                    bool include_no_clip, double max_distance, WorkMeter& meter) {
    if (!all_finite(origin) || std::isnan(max_distance)) return std::nullopt;
    const std::optional<glm::dvec3> unit = unit_direction(direction);
    if (!unit) return std::nullopt;
    const glm::dvec3 d = *unit;

    std::int64_t cell[3];
    std::int64_t step[3];
    double delta[3];
    double next[3];
    for (int a = 0; a < 3; ++a) {
        cell[a] = floor_to_i64(origin[a]);
        step[a] = d[a] < 0.0 ? -1 : 1;
        delta[a] = 1.0 / std::fabs(d[a]);
        const double s = static_cast<double>(step[a]);
        next[a] = (std::fmax(s, 0.0) - (origin[a] - static_cast<double>(cell[a])) * s) * delta[a];
    }

    double t = std::fmin(std::fmin(next[0], next[1]), next[2]);
    for (std::uint64_t steps = 0; steps < kMaxRaySteps; ++steps) {
        // Also ends the walk if every boundary distance became NaN.
        if (!(t <= max_distance)) return std::nullopt;
        bool moved[3];
        for (int a = 0; a < 3; ++a) {
            moved[a] = next[a] == t;
            if (moved[a]) cell[a] = wrapping_add(cell[a], step[a]);
        }

        const GridCell c = grid.cell(cell[0], cell[1], cell[2]);
        meter.add(1);
        if (!c.loaded) return std::nullopt;
        if (include_no_clip || !c.no_clip) {
            const glm::dvec3 offset = cell_offset(cell[0], cell[1], cell[2]);
            for (const AABB& collider : c.colliders) {
                const AABB placed{collider.center + offset, collider.extents};
                const std::optional<RayHit> hit = placed.intersects_ray(origin, d);
                if (!hit) continue;
                GridRaycast result;
                result.voxel = c.voxel;
                result.location = {cell[0], cell[1], cell[2]};
                std::int64_t normal[3] = {0, 0, 0};
                for (int a = 0; a < 3; ++a) {
                    if (hit->axis[a]) normal[a] = -step[a];
                }
                result.normal = {normal[0], normal[1], normal[2]};
                result.distance = hit->distance;
                return result;
            }
        }

        for (int a = 0; a < 3; ++a) {
            if (moved[a]) next[a] += delta[a];
        }
        t = std::fmin(std::fmin(next[0], next[1]), next[2]);
    }
    return std::nullopt;
}

}  // namespace

std::optional<GridRaycast> cast_ray(const VoxelGridView& grid, const glm::dvec3& origin,
                                    const glm::dvec3& direction, bool include_no_clip,
                                    double max_distance, WorkDone done) {
    WorkMeter meter(done);
    auto hit = walk_ray(grid, origin, direction, include_no_clip, max_distance, meter);
    meter.flush();
    return hit;
}

namespace {

constexpr std::size_t kKeptCandidates = std::size_t{1} << 16;

// Number of cells from lo to hi inclusive on every axis, or nullopt once it passes the work bound.
std::optional<std::uint64_t> cell_count(const VoxelLocation& lo, const VoxelLocation& hi) {
    const std::int64_t los[3] = {lo.x, lo.y, lo.z};
    const std::int64_t his[3] = {hi.x, hi.y, hi.z};
    std::uint64_t count = 1;
    for (int a = 0; a < 3; ++a) {
        if (his[a] < los[a]) return 0;  // a negative size: no cells at all
        const std::uint64_t span = static_cast<std::uint64_t>(his[a]) - static_cast<std::uint64_t>(los[a]);
        if (span >= kMaxMoveWork) return std::nullopt;
        count *= span + 1;
        if (count > kMaxMoveWork) return std::nullopt;
    }
    return count;
}

}  // namespace

MoveReport move_entity(glm::dvec3& position, glm::dvec3& velocity, const glm::dvec3& collider_size,
                       const glm::dvec3& collider_offset, const VoxelGridView& grid,
                       EntityIndexView& index, WorkDone done) {
    MoveReport report;
    WorkMeter meter(done);
    const glm::dvec3 half = collider_size * 0.5;

    const glm::dvec3 predicted = position + velocity * kTickSeconds + collider_offset;
    const glm::dvec3 pmin = predicted - half;
    const glm::dvec3 pmax = predicted + half;
    const VoxelLocation lo = floor_cell(pmin);
    const VoxelLocation hi = floor_cell(pmax);

    // Each sub-step moves less than 0.25 voxels over all three axes together.
    const double speed = std::fabs(velocity.x) + std::fabs(velocity.y) + std::fabs(velocity.z);
    const double whole = std::floor(std::fmin(std::fmax(speed / 25.0, 0.0), 4294967295.0));
    const std::uint64_t sub_steps = static_cast<std::uint64_t>(whole) + 1;

    // Broad phase results. Their memory is kept for the next step unless a huge step grew it.
    thread_local std::vector<Box> candidates;
    candidates.clear();
    struct Trim {
        ~Trim() {
            if (candidates.capacity() > kKeptCandidates) std::vector<Box>().swap(candidates);
        }
    } trim;

    // Not moved: the index sees the usual remove and add.
    auto stay = [&](MoveOutcome outcome) {
        meter.flush();
        const VoxelLocation here = floor_cell(position);
        index.remove_from(here);
        index.add_to(here);
        report.outcome = outcome;
        return report;
    };
    // The count is an unsigned 32-bit number: past its range it wraps to 0 sub-steps.
    if (sub_steps > std::numeric_limits<std::uint32_t>::max()) return stay(MoveOutcome::Moved);

    // Bounded work: refused before any voxel is read when the box and the sub-steps alone are too
    // much, else as soon as the colliders looked at make it so.
    const std::optional<std::uint64_t> cells = cell_count(lo, hi);
    if (!cells || *cells + sub_steps > kMaxMoveWork) return stay(MoveOutcome::TooMuchWork);
    std::uint64_t work = *cells + sub_steps;

    // Broad phase, once per call, against the box predicted for the whole tick.
    if (*cells > 0) {
        for (std::int64_t x = lo.x;; ++x) {
            for (std::int64_t y = lo.y;; ++y) {
                for (std::int64_t z = lo.z;; ++z) {
                    const GridCell c = grid.cell(x, y, z);
                    meter.add(1);
                    if (c.loaded && !c.air && !c.no_clip && !c.colliders.empty()) {
                        work += c.colliders.size();
                        meter.add(c.colliders.size());
                        if (work > kMaxMoveWork) return stay(MoveOutcome::TooMuchWork);
                        const glm::dvec3 offset = cell_offset(x, y, z);
                        for (const AABB& collider : c.colliders) {
                            const AABB placed{collider.center + offset, collider.extents};
                            const Box b{placed.min(), placed.max()};
                            if (b.min.x <= pmax.x && pmin.x <= b.max.x && b.min.y <= pmax.y &&
                                pmin.y <= b.max.y && b.min.z <= pmax.z && pmin.z <= b.max.z) {
                                candidates.push_back(b);
                            }
                        }
                    }
                    if (z == hi.z) break;
                }
                if (y == hi.y) break;
            }
            if (x == hi.x) break;
        }
    }
    report.candidates = candidates.size();
    // Each sub-step looks at every candidate (both at most kMaxMoveWork: no overflow).
    if (work + sub_steps * candidates.size() > kMaxMoveWork) return stay(MoveOutcome::TooMuchWork);
    // Told before the sub-steps, which are not ended halfway: the entity is then out of the index.
    meter.add(sub_steps * (candidates.size() + 1));
    meter.flush();

    index.remove_from(floor_cell(position));

    const double n = static_cast<double>(sub_steps);
    constexpr int kAxisOrder[3] = {1, 0, 2};
    for (std::uint64_t i = 0; i < sub_steps; ++i) {
        for (const int a : kAxisOrder) {
            const double move = velocity[a] * kTickSeconds / n;
            glm::dvec3 centre = position + collider_offset;
            centre[a] += move;
            const glm::dvec3 tmin = centre - half;
            const glm::dvec3 tmax = centre + half;

            // The deepest box whose shallowest penetration is along this axis; touching faces
            // give 0 and are never chosen.
            double best = 0.0;
            const int k1 = (a + 1) % 3;
            const int k2 = (a + 2) % 3;
            for (const Box& b : candidates) {
                double pen[3];
                for (int k = 0; k < 3; ++k) {
                    const double lo_pen = tmin[k] - b.max[k];
                    const double hi_pen = tmax[k] - b.min[k];
                    pen[k] = std::fabs(lo_pen) < std::fabs(hi_pen) ? lo_pen : hi_pen;
                }
                const double p = std::fabs(pen[a]);
                if (p > std::fabs(best) && p < std::fabs(pen[k1]) && p < std::fabs(pen[k2])) best = pen[a];
            }

            position[a] += move - best;
            // Pushed back against the motion: stop on this axis. Pushed along it: keep going.
            if (best != 0.0 && std::signbit(best) == std::signbit(velocity[a])) velocity[a] = 0.0;
        }
    }
    report.sub_steps = static_cast<std::uint32_t>(sub_steps);

    index.add_to(floor_cell(position));
    return report;
}

}  // namespace physics
}  // namespace kest
