/*
 * Builds entity prefabs from a mod's builder, reads and writes the compact form of `EntityId`, and
 * saves and loads the binary entity record. `to_prefab` consumes the builder and works in a fixed
 * order: it checks the identifier length, compiles the script through the validator, creates the
 * watcher, then wraps the prefab in a shared handle. `save` and `load` go through the fields in
 * the same order. `load` picks 64-bit or 32-bit widths from the version text and stops at the
 * first field it cannot read. The explicit instantiations at the end fix which writer and reader
 * types the templates are built for.
 */
#include "assets/entity.hpp"

#include "assets/item.hpp"  // completes ItemStack for the metadata copies
#include "bytehelper.hpp"

namespace kest {

Reloader watch_script_file(std::string path) { return Reloader(std::move(path)); }

EntityBuilder::EntityBuilder(EntityIdentifier identifier, std::string name, std::string_view path)
    : identifier(std::move(identifier)), name(std::move(name)) {
    // 7 is the length of "./mods/", so this one reserve covers the whole path and neither append
    // reallocates.
    event_script.reserve(7 + path.size());
    event_script.append("./mods/").append(path);
}

EntityBuilder EntityBuilder::create(std::string_view identifier, std::string_view name, std::string_view event_script) {
    return EntityBuilder(EntityIdentifier(identifier), std::string(name), event_script);
}

std::variant<std::shared_ptr<const EntityPrefab>, std::string> EntityBuilder::to_prefab(
    const ScriptValidator& validate, const ReloaderFactory& watch) && {
    // Saved entities name their prefab in a short string; a longer identifier would be cut on
    // save and every such entity lost on the next load.
    if (identifier.identifier().size() > kMaxEntityIdentifierBytes)
        return "Entity identifier '" + identifier.identifier() + "' is longer than 255 bytes";
    // An empty `std::function` would throw `std::bad_function_call` when called, so a missing
    // validator becomes an error text instead.
    if (!validate) return std::string("No entity script compiler is set");
    // Compiling only proves the script valid; the compiled form is dropped by the validator.
    if (auto error = validate(event_script)) return std::move(*error);
    // An empty factory falls back to the file watcher. `event_script` is moved from here, which is
    // allowed only because `to_prefab` runs on an rvalue builder that is not used again.
    Reloader reloader = watch ? watch(std::move(event_script)) : watch_script_file(std::move(event_script));
    // The variant holds a handle to a const prefab, so the new prefab is converted to that type
    // before the return picks the alternative.
    return std::shared_ptr<const EntityPrefab>(
        std::make_shared<EntityPrefab>(std::move(identifier), std::move(name), std::move(reloader)));
}

std::string EntityId::to_string() const { return "EntityId(" + std::to_string(value) + ")"; }

void EntityId::serialize(compact::Writer& w) const { w.varint(value); }

// LEB128: each byte carries 7 value bits, lowest group first, and a set high bit means another
// byte follows. For example, bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 44 + 256 = 300.
std::variant<EntityId, EntityId::DecodeError> EntityId::deserialize(compact::Reader& r) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        auto b = r.u8();
        if (!b) return DecodeError::UnexpectedEnd;
        // Nine bytes have filled bits 0 to 62 (9 x 7 = 63 bits), so the tenth byte may set only
        // bit 63.
        if (i == 9) {
            // Only bit 63 is left: anything above 1, the continuation bit included, overflows.
            if (*b > 1) return DecodeError::BadVarint;
            return EntityId{v | (std::uint64_t(*b) << 63)};
        }
        v |= std::uint64_t(*b & 0x7F) << (7 * i);
        // A clear high bit ends the varint here, so a one-byte encoding such as 0x05 returns 5 on
        // the first pass.
        if (!(*b & 0x80)) return EntityId{v};
    }
    return DecodeError::BadVarint;  // not reached
}

template <typename W>
bool Entity::save(W& w) const {
    // Using `&=` keeps writing the remaining fields after one fails, and the result is false if
    // any write failed.
    bool ok = bytehelper::write_u64(w, id.value);
    ok &= bytehelper::write_u64(w, spawn_tick);
    ok &= bytehelper::write_vec3_f64(w, position);
    ok &= bytehelper::write_vec3_f32(w, velocity);
    ok &= bytehelper::write_vec2_f32(w, heading);
    ok &= bytehelper::write_short_metadata(w, metadata);
    // An entity always has a prefab once spawned or loaded; a bare one writes an empty name,
    // which reads back as an unknown prefab rather than breaking the stream.
    ok &= bytehelper::write_short_string(w, prefab ? std::string_view(prefab->identifier.identifier()) : "");
    return ok;
}

namespace {

// The reason names the field at which reading stopped, for example "Entity record cut short or
// malformed at its velocity".
MalformedEntityRecord malformed(std::string_view field) {
    return MalformedEntityRecord{"Entity record cut short or malformed at its " + std::string(field)};
}

// Reads the two 64-bit components of an old-layout heading and gives nothing if either read runs
// out.
template <typename R>
std::optional<glm::dvec2> read_vec2_f64(R& r) {
    auto x = bytehelper::read_f64(r);
    if (!x) return std::nullopt;
    auto y = bytehelper::read_f64(r);
    if (!y) return std::nullopt;
    return glm::dvec2(*x, *y);
}

}  // namespace

template <typename R>
Entity::LoadResult Entity::load(R& r, std::string_view version, const Assets& assets) {
    // Only the exact texts "v1" and "v2" count as old. An empty or unknown version reads the
    // current layout.
    const bool old_form = version == "v1" || version == "v2";
    Entity e;

    auto id = bytehelper::read_u64(r);
    if (!id) return malformed("id");
    e.id = EntityId{*id};
    auto tick = bytehelper::read_u64(r);
    if (!tick) return malformed("spawn tick");
    e.spawn_tick = *tick;
    auto position = bytehelper::read_vec3_f64(r);
    if (!position) return malformed("position");
    e.position = *position;

    // Old records store velocity and heading at 64 bits and current ones at 32 bits, so the width
    // must follow the version or every later field would be read from the wrong bytes.
    auto velocity = old_form ? bytehelper::read_vec3_f64(r) : bytehelper::read_vec3_f32(r);
    if (!velocity) return malformed("velocity");
    e.velocity = *velocity;
    auto heading = old_form ? read_vec2_f64(r) : bytehelper::read_vec2_f32(r);
    if (!heading) return malformed("heading");
    e.heading = *heading;
    // Without this the loaded entity's previous heading would stay {0, 0}, and the smoothing
    // between ticks would start from there.
    e.previous_heading = *heading;

    auto metadata = old_form ? bytehelper::read_metadata(r, version, assets)
                             : bytehelper::read_short_metadata(r, version, assets);
    if (!metadata) return malformed("metadata");
    e.metadata = std::move(*metadata);

    auto name = old_form ? bytehelper::read_string(r) : bytehelper::read_short_string(r);
    if (!name) return malformed("prefab identifier");
    // The identifier is the last field, so even an unknown prefab leaves the reader at the start
    // of the next record, and the caller can skip this record and go on.
    EntityIdentifier identifier(std::move(*name));
    e.prefab = assets.get_entity_prefab(identifier);
    if (!e.prefab) return UnknownEntityPrefab{std::move(identifier)};
    return e;
}

// The template definitions live only in this file, so only the writer and reader types listed
// below can be linked against.
#define KEST_ENTITY_WRITER(W) template bool Entity::save<W>(W&) const;
#define KEST_ENTITY_READER(R) template Entity::LoadResult Entity::load<R>(R&, std::string_view, const Assets&);
KEST_ENTITY_WRITER(ByteListWriter)
KEST_ENTITY_WRITER(ByteCursorWriter)
KEST_ENTITY_WRITER(FileWriter)
KEST_ENTITY_READER(ByteCursorReader)
KEST_ENTITY_READER(FileReader)
#undef KEST_ENTITY_WRITER
#undef KEST_ENTITY_READER

}  // namespace kest
