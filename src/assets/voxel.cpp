/*
 * Implements voxel models, weak and interned variants, prefabs and builders.
 * `VoxelBuilder::to_prefab` compiles the script, loads the model's textures and fills a new
 * prefab. `get_variant` then hands out `VoxelVariant`s, interned in a hash multimap of weak
 * pointers under a shared mutex. Weak and interned variants hash through the same `state_hash`, so
 * a state hashes alike in both forms. The save and load templates are instantiated at the end for
 * a fixed set of writer and reader types.
 */
#include "assets/voxel.hpp"

#include <mutex>

namespace kest {
namespace {

// Shared by `WeakVoxelVariant::hash`, the `VoxelVariant` constructor and `get_variant`, so a state
// hashes the same whichever form computes it.
std::uint64_t state_hash(std::uint64_t identifier_hash, VoxelRotation rotation, const MetaDataContainer& metadata) {
    MetaHasher h;
    h.u64(identifier_hash);
    h.u64(to_u8(rotation));
    metadata.hash_into(h);
    return h.finish();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Models

VoxelModel VoxelModel::solid_cube_all_sides(std::string texture) {
    return solid_cube({texture, texture, texture, texture, texture, texture});
}

VoxelModel VoxelModel::transparent_cube_all_sides(std::string texture) {
    return transparent_cube({texture, texture, texture, texture, texture, texture});
}

VoxelModel VoxelModel::solid_cube(std::string top, std::string side, std::string bottom) {
    // Face order is pos_x, pos_y, pos_z, neg_x, neg_y, neg_z: top lands in slot 1 (+y) and bottom
    // in slot 4 (-y). `side` fills four slots, so it is copied, not moved.
    return solid_cube({side, std::move(top), side, side, std::move(bottom), side});
}

VoxelModel VoxelModel::solid_cube(std::array<std::string, 6> faces) {
    return VoxelModel{VoxelModelKind::SolidCube, std::move(faces)};
}

VoxelModel VoxelModel::transparent_cube(std::array<std::string, 6> faces) {
    return VoxelModel{VoxelModelKind::TransparentCube, std::move(faces)};
}

VoxelModel VoxelModel::cross(std::string texture) { return cross(texture, texture); }

VoxelModel VoxelModel::cross(std::string faces_0_1, std::string faces_2_3) {
    // Only the first two slots are set; the other four stay empty, matching the two paths that
    // `texture_paths` gives for Cross.
    VoxelModel m;
    m.kind = VoxelModelKind::Cross;
    m.textures[0] = std::move(faces_0_1);
    m.textures[1] = std::move(faces_2_3);
    return m;
}

std::span<const std::string> VoxelModel::texture_paths() const {
    // Six for every other kind, ReservedCube included.
    return std::span(textures.data(), kind == VoxelModelKind::Cross ? 2 : 6);
}

// ---------------------------------------------------------------------------------------------
// Weak variants

WeakVoxelVariant WeakVoxelVariant::add_state(std::string key, MetaData value) && {
    // The rvalue form edits in place and moves out; the const& form copies and then calls it.
    metadata.set(std::move(key), std::move(value));
    return std::move(*this);
}

WeakVoxelVariant WeakVoxelVariant::add_state(std::string key, MetaData value) const& {
    return WeakVoxelVariant(*this).add_state(std::move(key), std::move(value));
}

WeakVoxelVariant WeakVoxelVariant::with_state(MetaDataContainer state) && {
    metadata = std::move(state);
    return std::move(*this);
}

WeakVoxelVariant WeakVoxelVariant::with_state(MetaDataContainer state) const& {
    return WeakVoxelVariant(*this).with_state(std::move(state));
}

std::uint64_t WeakVoxelVariant::hash() const { return state_hash(identifier.hash(), rotation, metadata); }

template <typename R>
std::optional<WeakVoxelVariant> WeakVoxelVariant::load(R& r, std::string_view version, const Assets& assets) {
    // The version picks both forms at once: the identifier text and the metadata map are either
    // both old or both current.
    const bool old_form = meta_detail::is_old_form(version);
    auto text = meta_detail::read_text(r, old_form);
    if (!text) return std::nullopt;
    auto rotation_byte = bytehelper::read_u8(r);
    if (!rotation_byte) return std::nullopt;
    auto rotation = rotation_from_u8(*rotation_byte);
    if (!rotation) return std::nullopt;
    // The assets are passed on for the metadata; the identifier text is not checked against any
    // registry here.
    auto metadata = old_form ? bytehelper::read_metadata(r, version, assets)
                             : bytehelper::read_short_metadata(r, version, assets);
    if (!metadata) return std::nullopt;
    return WeakVoxelVariant(VoxelIdentifier(std::move(*text)), *rotation, std::move(*metadata));
}

namespace {
template <typename W>
bool save_variant_record(W& w, const std::string& identifier, VoxelRotation rotation, const MetaDataContainer& metadata) {
    // Writing continues after a failed field, since `ok` only gathers the results. An identifier
    // over 255 bytes still writes a record, but returns false.
    bool ok = identifier.size() <= 255;
    ok &= bytehelper::write_short_string(w, identifier);
    ok &= bytehelper::write_u8(w, to_u8(rotation));
    ok &= bytehelper::write_short_metadata(w, metadata);
    return ok;
}
}  // namespace

template <typename W>
bool WeakVoxelVariant::save(W& w) const {
    // Both save forms write the same record, so a saved `VoxelVariant` reads back as its
    // `WeakVoxelVariant`.
    return save_variant_record(w, identifier.identifier(), rotation, metadata);
}

// ---------------------------------------------------------------------------------------------
// Variants

VoxelVariant::VoxelVariant(Token, std::shared_ptr<const VoxelPrefab> prefab_, MetaDataContainer metadata_,
                           VoxelRotation rotation_)
    : prefab(std::move(prefab_)),
      metadata(std::move(metadata_)),
      rotation(rotation_),
      hash_(state_hash(prefab->identifier.hash(), rotation, metadata)) {}

// Copies the metadata; the weak form owns its own map.
WeakVoxelVariant VoxelVariant::to_weak() const { return WeakVoxelVariant(prefab->identifier, rotation, metadata); }

template <typename W>
bool VoxelVariant::save(W& w) const {
    return save_variant_record(w, prefab->identifier.identifier(), rotation, metadata);
}

bool operator==(const VoxelVariant& a, const VoxelVariant& b) {
    // The same instance is the common case for interned handles. Different hashes settle
    // inequality cheaply, and the full comparison runs only when hashes match, because distinct
    // states may collide.
    if (&a == &b) return true;
    if (a.hash_ != b.hash_) return false;
    return a.prefab->identifier == b.prefab->identifier && a.rotation == b.rotation && a.metadata == b.metadata;
}

// ---------------------------------------------------------------------------------------------
// Prefabs

std::shared_ptr<VoxelPrefab> VoxelPrefab::create(Reloader reloader) {
    return std::make_shared<VoxelPrefab>(Token{}, std::move(reloader));
}

VoxelPrefab::VoxelPrefab(Token, Reloader reloader_) : reloader(std::move(reloader_)) {}

VoxelVariantHandle VoxelPrefab::get_variant(VoxelRotation rotation, MetaDataContainer metadata) const {
    // Computed before locking, to keep the critical sections short.
    const std::uint64_t h = state_hash(identifier.hash(), rotation, metadata);
    auto matches = [&](const VoxelVariant& v) { return v.rotation == rotation && v.metadata == metadata; };
    {
        // Readers share this lock and can find a live variant concurrently. Expired entries are
        // only skipped here, because a shared lock allows no erasing.
        std::shared_lock lock(variants_lock_);
        auto [first, last] = variants_.equal_range(h);
        for (auto it = first; it != last; ++it) {
            if (auto live = it->second.lock(); live && matches(*live)) return live;
        }
    }

    // A shared lock cannot be upgraded, so the search is repeated under the exclusive lock.
    std::unique_lock lock(variants_lock_);
    // Another thread may have interned it meanwhile; expired entries under this hash go now.
    auto [first, last] = variants_.equal_range(h);
    for (auto it = first; it != last;) {
        auto live = it->second.lock();
        if (!live) {
            // Erasing invalidates only the erased iterator, so `last` stays valid.
            it = variants_.erase(it);
            continue;
        }
        if (matches(*live)) return live;
        ++it;
    }
    // Lazy sweep: the map never holds more than about twice the live variants (and at least 64).
    if (variants_.size() >= purge_at_) {
        // Example: at 64 entries the sweep leaves 40 live, and the next sweep comes at 80. If it
        // leaves 10, the threshold stays at 64.
        std::erase_if(variants_, [](const auto& entry) { return entry.second.expired(); });
        purge_at_ = std::max<std::size_t>(64, variants_.size() * 2);
    }
    // `shared_from_this` needs the prefab to be owned by a `shared_ptr`, which `create` ensures.
    // The variant holds the prefab strongly and the map holds the variant weakly.
    auto variant = std::make_shared<const VoxelVariant>(VoxelVariant::Token{}, shared_from_this(), std::move(metadata),
                                                        rotation);
    // A multimap, so this entry sits beside any variants whose states share the hash.
    variants_.emplace(h, variant);
    return variant;
}

VoxelVariantHandle VoxelPrefab::get_default_variant() const {
    // Copies the default metadata, because `get_variant` takes it by value.
    return get_variant(default_variant.rotation, default_variant.metadata);
}

std::size_t VoxelPrefab::interned_entries() const {
    std::shared_lock lock(variants_lock_);
    return variants_.size();
}

std::size_t VoxelPrefab::live_variants() const {
    std::shared_lock lock(variants_lock_);
    std::size_t n = 0;
    for (const auto& [h, weak] : variants_) n += weak.expired() ? 0 : 1;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Builders

VoxelBuilder VoxelBuilder::create(WeakVoxelVariant default_variant, std::string name, std::string_view script_path) {
    VoxelBuilder b;
    b.default_variant = std::move(default_variant);
    b.name = std::move(name);
    // No check of the path; a mod may give any text.
    b.script_path = "./mods/" + std::string(script_path);
    return b;
}

VoxelBuilder VoxelBuilder::create(std::string_view identifier, std::string name, VoxelRotation rotation,
                                  std::string_view script_path) {
    return create(WeakVoxelVariant(identifier, rotation), std::move(name), script_path);
}

std::variant<std::shared_ptr<const VoxelPrefab>, std::string> VoxelBuilder::to_prefab(
    const VoxelLoadServices& services) && {
    // The missing compiler is reported before anything else runs, so no texture is loaded.
    if (!services.compile_script) return std::string("Compilation error: no script compiler available");
    if (auto error = services.compile_script(script_path)) return std::move(*error);

    std::optional<MeshedVoxel> meshed;
    if (model) {
        if (!services.load_texture) return std::string("No texture loader available for '" + script_path + "'");
        // Zero-filled; `n` reaches at most six, the longest `texture_paths` span.
        std::array<std::uint16_t, 6> layers{};
        std::size_t n = 0;
        for (const std::string& path : model->texture_paths()) {
            auto layer = services.load_texture(path);
            if (auto* error = std::get_if<std::string>(&layer)) return std::move(*error);
            layers[n++] = std::get<std::uint16_t>(layer);
        }
        if (model->kind == VoxelModelKind::Cross) {
            // Cross uses only the first two layers it loaded.
            meshed = MeshedVoxel::make_cross(CrossModel{{layers[0], layers[1]}});
        } else {
            meshed = MeshedVoxel::make_cube(model->kind, CubeModel{layers});
        }
    }

    auto prefab = VoxelPrefab::create(services.watch_scripts ? Reloader(script_path) : Reloader::unwatched(script_path));
    prefab->identifier = default_variant.identifier;
    prefab->name = std::move(name);
    prefab->default_variant = std::move(default_variant);
    prefab->model = std::move(meshed);
    prefab->colliders = std::move(colliders);
    prefab->lighting = lighting;
    prefab->does_tick = does_tick;
    prefab->does_render = does_render;
    prefab->does_interact = does_interact;
    prefab->no_clip = no_clip;
    prefab->replacable_by_growth = replacable_by_growth;
    prefab->break_speed = break_speed;
    prefab->pipette = std::move(pipette);
    // The prefab is now complete and is shared only as const, so only the variant map changes from
    // here on.
    return std::shared_ptr<const VoxelPrefab>(std::move(prefab));
}

// ---------------------------------------------------------------------------------------------
// The writer and reader kinds

#define KEST_VOXEL_WRITER(W)                           \
    template bool WeakVoxelVariant::save<W>(W&) const; \
    template bool VoxelVariant::save<W>(W&) const;
// The templates are defined in this file, so only the writer and reader types listed below can be
// linked against.
#define KEST_VOXEL_READER(R) \
    template std::optional<WeakVoxelVariant> WeakVoxelVariant::load<R>(R&, std::string_view, const Assets&);

KEST_VOXEL_WRITER(ByteListWriter)
KEST_VOXEL_WRITER(ByteCursorWriter)
KEST_VOXEL_WRITER(FileWriter)
KEST_VOXEL_READER(ByteCursorReader)
KEST_VOXEL_READER(FileReader)

#undef KEST_VOXEL_WRITER
#undef KEST_VOXEL_READER

}  // namespace kest
