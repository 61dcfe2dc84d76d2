#pragma once
// Voxel types and the voxels placed in the world.
//
// A mod describes a voxel type as a `VoxelBuilder`; the loader converts it once into an immutable,
// shared `VoxelPrefab`. Every voxel is a `VoxelVariant`: a prefab with one of the 24 rotations and
// a metadata map. Variants are interned per prefab: while a variant for a given (rotation,
// metadata) is in use anywhere, every request for that state returns the same instance, so chunk
// palettes hold handles and compare them cheaply.
//
// The prefab keeps its interned variants as weak references, purged lazily as the map grows, so
// states that no chunk or script holds any more do not pile up over a long session, and the
// variant -> prefab handle forms no cycle.
//
// A `WeakVoxelVariant` names a voxel by identifier text; it is what definitions and stored
// records carry, resolved against the registry when needed.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "assets/identifier.hpp"
#include "assets/meta_data.hpp"
#include "assets/mod.hpp"
#include "assets/reloader.hpp"
#include "assets/voxel_rotation.hpp"
#include "assets/voxel_texture.hpp"
#include "physics.hpp"
#include "util/shared_cell.hpp"

namespace kest {

// ---------------------------------------------------------------------------------------------
// Light values

// Packed light property: 0 transparent, 2 translucent; bit 0 set is opaque and emits the colour
// in bits 2-9 (red), 10-17 (green) and 18-25 (blue).
using VoxelLightValue = std::uint32_t;
inline constexpr VoxelLightValue LIGHT_TRANSPARENT = 0;
inline constexpr VoxelLightValue LIGHT_TRANSLUCENT = 2;

// Each component counts as the low byte of min(c, 255): 300 counts as 255, -1 as 255, -256 as 0.
constexpr VoxelLightValue opaque_light(std::int64_t r, std::int64_t g, std::int64_t b) {
    auto byte = [](std::int64_t c) { return static_cast<VoxelLightValue>(static_cast<std::uint64_t>(c < 255 ? c : 255) & 0xFF); };
    return 1u + byte(r) * 4u + byte(g) * 1024u + byte(b) * 262144u;
}
constexpr bool light_is_opaque(VoxelLightValue v) { return (v & 1u) != 0; }
// Emitted colour of an opaque value (red, green, blue); all zero for the others.
constexpr std::array<std::uint8_t, 3> light_emission(VoxelLightValue v) {
    if (!light_is_opaque(v)) return {0, 0, 0};
    return {static_cast<std::uint8_t>(v >> 2), static_cast<std::uint8_t>(v >> 10), static_cast<std::uint8_t>(v >> 18)};
}

// ---------------------------------------------------------------------------------------------
// Models

enum class VoxelModelKind : std::uint16_t { SolidCube = 0, TransparentCube = 1, ReservedCube = 2, Cross = 3 };

// The builder-side model: texture paths relative to the mods folder. Cube kinds use all six paths
// (pos_x, pos_y, pos_z, neg_x, neg_y, neg_z); Cross uses the first two (faces 0-1, faces 2-3) and
// keeps the other four empty.
struct VoxelModel {
    VoxelModelKind kind = VoxelModelKind::SolidCube;
    std::array<std::string, 6> textures;

    static VoxelModel solid_cube_all_sides(std::string texture);
    static VoxelModel transparent_cube_all_sides(std::string texture);
    // +y top, -y bottom, the four sides side.
    static VoxelModel solid_cube(std::string top, std::string side, std::string bottom);
    static VoxelModel solid_cube(std::array<std::string, 6> faces);
    static VoxelModel transparent_cube(std::array<std::string, 6> faces);
    static VoxelModel cross(std::string texture);
    static VoxelModel cross(std::string faces_0_1, std::string faces_2_3);

    // The paths in loading order: six for the cube kinds, two for Cross.
    std::span<const std::string> texture_paths() const;

    friend bool operator==(const VoxelModel&, const VoxelModel&) = default;
};

// Texture-array layers of a cube, the layer each slot shows on an unrotated voxel.
struct CubeModel {
    std::array<std::uint16_t, 6> layers{};  // pos_x, pos_y, pos_z, neg_x, neg_y, neg_z

    // The layer shown on world face `face` of a voxel turned by `rotation`.
    std::uint16_t get_rotated_cube_texture(VoxelDirection face, VoxelRotation rotation) const {
        return rotated_cube_texture(layers, rotation, face);
    }
    friend bool operator==(const CubeModel&, const CubeModel&) = default;
};

struct CrossModel {
    std::array<std::uint16_t, 2> layers{};  // faces 0 and 1, faces 2 and 3
    friend bool operator==(const CrossModel&, const CrossModel&) = default;
};

// The loaded model kept in the prefab: a CubeModel for kinds 0-2, a CrossModel for Cross.
struct MeshedVoxel {
    VoxelModelKind kind = VoxelModelKind::SolidCube;
    std::variant<CubeModel, CrossModel> shape;

    static MeshedVoxel make_cube(VoxelModelKind kind, CubeModel cube) { return {kind, cube}; }
    static MeshedVoxel make_cross(CrossModel cross) { return {VoxelModelKind::Cross, cross}; }

    std::uint16_t kind_number() const { return static_cast<std::uint16_t>(kind); }
    bool solid() const { return kind == VoxelModelKind::SolidCube; }
    const CubeModel* cube() const { return std::get_if<CubeModel>(&shape); }
    const CrossModel* cross() const { return std::get_if<CrossModel>(&shape); }

    friend bool operator==(const MeshedVoxel&, const MeshedVoxel&) = default;
};

// ---------------------------------------------------------------------------------------------
// Weak variants

// A voxel named by identifier: valid without loaded content.
struct WeakVoxelVariant {
    VoxelIdentifier identifier;
    MetaDataContainer metadata;
    VoxelRotation rotation = VoxelRotation::Up;

    WeakVoxelVariant() = default;
    explicit WeakVoxelVariant(VoxelIdentifier id, VoxelRotation r = VoxelRotation::Up, MetaDataContainer m = {})
        : identifier(std::move(id)), metadata(std::move(m)), rotation(r) {}
    explicit WeakVoxelVariant(std::string_view id, VoxelRotation r = VoxelRotation::Up)
        : WeakVoxelVariant(VoxelIdentifier(id), r) {}

    // The entry is set, replacing an existing value under that key.
    WeakVoxelVariant add_state(std::string key, MetaData value) &&;
    WeakVoxelVariant add_state(std::string key, MetaData value) const&;
    // The whole metadata replaced.
    WeakVoxelVariant with_state(MetaDataContainer state) &&;
    WeakVoxelVariant with_state(MetaDataContainer state) const&;

    // Stored record. Current form: short-string identifier, rotation byte, short metadata map.
    // Old form (exactly "v1" or "v2"): long string and long metadata map. Nothing when any field
    // fails, the text is not UTF-8 or the rotation byte is 24 or more.
    template <typename R>
    static std::optional<WeakVoxelVariant> load(R& r, std::string_view version, const Assets& assets);
    // Current form; false when the writer failed or a field had to be cut to fit.
    template <typename W> bool save(W& w) const;

    // Identifier hash, rotation and metadata.
    std::uint64_t hash() const;
    friend bool operator==(const WeakVoxelVariant& a, const WeakVoxelVariant& b) {
        return a.identifier == b.identifier && a.rotation == b.rotation && a.metadata == b.metadata;
    }
};

// ---------------------------------------------------------------------------------------------
// Prefabs and variants

class VoxelPrefab;
class VoxelVariant;
using VoxelVariantHandle = std::shared_ptr<const VoxelVariant>;
struct VoxelEvent;
struct GameState;
struct VoxelClientEvent;
struct ClientState;

// One voxel in one state. Immutable; created only by VoxelPrefab::get_variant.
class VoxelVariant {
    struct Token {
        explicit Token() = default;
    };
    friend class VoxelPrefab;

public:
    VoxelVariant(Token, std::shared_ptr<const VoxelPrefab> prefab, MetaDataContainer metadata, VoxelRotation rotation);

    const std::shared_ptr<const VoxelPrefab> prefab;
    const MetaDataContainer metadata;
    const VoxelRotation rotation;

    // Prefab identifier hash, rotation and metadata; equal variants hash equally.
    std::uint64_t hash() const { return hash_; }
    WeakVoxelVariant to_weak() const;
    // The WeakVoxelVariant record (current form) of this variant.
    template <typename W> bool save(W& w) const;

    // Same prefab identifier (by hash), same rotation, equal metadata. Interned handles of one
    // prefab are equal exactly when they are the same instance; this also holds across two
    // registries that define the same identifier.
    friend bool operator==(const VoxelVariant& a, const VoxelVariant& b);

    // Runs the script handler for `event` on the calling thread (dispatch.hpp): true only when
    // the handler returned CANCEL.
    static bool on_event(const VoxelVariantHandle& voxel, const VoxelLocation& location, const VoxelEvent& event,
                         const SharedCell<GameState>& game_state);
    // The same for a client-side event, on the client's main thread.
    static bool on_client_event(const VoxelVariantHandle& voxel, const VoxelLocation& location,
                                const VoxelClientEvent& event, const SharedCell<ClientState>& client_state);

private:
    std::uint64_t hash_;
};

// Equality of handles by the variants they point to (null equals only null).
inline bool same_variant(const VoxelVariantHandle& a, const VoxelVariantHandle& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

// Immutable after loading, held by shared handle. Only the interned-variant map changes, under the
// prefab's own lock.
class VoxelPrefab : public std::enable_shared_from_this<VoxelPrefab> {
    struct Token {
        explicit Token() = default;
    };

public:
    // Prefabs live only behind shared handles (variants hold one). `create` gives a prefab whose
    // fields the caller fills before sharing it as a const handle.
    static std::shared_ptr<VoxelPrefab> create(Reloader reloader);
    VoxelPrefab(Token, Reloader reloader);

    VoxelIdentifier identifier;
    std::string name;
    Reloader reloader;  // watcher of the script file; holds the script path
    WeakVoxelVariant default_variant;
    std::optional<MeshedVoxel> model;  // absent: never drawn
    std::vector<AABB> colliders;
    VoxelLightValue lighting = 1;
    bool does_tick = false;
    bool does_render = false;
    bool does_interact = false;
    bool no_clip = false;
    bool replacable_by_growth = false;
    std::optional<double> break_speed;
    std::optional<ConstructIdentifier> pipette;

    const std::string& script_path() const { return reloader.path(); }

    // The interned variant for (rotation, metadata): the instance already in use for that state,
    // or a new one. Callable from any thread.
    VoxelVariantHandle get_variant(VoxelRotation rotation = VoxelRotation::Up, MetaDataContainer metadata = {}) const;
    // The variant of the default state (rotation and metadata of `default_variant`).
    VoxelVariantHandle get_default_variant() const;

    // Entries in the interning map, expired ones not yet purged included.
    std::size_t interned_entries() const;
    // Variants of this prefab still in use.
    std::size_t live_variants() const;

private:
    mutable std::shared_mutex variants_lock_;
    // Variant hash -> interned variants with that hash.
    mutable std::unordered_multimap<std::uint64_t, std::weak_ptr<const VoxelVariant>> variants_;
    // The map is swept for expired entries when it grows past this size.
    mutable std::size_t purge_at_ = 64;
};

// ---------------------------------------------------------------------------------------------
// Builders

// Checks a voxel script once while content loads: nothing when it compiles, else the compiler's
// text (beginning "Compilation error: ").
using VoxelScriptCompiler = std::function<std::optional<std::string>(const std::string& script_path)>;
// Gives the texture-array layer for a texture path (relative to the mods folder), or the loading
// error text.
using VoxelTextureLoader = std::function<std::variant<std::uint16_t, std::string>(std::string_view texture_path)>;

// A loader over the shared voxel texture store; the store must outlive the loader.
inline VoxelTextureLoader texture_loader(VoxelTextureStore& store) {
    return [&store](std::string_view path) { return store.load_texture(path); };
}

// What converting a builder needs from the loader.
struct VoxelLoadServices {
    VoxelScriptCompiler compile_script;  // required
    VoxelTextureLoader load_texture;     // required for builders with a model
    // Start a watcher thread for the script (the game), or keep the path unwatched (tools, tests).
    bool watch_scripts = true;
};

struct VoxelBuilder {
    WeakVoxelVariant default_variant;
    std::string name;
    std::string script_path;  // "./mods/" + the path given
    std::optional<VoxelModel> model;
    std::vector<AABB> colliders{AABB{}};
    VoxelLightValue lighting = 1;
    bool does_tick = false;
    bool does_render = false;
    bool does_interact = false;
    bool no_clip = false;
    bool replacable_by_growth = false;
    std::optional<double> break_speed;
    std::optional<ConstructIdentifier> pipette;

    // The defaults; the script path is stored as "./mods/" followed by the given path, unchecked.
    static VoxelBuilder create(WeakVoxelVariant default_variant, std::string name, std::string_view script_path);
    // The script constructors: default variant (identifier, empty metadata, rotation).
    static VoxelBuilder create(std::string_view identifier, std::string name, VoxelRotation rotation,
                               std::string_view script_path);
    static VoxelBuilder create(std::string_view identifier, std::string name, std::string_view script_path) {
        return create(identifier, std::move(name), VoxelRotation::Up, script_path);
    }

    // Chained setters, one field each.
#define KEST_VOXEL_SETTER(fn, params, body) \
    VoxelBuilder& fn params& {              \
        body;                               \
        return *this;                       \
    }
    KEST_VOXEL_SETTER(with_tick, (), does_tick = true)
    KEST_VOXEL_SETTER(with_render, (), does_render = true)
    KEST_VOXEL_SETTER(with_interact, (), does_interact = true)
    KEST_VOXEL_SETTER(with_no_clip, (), no_clip = true)
    KEST_VOXEL_SETTER(with_replacable_by_growth, (), replacable_by_growth = true)
    KEST_VOXEL_SETTER(with_model, (VoxelModel m), model = std::move(m))
    KEST_VOXEL_SETTER(with_lighting, (VoxelLightValue v), lighting = v)
    KEST_VOXEL_SETTER(with_break_rate, (double speed), break_speed = speed)
    KEST_VOXEL_SETTER(with_pipette, (std::string_view construct), pipette = ConstructIdentifier(construct))
    KEST_VOXEL_SETTER(clear_colliders, (), colliders.clear())
    KEST_VOXEL_SETTER(add_collider, (AABB box), colliders.push_back(box))
#undef KEST_VOXEL_SETTER
    VoxelBuilder&& with_tick() && { return std::move(with_tick()); }
    VoxelBuilder&& with_render() && { return std::move(with_render()); }
    VoxelBuilder&& with_interact() && { return std::move(with_interact()); }
    VoxelBuilder&& with_no_clip() && { return std::move(with_no_clip()); }
    VoxelBuilder&& with_replacable_by_growth() && { return std::move(with_replacable_by_growth()); }
    VoxelBuilder&& with_model(VoxelModel m) && { return std::move(with_model(std::move(m))); }
    VoxelBuilder&& with_lighting(VoxelLightValue v) && { return std::move(with_lighting(v)); }
    VoxelBuilder&& with_break_rate(double s) && { return std::move(with_break_rate(s)); }
    VoxelBuilder&& with_pipette(std::string_view c) && { return std::move(with_pipette(c)); }
    VoxelBuilder&& clear_colliders() && { return std::move(clear_colliders()); }
    VoxelBuilder&& add_collider(AABB box) && { return std::move(add_collider(box)); }

    VoxelBuilder clone() const { return *this; }

    // Compiles the script once (its failure text is returned unchanged and nothing else happens),
    // loads the model's textures in path order (the first failure is returned; layers added before
    // it stay with the loader; no watcher is started), then creates the script watcher and the
    // prefab.
    std::variant<std::shared_ptr<const VoxelPrefab>, std::string> to_prefab(const VoxelLoadServices& services) &&;
};

}  // namespace kest

template <>
struct std::hash<kest::WeakVoxelVariant> {
    std::size_t operator()(const kest::WeakVoxelVariant& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<kest::VoxelVariant> {
    std::size_t operator()(const kest::VoxelVariant& v) const noexcept { return v.hash(); }
};
