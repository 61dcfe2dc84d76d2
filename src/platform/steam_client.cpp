#include "platform/steam_client.hpp"

namespace kest {

std::variant<SteamClient, std::string> SteamClient::create(const platform::Client::Options& options,
                                                           std::ostream& out) {
    auto started = platform::Client::init(options, out);
    if (auto* error = std::get_if<std::string>(&started)) return *error;
    SteamClient steam;
    steam.client_ = std::get<std::shared_ptr<platform::Client>>(std::move(started));
    steam.lobby_requests_ = std::make_shared<std::deque<std::uint64_t>>();
    // Handlers run inside run_callbacks on the main thread, like the frame loop that drains the
    // channel, so the channel needs no lock. `out` outlives the client (it is the program's
    // standard output, or a test's stream that outlives the client it made).
    steam.relay_handler_ = steam.client_->on_relay_status([&out](const platform::RelayStatusChanged& e) {
        out << "Relay status update: " << e.debug_message << "\n";
    });
    steam.client_->init_relay_network_access();
    steam.client_->init_authentication();
    std::weak_ptr<std::deque<std::uint64_t>> channel = steam.lobby_requests_;
    steam.join_handler_ = steam.client_->on_lobby_join_requested([&out, channel](const platform::LobbyJoinRequested& e) {
        out << "Received join request from '" << e.friend_id << "'\n";
        if (auto queue = channel.lock()) queue->push_back(e.lobby_id);
    });
    return steam;
}

std::optional<std::uint64_t> SteamClient::take_lobby_join_request() {
    if (lobby_requests_->empty()) return std::nullopt;
    const auto id = lobby_requests_->front();
    lobby_requests_->pop_front();
    return id;
}

}  // namespace kest
