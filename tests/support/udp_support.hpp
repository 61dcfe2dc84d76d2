#pragma once
// Platform clients with fixed identities, captured output and pumping for the tests that run the
// network transport over 127.0.0.1.
//
//   test::Printed host_lines;
//   auto host = test::udp_host(1001, host_lines);             // listening on 127.0.0.1, any port
//   auto client = test::udp_client(1002, host->bound_port());
//   test::pump_until({host.get(), client.get()}, [&] { ... });
//
// A transport that cannot be made throws, which fails the test that asked for it.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "networking/steam_network.hpp"
#include "platform/client.hpp"

namespace kest::test {

inline std::shared_ptr<platform::Client> platform_client(std::uint64_t id, std::string name = "Tester") {
    platform::Client::Options options;
    options.identity = platform::PlayerIdentity{std::move(name), id};
    std::ostringstream ignored;
    return std::get<std::shared_ptr<platform::Client>>(platform::Client::init(options, ignored));
}

// Lines printed by one side, readable from any thread.
class Printed {
public:
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view text) {
            std::lock_guard lock(mutex_);
            text_ += text;
        };
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool has(std::string_view part) const { return text().find(part) != std::string::npos; }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Timeouts short enough for tests, long enough for a loaded machine running sanitizers.
inline SteamNetworkOptions udp_options(Printed* printed = nullptr) {
    SteamNetworkOptions o;
    if (printed) o.output = printed->sink();
    else o.output = [](std::string_view) {};
    o.socket.handshake_timeout = std::chrono::milliseconds(3000);
    // Nothing may be announced outside the machine: a port nobody listens on at 127.0.0.1.
    o.announce_to = platform::SocketAddress{platform::SocketAddress::kLoopback, 9};
    return o;
}

inline std::unique_ptr<SteamNetwork> udp_host_with(std::uint64_t id, SteamNetworkOptions options) {
    auto created = SteamNetwork::host_ip("127.0.0.1:0", platform_client(id, "Host"), std::move(options));
    if (auto* error = std::get_if<std::string>(&created)) throw std::runtime_error(*error);
    return std::get<std::unique_ptr<SteamNetwork>>(std::move(created));
}
inline std::unique_ptr<SteamNetwork> udp_host(std::uint64_t id, Printed* printed = nullptr) {
    return udp_host_with(id, udp_options(printed));
}

inline std::unique_ptr<SteamNetwork> udp_client_with(std::uint64_t id, std::uint16_t port, SteamNetworkOptions options) {
    auto created =
        SteamNetwork::client_ip("127.0.0.1:" + std::to_string(port), platform_client(id, "Client"), std::move(options));
    if (auto* error = std::get_if<std::string>(&created)) throw std::runtime_error(*error);
    return std::get<std::unique_ptr<SteamNetwork>>(std::move(created));
}
inline std::unique_ptr<SteamNetwork> udp_client(std::uint64_t id, std::uint16_t port, Printed* printed = nullptr) {
    return udp_client_with(id, port, udp_options(printed));
}

// Pumps every transport (null ones are skipped) until `done` holds; false after the timeout.
inline bool pump_until(std::initializer_list<NetworkTransport*> transports, const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15), std::uint64_t tick = 1) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (NetworkTransport* t : transports) {
            if (t) t->process(tick);  // a side the test has dropped is skipped
        }
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Pumps for a while, for what must not happen.
inline void pump_for(std::initializer_list<NetworkTransport*> transports, std::chrono::milliseconds time,
                     std::uint64_t tick = 1) {
    pump_until(transports, [] { return false; }, time, tick);
}

// Every event the transport has now.
inline std::vector<NetworkEvent> drain(NetworkTransport& transport) {
    std::vector<NetworkEvent> out;
    while (auto e = transport.try_dequeue_event()) out.push_back(std::move(*e));
    return out;
}

}  // namespace kest::test
