/*
 * Implements the two halves declared in the header. A Queue holds its mutex only for one push or
 * one pop, so the host thread and the main thread never wait on each other for longer than that.
 * create_pair crosses the two queues and seeds the first events, and each send method checks the
 * half's role before pushing.
 */
#include "networking/local_network.hpp"

namespace kest {

void LocalNetwork::Queue::push(NetworkEvent event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
}

// Never waits: an empty queue gives nothing, and events come out in the order they were pushed.
std::optional<NetworkEvent> LocalNetwork::Queue::pop() {
    std::lock_guard lock(mutex);
    if (events.empty()) return std::nullopt;
    NetworkEvent event = std::move(events.front());
    events.pop_front();
    return event;
}

// to_client is the host's outbound queue and the client's inbound one; to_host is the reverse. The
// seeds are pushed before either half exists, so the first poll on each half finds them.
std::pair<LocalNetwork, LocalNetwork> LocalNetwork::create_pair(std::string player_name) {
    auto to_client = std::make_shared<Queue>();
    auto to_host = std::make_shared<Queue>();
    to_client->push(NetworkEvent{NetworkEvent::Connected{}});
    to_host->push(NetworkEvent{NetworkEvent::PlayerConnected{player_name, ""}});
    LocalNetwork host(player_name, to_client, to_host, true);
    // player_name was copied into the host half a line earlier, so moving it here still leaves
    // both halves holding the name.
    LocalNetwork client(std::move(player_name), std::move(to_host), std::move(to_client), false);
    return {std::move(host), std::move(client)};
}

void LocalNetwork::send_to_player(std::string player, ServerNetworkMessage message) {
    if (is_host_ && player == player_name_) outbound_->push(NetworkEvent{NetworkEvent::ServerMessage{std::move(message)}});
}

void LocalNetwork::broadcast(ServerNetworkMessage message) {
    if (is_host_) outbound_->push(NetworkEvent{NetworkEvent::ServerMessage{std::move(message)}});
}

void LocalNetwork::send(ClientNetworkMessage message) {
    // The client stamps its own player name on the message, so the host can tell who sent it.
    if (!is_host_) outbound_->push(NetworkEvent{NetworkEvent::ClientMessage{std::move(message), player_name_}});
}

void LocalNetwork::kick(std::string, const std::string&) {}

std::optional<NetworkEvent> LocalNetwork::try_dequeue_event() { return inbound_->pop(); }

void LocalNetwork::process(std::uint64_t) {}

}  // namespace kest
