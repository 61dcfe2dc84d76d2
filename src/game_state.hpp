#pragma once
// The game state: one world with the shared content registry. The host-server thread owns the
// authoritative one, every client a replica. It lives in a single-thread shared cell
// (`GameStateCell`) that world operations, script handlers and callers all hold; scripts receive
// it as `game_state`. Only the `Assets` handle crosses threads.
//
// Event delivery: world operations that tell a voxel's or an entity's script about an event go
// through the calling thread's `EventSink`. Until the script dispatcher installs itself, the sink
// accepts every event and runs nothing, so the world works (and is tested) without scripts.
#include <memory>
#include <optional>
#include <string>

#include "action_target.hpp"
#include "assets/entity.hpp"
#include "assets/meta_data.hpp"
#include "assets/mod.hpp"
#include "assets/voxel.hpp"
#include "assets/voxel_location.hpp"
#include "event_response.hpp"
#include "util/shared_cell.hpp"
#include "world.hpp"

namespace kest {

struct GameState {
    World world;
    std::shared_ptr<const Assets> assets;

    GameState(World world_, std::shared_ptr<const Assets> assets_)
        : world(std::move(world_)), assets(std::move(assets_)) {}

    // The two edits every script uses. The game state is borrowed only for the world reads and
    // writes, never while a handler runs, so handlers may nest further edits. `entity` is the one
    // on whose behalf the edit happens; it travels inside the events.
    //
    // Break: the voxel's Break handler may cancel before anything changes; then the voxel becomes
    // air and its loaded face neighbours are told. Breaking air is accepted and sends nothing.
    static EventResponse break_voxel(VoxelLocation location, const SharedCell<GameState>& game_state,
                                     const std::optional<EntityCell>& entity);
    // Place: the variant is written first and its Place handler may cancel, which writes the old
    // variant back; otherwise the loaded face neighbours are told.
    static EventResponse place_block(VoxelLocation location, const VoxelVariantHandle& variant,
                                     const SharedCell<GameState>& game_state, const std::optional<EntityCell>& entity);

    // One host tick on the authoritative world: terrain generation, the entity pass, the chunk
    // pass, then the tick count goes up and the world's generator is reseeded from it. The caller
    // holds no borrow of the game state.
    static void tick(const SharedCell<GameState>& game_state);

    // Delivers a player's action to the entity's or voxel's script (answer ignored). A missing
    // entity, a voxel in an unloaded chunk or the world itself as target: the action is dropped.
    static void handle_action(const SharedCell<GameState>& game_state, const std::string& player,
                              const ActionTarget& target, const std::string& action, const MetaDataContainer& metadata);

    // Sends Interact (entity) to the voxel at `location` and gives its answer; ACCEPT without
    // sending anything when the chunk is not loaded.
    static EventResponse interact(VoxelLocation location, const EntityCell& entity,
                                  const SharedCell<GameState>& game_state);
};

using GameStateCell = SharedCell<GameState>;

inline GameStateCell make_game_state(World world, std::shared_ptr<const Assets> assets) {
    return GameStateCell::make(std::move(world), std::move(assets));
}

// Server-side script events; defined with their dispatch.
struct VoxelEvent;
struct EntityEvent;

// Receives the events that world operations send to voxel and entity scripts. A sender releases
// its own borrows of the game state and of the receiving entity before it calls the sink, and
// takes none of them while the sink runs. Each answer is true only when the event is cancelled.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual bool voxel_event(const VoxelVariantHandle& voxel, const VoxelLocation& location, const VoxelEvent& event,
                             const GameStateCell& game_state) = 0;
    virtual bool entity_event(const std::shared_ptr<const EntityPrefab>& prefab, const EntityCell& entity,
                              const EntityEvent& event, const GameStateCell& game_state) = 0;
    // A world tick begins and ends (`GameState::tick`): a sink may bound what one tick spends.
    virtual void tick_started() {}
    virtual void tick_finished() {}
    // Whether sending `event` to a voxel of `prefab` could run anything. The tick asks once per
    // prefab before reading a chunk's cells and skips the chunks where nothing would receive the
    // event. The sink must not touch the game state while it answers; yes unless known otherwise.
    virtual bool voxel_receives(const VoxelPrefab&, const VoxelEvent&) { return true; }
};

// Every event accepted, nothing run.
class AcceptingEventSink final : public EventSink {
public:
    bool voxel_event(const VoxelVariantHandle&, const VoxelLocation&, const VoxelEvent&, const GameStateCell&) override {
        return false;
    }
    bool entity_event(const std::shared_ptr<const EntityPrefab>&, const EntityCell&, const EntityEvent&,
                      const GameStateCell&) override {
        return false;
    }
    bool voxel_receives(const VoxelPrefab&, const VoxelEvent&) override { return false; }
};

// The calling thread's sink (events never cross threads): the accepting one unless another is
// installed on this thread.
EventSink& event_sink();
// Installs `sink` for the calling thread (null restores the accepting one) and gives the one it
// replaces. The caller keeps `sink` alive while it is installed.
EventSink* set_event_sink(EventSink* sink);

// Installs a sink for the lifetime of a scope, restoring the previous one.
class ScopedEventSink {
public:
    explicit ScopedEventSink(EventSink& sink) : previous_(set_event_sink(&sink)) {}
    ~ScopedEventSink() { set_event_sink(previous_); }
    ScopedEventSink(const ScopedEventSink&) = delete;
    ScopedEventSink& operator=(const ScopedEventSink&) = delete;

private:
    EventSink* previous_;
};

// What world operations call: the sink's answer for a voxel's script.
inline bool send_voxel_event(const VoxelVariantHandle& voxel, const VoxelLocation& location, const VoxelEvent& event,
                             const GameStateCell& game_state) {
    return event_sink().voxel_event(voxel, location, event, game_state);
}
inline bool send_entity_event(const std::shared_ptr<const EntityPrefab>& prefab, const EntityCell& entity,
                              const EntityEvent& event, const GameStateCell& game_state) {
    return event_sink().entity_event(prefab, entity, event, game_state);
}

}  // namespace kest
