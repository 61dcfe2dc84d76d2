/*
 * Binds the `client` script module, whose natives all take the ClientState handle and borrow the
 * client state, and through it the replica game state, only for the length of one call. Reads and
 * the camera write throw a ScriptError when the borrow conflicts; the three `action` natives
 * instead hand the cell itself to ClientState::send_action. The module table is built once, on the
 * first call of client_module, and the same table is returned after that.
 */
#include "modules/client.hpp"

#include <string>

#include "client_resources.hpp"
#include "modules/client_handles.hpp"
#include "modules/entity.hpp"
#include "modules/handles.hpp"
#include "modules/math.hpp"
#include "modules/texture.hpp"

namespace kest::modules {

namespace {

const TextureIdentifier default_skin("DefaultSkin:Kestrunia");

// The client borrow ends with this statement: the handle returned refers to the replica's cell, so
// a script holding it borrows the world per call and never holds the client state.
GameStateHandle game_state(const ClientStateHandle& client_state) {
    return game_state_handle(client_state.read()->game_state());
}
// Each action sends through the client state itself, which takes change access for the call.
void action_world(ClientStateHandle client_state, std::string action_type, MetaDataContainer metadata) {
    // The cell, not a borrow, is passed, so no borrow of the client state is held here when
    // send_action takes its own access.
    ClientState::send_action(client_state.cell, ActionTarget{ActionTarget::World{}}, std::move(action_type), metadata);
}
void action_entity(ClientStateHandle client_state, EntityId entity, std::string action_type, MetaDataContainer metadata) {
    ClientState::send_action(client_state.cell, ActionTarget{entity}, std::move(action_type), metadata);
}
void action_voxel(ClientStateHandle client_state, VoxelLocation location, std::string action_type,
                  MetaDataContainer metadata) {
    ClientState::send_action(client_state.cell, ActionTarget{location}, std::move(action_type), metadata);
}
// Both read borrows are held together; either one throws if its state is being changed. The end
// check comes first, so a player not yet mapped gives false rather than a lookup past the end.
bool is_controlling(ClientStateHandle client_state, EntityId entity) {
    const auto client = client_state.read();
    const auto game = game_state_handle(client->game_state()).read();
    const auto mapped = game->world.players.find(client->local_player);
    return mapped != game->world.players.end() && mapped->second == entity;
}
// A change borrow: it throws if any other borrow of the client state is live, so it fails while a
// read of the client is in progress.
void set_camera(ClientStateHandle client_state, math::Vec3 position, math::Quaternion rotation) {
    auto client = client_state.write();
    client->camera.position = position;
    // glm::quat takes w first, then x, y, z, matching the script quaternion's fields; each is
    // narrowed from 64 to 32 bits.
    client->camera.rotation = glm::quat(math::to_f32(rotation.w), math::to_f32(rotation.x), math::to_f32(rotation.y),
                                        math::to_f32(rotation.z));
}
double frame_interpolate(const ClientStateHandle& client_state) {
    const auto client = client_state.read();
    const auto game = game_state_handle(client->game_state()).read();
    // The world tick is read under the game borrow, and time_sync gives the fraction toward the
    // next tick from it.
    return client->time_sync.interpolation(game->world.tick);
}
TextureHandle player_skin(const ClientStateHandle& client_state, AnyValue player) {
    const auto client = client_state.read();
    // Only a Lua string is looked up; any other value goes straight to the default skin.
    if (lua_type(player.L, player.index) == LUA_TSTRING) {
        std::size_t length = 0;
        // The length is taken with the text, so a name holding zero bytes is matched whole rather
        // than cut at the first one.
        const char* text = lua_tolstring(player.L, player.index, &length);
        const auto found = client->personalizations.find(std::string(text, length));
        // An entry whose skin is empty falls through to the default, as does an unknown name.
        if (found != client->personalizations.end() && found->second.skin) return found->second.skin;
    }
    if (auto skin = client->resources->get_texture(default_skin)) return skin;
    // Reached only when the resources have no default skin texture.
    throw ScriptError("Default skin missing?");
}

}  // namespace

const ModuleTable& client_module() {
    // The lambda runs once, on the first call; the doc strings with their index lines go to the
    // builder as they stand.
    static const ModuleTable table = [] {
        ModuleBuilder m("client");
        m.fn<&game_state>("get$game_state", {"client_state"},
                          "/// The client's replica of the game state: the very one the host keeps in step. What a\n"
                          "/// script changes in it stays on this client and is not sent to the host.\n/// # index:1");
        m.fn<&action_world>("action", {"client_state", "action_type", "metadata"},
                            "/// Sends the action to the host with the world as its target. Nothing comes back.\n"
                            "/// # index:2");
        m.fn<&action_entity>("action", {"client_state", "entity", "action_type", "metadata"},
                             "/// Sends the action to the entity; on the host its script's on_action handles it.\n"
                             "/// # index:3");
        m.fn<&action_voxel>("action", {"client_state", "location", "action_type", "metadata"},
                            "/// Sends the action to the voxel at the location; on the host its script's on_action\n"
                            "/// handles it.\n/// # index:4");
        m.fn<&is_controlling>("is_controlling", {"client_state", "entity"},
                              "/// True when the entity is the one this client's player controls (the replica maps\n"
                              "/// the player to it); false before the host has spawned it.\n/// # index:5");
        m.fn<&set_camera>("set_camera", {"client_state", "position", "rotation"},
                          "/// Places the camera (the rotation is rounded to 32-bit floats). Call it from the player\n"
                          "/// entity's on_observe only: from on_render or on_interacting it moves the camera while\n"
                          "/// the frame is being drawn.\n/// # index:6");
        m.fn<&frame_interpolate>("get$frame_interpolate", {"client_state"},
                                 "/// How far playback is between the replica's tick and the next, from 0 to 1: for\n"
                                 "/// drawing entities between their positions of two ticks.\n/// # index:7");
        m.fn<&player_skin>("get_player_skin", {"client_state", "player"},
                           "/// The skin texture of the player with this id, or \"DefaultSkin:Kestrunia\" when the\n"
                           "/// player sent no look (or `player` is not a text).\n/// # index:8");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
