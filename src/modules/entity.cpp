#include "modules/entity.hpp"

#include <optional>
#include <string>

#include "modules/script_values.hpp"

namespace kest::modules {

namespace {

EntityBuilder builder_new(std::string identifier, std::string name, std::string event_script) {
    return EntityBuilder::create(identifier, name, event_script);
}
EntityIdentifier identifier_new(std::string text) { return EntityIdentifier(std::move(text)); }

std::optional<EntityPrefabHandle> get_prefab(const GameStateHandle& game_state, EntityIdentifier identifier) {
    auto prefab = game_state.read()->assets->get_entity_prefab(identifier);
    if (!prefab) return std::nullopt;
    return prefab;
}
EntityIdentifier prefab_identifier(EntityPrefabHandle p) { return deref(p).identifier; }
bool prefab_eq(const EntityPrefabHandle& a, EntityPrefabHandle b) { return deref(a).identifier == deref(b).identifier; }
bool prefab_ne(const EntityPrefabHandle& a, EntityPrefabHandle b) { return !prefab_eq(a, b); }

// Each property read takes read access to the entity and each write change access, for the call
// only; a write stores the value as given and changes nothing else.
MetaDataContainer metadata(const EntityHandle& e) { return e.read()->metadata; }
void set_metadata(EntityHandle e, MetaDataContainer m) { e.write()->metadata = std::move(m); }
EntityId id(const EntityHandle& e) { return e.read()->id; }
math::Vec3 position(const EntityHandle& e) { return e.read()->position; }
void set_position(EntityHandle e, math::Vec3 v) { e.write()->position = v; }
math::Vec3 velocity(const EntityHandle& e) { return e.read()->velocity; }
void set_velocity(EntityHandle e, math::Vec3 v) { e.write()->velocity = v; }
math::Vec2 heading(const EntityHandle& e) { return e.read()->heading; }
void set_heading(EntityHandle e, math::Vec2 v) { e.write()->heading = v; }
std::int64_t spawn_tick(const EntityHandle& e) { return as_script_integer(e.read()->spawn_tick); }
bool id_eq(EntityId a, EntityId b) { return a == b; }
bool id_ne(EntityId a, EntityId b) { return a != b; }
EntityPrefabHandle prefab(EntityHandle e) {
    auto p = e.read()->prefab;
    deref(p);
    return p;
}
math::Vec2 previous_heading(EntityHandle e) { return e.read()->previous_heading; }

}  // namespace

const ModuleTable& entity_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("entity", "/// Entity");
        m.type<EntityPrefabHandle>();
        m.type<EntityIdentifier>();
        m.type<EntityId>();
        m.type<EntityBuilder>();

        m.fn<&metadata>("get$metadata", {"entity"},
                        "/// A copy of the entity's metadata; changing the copy changes the entity only once it\n"
                        "/// is written back.\n/// # index:2");
        m.fn<&set_metadata>("set$metadata", {"entity", "metadata"},
                            "/// Replaces the entity's whole metadata container.\n/// # index:3");
        m.fn<&builder_new>("EntityBuilder", {"identifier", "name", "event_script"},
                           "/// A new entity type for `mod_data:add`. The script path is stored as \"./mods/\" followed\n"
                           "/// by the text; the loader refuses a path that is absolute, contains \"..\" or leads outside\n"
                           "/// ./mods.\n/// # index:4");
        m.fn<&identifier_new>("EntityIdentifier", {"identifier"}, "/// The identifier of an entity type; not checked.\n/// # index:14");
        m.fn<&get_prefab>("get_prefab", {"game_state", "identifier"},
                          "/// The loaded entity type with that identifier, or nil.\n/// # index:15");
        m.fn<&prefab_identifier>("get$identifier", {"prefab"}, "/// The type's identifier.\n/// # index:10");
        m.fn<&prefab_eq>("==", {"a", "b"}, "/// True when the identifiers are the same.\n/// # index:10");
        m.fn<&prefab_ne>("!=", {"a", "b"}, "/// True when the identifiers differ.\n/// # index:10");
        m.fn<&id>("get$id", {"entity"}, "/// The entity's id.\n/// # index:4");
        m.fn<&position>("get$position", {"entity"}, "/// The position.\n/// # index:5");
        m.fn<&set_position>("set$position", {"entity", "position"}, "/// Sets the position, unchecked.\n/// # index:6");
        m.fn<&velocity>("get$velocity", {"entity"}, "/// The velocity in units per second.\n/// # index:7");
        m.fn<&set_velocity>("set$velocity", {"entity", "velocity"},
                            "/// Sets the velocity; only the physics step moves an entity by it.\n/// # index:8");
        m.fn<&heading>("get$heading", {"entity"}, "/// The heading: x is the horizontal angle in degrees.\n/// # index:9");
        m.fn<&set_heading>("set$heading", {"entity", "heading"}, "/// Sets the heading.\n/// # index:10");
        m.fn<&spawn_tick>("get$spawn_tick", {"entity"}, "/// The world tick at which the entity was spawned.\n/// # index:9");
        m.fn<&id_eq>("==", {"a", "b"}, "/// True for the same id.\n/// # index:11");
        m.fn<&id_ne>("!=", {"a", "b"}, "/// True for different ids.\n/// # index:12");
        m.fn<&prefab>("get$prefab", {"entity"}, "/// The entity's type.\n/// # index:13");
        m.fn<&previous_heading>("get$previous_heading", {"entity"},
                                "/// The heading as it was at the start of the current entity update.\n/// # index:13");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
