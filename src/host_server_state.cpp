/*
 * Starts the host-server thread and gives the main thread its handle on it. `launch` hands the
 * world source, assets, transport and options to a thread running `serve`. That thread checks the
 * content, builds the world, wraps it in a `Server` and runs the tick loop until the running flag
 * is cleared. Any failure on that thread, or in starting it, ends up as text in the shared
 * management record, where `failure` reads it. Each control takes the record's lock only briefly,
 * and `stop` clears running, joins the thread, then drops the record.
 */
#include "host_server_state.hpp"

#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "util/precise_sleep.hpp"

namespace kest {

namespace {

using WorldSource = HostServerState::WorldSource;

// The writer lock means `failure` on the main thread sees either no text or the whole of it.
void record_failure(SharedManagement& management, std::string text) {
    std::unique_lock lock(management.mutex);
    management.value.failure = std::move(text);
}

// The server thread's body: the world, the server around it, the loop. Nothing escapes it.
void serve(WorldSource source, std::shared_ptr<const Assets> assets, std::unique_ptr<NetworkTransport> transport,
           std::shared_ptr<SharedManagement> management, ServerOptions options) {
    // Uses `options.output` when one is set, and standard output otherwise.
    const auto say = [&](const std::string& text) {
        if (options.output) options.output(text);
        else std::cout << text << std::flush;
    };
    try {
        // Missing content ends the thread before any world is built, and its text goes both to the
        // output and to the record.
        if (auto missing = Server::check_content(*assets)) {
            say("Server failed: " + *missing + "\n");
            record_failure(*management, std::move(*missing));
            return;
        }
        // The world is built here on the server thread, so reading a world file does not hold up
        // the main thread.
        auto world = source(*assets);
        if (auto* error = std::get_if<std::string>(&world)) {
            say("Server failed: " + *error + "\n");
            record_failure(*management, std::move(*error));
            return;
        }
        // The server gets the shared record, which is how the handle's pause, kick and lobby
        // requests reach it.
        Server server(make_game_state(std::get<World>(std::move(world)), std::move(assets)), std::move(transport),
                      management, std::move(options));
        HostServerState::run(server);
    } catch (const std::exception& e) {
        say(std::string("Server failed: ") + e.what() + "\n");
        record_failure(*management, e.what());
    }
}

}  // namespace

HostServerState HostServerState::launch(WorldSource source, std::shared_ptr<const Assets> assets,
                                        std::unique_ptr<NetworkTransport> transport, ServerOptions options) {
    // The record exists before the thread does, so `failure` has somewhere to read from even when
    // the thread never starts.
    HostServerState state(std::make_shared<SharedManagement>(), options.output);
    try {
        state.thread_ = std::thread(serve, std::move(source), std::move(assets), std::move(transport),
                                    state.management_, std::move(options));
    } catch (const std::system_error& e) {
        // The handle is still returned, with no joinable thread, and the reason is kept in the
        // record.
        record_failure(*state.management_, std::string("The server thread could not start: ") + e.what());
    }
    return state;
}

HostServerState HostServerState::start_new(std::uint64_t seed, std::string name, std::shared_ptr<const Assets> assets,
                                           std::unique_ptr<NetworkTransport> transport, ServerOptions options) {
    // The assets go unused here: a new world needs only the name and the seed.
    WorldSource source = [seed, name = std::move(name)](const Assets&) -> std::variant<World, std::string> {
        return World(name, seed);
    };
    return launch(std::move(source), std::move(assets), std::move(transport), std::move(options));
}

HostServerState HostServerState::start(std::filesystem::path world_file, std::string name,
                                       std::shared_ptr<const Assets> assets, std::unique_ptr<NetworkTransport> transport,
                                       ServerOptions options) {
    WorldSource source = [file = std::move(world_file), name = std::move(name)](const Assets& assets) {
        return World::load_file(file, name, assets);
    };
    return launch(std::move(source), std::move(assets), std::move(transport), std::move(options));
}

HostServerState& HostServerState::operator=(HostServerState&& other) noexcept {
    if (this != &other) {
        // The old thread is joined first, because assigning to a joinable `std::thread` calls
        // `std::terminate`.
        stop();
        management_ = std::move(other.management_);
        output_ = std::move(other.output_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

HostServerState::~HostServerState() { stop(); }

std::optional<std::string> HostServerState::stop() {
    // A null record makes `stop` idempotent, so the destructor does nothing after an explicit
    // `stop`.
    if (!management_) return std::nullopt;  // moved from, or stopped
    {
        std::unique_lock lock(management_->mutex);
        management_->value.running = false;
    }
    // `autosave_failure` is read only after the join, when the server thread can no longer write
    // it, so no lock is taken.
    if (thread_.joinable()) thread_.join();
    std::optional<std::string> autosave_failure = std::move(management_->value.autosave_failure);
    // Dropping the record marks the handle as stopped for every later `stop`, `failure` and
    // `rename_world`.
    management_.reset();
    if (output_) output_("Server stopped.\n");
    else std::cout << "Server stopped.\n" << std::flush;
    return autosave_failure;
}

void HostServerState::pause() {
    std::unique_lock lock(management_->mutex);
    management_->value.paused = true;
}

void HostServerState::unpause() {
    std::unique_lock lock(management_->mutex);
    management_->value.paused = false;
}

void HostServerState::kick(std::string player, std::string reason) {
    std::unique_lock lock(management_->mutex);
    management_->value.kicks.emplace_back(std::move(player), std::move(reason));
}

bool HostServerState::is_multiplayer() const {
    std::shared_lock lock(management_->mutex);
    return !management_->value.lobby.is_offline();
}

void HostServerState::open_lan(LobbyType lobby) {
    {
        std::unique_lock lock(management_->mutex);
        management_->value.lobby = std::move(lobby);
    }
    // This is a second locked section, so the thread may see the new lobby for one pass while
    // still paused.
    unpause();
}

void HostServerState::close_lobby() {
    {
        std::unique_lock lock(management_->mutex);
        management_->value.lobby = LobbyType{};
    }
    pause();
}

void HostServerState::rename_world(std::string name) {
    if (!management_) return;
    std::unique_lock lock(management_->mutex);
    management_->value.renamed = std::move(name);
}

std::optional<std::string> HostServerState::failure() const {
    if (!management_) return std::nullopt;
    std::shared_lock lock(management_->mutex);
    return management_->value.failure;
}

void HostServerState::run(Server& server) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        // The start is taken before `step`. For example, a 4 ms tick sleeps about 5.97 ms more,
        // while a 12 ms tick is followed at once.
        const Clock::time_point start = Clock::now();
        switch (server.step()) {
            case Server::Step::Stopped: return;
            case Server::Step::Paused:
                // While paused, the transports are still processed, so traffic is handled even
                // though the world stands still.
                std::this_thread::sleep_for(kPausedPoll);
                server.process_transports();
                break;
            case Server::Step::Ticked: precise_sleep_until(start + kTickPeriod); break;
        }
    }
}

}  // namespace kest
