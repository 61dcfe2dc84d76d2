#pragma once
// A transport for client tests and benchmarks that hands out queued events and records what the
// client sends, and the settings the client reads (every key binding, FOV and mouse sensitivity).
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "assets/setting.hpp"
#include "input.hpp"
#include "networking/transport.hpp"
#include "support/server_support.hpp"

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

// The local player of client tests.
inline constexpr const char* kClientPlayer = "STEAM_76561197960287930";

}  // namespace kest::test
