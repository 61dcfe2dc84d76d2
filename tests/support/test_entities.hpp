#pragma once
// Entity prefabs and entities for tests: no mod folder, no script engine, no file watcher.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assets/entity.hpp"
#include "assets/item.hpp"
#include "assets/mod.hpp"
#include "bytehelper.hpp"

namespace kest::test {

// A validator that accepts every script.
inline std::optional<std::string> accept_any_script(const std::string&) { return std::nullopt; }

inline Reloader unwatched_reloader(std::string path) { return Reloader::unwatched(std::move(path)); }

// A prefab as the loader would build it, with an unwatched script path "./mods/" + `script`.
inline std::shared_ptr<const EntityPrefab> make_entity_prefab(std::string_view identifier,
                                                              std::string_view name = "Test entity",
                                                              std::string_view script = "test/entity.lua") {
    auto result = EntityBuilder::create(identifier, name, script).to_prefab(accept_any_script, unwatched_reloader);
    return std::get<std::shared_ptr<const EntityPrefab>>(std::move(result));
}

// Registers a new prefab in `assets` and returns it.
inline std::shared_ptr<const EntityPrefab> add_entity_prefab(Assets& assets, std::string_view identifier) {
    auto prefab = make_entity_prefab(identifier);
    assets.entity_prefabs.insert_or_assign(prefab->identifier, prefab);
    return prefab;
}

// The old ("v1"/"v2") forms, which the game itself no longer writes: long strings for tag texts,
// string and construct values, stack identifiers and map keys; 8-byte stack quantities; a spare
// byte after each inventory slot. Recipe and sound identifiers stay short.
template <typename W>
void save_metadata_old_form(W& w, const MetaDataContainer& m);

template <typename W>
void save_value_old_form(W& w, const MetaData& v) {
    namespace bh = bytehelper;
    static constexpr std::string_view kTags[] = {"TAG", "BOOL", "STR",       "F64",    "I64",   "U64",
                                                  "LOC", "CONSTRUCT", "RECIPE", "SOUND", "INV", "SLOT"};
    bh::write_string(w, kTags[v.value.index()]);
    if (auto* b = v.get_if<bool>()) bh::write_u8(w, *b ? 1 : 0);
    if (auto* s = v.get_if<std::string>()) bh::write_string(w, *s);
    if (auto* f = v.get_if<double>()) bh::write_f64(w, *f);
    if (auto* i = v.get_if<std::int64_t>()) bh::write_i64(w, *i);
    if (auto* u = v.get_if<std::uint64_t>()) bh::write_u64(w, *u);
    if (auto* l = v.get_if<VoxelLocation>()) bh::write_location(w, l->as_location3());
    if (auto* c = v.get_if<ConstructIdentifier>()) bh::write_string(w, c->identifier());
    if (auto* r = v.get_if<RecipeIdentifier>()) bh::write_short_string(w, r->identifier());
    if (auto* s = v.get_if<SoundIdentifier>()) bh::write_short_string(w, s->identifier());
    if (auto* inv = v.get_if<Inventory>()) {
        bh::write_u64(w, inv->size());
        for (const SlotData& slot : *inv) {
            bh::write_u8(w, slot ? 1 : 0);
            if (slot) {
                bh::write_string(w, slot->item->identifier.identifier());
                bh::write_u64(w, slot->quantity);
                save_metadata_old_form(w, slot->metadata);
            }
            bh::write_u8(w, 0);
        }
    }
    if (auto* s = v.get_if<SlotRef>()) {
        bh::write_i64(w, s->inventory_index);
        bh::write_i64(w, s->slot_index);
        bh::write_u8(w, s->using_primary ? 1 : 0);
    }
}

template <typename W>
void save_metadata_old_form(W& w, const MetaDataContainer& m) {
    bytehelper::write_u64(w, m.size());
    for (const auto& [key, value] : m) {
        bytehelper::write_string(w, key);
        save_value_old_form(w, value);
    }
}

template <typename W>
void save_entity_old_form(W& w, const Entity& e) {
    namespace bh = bytehelper;
    bh::write_u64(w, e.id.value);
    bh::write_u64(w, e.spawn_tick);
    bh::write_vec3_f64(w, e.position);
    bh::write_vec3_f64(w, e.velocity);
    bh::write_f64(w, e.heading.x);
    bh::write_f64(w, e.heading.y);
    save_metadata_old_form(w, e.metadata);
    bh::write_string(w, e.prefab ? std::string_view(e.prefab->identifier.identifier()) : "");
}

}  // namespace kest::test
