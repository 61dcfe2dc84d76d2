#pragma once
// Content, worlds and a recording transport for host server tests.
//
//   test::ServerContent content;                       // base voxels, settings, "Player:Kestrunia"
//   auto log = std::make_shared<test::TransportLog>();
//   Server server(make_game_state(test::flat_world(content), content.shared_assets()),
//                 std::make_unique<test::RecordingTransport>(log), management, options);
//   log->inbox.push_back(test::connected("P"));
//   server.step();
//   log->chats_to("P");                                 // the host's replies to P
#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "assets/entity_event.hpp"
#include "game_state.hpp"
#include "networking/transport.hpp"
#include "support/generation_fixture.hpp"
#include "support/test_entities.hpp"

namespace kest::test {

// The base voxels and the settings the server reads (by default render distance -1: one column
// of chunks, no cap on terrain work; autosaves off), and a "Player:Kestrunia" prefab.
struct ServerContent : GenerationContent {
    explicit ServerContent(std::int64_t render_distance = -1, std::int64_t terrain_rate = -1)
        : GenerationContent(render_distance, terrain_rate) {
        player = add_entity_prefab(assets, "Player:Kestrunia");
        autosave = add_integer_setting("AutosaveInterval:Kestrunia", 0);
    }
    void set_autosave_interval(std::int64_t v) const { autosave->set_current(SettingValue::integer(v)); }

    std::shared_ptr<const EntityPrefab> player;
    std::shared_ptr<const Setting> autosave;
};

// The column of chunks at (0, *, 0), complete, with stone below y = 10: a player spawns at (0, 10, 0).
inline World flat_world(const TestContent& content, std::string name = "Flat") {
    World world(std::move(name), 1);
    const auto stone = content.variant("Stone:Kestrunia");
    for (std::int64_t layer = 0; layer <= 4; ++layer) {
        Chunk& chunk = put_chunk(world, content, ChunkLocation{0, layer, 0}, 2);
        if (layer != 0) continue;
        for (std::uint64_t x = 0; x < 32; ++x)
            for (std::uint64_t z = 0; z < 32; ++z)
                for (std::uint64_t y = 0; y < 10; ++y) chunk.set_voxel(x, y, z, stone);
    }
    return world;
}

// What a host sent through one recording transport, in order.
struct Sent {
    enum class Kind { ToPlayer, Broadcast, Kick };
    Kind kind;
    std::string player;  // ToPlayer, Kick
    std::optional<ServerNetworkMessage> message;
    std::string reason;  // Kick
    std::vector<std::string> except;  // Broadcast: the players it left out
};

// The transport locks `mutex` for each operation; a test on another thread than the server's
// locks it too while it reads or fills the log.
struct TransportLog {
    std::mutex mutex;
    std::deque<NetworkEvent> inbox;  // what the transport hands out, oldest first
    std::vector<Sent> sent;
    std::vector<std::uint64_t> processed;  // ticks passed to process
    bool dropped = false;

    // The oldest event of the inbox, taken out of it.
    std::optional<NetworkEvent> take_event() {
        std::lock_guard lock(mutex);
        if (inbox.empty()) return std::nullopt;
        NetworkEvent e = std::move(inbox.front());
        inbox.pop_front();
        return e;
    }
    // Chat lines sent to `player` alone, in order.
    std::vector<std::string> chats_to(const std::string& player) const {
        std::vector<std::string> out;
        for (const Sent& s : sent)
            if (s.kind == Sent::Kind::ToPlayer && s.player == player)
                if (auto* c = std::get_if<ServerNetworkMessage::Chat>(&s.message->kind)) out.push_back(c->text);
        return out;
    }
    // Broadcast chat lines as (sender, text).
    std::vector<std::pair<std::optional<std::string>, std::string>> broadcast_chats() const {
        std::vector<std::pair<std::optional<std::string>, std::string>> out;
        for (const Sent& s : sent)
            if (s.kind == Sent::Kind::Broadcast)
                if (auto* c = std::get_if<ServerNetworkMessage::Chat>(&s.message->kind)) out.emplace_back(c->sender, c->text);
        return out;
    }
    // The messages of the kind (a ServerNetworkMessage alternative) sent either way, in order.
    template <class Kind>
    std::vector<const Kind*> messages() const {
        std::vector<const Kind*> out;
        for (const Sent& s : sent)
            if (s.message)
                if (auto* m = std::get_if<Kind>(&s.message->kind)) out.push_back(m);
        return out;
    }
    // How many messages of the kind (a ServerNetworkMessage alternative) were sent, either way.
    template <class Kind>
    std::size_t count() const {
        std::size_t n = 0;
        for (const Sent& s : sent) n += s.message && std::holds_alternative<Kind>(s.message->kind);
        return n;
    }
};

class RecordingTransport final : public NetworkTransport {
public:
    explicit RecordingTransport(std::shared_ptr<TransportLog> log) : log_(std::move(log)) {}
    ~RecordingTransport() override {
        std::lock_guard lock(log_->mutex);
        log_->dropped = true;
    }

    void send_to_player(std::string player, ServerNetworkMessage message) override {
        std::lock_guard lock(log_->mutex);
        log_->sent.push_back(Sent{Sent::Kind::ToPlayer, std::move(player), std::move(message), {}, {}});
    }
    void broadcast(ServerNetworkMessage message) override {
        std::lock_guard lock(log_->mutex);
        log_->sent.push_back(Sent{Sent::Kind::Broadcast, {}, std::move(message), {}, {}});
    }
    void send(ClientNetworkMessage) override {}
    void kick(std::string player, const std::string& reason) override {
        std::lock_guard lock(log_->mutex);
        log_->sent.push_back(Sent{Sent::Kind::Kick, std::move(player), std::nullopt, reason, {}});
    }
    std::optional<NetworkEvent> try_dequeue_event() override { return log_->take_event(); }
    void process(std::uint64_t tick) override {
        std::lock_guard lock(log_->mutex);
        log_->processed.push_back(tick);
    }

private:
    std::shared_ptr<TransportLog> log_;
};

// A transport that keeps a queue for each player as a network transport does: once a player was
// sent its world, the encoded size of everything sent to it waits until `process` drains
// `Queues::drain` bytes of it, and `waiting_bytes` reports what waits. Broadcasts reach only
// players sent their world. Every message is encoded as a network transport encodes it; what is
// sent is recorded in the log (with the players a broadcast left out) while `Queues::record` is set.
// `link_room` reports `Queues::link_room`.
struct Queues {
    std::map<std::string, std::size_t> waiting;  // by player, once sent its world
    std::size_t drain = std::numeric_limits<std::size_t>::max();  // per player and `process`
    std::size_t encoded = 0;            // bytes of all messages encoded
    std::size_t to_player_updates = 0;  // partial worlds sent to one player alone
    std::set<std::string> bursts;       // players the transport takes to read in bursts
    std::map<std::string, std::size_t> link_room;  // by player: what its link would take now
    bool record = true;
};

class QueueingTransport final : public NetworkTransport {
public:
    QueueingTransport(std::shared_ptr<TransportLog> log, std::shared_ptr<Queues> queues)
        : log_(std::move(log)), queues_(std::move(queues)) {}

    void send_to_player(std::string player, ServerNetworkMessage message) override {
        const std::size_t bytes = message.serialize().size();
        queues_->encoded += bytes;
        queues_->to_player_updates += std::holds_alternative<ServerNetworkMessage::PartialWorld>(message.kind);
        if (std::holds_alternative<ServerNetworkMessage::WorldDownload>(message.kind)) queues_->waiting[player] += 0;
        if (auto it = queues_->waiting.find(player); it != queues_->waiting.end()) it->second += bytes;
        if (!queues_->record) return;
        std::lock_guard lock(log_->mutex);
        log_->sent.push_back(Sent{Sent::Kind::ToPlayer, std::move(player), std::move(message), {}, {}});
    }
    void broadcast(ServerNetworkMessage message) override { broadcast_except(std::move(message), {}); }
    void broadcast_except(ServerNetworkMessage message, const std::vector<std::string>& except) override {
        const std::size_t bytes = message.serialize().size();
        queues_->encoded += bytes;
        for (auto& [player, waiting] : queues_->waiting)
            if (std::find(except.begin(), except.end(), player) == except.end()) waiting += bytes;
        if (!queues_->record) return;
        std::lock_guard lock(log_->mutex);
        log_->sent.push_back(Sent{Sent::Kind::Broadcast, {}, std::move(message), {}, except});
    }
    std::optional<std::size_t> waiting_bytes(const std::string& player) const override {
        const auto it = queues_->waiting.find(player);
        if (it == queues_->waiting.end()) return std::nullopt;
        return it->second;
    }
    bool reads_in_bursts(const std::string& player) const override { return queues_->bursts.count(player) > 0; }
    std::size_t link_room(const std::string& player) const override {
        const auto it = queues_->link_room.find(player);
        return it == queues_->link_room.end() ? 0 : it->second;
    }
    void send(ClientNetworkMessage) override {}
    void kick(std::string player, const std::string& reason) override {
        queues_->waiting.erase(player);
        if (!queues_->record) return;
        std::lock_guard lock(log_->mutex);
        log_->sent.push_back(Sent{Sent::Kind::Kick, std::move(player), std::nullopt, reason, {}});
    }
    std::optional<NetworkEvent> try_dequeue_event() override {
        std::optional<NetworkEvent> e = log_->take_event();
        // A player who left has nothing waiting any more.
        if (const auto* gone = e ? std::get_if<NetworkEvent::PlayerDisconnected>(&e->kind) : nullptr)
            queues_->waiting.erase(gone->player);
        return e;
    }
    void process(std::uint64_t tick) override {
        for (auto& [player, waiting] : queues_->waiting) waiting -= std::min(waiting, queues_->drain);
        std::lock_guard lock(log_->mutex);
        log_->processed.push_back(tick);
    }

private:
    std::shared_ptr<TransportLog> log_;
    std::shared_ptr<Queues> queues_;
};

// `from`: the address it connects from, as a network transport tells it.
inline NetworkEvent connected(std::string player, std::string from = {}) {
    return {NetworkEvent::PlayerConnected{std::move(player), std::move(from)}};
}
inline NetworkEvent disconnected(std::string player) { return {NetworkEvent::PlayerDisconnected{std::move(player), {}}}; }
inline NetworkEvent chat_from(std::string player, std::string text) {
    return {NetworkEvent::ClientMessage{ClientNetworkMessage{ClientNetworkMessage::Chat{std::move(text)}}, std::move(player)}};
}
inline NetworkEvent message_from(std::string player, ClientNetworkMessage message) {
    return {NetworkEvent::ClientMessage{std::move(message), std::move(player)}};
}

// Counts the Tick events each entity gets, and walks the entities it is told to (a quarter block a tick, to and fro).
class TickSink final : public EventSink {
public:
    std::map<std::uint64_t, int> ticks;  // by id value
    std::set<std::uint64_t> walking;

    bool voxel_event(const VoxelVariantHandle&, const VoxelLocation&, const VoxelEvent&, const GameStateCell&) override {
        return false;
    }
    bool entity_event(const std::shared_ptr<const EntityPrefab>&, const EntityCell& cell, const EntityEvent& event,
                      const GameStateCell&) override {
        if (!std::holds_alternative<EntityEvent::Tick>(event.kind)) return false;
        auto entity = cell.borrow_mut();
        const int tick = ticks[entity->id.value]++;
        // To and fro, so that it stays where it is for as long as a test runs.
        if (walking.count(entity->id.value)) entity->position.x += tick % 8 < 4 ? 0.25 : -0.25;
        return false;
    }
};

// Event sinks for a server's `make_event_sink`, each handing its events to `sink`.
inline std::function<std::unique_ptr<EventSink>()> forwarding_to(std::shared_ptr<EventSink> sink) {
    struct Forward final : EventSink {
        std::shared_ptr<EventSink> to;
        bool voxel_event(const VoxelVariantHandle& v, const VoxelLocation& l, const VoxelEvent& e,
                         const GameStateCell& g) override {
            return to->voxel_event(v, l, e, g);
        }
        bool entity_event(const std::shared_ptr<const EntityPrefab>& p, const EntityCell& c, const EntityEvent& e,
                          const GameStateCell& g) override {
            return to->entity_event(p, c, e, g);
        }
    };
    return [sink] {
        auto f = std::make_unique<Forward>();
        f->to = sink;
        return f;
    };
}

}  // namespace kest::test
