#pragma once
// The application's connection to the online platform service: started once before the window
// exists and kept for the life of the program. It registers the two notification handlers and
// hands lobby join requests to the frame loop through a first-in first-out channel.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "platform/client.hpp"

namespace kest {

class SteamClient {
public:
    // Starts the service and registers the handlers, which print to `out`. Gives the service's
    // error text when it cannot start; nothing is registered then.
    static std::variant<SteamClient, std::string> create(const platform::Client::Options& options, std::ostream& out);

    // The shared service handle (clones go to the host-server thread's transports).
    const std::shared_ptr<platform::Client>& client() const { return client_; }
    std::uint64_t steam_id() const { return client_->user_id(); }
    const std::string& persona_name() const { return client_->persona_name(); }

    // Runs the service's pending notifications; main thread, once a frame.
    void run_callbacks() { client_->run_callbacks(); }
    // The oldest lobby join request not yet taken, without waiting.
    std::optional<std::uint64_t> take_lobby_join_request();

private:
    SteamClient() = default;
    std::shared_ptr<platform::Client> client_;
    std::shared_ptr<std::deque<std::uint64_t>> lobby_requests_;
    platform::Client::Registration relay_handler_;
    platform::Client::Registration join_handler_;
};

}  // namespace kest
