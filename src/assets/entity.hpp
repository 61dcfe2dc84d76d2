#pragma once
// Entity types and live entities.
//
// A mod describes an entity type with an `EntityBuilder`; the loader converts it into an immutable
// `EntityPrefab` shared by handle from `Assets` and from every entity of that type. A live `Entity`
// refers to its prefab, has its own `EntityId`, its motion and its metadata, and lives in a world
// as a `SharedCell<Entity>` (`EntityCell`): script handlers get the same cell the world holds.
//
// Entities travel only as the binary entity record (world files, world downloads, per-tick
// updates). Writers produce the current ("v3") layout; readers take the data's format version.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "assets/identifier.hpp"
#include "assets/meta_data.hpp"
#include "assets/mod.hpp"
#include "assets/reloader.hpp"
#include "util/compact.hpp"
#include "util/shared_cell.hpp"

namespace kest {

// What the world loader prints for each entity record that names no registered prefab.
inline constexpr std::string_view kEntityLoadFailedMessage = "Failed to load entity...\n";

// Prefab identifiers are stored as short strings; a longer one could not be read back.
inline constexpr std::size_t kMaxEntityIdentifierBytes = 255;

// Compiles the script at `path` only to prove that it is valid: nothing on success, the
// compiler's error text otherwise ("Compilation error: ..."). The loader wires the entity script
// compiler in; tests pass a stand-in, so no script engine or mod folder is needed.
using ScriptValidator = std::function<std::optional<std::string>(const std::string& path)>;
// Creates the prefab's script watcher. The default watches the file; tests use Reloader::unwatched.
using ReloaderFactory = std::function<Reloader(std::string path)>;
Reloader watch_script_file(std::string path);

struct Entity;
struct EntityEvent;
struct GameState;
struct EntityClientEvent;
struct ClientState;

class EntityPrefab {
public:
    EntityPrefab(EntityIdentifier identifier, std::string name, Reloader reloader)
        : identifier(std::move(identifier)), name(std::move(name)), reloader(std::move(reloader)) {}

    EntityIdentifier identifier;
    std::string name;
    // Holds the script path ("./mods/" + the mod's path): the key of per-thread script caches and
    // the path that script errors show. The prefab keeps no other copy of it.
    Reloader reloader;

    const std::string& script_path() const { return reloader.path(); }

    // Runs the script handler for `event` on the calling thread (dispatch.hpp): true only when
    // the handler returned CANCEL.
    static bool on_event(const std::shared_ptr<const EntityPrefab>& prefab, const SharedCell<Entity>& entity,
                         const EntityEvent& event, const SharedCell<GameState>& game_state);
    // The same for a client-side event, on the client's main thread.
    static bool on_client_event(const std::shared_ptr<const EntityPrefab>& prefab, const SharedCell<Entity>& entity,
                                const EntityClientEvent& event, const SharedCell<ClientState>& client_state);
};

struct EntityBuilder {
    EntityIdentifier identifier;
    std::string name;
    // "./mods/" followed by the path the mod gave, unchanged otherwise.
    std::string event_script;

    EntityBuilder(EntityIdentifier identifier, std::string name, std::string_view path);
    // The script constructor: the identifier is built from its text.
    static EntityBuilder create(std::string_view identifier, std::string_view name, std::string_view event_script);

    EntityBuilder clone() const { return *this; }

    // Validates the script, then builds the prefab with a watcher for the script path. Errors:
    // the validator's text unchanged, or a refusal of an identifier the entity record cannot hold.
    std::variant<std::shared_ptr<const EntityPrefab>, std::string> to_prefab(
        const ScriptValidator& validate, const ReloaderFactory& watch = watch_script_file) &&;
};

// The identity of a live entity. Display text "EntityId(<decimal>)".
struct EntityId {
    std::uint64_t value = 0;

    std::string to_string() const;
    friend bool operator==(EntityId, EntityId) = default;
    friend std::ostream& operator<<(std::ostream& os, EntityId id) { return os << id.to_string(); }

    enum class DecodeError {
        UnexpectedEnd,  // the input ends inside the varint
        BadVarint,      // a tenth byte greater than 1: more than 64 bits
    };
    // Compact encoding: LEB128, 1 to 10 bytes.
    void serialize(compact::Writer& w) const;
    static std::variant<EntityId, DecodeError> deserialize(compact::Reader& r);
};

struct Entity;
using EntityCell = SharedCell<Entity>;

// Entity::load outcomes besides a loaded entity.
// The record was read whole but names no registered prefab: skip it and read the next record.
struct UnknownEntityPrefab {
    EntityIdentifier identifier;
};
// The record is cut short or malformed: the reader's position is unreliable, stop reading.
struct MalformedEntityRecord {
    std::string reason;
};

struct Entity {
    std::shared_ptr<const EntityPrefab> prefab;
    EntityId id;
    std::uint64_t spawn_tick = 0;
    glm::dvec3 position{0.0};
    glm::dvec3 velocity{0.0};
    glm::dvec2 heading{0.0};
    // The heading at the start of the current tick, for smoothing rendering between ticks.
    glm::dvec2 previous_heading{0.0};
    MetaDataContainer metadata;
    // Set once a movement step was refused for too much work and said so (never saved or sent).
    bool move_refusal_reported = false;

    // Appends the "v3" entity record: id u64, spawn tick u64, position 3 x f64, velocity 3 x f32,
    // heading 2 x f32 (each rounded to the nearest 32-bit float), short metadata map, prefab
    // identifier as a short string. The previous heading is not written. Returns false only when
    // the writer failed or something had to be cut to fit the record (see CutReport); what is
    // written still reads back.
    template <typename W> bool save(W& w) const;

    using LoadResult = std::variant<Entity, UnknownEntityPrefab, MalformedEntityRecord>;
    // Reads one record. Exactly "v1" and "v2" select the old layout (64-bit velocity and heading,
    // long metadata map, long-string identifier); any other text reads the current one. The
    // loaded entity's previous heading equals its heading. Prints nothing.
    template <typename R>
    static LoadResult load(R& r, std::string_view version, const Assets& assets);
};

}  // namespace kest

template <>
struct std::hash<kest::EntityId> {
    std::size_t operator()(kest::EntityId id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
