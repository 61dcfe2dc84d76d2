#pragma once
// The in-process transport pair between a host server thread and the client on the main thread.
//
// Each half puts what it sends into its outbound queue and takes its events from the other half's
// outbound queue. The two queues are the only state the halves share; each is guarded by its own
// mutex, held for one push or one pop. Messages travel as values: nothing is encoded or copied.
// A fresh pair starts with `Connected` waiting for the client half and `PlayerConnected` (the
// pair's player) waiting for the host half. Neither half ever reports a disconnection, kicks do
// nothing, and a message sent by the wrong half or to another player is dropped silently.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "networking/transport.hpp"

namespace kest {

class LocalNetwork final : public NetworkTransport {
public:
    // (host half, client half) for the local player `player_name`.
    static std::pair<LocalNetwork, LocalNetwork> create_pair(std::string player_name);

    LocalNetwork(LocalNetwork&&) noexcept = default;
    LocalNetwork& operator=(LocalNetwork&&) noexcept = default;

    void send_to_player(std::string player, ServerNetworkMessage message) override;
    void broadcast(ServerNetworkMessage message) override;
    void send(ClientNetworkMessage message) override;
    void kick(std::string player, const std::string& reason) override;
    std::optional<NetworkEvent> try_dequeue_event() override;
    void process(std::uint64_t tick) override;

    const std::string& player_name() const { return player_name_; }
    bool is_host() const { return is_host_; }

private:
    struct Queue {
        std::mutex mutex;
        std::deque<NetworkEvent> events;
        void push(NetworkEvent event);
        std::optional<NetworkEvent> pop();
    };

    LocalNetwork(std::string player_name, std::shared_ptr<Queue> outbound, std::shared_ptr<Queue> inbound,
                 bool is_host)
        : player_name_(std::move(player_name)),
          outbound_(std::move(outbound)),
          inbound_(std::move(inbound)),
          is_host_(is_host) {}

    std::string player_name_;
    std::shared_ptr<Queue> outbound_;
    std::shared_ptr<Queue> inbound_;
    bool is_host_;
};

}  // namespace kest
