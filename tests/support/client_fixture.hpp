#pragma once
// A client state for tests: content with the key bindings and settings the client reads, a
// scripted transport that hands out queued events and records what the client sends, and input
// helpers that press and release bound keys.
//
//   test::ClientFixture f;
//   f.spawn_player();                        // the replica maps the player to an entity
//   f.press(KeyCode::KeyW);
//   f.update();                              // one frame of ClientState::on_update
//   f.last_input();                          // the "Input" action's metadata
#include <deque>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "bytehelper.hpp"
#include "client_resources.hpp"
#include "client_state.hpp"
#include "input.hpp"
#include "networking/transport.hpp"
#include "support/client_content.hpp"
#include "support/image_files.hpp"
#include "support/server_support.hpp"
#include "support/temp_dir.hpp"

namespace kest::test {

// The customisation pictures a client sends: the base mod's defaults under `root`.
inline void write_default_pictures(const std::filesystem::path& root) {
    const auto dir = root / "mods" / "kestrunia" / "assets" / "customization";
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, const ImageBytes& bytes) {
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
    };
    write("DefaultPlayerPFP.png", png_bytes(8, 8));
    write("DefaultPlayerSkin.png", png_bytes(64, 64));
}

struct ClientFixture {
    ServerContent content;
    TempDir root{"kest_client_"};
    std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
    std::shared_ptr<ClientResourceTable> resources = std::make_shared<ClientResourceTable>();
    ClientStateCell client;
    InputState input;
    std::ostringstream ignored;

    ClientFixture() {
        add_client_settings(content.assets);
        write_default_pictures(root.path);
        ClientSetup setup;
        setup.assets = content.shared_assets();
        setup.resources = resources;
        setup.player_id = kClientPlayer;
        setup.persona_name = "Tester";
        setup.transport = std::make_unique<ScriptedTransport>(link);
        setup.world_name = "Test World";
        setup.root = root.path;
        client = ClientState::create(std::move(setup));
        input.focused = true;
    }

    const GameStateCell& replica() const { return client.borrow()->game_state(); }
    // A player entity in the replica, mapped to the local player.
    EntityId spawn_player() {
        auto g = replica().borrow_mut();
        Entity e;
        e.prefab = content.player;
        const EntityId id = g->world.spawn_entity(std::move(e));
        g->world.players[kClientPlayer] = id;
        return id;
    }
    void set_player_metadata(const std::string& key) {
        auto g = replica().borrow_mut();
        const EntityId id = *g->world.players.at(kClientPlayer);
        g->world.get_entity(id).borrow_mut()->metadata.set(key, MetaData::tag());
    }

    void press(KeyCode key) { input.window_event({WindowEvent::KeyboardInput{key, true, false}}, ignored); }
    void release(KeyCode key) { input.window_event({WindowEvent::KeyboardInput{key, false, false}}, ignored); }
    void type(const std::string& text) { input.window_event({WindowEvent::TextInput{text}}, ignored); }
    // One frame: the client's update, then the end of the frame's input.
    void update(bool menu_open = false, double seconds = 0.016,
                ClientState::Clock::time_point now = ClientState::Clock::now()) {
        ClientState::on_update(client, input, menu_open, seconds, now);
        input.swap();
    }

    // The actions the client sent, decoded.
    struct SentAction {
        ActionTarget target;
        std::string action;
        MetaDataContainer metadata;
    };
    std::vector<SentAction> actions() const {
        std::vector<SentAction> out;
        for (const auto& a : link->sent_of<ClientNetworkMessage::Action>()) {
            ByteCursorReader r(a.metadata);
            auto m = bytehelper::read_short_metadata(r, "v3", content.assets);
            out.push_back({a.target, a.action, m ? std::move(*m) : MetaDataContainer{}});
        }
        return out;
    }
    MetaDataContainer last_input() const {
        const auto all = actions();
        return all.empty() ? MetaDataContainer{} : all.back().metadata;
    }
};

}  // namespace kest::test
