#pragma once
// A listen socket on 127.0.0.1 and its peers, for the socket layer's tests: clients of the layer
// itself, raw peers accepted as players, and messages numbered so that their order can be checked.
//
//   test::Printed lines;
//   auto listen = test::listener({}, lines);
//   auto player = test::connect_client(*listen, 1002);    // accepted, both ends connected
//   test::send_pieces(*listen, player->accepted, 10);
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "platform/sockets.hpp"
#include "support/raw_peer.hpp"
#include "support/udp_support.hpp"

namespace kest::test {

inline std::unique_ptr<platform::SocketHost> listener(platform::SocketConfig config, Printed& lines) {
    config.output = lines.sink();
    auto made = platform::SocketHost::listen_ip(*platform_client(1001),
                                                platform::SocketAddress{platform::SocketAddress::kLoopback, 0}, config);
    return std::get<std::unique_ptr<platform::SocketHost>>(std::move(made));
}

// The default bounds only what must happen: a busy machine running the sanitizers pumps seldom.
inline bool pump_until(platform::SocketHost& a, const std::function<void()>& other, const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        a.pump();
        other();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

struct Connected {
    platform::SocketHost::Outgoing client;
    platform::ConnectionHandle accepted = platform::kInvalidConnection;  // its connection on the listen side
};

// A client of `listen` (through a relay at `via`), accepted, once both ends see it connected;
// nothing when it got no further.
inline std::optional<Connected> connect_client(platform::SocketHost& listen, std::uint64_t id,
                                               const platform::SocketConfig& config = {},
                                               std::optional<std::uint16_t> via = std::nullopt) {
    using platform::ConnectionState;
    auto started = std::get<platform::SocketHost::Outgoing>(platform::SocketHost::connect_ip(
        *platform_client(id), platform::SocketAddress{platform::SocketAddress::kLoopback, via.value_or(listen.bound_port())},
        config));
    platform::SocketHost& client = *started.host;
    std::optional<platform::StatusChange> change;
    if (!pump_until(listen, [&] { client.pump(); }, [&] { return bool(change = listen.next_status_change()); }))
        return std::nullopt;
    if (listen.accept(change->connection) != platform::Result::OK) return std::nullopt;
    if (!pump_until(listen, [&] { client.pump(); }, [&] {
            return client.info(started.connection)->state == ConnectionState::Connected;
        }))
        return std::nullopt;
    return Connected{std::move(started), change->connection};
}

// A raw peer of the listen socket that has greeted and been accepted; its connection handle.
inline platform::ConnectionHandle accept_raw(platform::SocketHost& listen, RawPeer& raw, std::uint64_t id) {
    using platform::ConnectionState;
    if (!pump_until(listen, [&] { raw.pump(); }, [&] { return raw.connected; })) return platform::kInvalidConnection;
    raw.greet(id);
    std::optional<platform::StatusChange> greeted;
    if (!pump_until(listen, [&] { raw.pump(); }, [&] {
            greeted = listen.next_status_change();
            return greeted && greeted->state == ConnectionState::Connecting && greeted->peer_id == id;
        }))
        return platform::kInvalidConnection;
    if (listen.accept(greeted->connection) != platform::Result::OK) return platform::kInvalidConnection;
    pump_until(listen, [&] { raw.pump(); }, [] { return false; }, std::chrono::milliseconds(100));  // the welcome is taken
    while (listen.next_status_change()) {
    }
    return greeted->connection;
}

// `count` messages of `size` bytes, each filled with the low byte of its number from `first` on.
inline void send_pieces(platform::SocketHost& listen, platform::ConnectionHandle to, std::size_t count, std::size_t size = 4096,
                        std::size_t first = 0) {
    for (std::size_t i = first; i < first + count; ++i) {
        platform::Message m = listen.allocate_message(size);
        std::fill(m.data().begin(), m.data().end(), static_cast<std::uint8_t>(i));
        ASSERT_EQ(listen.send_message(to, std::move(m)), platform::Result::OK);
    }
}

}  // namespace kest::test
