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
#include "support/image_files.hpp"
#include "support/server_support.hpp"
#include "support/temp_dir.hpp"

namespace kest::test {

// What a scripted transport was given and hands out; shared with the test.
struct ScriptedLink {
    std::deque<NetworkEvent> inbox;
    std::vector<ClientNetworkMessage> sent;
    std::vector<std::uint64_t> processed;  // ticks passed to process

    void push(ServerNetworkMessage message) { inbox.push_back({NetworkEvent::ServerMessage{std::move(message)}}); }
    template <class Kind>
    std::vector<Kind> sent_of() const {
        std::vector<Kind> out;
        for (const auto& m : sent)
            if (const auto* k = std::get_if<Kind>(&m.kind)) out.push_back(*k);
        return out;
    }
};

class ScriptedTransport final : public NetworkTransport {
public:
    explicit ScriptedTransport(std::shared_ptr<ScriptedLink> link) : link_(std::move(link)) {}
    void send_to_player(std::string, ServerNetworkMessage) override {}
    void broadcast(ServerNetworkMessage) override {}
    void send(ClientNetworkMessage message) override { link_->sent.push_back(std::move(message)); }
    void kick(std::string, const std::string&) override {}
    std::optional<NetworkEvent> try_dequeue_event() override {
        if (link_->inbox.empty()) return std::nullopt;
        NetworkEvent e = std::move(link_->inbox.front());
        link_->inbox.pop_front();
        return e;
    }
    void process(std::uint64_t tick) override { link_->processed.push_back(tick); }

private:
    std::shared_ptr<ScriptedLink> link_;
};

// The key each binding the client reads is bound to in these tests.
struct TestBinding {
    const char* setting;
    KeyCode key;
};
inline constexpr TestBinding kTestBindings[] = {
    {"Forward:Kestrunia", KeyCode::KeyW},        {"Back:Kestrunia", KeyCode::KeyS},
    {"Left:Kestrunia", KeyCode::KeyA},           {"Right:Kestrunia", KeyCode::KeyD},
    {"Sprint:Kestrunia", KeyCode::ShiftLeft},    {"Crouch:Kestrunia", KeyCode::ControlLeft},
    {"Jump:Kestrunia", KeyCode::Space},          {"PrimaryAction:Kestrunia", KeyCode::KeyJ},
    {"SecondaryAction:Kestrunia", KeyCode::KeyK}, {"CameraCycle:Kestrunia", KeyCode::F5},
    {"Pipette:Kestrunia", KeyCode::KeyP},        {"Flip:Kestrunia", KeyCode::KeyF},
    {"BuildMenu:Kestrunia", KeyCode::KeyB},      {"InventoryMenu:Kestrunia", KeyCode::KeyE},
    {"PauseMenu:Kestrunia", KeyCode::Escape},    {"OpenChat:Kestrunia", KeyCode::KeyT},
    {"SendChat:Kestrunia", KeyCode::Enter},      {"Quickbar0:Kestrunia", KeyCode::Digit0},
    {"Quickbar1:Kestrunia", KeyCode::Digit1},    {"Quickbar2:Kestrunia", KeyCode::Digit2},
    {"Quickbar3:Kestrunia", KeyCode::Digit3},
};

// The client's settings on top of the server content: every binding above, FOV and mouse
// sensitivity.
inline void add_client_settings(Assets& assets) {
    auto add = [&](std::shared_ptr<const Setting> s) { assets.settings.insert_or_assign(s->identifier, std::move(s)); };
    for (const TestBinding& b : kTestBindings)
        add(std::make_shared<const Setting>(SettingBuilder(b.setting, b.setting, "Controls", "Keys", 0,
                                                           {SettingBehavior::Binding{}},
                                                           SettingValue::binding(BindingValue::key_code(b.key)))
                                                .to_setting()));
    add(std::make_shared<const Setting>(SettingBuilder("FOV:Kestrunia", "FOV", "General", "Camera", 0,
                                                       {SettingBehavior::FloatSliderSetting{50.0, 110.0}},
                                                       SettingValue::floating(90.0))
                                            .to_setting()));
    add(std::make_shared<const Setting>(SettingBuilder("MouseSensitivity:Kestrunia", "Sensitivity", "General", "Camera",
                                                       0, {SettingBehavior::FloatSliderSetting{0.1, 4.0}},
                                                       SettingValue::floating(2.0))
                                            .to_setting()));
}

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

inline constexpr const char* kClientPlayer = "STEAM_76561197960287930";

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
