// The socket layer on 127.0.0.1: foreign or half-finished handshakes never reach the owner,
// pending bytes count what the peer has not acknowledged, and a flooding peer is cut off.
#include "platform/sockets.hpp"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/datagram_socket.hpp"
#include "support/udp_support.hpp"

namespace kest::platform {
namespace {

using namespace std::chrono_literals;

constexpr enet_uint32 kGameTag = 0x4B535431;

std::unique_ptr<SocketHost> listener(SocketConfig config, test::Printed& lines) {
    config.output = lines.sink();
    auto made = SocketHost::listen_ip(*test::platform_client(1001),
                                      SocketAddress{SocketAddress::kLoopback, 0}, config);
    return std::get<std::unique_ptr<SocketHost>>(std::move(made));
}

// A peer of the plain datagram protocol, driven by hand.
struct RawPeer {
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    bool connected = false;
    bool disconnected = false;

    // From `from` (an address of 127.0.0.0/8), else from 127.0.0.1.
    RawPeer(std::uint16_t port, enet_uint32 tag, const char* from = nullptr) {
        ENetAddress local{};
        if (from) enet_address_set_host_ip(&local, from);
        host = enet_host_create(from ? &local : nullptr, 1, 2, 0, 0);
        ENetAddress a{};
        enet_address_set_host_ip(&a, "127.0.0.1");
        a.port = port;
        peer = enet_host_connect(host, &a, 2, tag);
    }
    ~RawPeer() { enet_host_destroy(host); }
    void pump() {
        ENetEvent e;
        while (enet_host_service(host, &e, 0) > 0) {
            if (e.type == ENET_EVENT_TYPE_CONNECT) connected = true;
            if (e.type == ENET_EVENT_TYPE_DISCONNECT) disconnected = true;
            if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
        }
    }
    void send(enet_uint8 channel, std::vector<std::uint8_t> bytes) {
        enet_peer_send(peer, channel, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
    }
};

bool pump_until(SocketHost& a, const std::function<void()>& other, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        a.pump();
        other();
        std::this_thread::sleep_for(200us);
    }
    return true;
}

TEST(SocketHost, ForeignOrUnfinishedHandshakesNeverReachTheOwner) {
    SocketConfig config;
    config.handshake_timeout = 200ms;
    test::Printed lines;
    auto listen = listener(config, lines);
    const std::uint16_t port = listen->bound_port();

    // Datagrams that are not the protocol at all change nothing.
    auto stray = std::get<DatagramSocket>(DatagramSocket::bind(SocketAddress{SocketAddress::kLoopback, 0}));
    const std::vector<std::uint8_t> junk(64, 0xAB);
    ASSERT_FALSE(stray.send_to(junk, SocketAddress{SocketAddress::kLoopback, port}));

    struct Case {
        const char* what;
        enet_uint32 tag;
        std::function<void(RawPeer&)> after_connect;
    };
    const std::vector<Case> cases{
        {"another program's tag", 0x12345678, [](RawPeer&) {}},
        {"no greeting", kGameTag, [](RawPeer&) {}},
        {"a greeting of another version", kGameTag,
         [](RawPeer& p) { p.send(1, {1, 9, 0, 0xEA, 3, 0, 0, 0, 0, 0, 0}); }},
        {"data before the greeting", kGameTag, [](RawPeer& p) { p.send(0, {0, 1}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawPeer raw(port, c.tag);
        bool greeted = false;
        ASSERT_TRUE(pump_until(*listen, [&] {
            raw.pump();
            if (raw.connected && !greeted) {
                greeted = true;
                c.after_connect(raw);
            }
        }, [&] { return raw.disconnected; }));
        EXPECT_FALSE(listen->next_status_change());
    }
    EXPECT_TRUE(lines.has("Refused a connection from 127.0.0.1:")) << lines.text();
    EXPECT_TRUE(lines.has(": not a game client.\n"));

    // The listen socket still serves a game client.
    auto started = std::get<SocketHost::Outgoing>(
        SocketHost::connect_ip(*test::platform_client(1002), SocketAddress{SocketAddress::kLoopback, port}, {}));
    std::optional<StatusChange> request;
    ASSERT_TRUE(pump_until(*listen, [&] { started.host->pump(); }, [&] { return bool(request = listen->next_status_change()); }));
    EXPECT_EQ(request->state, ConnectionState::Connecting);
    EXPECT_EQ(request->peer_id, 1002u);
}

TEST(SocketHost, PendingBytesAreWhatThePeerHasNotAcknowledged) {
    test::Printed lines;
    auto listen = listener({}, lines);
    SocketConfig config;
    config.send_buffer_size = 10000;
    auto started = std::get<SocketHost::Outgoing>(SocketHost::connect_ip(
        *test::platform_client(1002), SocketAddress{SocketAddress::kLoopback, listen->bound_port()}, config));
    SocketHost& client = *started.host;
    const ConnectionHandle to_host = started.connection;
    auto message = [&](std::size_t size) {
        Message m = client.allocate_message(size);
        std::fill(m.data().begin(), m.data().end(), std::uint8_t{7});
        return m;
    };
    auto pending = [&] { return client.realtime_status(to_host)->pending_reliable; };

    // Sent while connecting: held, counted, and limited by the send buffer.
    EXPECT_EQ(client.send_message(to_host, message(6000)), Result::OK);
    EXPECT_EQ(pending(), 6000);
    EXPECT_EQ(client.send_message(to_host, message(4001)), Result::LimitExceeded);
    EXPECT_EQ(client.send_message(to_host, message(4000)), Result::OK);
    EXPECT_EQ(pending(), 10000);

    std::optional<StatusChange> request;
    ASSERT_TRUE(pump_until(*listen, [&] { client.pump(); }, [&] { return bool(request = listen->next_status_change()); }));
    ASSERT_EQ(listen->accept(request->connection), Result::OK);
    EXPECT_EQ(listen->next_status_change()->state, ConnectionState::Connected);
    // Once the host has them and said so, nothing is pending.
    std::vector<Message> received;
    ASSERT_TRUE(pump_until(*listen, [&] { client.pump(); }, [&] {
        listen->receive(request->connection, received, 10);
        return received.size() == 2 && pending() == 0;
    }));
    EXPECT_EQ(received[0].data().size(), 6000u);
    EXPECT_EQ(received[1].data().size(), 4000u);
    EXPECT_EQ(client.info(to_host)->state, ConnectionState::Connected);
    EXPECT_EQ(client.info(to_host)->peer_id, 1001u);
}

TEST(SocketHost, APeerThatFloodsPastTheReceiveBacklogIsCutOff) {
    SocketConfig config;
    config.receive_backlog_messages = 16;
    test::Printed lines;
    auto listen = listener(config, lines);
    auto started = std::get<SocketHost::Outgoing>(SocketHost::connect_ip(
        *test::platform_client(1002), SocketAddress{SocketAddress::kLoopback, listen->bound_port()}, {}));
    SocketHost& client = *started.host;
    for (int i = 0; i < 40; ++i) ASSERT_EQ(client.send_message(started.connection, client.allocate_message(10)), Result::OK);

    std::optional<StatusChange> change;
    ASSERT_TRUE(pump_until(*listen, [&] { client.pump(); }, [&] { return bool(change = listen->next_status_change()); }));
    ASSERT_EQ(listen->accept(change->connection), Result::OK);
    listen->next_status_change();  // connected
    // The owner takes nothing: the 17th waiting message ends the connection.
    ASSERT_TRUE(pump_until(*listen, [&] { client.pump(); }, [&] { return bool(change = listen->next_status_change()); }));
    EXPECT_EQ(change->state, ConnectionState::ProblemDetectedLocally);
    EXPECT_EQ(change->end_debug, "Receive backlog exceeded");
    EXPECT_TRUE(lines.has("exceeded: 17 messages, 170 bytes.\n")) << lines.text();
    ASSERT_TRUE(pump_until(*listen, [&] { client.pump(); }, [&] {
        return client.info(started.connection)->state == ConnectionState::ClosedByPeer;
    }));
}

// Empty datagrams and ones longer than any the protocol sends look to the datagram layer like an
// empty socket: one pump still reads past them to a player's message queued behind them.
TEST(SocketHost, OnePumpReadsPastEmptyAndOversizedDatagrams) {
    test::Printed lines;
    auto listen = listener({}, lines);
    const std::uint16_t port = listen->bound_port();
    auto started = std::get<SocketHost::Outgoing>(
        SocketHost::connect_ip(*test::platform_client(1002), SocketAddress{SocketAddress::kLoopback, port}, {}));
    SocketHost& client = *started.host;
    std::optional<StatusChange> change;
    ASSERT_TRUE(pump_until(*listen, [&] { client.pump(); }, [&] { return bool(change = listen->next_status_change()); }));
    ASSERT_EQ(listen->accept(change->connection), Result::OK);
    ASSERT_TRUE(pump_until(*listen, [&] { client.pump(); }, [&] {
        return client.info(started.connection)->state == ConnectionState::Connected;
    }));
    pump_until(*listen, [&] { client.pump(); }, [] { return false; }, 100ms);  // settle acknowledgements

    auto stray = std::get<DatagramSocket>(DatagramSocket::bind(SocketAddress{SocketAddress::kLoopback, 0}));
    const SocketAddress to{SocketAddress::kLoopback, port};
    const std::vector<std::uint8_t> junk(64, 0xAB), huge(6000, 0xCD);
    constexpr std::size_t kRounds = 300;
    for (std::size_t i = 0; i < kRounds; ++i) {
        ASSERT_FALSE(stray.send_to({}, to));
        ASSERT_FALSE(stray.send_to(junk, to));
        if (i % 10 == 0) {
            ASSERT_FALSE(stray.send_to(huge, to));
        }
    }
    Message m = client.allocate_message(3);
    std::fill(m.data().begin(), m.data().end(), std::uint8_t{9});
    ASSERT_EQ(client.send_message(started.connection, std::move(m)), Result::OK);
    ASSERT_EQ(client.flush(started.connection), Result::OK);
    std::this_thread::sleep_for(50ms);  // everything waits in the listen socket's buffer

    const std::size_t before = listen->dropped_datagrams();
    listen->pump();
    EXPECT_GE(listen->dropped_datagrams() - before, kRounds);
    std::vector<Message> received;
    EXPECT_EQ(listen->receive(change->connection, received, 10), 1);
}

// One address: a few handshakes at a time (further connect requests go unanswered) and a few new
// player ids a minute (the next new one is refused; one it used before is not).
TEST(SocketHost, OneAddressHoldsFewHandshakesAndGreetsWithFewNewIds) {
    SocketConfig config;
    config.max_handshakes_per_address = 2;
    config.new_ids_per_address = 3;
    test::Printed lines;
    auto listen = listener(config, lines);
    const std::uint16_t port = listen->bound_port();
    {
        std::vector<std::unique_ptr<RawPeer>> silent;
        for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawPeer>(port, kGameTag));
        const auto pump_all = [&] {
            for (auto& p : silent) p->pump();
        };
        pump_until(*listen, pump_all, [] { return false; }, 300ms);
        const auto up = std::count_if(silent.begin(), silent.end(), [](const auto& p) { return p->connected; });
        EXPECT_EQ(up, 2);
        EXPECT_GT(listen->dropped_datagrams(), 0u);
    }

    SocketConfig fresh;
    fresh.max_handshakes_per_address = 8;
    fresh.new_ids_per_address = 3;
    listen = listener(fresh, lines);
    struct Try {
        std::uint64_t id;
        bool admitted;
    };
    for (const Try& t : {Try{11, true}, Try{12, true}, Try{13, true}, Try{14, false}, Try{11, true}}) {
        SCOPED_TRACE(t.id);
        auto started = std::get<SocketHost::Outgoing>(SocketHost::connect_ip(
            *test::platform_client(t.id), SocketAddress{SocketAddress::kLoopback, listen->bound_port()}, {}));
        std::optional<StatusChange> request;
        const bool reported = pump_until(*listen, [&] { started.host->pump(); },
                                         [&] { return bool(request = listen->next_status_change()) ||
                                                      started.host->info(started.connection)->state != ConnectionState::Connecting; });
        ASSERT_TRUE(reported);
        EXPECT_EQ(request.has_value(), t.admitted);
        if (request) listen->close(request->connection, kEndReasonApplication, "done");
    }
    EXPECT_TRUE(lines.has("Refused a connection: too many new player ids from one address.\n")) << lines.text();
}

// Connect requests from 32 addresses, made anew every 100 ms and never finished (as from forged
// addresses, which never see the answer), keep every handshake slot busy; a real player still
// gets through and is connected.
TEST(SocketHost, HalfOpenHandshakesFromManyAddressesLeaveRoomForARealPlayer) {
    test::Printed lines;
    auto listen = listener({}, lines);
    const std::uint16_t port = listen->bound_port();
    std::vector<std::unique_ptr<RawPeer>> forged;
    auto next_round = std::chrono::steady_clock::now();
    const auto attack = [&] {
        if (std::chrono::steady_clock::now() < next_round) return;
        next_round = std::chrono::steady_clock::now() + 100ms;
        forged.clear();
        for (int a = 2; a < 34; ++a) {
            const std::string from = "127.0.0." + std::to_string(a);
            for (int i = 0; i < 4; ++i) {
                forged.push_back(std::make_unique<RawPeer>(port, kGameTag, from.c_str()));
                enet_host_flush(forged.back()->host);  // the request, and nothing after it
            }
        }
    };
    pump_until(*listen, attack, [] { return false; }, 500ms);

    auto started = std::get<SocketHost::Outgoing>(
        SocketHost::connect_ip(*test::platform_client(1002), SocketAddress{SocketAddress::kLoopback, port}, {}));
    SocketHost& client = *started.host;
    std::optional<StatusChange> request;
    ASSERT_TRUE(pump_until(*listen, [&] {
        client.pump();
        while (auto change = listen->next_status_change()) {
            if (change->state == ConnectionState::Connecting && change->peer_id == 1002) {
                request = change;
                listen->accept(change->connection);
            }
        }
        attack();
    }, [&] { return client.info(started.connection)->state == ConnectionState::Connected; }, 3s)) << lines.text();
    ASSERT_TRUE(request);
    EXPECT_GT(listen->evicted_handshakes(), 0u);
    EXPECT_FALSE(lines.has("too many connections")) << lines.text();
}

}  // namespace
}  // namespace kest::platform
