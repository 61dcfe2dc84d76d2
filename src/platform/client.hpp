#pragma once
// The game's online platform service: who the player is, whether networking may be used, and
// the notifications (lobby join requests, relay status) that reach the game only when the main
// thread dispatches them once a frame. Lobbies and connections come in headers of their own on
// the same handle. The handle is shared across threads: the host-server thread keeps clones.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "platform/identity.hpp"

namespace kest::platform {

// Whether networking may be used yet.
enum class Availability { Current, Attempting, Failed };

struct LobbyJoinRequested {
    std::uint64_t lobby_id = 0;
    std::uint64_t friend_id = 0;
};
struct RelayStatusChanged {
    std::string debug_message;
};
using Notification = std::variant<LobbyJoinRequested, RelayStatusChanged>;

class Client {
public:
    struct Options {
        std::filesystem::path identity_file{std::string(identity_file_name)};
        std::optional<PlayerIdentity> identity;  // given: no file is read or written
        IdentitySource identity_source;
    };

    // Starts the service. It always starts on this platform; the error form stays so that callers
    // keep their handling of a service that cannot start. Lines about the identity go to `out`.
    static std::variant<std::shared_ptr<Client>, std::string> init(const Options& options, std::ostream& out);

    const PlayerIdentity& identity() const { return identity_; }
    std::uint64_t user_id() const { return identity_.user_id; }
    const std::string& persona_name() const { return identity_.persona_name; }

    void init_relay_network_access() {}
    // Networking needs no sign-in here: it is available at once.
    void init_authentication() {}
    Availability authentication_status() const { return Availability::Current; }
    // Asks for the on-screen keyboard of a game pad over the given text field. There is none on
    // this platform: nothing is shown and the answer is false.
    bool show_floating_text_input(int /*mode*/, int /*x*/, int /*y*/, int /*width*/, int /*height*/) { return false; }

    // A registration keeps its handler until it is released.
    using Registration = std::shared_ptr<void>;
    Registration on_lobby_join_requested(std::function<void(const LobbyJoinRequested&)> handler);
    Registration on_relay_status(std::function<void(const RelayStatusChanged&)> handler);

    // Queues a notification from any thread; it is handled at the next dispatch.
    void post(Notification notification);
    // Queues the completion of an asynchronous call (a lobby created or joined) from any thread;
    // it runs at the next dispatch, after the notifications.
    void post_call_result(std::function<void()> result);
    // Main thread, once a frame: hands every queued notification, oldest first, to the handlers
    // registered for its kind, then runs the finished calls' results. A notification nobody
    // handles is dropped.
    void run_callbacks();

private:
    explicit Client(PlayerIdentity identity) : identity_(std::move(identity)) {}
    struct Handlers;

    const PlayerIdentity identity_;
    std::mutex mutex_;
    std::deque<Notification> pending_;
    std::deque<std::function<void()>> results_;
    std::shared_ptr<Handlers> handlers_;
};

}  // namespace kest::platform
