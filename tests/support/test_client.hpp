#pragma once
// A minimal client for host tests: it follows a host through one transport the way the game's
// client does (answers `Connected` with its look, replaces its replica with the world download,
// acknowledges and applies every partial world at once, in order) and records everything else it
// is sent.
//
//   auto [host_half, client_half] = LocalNetwork::create_pair("STEAM_1");
//   test::TestClient client(std::make_unique<LocalNetwork>(std::move(client_half)), assets);
//   ASSERT_TRUE(client.wait_for([&] { return client.downloaded; }));
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bytehelper.hpp"
#include "networking/transport.hpp"
#include "partial_world.hpp"
#include "util/overloaded.hpp"

namespace kest::test {

class TestClient {
public:
    TestClient(std::unique_ptr<NetworkTransport> transport, std::shared_ptr<const Assets> assets)
        : transport(std::move(transport)),
          assets_(std::move(assets)),
          replica{make_game_state(World("", 0), assets_), {}} {}

    // Takes every pending event.
    void pump() {
        transport->process(replica.game_state.borrow()->world.tick);
        while (auto event = transport->try_dequeue_event()) handle(std::move(*event));
    }

    // Pumps until `done` holds; false after the timeout.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pump();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void send(ClientNetworkMessage message) { transport->send(std::move(message)); }
    void chat(std::string text) { send(ClientNetworkMessage{ClientNetworkMessage::Chat{std::move(text)}}); }
    void action(ActionTarget target, std::string name, const MetaDataContainer& metadata) {
        ByteListWriter w;
        bytehelper::write_short_metadata(w, metadata);
        send(ClientNetworkMessage{ClientNetworkMessage::Action{std::move(target), std::move(name), w.take()}});
    }

    // The replica's world; no borrow is kept.
    World& world() { return replica.game_state.borrow_mut()->world; }
    // The entity the host gave `player`, when the replica knows it.
    EntityCell entity_of(const std::string& player) {
        World& w = world();
        auto it = w.players.find(player);
        if (it == w.players.end() || !it->second) return {};
        return w.get_entity(*it->second);
    }
    bool saw_chat(const std::optional<std::string>& sender, const std::string& text) const {
        for (const auto& line : chat_lines)
            if (line.first == sender && line.second == text) return true;
        return false;
    }

    std::unique_ptr<NetworkTransport> transport;
    std::optional<PersonalizationMessage> look;  // sent when the connection comes up
    bool connected = false;
    bool downloaded = false;
    std::optional<std::string> download_error;
    std::optional<std::string> kicked;
    std::optional<std::string> disconnected;
    std::size_t partials = 0;  // applied
    std::size_t paused = 0;
    std::size_t partials_at_pause = 0;
    std::vector<std::pair<std::optional<std::string>, std::string>> chat_lines;
    std::map<std::string, PersonalizationMessage> looks;

private:
    void handle(NetworkEvent event) {
        std::visit(Overloaded{
                       [&](NetworkEvent::Connected&) {
                           connected = true;
                           if (look) send(ClientNetworkMessage{ClientNetworkMessage::Personalization{*look}});
                       },
                       [&](NetworkEvent::Disconnected& d) { disconnected = d.reason; },
                       [&](NetworkEvent::ServerMessage& m) { handle(std::move(m.message)); },
                       [&](auto&) {},
                   },
                   event.kind);
    }

    void handle(ServerNetworkMessage message) {
        std::visit(Overloaded{
                       [&](ServerNetworkMessage::WorldDownload& d) {
                           auto loaded = World::load_taking(std::move(d.body), "", *assets_);
                           if (auto* error = std::get_if<std::string>(&loaded)) {
                               download_error = *error;
                               return;
                           }
                           world() = std::get<World>(std::move(loaded));
                           downloaded = true;
                       },
                       [&](ServerNetworkMessage::PartialWorld& p) {
                           // Acknowledged as the game's client does, which tells the host it reads.
                           send(ClientNetworkMessage{ClientNetworkMessage::TickAck{p.update.tick}});
                           if (!downloaded) return;
                           PartialWorld::apply(std::move(p.update), replica);
                           ++partials;
                       },
                       [&](ServerNetworkMessage::Paused&) {
                           ++paused;
                           partials_at_pause = partials;
                       },
                       [&](ServerNetworkMessage::Kicked& k) { kicked = k.reason; },
                       [&](ServerNetworkMessage::Chat& c) { chat_lines.emplace_back(c.sender, c.text); },
                       [&](ServerNetworkMessage::Personalization& p) { looks[p.player] = p.message; },
                   },
                   message.kind);
    }

    std::shared_ptr<const Assets> assets_;

public:
    ReplicaClient replica;
};

}  // namespace kest::test
