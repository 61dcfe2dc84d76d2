/*
 * Turns construct builders into loaded constructs, and checks, places and previews one rotation of
 * a construct in the world. `to_construct` resolves the builders' weak voxel references against
 * the voxel registry, dropping unknown ones, and resolves costs against the item registry, failing
 * on any unknown item. A variant's `validate` requires every voxel cell to be loaded air and every
 * requirement cell to hold an accepted variant. `place` validates first, records what each cell
 * holds, places the cells one by one through `GameState::place_block`, and rolls back on the first
 * refusal. `render` emits tinted preview commands, and `Construct::get_variant` picks a rotation
 * through `choose_rotation` before looking the variant up.
 */
#include "assets/construct.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "game_state.hpp"

namespace kest {
namespace {

// Location arithmetic wraps, as it does everywhere else in the world.
VoxelLocation absolute(const VoxelLocation& origin, const VoxelLocation& offset) {
    return wrapping_add(origin, offset);
}

// Base content the program cannot run without: a missing one ends it, like the world's own edits.
std::shared_ptr<const VoxelPrefab> require_base_voxel(const Assets& assets, std::string_view identifier) {
    auto prefab = assets.get_voxel_prefab(VoxelIdentifier(identifier));
    if (!prefab) {
        // `%.*s` with an explicit length is needed because a `string_view` need not end in a null
        // character.
        std::fprintf(stderr, "Failed to find base voxel '%.*s'\n", static_cast<int>(identifier.size()),
                     identifier.data());
        std::exit(1);
    }
    return prefab;
}

// A linear scan compared with `same_variant`. An empty list accepts nothing, so a requirement
// whose members all failed to resolve can never be met.
bool accepted(const std::vector<VoxelVariantHandle>& acceptable, const VoxelVariantHandle& voxel) {
    for (const auto& a : acceptable)
        if (same_variant(a, voxel)) return true;
    return false;
}

// The message prefix followed by the prefab names joined with ", ". For example, acceptable
// variants named "Stone" and "Dirt" give the prefix followed by "Stone, Dirt".
std::string needs_one_of(const std::vector<VoxelVariantHandle>& acceptable) {
    std::string text(kNeedsOneOfMessage);
    for (std::size_t i = 0; i < acceptable.size(); ++i) {
        if (i) text += ", ";
        text += acceptable[i]->prefab->name;
    }
    return text;
}

}  // namespace

// `None` always gives `Up`, `Compass` picks a quadrant of the heading, and `Cardinal` picks by the
// face that was hit. `Full` and any other value give no rotation, so `get_variant` returns null
// for them.
std::optional<VoxelRotation> choose_rotation(ConstructRotatability rotatability, double heading_degrees,
                                             const VoxelLocation& face_offset, bool flipped) {
    switch (rotatability) {
        case ConstructRotatability::None: return VoxelRotation::Up;
        case ConstructRotatability::Compass: {
            // 2^63 as a double: every double at or above it saturates.
            constexpr double kLimit = 9223372036854775808.0;
            // The value is rounded first, then saturated, because converting an out-of-range
            // double to `int64_t` is undefined. NaN becomes 0.
            const double r = std::round(heading_degrees);
            std::int64_t angle = 0;
            if (std::isnan(r)) angle = 0;
            else if (r >= kLimit) angle = std::numeric_limits<std::int64_t>::max();
            else if (r < -kLimit) angle = std::numeric_limits<std::int64_t>::min();
            else angle = static_cast<std::int64_t>(r);
            // (angle + 45) mod 360 without the addition overflowing near the limits.
            std::int64_t m = (angle % 360 + 45) % 360;
            // C++ `%` keeps the sign of the dividend, so negative headings need the extra 360. For
            // example, -100 gives -100 + 45 = -55, then 305, which is quadrant 3.
            if (m < 0) m += 360;
            int q = static_cast<int>(m / 90);
            // Flipping turns the result by half a turn: quadrant 1 becomes 3, and 3 becomes 1.
            if (flipped) q = (q + 2) % 4;
            // Quadrant 0 holds rounded headings from -45 to 44, and each following quadrant is 90
            // degrees further. For example, 50 gives 95, which is quadrant 1 (`Up1`); 315 gives 0,
            // which is quadrant 0 (`Up2`).
            constexpr VoxelRotation kByQuadrant[4] = {VoxelRotation::Up2, VoxelRotation::Up1, VoxelRotation::Up,
                                                      VoxelRotation::Up3};
            return kByQuadrant[q];
        }
        case ConstructRotatability::Cardinal: {
            struct Face {
                VoxelLocation offset;
                VoxelRotation rotation;
            };
            // Only these six unit offsets match. A zero, diagonal or longer offset finds nothing
            // and yields no rotation. A flipped match is passed through `invert`.
            static constexpr Face kFaces[6] = {
                {{-1, 0, 0}, VoxelRotation::West}, {{1, 0, 0}, VoxelRotation::East},
                {{0, -1, 0}, VoxelRotation::Down}, {{0, 1, 0}, VoxelRotation::Up},
                {{0, 0, 1}, VoxelRotation::North}, {{0, 0, -1}, VoxelRotation::South},
            };
            for (const auto& f : kFaces)
                if (f.offset == face_offset) return flipped ? invert(f.rotation) : f.rotation;
            return std::nullopt;
        }
        case ConstructRotatability::Full:
        default: return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Builders

ConstructVariantBuilder& ConstructVariantBuilder::voxel(std::int64_t x, std::int64_t y, std::int64_t z,
                                                        WeakVoxelVariant variant) & {
    // A second voxel at the same offset replaces the first.
    voxels[VoxelLocation{x, y, z}] = std::move(variant);
    return *this;
}

ConstructVariantBuilder& ConstructVariantBuilder::requirement(std::int64_t x, std::int64_t y, std::int64_t z,
                                                              WeakVoxelVariant variant) & {
    // Requirements for one offset form a set of alternatives. A variant already listed there is
    // not added again, and first-insertion order is kept.
    auto& members = requirements[VoxelLocation{x, y, z}];
    for (const auto& m : members)
        if (m == variant) return *this;
    members.push_back(std::move(variant));
    return *this;
}

// Variants, costs and priority stay as a default-constructed builder has them, for the mod to
// fill.
ConstructBuilder ConstructBuilder::create(std::string_view identifier, std::string_view display_name,
                                          std::string_view description, std::string_view category,
                                          std::string_view icon, ConstructRotatability rotatability) {
    ConstructBuilder b;
    b.identifier = ConstructIdentifier(identifier);
    b.name = std::string(display_name);
    b.description = std::string(description);
    b.category = std::string(category);
    b.icon = TextureIdentifier(icon);
    b.rotatability = rotatability;
    return b;
}

std::variant<Construct, std::string> ConstructBuilder::to_construct(const VoxelRegistry& voxels,
                                                                    const ItemRegistry& items) const {
    // A missing identifier or a null prefab gives null, and the callers then skip that entry.
    // Unknown voxels therefore vanish from the construct instead of failing the conversion, unlike
    // unknown costs.
    auto resolve = [&](const WeakVoxelVariant& weak) -> VoxelVariantHandle {
        auto it = voxels.find(weak.identifier);
        if (it == voxels.end() || !it->second) return nullptr;  // left out, silently
        return it->second->get_variant(weak.rotation, weak.metadata);
    };

    Construct c;
    c.identifier = identifier;
    c.name = name;
    c.description = description;
    c.category = category;
    c.icon = icon;
    c.rotatability = rotatability;
    c.priority = priority;

    for (const auto& vb : variants) {
        auto v = std::make_shared<ConstructVariant>();
        v->rotation = vb.rotation;
        v->voxels.reserve(vb.voxels.size());
        for (const auto& [offset, weak] : vb.voxels)
            if (auto resolved = resolve(weak)) v->voxels.push_back({offset, std::move(resolved)});
        v->requirements.reserve(vb.requirements.size());
        for (const auto& [offset, members] : vb.requirements) {
            ConstructRequirement r{offset, {}};
            for (const auto& weak : members)
                if (auto resolved = resolve(weak)) r.acceptable.push_back(std::move(resolved));
            // The requirement is kept even when none of its members resolved; it then rejects
            // every voxel.
            v->requirements.push_back(std::move(r));
        }
        // Two variant builders with the same rotation leave only the later one.
        c.variants.insert_or_assign(vb.rotation, std::move(v));
    }

    c.costs.reserve(costs.size());
    for (const auto& cost : costs) {
        auto it = items.find(cost.item);
        // The first unknown item ends the whole conversion with this message, and no partial
        // construct is returned.
        if (it == items.end() || !it->second) {
            return "Failed to find item definition '" + cost.item.identifier() + "' for '" + identifier.identifier() +
                   "'";
        }
        c.costs.push_back(ItemStack{it->second, cost.quantity, cost.metadata});
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// Loaded forms

std::string ConstructFailure::to_text() const {
    // For example, cell (1, -2, 0) with message "m" gives "1, -2, 0 - m".
    return std::to_string(cell.x) + ", " + std::to_string(cell.y) + ", " + std::to_string(cell.z) + " - " + message;
}

// Returns the first cell at that offset. The pointer refers into `voxels` and lives as long as
// this variant.
const VoxelVariantHandle* ConstructVariant::voxel_at(const VoxelLocation& offset) const {
    for (const auto& c : voxels)
        if (c.offset == offset) return &c.voxel;
    return nullptr;
}

const std::vector<VoxelVariantHandle>* ConstructVariant::requirement_at(const VoxelLocation& offset) const {
    for (const auto& r : requirements)
        if (r.offset == offset) return &r.acceptable;
    return nullptr;
}

// Checks every voxel cell before any requirement cell and returns the first failure found.
// Failures carry the cell's offset, not its world location.
std::optional<ConstructFailure> ConstructVariant::validate(const VoxelLocation& location,
                                                           const GameState& game_state) const {
    // Air is compared by prefab identifier, so any rotation or metadata of air counts as free.
    const auto air = require_base_voxel(*game_state.assets, kAirIdentifier);
    const World& world = game_state.world;
    for (const auto& cell : voxels) {
        const VoxelLocation at = absolute(location, cell.offset);
        const VoxelVariantHandle* there = world.voxel_at(at.x, at.y, at.z);
        if (!there) return ConstructFailure{cell.offset, std::string(kOutsideWorldMessage)};
        if ((*there)->prefab->identifier != air->identifier)
            return ConstructFailure{cell.offset, std::string(kAreaOccupiedMessage)};
    }
    for (const auto& req : requirements) {
        const VoxelLocation at = absolute(location, req.offset);
        const VoxelVariantHandle* there = world.voxel_at(at.x, at.y, at.z);
        if (!there) return ConstructFailure{req.offset, std::string(kOutsideWorldMessage)};
        if (!accepted(req.acceptable, *there)) return ConstructFailure{req.offset, needs_one_of(req.acceptable)};
    }
    return std::nullopt;
}

std::optional<ConstructFailure> ConstructVariant::validate(const VoxelLocation& location,
                                                           const SharedCell<GameState>& game_state) const {
    // The shared borrow lasts only for this check.
    auto gs = game_state.borrow();
    return validate(location, *gs);
}

std::optional<ConstructFailure> ConstructVariant::place(const VoxelLocation& location,
                                                        const std::optional<EntityCell>& entity,
                                                        const SharedCell<GameState>& game_state) const {
    // What each cell holds now, taken before the first placement: handlers of earlier cells may
    // change later ones, and the undo must give back the world as it was, not as they left it.
    std::vector<VoxelVariantHandle> before;
    {
        // This borrow is scoped to end before the loop, because `place_block` is handed the whole
        // shared cell rather than this borrow.
        auto gs = game_state.borrow();
        if (auto failure = validate(location, *gs)) return failure;
        before.reserve(voxels.size());
        for (const auto& cell : voxels) {
            const VoxelLocation at = absolute(location, cell.offset);
            before.push_back(*gs->world.voxel_at(at.x, at.y, at.z));  // validated: loaded
        }
    }

    // Only cells 0 to i-1 are undone, since cell i was refused. The failure carries the absolute
    // location, unlike `validate`, which reports offsets.
    for (std::size_t i = 0; i < voxels.size(); ++i) {
        const VoxelLocation at = absolute(location, voxels[i].offset);
        if (GameState::place_block(at, voxels[i].voxel, game_state, entity) == EventResponse::Accept) continue;
        // Undone newest first: each write is then the exact inverse of its placement, so the
        // chunks' palettes (and the records saved from them) come back as they were.
        auto gs = game_state.borrow_mut();
        // `j-- > 0` visits j = i-1 down to 0; for i = 3 that is 2, 1, 0. The undo writes through
        // `set_voxel`, not `place_block`, so no placement handlers run for it.
        for (std::size_t j = i; j-- > 0;) gs->world.set_voxel(absolute(location, voxels[j].offset), before[j]);
        return ConstructFailure{at, std::string(kPlaceFailedMessage)};
    }
    return std::nullopt;
}

// Emits one preview command per voxel cell, tinted by whether that cell is unloaded, air or
// occupied. Requirement cells emit a warning voxel only when they are unloaded or unmet; met
// requirements emit nothing.
void ConstructVariant::render(const VoxelLocation& location, const GameState& replica, VoxelRenderCommands& out) const {
    static constexpr std::array<float, 4> kUnloaded{0.2f, 0.2f, 0.2f, 0.7f};
    static constexpr std::array<float, 4> kFree{1.1f, 1.1f, 1.5f, 0.6f};
    static constexpr std::array<float, 4> kOccupied{3.0f, 0.5f, 0.5f, 0.9f};
    static constexpr std::array<float, 4> kWarningUnloaded{0.0f, 0.0f, 1.0f, 1.0f};
    static constexpr std::array<float, 4> kWarningUnmet{1.0f, 0.1f, 0.1f, 1.0f};

    const auto air = require_base_voxel(*replica.assets, kAirIdentifier);
    const World& world = replica.world;
    for (const auto& cell : voxels) {
        const VoxelLocation at = absolute(location, cell.offset);
        const VoxelVariantHandle* there = world.voxel_at(at.x, at.y, at.z);
        const auto& tint = !there ? kUnloaded : (*there)->prefab->identifier == air->identifier ? kFree : kOccupied;
        out.push_back({cell.voxel, at, tint, kPreviewScale});
    }

    // Returning early here means the warning voxel is looked up, and a missing one ends the
    // program, only when some requirement exists.
    if (requirements.empty()) return;
    const auto warning = require_base_voxel(*replica.assets, kWarningIdentifier)->get_variant();
    for (const auto& req : requirements) {
        const VoxelLocation at = absolute(location, req.offset);
        const VoxelVariantHandle* there = world.voxel_at(at.x, at.y, at.z);
        if (!there) out.push_back({warning, at, kWarningUnloaded, kPreviewScale});
        else if (!accepted(req.acceptable, *there)) out.push_back({warning, at, kWarningUnmet, kPreviewScale});
    }
}

void ConstructVariant::render(const VoxelLocation& location, const SharedCell<GameState>& replica,
                              VoxelRenderCommands& out) const {
    auto gs = replica.borrow();
    render(location, *gs, out);
}

// Null when the construct has no variant for that rotation.
ConstructVariantHandle Construct::variant(VoxelRotation rotation) const {
    auto it = variants.find(rotation);
    return it == variants.end() ? nullptr : it->second;
}

ConstructVariantHandle Construct::get_variant(const glm::dvec2& heading, const VoxelLocation& face_offset,
                                              bool flipped) const {
    // Only `heading.x` is used, as compass degrees. The result is null for `Full` rotatability,
    // for a face offset that is not one of the six unit offsets, or when no variant exists for the
    // chosen rotation.
    auto rotation = choose_rotation(rotatability, heading.x, face_offset, flipped);
    return rotation ? variant(*rotation) : nullptr;
}

}  // namespace kest
