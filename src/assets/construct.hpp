#pragma once
// Constructs: placeable builds of several voxels, chosen from the build menu and placed in one
// action.
//
// A mod describes a construct with a `ConstructBuilder` holding one `ConstructVariantBuilder` per
// rotation it supports; nothing turns offsets or voxels, each rotation is spelled out. The loader
// converts the builder (after every voxel and item is registered) into an immutable `Construct`
// whose variants hold interned voxel variants and whose costs hold item stacks.
//
// Cells are kept in the order the builder first named their offsets, so validation, placement
// and previews walk them in the order the mod wrote them; acceptable voxels of a requirement keep
// the order they were added in.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <glm/vec2.hpp>

#include "assets/entity.hpp"
#include "assets/identifier.hpp"
#include "assets/item.hpp"
#include "assets/mod.hpp"
#include "assets/voxel.hpp"
#include "assets/voxel_location.hpp"
#include "assets/voxel_rotation.hpp"
#include "util/shared_cell.hpp"
#include "voxel_render_command.hpp"

namespace kest {

struct GameState;

// How a construct turns when placed; `choose_rotation` interprets it. Other byte values are
// accepted and offer no rotation.
enum class ConstructRotatability : std::uint8_t { None = 0, Compass = 1, Cardinal = 2, Full = 3 };
inline constexpr ConstructRotatability ROT_NONE = ConstructRotatability::None;
inline constexpr ConstructRotatability ROT_COMPASS = ConstructRotatability::Compass;
inline constexpr ConstructRotatability ROT_CARDINAL = ConstructRotatability::Cardinal;
inline constexpr ConstructRotatability ROT_FULL = ConstructRotatability::Full;

// The rotation a placement uses:
// - None: Up, whatever the other arguments.
// - Compass: one of the four turns of Up, from the heading angle in degrees (nearest whole
//   number, halves away from zero; NaN counts as 0, out-of-range values saturate): the quadrant
//   q = ((angle + 45) mod 360) / 90, shifted by 2 when flipped, gives Up2, Up1, Up, Up3.
// - Cardinal: the facing of the unit face offset (+x East, -x West, +y Up, -y Down, +z North,
//   -z South), inverted when flipped; nothing for any other offset.
// - Full and unknown values: nothing (no rule chooses one).
std::optional<VoxelRotation> choose_rotation(ConstructRotatability rotatability, double heading_degrees,
                                             const VoxelLocation& face_offset, bool flipped);

// Offsets in the order they were first set; setting an offset again replaces its value in place.
template <class V>
class OffsetMap {
public:
    using Entry = std::pair<VoxelLocation, V>;

    // The value at the offset, default-constructed and appended when absent.
    V& operator[](const VoxelLocation& offset) {
        auto [it, added] = index_.try_emplace(offset, entries_.size());
        if (added) entries_.emplace_back(offset, V{});
        return entries_[it->second].second;
    }
    const V* find(const VoxelLocation& offset) const {
        auto it = index_.find(offset);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
    std::unordered_map<VoxelLocation, std::size_t> index_;
};

// One placement variant as the mod describes it.
struct ConstructVariantBuilder {
    VoxelRotation rotation = VoxelRotation::Up;
    // At most one voxel per offset.
    OffsetMap<WeakVoxelVariant> voxels;
    // The voxels of which one must already stand at the offset; members are distinct (same
    // identifier, rotation and metadata count as one).
    OffsetMap<std::vector<WeakVoxelVariant>> requirements;

    static ConstructVariantBuilder create(VoxelRotation rotation) {
        ConstructVariantBuilder b;
        b.rotation = rotation;
        return b;
    }

    // Replaces any voxel already at the offset.
    ConstructVariantBuilder& voxel(std::int64_t x, std::int64_t y, std::int64_t z, WeakVoxelVariant variant) &;
    ConstructVariantBuilder&& voxel(std::int64_t x, std::int64_t y, std::int64_t z, WeakVoxelVariant variant) && {
        return std::move(voxel(x, y, z, std::move(variant)));
    }
    // Adds an acceptable voxel at the offset; a member equal to one already there is dropped.
    ConstructVariantBuilder& requirement(std::int64_t x, std::int64_t y, std::int64_t z, WeakVoxelVariant variant) &;
    ConstructVariantBuilder&& requirement(std::int64_t x, std::int64_t y, std::int64_t z,
                                          WeakVoxelVariant variant) && {
        return std::move(requirement(x, y, z, std::move(variant)));
    }
};

// Why a variant cannot stand somewhere, or why a placement stopped. `cell` is the offset from
// the placement location, except for a cancelled placement, where it is the absolute cell.
struct ConstructFailure {
    VoxelLocation cell;
    std::string message;

    // "x, y, z - message", as scripts receive it.
    std::string to_text() const;
    friend bool operator==(const ConstructFailure&, const ConstructFailure&) = default;
};

inline constexpr std::string_view kOutsideWorldMessage = "Outside of world boundaries.";
inline constexpr std::string_view kAreaOccupiedMessage = "Area occupied!";
inline constexpr std::string_view kNeedsOneOfMessage = "Needs one of: ";
inline constexpr std::string_view kPlaceFailedMessage = "Failed to place voxel.";
inline constexpr std::string_view kWarningIdentifier = "Warning:Kestrunia";
inline constexpr float kPreviewScale = 0.85f;

struct ConstructCell {
    VoxelLocation offset;
    VoxelVariantHandle voxel;
};

struct ConstructRequirement {
    VoxelLocation offset;
    // May be empty when every member named an unregistered voxel; then nothing satisfies it.
    std::vector<VoxelVariantHandle> acceptable;
};

// One loaded placement variant. Immutable and shared by handle.
class ConstructVariant {
public:
    VoxelRotation rotation = VoxelRotation::Up;
    std::vector<ConstructCell> voxels;               // one per offset
    std::vector<ConstructRequirement> requirements;  // one per offset

    const VoxelVariantHandle* voxel_at(const VoxelLocation& offset) const;
    const std::vector<VoxelVariantHandle>* requirement_at(const VoxelLocation& offset) const;

    // Nothing when the variant may stand with its origin at `location`. Every voxel cell is
    // tested (unloaded: "Outside of world boundaries."; anything but Air, in any rotation and
    // metadata: "Area occupied!") before any requirement cell (unloaded, or holding none of its
    // acceptable voxels: "Needs one of: " and their display names joined with ", "). The first
    // failing cell is reported with its offset. Ends the program when "Air:Kestrunia" is not
    // registered (base content).
    std::optional<ConstructFailure> validate(const VoxelLocation& location, const GameState& game_state) const;
    // The same under a shared borrow of the cell.
    std::optional<ConstructFailure> validate(const VoxelLocation& location, const SharedCell<GameState>& game_state) const;

    // Validates (shared borrow, released before anything is placed; a failure is returned
    // unchanged and nothing changes), then places the voxels in order, each through
    // `GameState::place_block` with `entity` as the placer. When a Place handler cancels, every
    // cell this call placed is set back, without events and in reverse order, to the voxel it held
    // before the placement began, so the world's voxels are exactly as before; the result is the
    // cancelled cell's absolute location with "Failed to place voxel.". Changes that handlers made
    // elsewhere are theirs and stay.
    std::optional<ConstructFailure> place(const VoxelLocation& location, const std::optional<EntityCell>& entity,
                                          const SharedCell<GameState>& game_state) const;

    // Appends the preview of the variant with its origin at `location`, judged against the
    // client's replica: each voxel cell drawn in its own voxel at scale 0.85, tinted by what the
    // cell holds now (free, occupied, unloaded); each requirement cell not met (or unloaded) drawn
    // as "Warning:Kestrunia". Ends the program when "Air:Kestrunia", or with requirements
    // "Warning:Kestrunia", is not registered in the replica's Assets (base content).
    void render(const VoxelLocation& location, const GameState& replica, VoxelRenderCommands& out) const;
    // The same under a shared borrow of the replica's cell.
    void render(const VoxelLocation& location, const SharedCell<GameState>& replica, VoxelRenderCommands& out) const;
};

using ConstructVariantHandle = std::shared_ptr<const ConstructVariant>;

class Construct {
public:
    ConstructIdentifier identifier;
    std::string name;
    std::string description;
    std::string category;
    TextureIdentifier icon;
    ConstructRotatability rotatability = ConstructRotatability::None;
    // Display order in the build menu, kept exactly as the builder gave it.
    std::int64_t priority = 0;
    // One stack per builder cost, in builder order; empty: free.
    std::vector<ItemStack> costs;
    // At most one variant per rotation.
    std::unordered_map<VoxelRotation, ConstructVariantHandle> variants;

    ConstructVariantHandle variant(VoxelRotation rotation) const;
    // The variant for the rotation `choose_rotation` picks from the heading (its x component is
    // the angle in degrees), the face offset and the flip flag; null when none applies.
    ConstructVariantHandle get_variant(const glm::dvec2& heading, const VoxelLocation& face_offset,
                                       bool flipped) const;
};

using VoxelRegistry = std::unordered_map<VoxelIdentifier, std::shared_ptr<const VoxelPrefab>>;
using ItemRegistry = std::unordered_map<ItemIdentifier, std::shared_ptr<const ItemPrefab>>;

struct ConstructBuilder {
    ConstructIdentifier identifier;
    std::string name;
    std::string description;
    std::string category;
    TextureIdentifier icon;
    ConstructRotatability rotatability = ConstructRotatability::None;
    std::vector<ConstructVariantBuilder> variants;
    std::vector<WeakItemStack> costs;  // empty: free
    std::int64_t priority = 0;

    // The script constructor: no variants, no costs, priority 0; nothing is validated.
    static ConstructBuilder create(std::string_view identifier, std::string_view display_name,
                                   std::string_view description, std::string_view category, std::string_view icon,
                                   ConstructRotatability rotatability);

    ConstructBuilder& with_variant(ConstructVariantBuilder variant) & {
        variants.push_back(std::move(variant));
        return *this;
    }
    ConstructBuilder&& with_variant(ConstructVariantBuilder variant) && { return std::move(with_variant(std::move(variant))); }
    ConstructBuilder& with_cost(WeakItemStack cost) & {
        costs.push_back(std::move(cost));
        return *this;
    }
    ConstructBuilder&& with_cost(WeakItemStack cost) && { return std::move(with_cost(std::move(cost))); }
    ConstructBuilder& with_priority(std::int64_t p) & {
        priority = p;
        return *this;
    }
    ConstructBuilder&& with_priority(std::int64_t p) && { return std::move(with_priority(p)); }

    ConstructBuilder clone() const { return *this; }

    // Resolves every variant in list order (a later variant of the same rotation replaces an
    // earlier one), each voxel and acceptable voxel interned with its rotation and metadata. A
    // voxel or acceptable voxel naming an unregistered identifier is left out without a message, and
    // the construct loads without it. Then every cost: the first unregistered item ends the
    // conversion with "Failed to find item definition '<item>' for '<construct>'".
    std::variant<Construct, std::string> to_construct(const VoxelRegistry& voxels, const ItemRegistry& items) const;
    std::variant<Construct, std::string> to_construct(const Assets& assets) const {
        return to_construct(assets.voxel_prefabs, assets.items);
    }
};

}  // namespace kest
