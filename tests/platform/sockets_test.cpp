// The socket layer on 127.0.0.1: foreign, forged or half-finished handshakes never reach the
// owner, pending bytes count what the peer has not acknowledged, and a flooding peer is cut off.
#include "platform/sockets.hpp"

#include <enet/enet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "platform/datagram_socket.hpp"
#include "platform/first_round.hpp"
#include "support/delay_relay.hpp"
#include "support/link_reader.hpp"
#include "support/raw_peer.hpp"
#include "support/socket_host_fixture.hpp"
#include "support/udp_support.hpp"

namespace kest::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::RawPeer;

constexpr enet_uint32 kGameTag = 0x4B535431;

using test::accept_raw;
using test::connect_client;
using test::Connected;
using test::listener;
using test::pump_until;
using test::send_pieces;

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

    // Programs that connect without the first round, whatever their tag, are never answered.
    for (enet_uint32 tag : {enet_uint32{0x12345678}, kGameTag}) {
        SCOPED_TRACE(tag);
        const std::size_t dropped = listen->dropped_datagrams();
        RawPeer raw(port, tag);
        pump_until(*listen, [&] { raw.pump(); }, [] { return false; }, 300ms);
        EXPECT_FALSE(raw.connected || raw.disconnected);
        EXPECT_GT(listen->dropped_datagrams(), dropped);
        EXPECT_FALSE(listen->next_status_change());
    }

    struct Case {
        const char* what;
        std::function<void(RawPeer&)> after_connect;
    };
    const std::vector<Case> cases{
        {"no greeting", [](RawPeer&) {}},
        {"a greeting of another version", [](RawPeer& p) { p.send(1, {1, 9, 0, 0xEA, 3, 0, 0, 0, 0, 0, 0}); }},
        {"data before the greeting", [](RawPeer& p) { p.send(0, {0, 1}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawPeer raw(port);
        bool greeted = false;
        ASSERT_TRUE(pump_until(*listen, [&] {
            raw.pump();
            if (raw.connected && !greeted) {
                greeted = true;
                c.after_connect(raw);
            }
        }, [&] { return raw.disconnected; }));
        EXPECT_TRUE(greeted);
        EXPECT_FALSE(listen->next_status_change());
    }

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

// A connection's messages beyond what the datagram layer holds for a peer at once wait in the
// connection's own queue: they are counted as pending, arrive whole and in order, and all of them
// reach the peer before the end that follows them.
TEST(SocketHost, MessagesBeyondWhatTheLayerHoldsArriveInOrderAndBeforeTheEnd) {
    test::Printed lines;
    auto listen = listener({}, lines);
    auto connected = connect_client(*listen, 1002);
    ASSERT_TRUE(connected);
    SocketHost& client = *connected->client.host;
    const ConnectionHandle to_host = connected->client.connection, to_client = connected->accepted;

    // 2.5 MiB at once, flushed halfway, then the end.
    constexpr std::size_t kMessages = 160, kSize = SocketHost::kMaxMessageSize;
    for (std::size_t i = 0; i < kMessages; ++i) {
        Message m = listen->allocate_message(kSize);
        std::fill(m.data().begin(), m.data().end(), static_cast<std::uint8_t>(i));
        m.data()[0] = static_cast<std::uint8_t>(i >> 8);
        ASSERT_EQ(listen->send_message(to_client, std::move(m)), Result::OK);
        if (i == kMessages / 2) listen->flush(to_client);
    }
    EXPECT_EQ(listen->realtime_status(to_client)->pending_reliable, static_cast<std::int32_t>(kMessages * kSize));
    ASSERT_TRUE(listen->close(to_client, kEndReasonApplication, "bye"));

    std::vector<Message> received;
    ASSERT_TRUE(pump_until(*listen, [&] { client.pump(); }, [&] {
        return client.info(to_host)->state == ConnectionState::ClosedByPeer;
    }, 30s));
    client.receive(to_host, received, static_cast<int>(kMessages) + 1);
    ASSERT_EQ(received.size(), kMessages);
    for (std::size_t i = 0; i < kMessages; ++i) {
        ASSERT_EQ(received[i].data().size(), kSize);
        EXPECT_EQ(received[i].data()[0], static_cast<std::uint8_t>(i >> 8));
        EXPECT_EQ(received[i].data()[kSize - 1], static_cast<std::uint8_t>(i)) << "message " << i;
    }
    EXPECT_EQ(client.info(to_host)->end_reason, kEndReasonApplication);
    EXPECT_EQ(client.info(to_host)->end_debug, "bye");
}

// A peer that acknowledges at once (a new player taking the world) is sent its messages as fast
// as it acknowledges them, not at a slow reader's pace of 16 KiB a pump: 800 KiB in a few dozen
// pumps of both ends, two milliseconds apart (the send rate counts from one pump to the next).
TEST(SocketHost, APeerThatAcknowledgesAtOnceTakesAWorldInFewPumps) {
    test::Printed lines;
    auto listen = listener({}, lines);
    auto connected = connect_client(*listen, 1002);
    ASSERT_TRUE(connected);
    SocketHost& client = *connected->client.host;
    const ConnectionHandle to_host = connected->client.connection, to_client = connected->accepted;

    constexpr std::size_t kMessages = 200, kSize = 4096;
    for (std::size_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(listen->send_message(to_client, listen->allocate_message(kSize)), Result::OK);
    ASSERT_EQ(listen->flush(to_client), Result::OK);
    std::vector<Message> received;
    std::size_t pumps = 0;
    while (received.size() < kMessages && pumps < 200) {
        listen->pump();
        client.pump();
        ++pumps;
        client.receive(to_host, received, static_cast<int>(kMessages));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(received.size(), kMessages);
    EXPECT_LE(pumps, 32u);
}

// Sixteen players taking a quarter MiB each at once, more than one pump's budget even at their
// windows: the listen side puts at most its budget on the way from one pump to the next, shares it
// among them, and each gets all its messages in order.
TEST(SocketHost, APumpSendsAtMostItsBudgetSharedAmongThePeers) {
    test::Printed lines;
    auto listen = listener({}, lines);
    std::vector<Connected> players;
    for (std::uint64_t id = 2000; id < 2016; ++id) {
        auto connected = connect_client(*listen, id);
        ASSERT_TRUE(connected);
        players.push_back(std::move(*connected));
        while (listen->next_status_change()) {
        }
    }
    constexpr std::size_t kMessages = 64, kSize = 4096;
    for (Connected& p : players)
        for (std::size_t i = 0; i < kMessages; ++i) {
            Message m = listen->allocate_message(kSize);
            std::fill(m.data().begin(), m.data().end(), static_cast<std::uint8_t>(i));
            ASSERT_EQ(listen->send_message(p.accepted, std::move(m)), Result::OK);
        }

    std::vector<std::vector<Message>> received(players.size());
    std::size_t pumps = 0, bytes = 0;
    const auto deadline = Clock::now() + 60s;
    while (bytes < players.size() * kMessages * kSize && Clock::now() < deadline) {
        listen->pump();
        ++pumps;
        // The clients' own threads acknowledge meanwhile; what they hold came from these pumps.
        std::this_thread::sleep_for(2ms);
        bytes = 0;
        for (std::size_t k = 0; k < players.size(); ++k) {
            players[k].client.host->pump();
            players[k].client.host->receive(players[k].client.connection, received[k], static_cast<int>(kMessages));
            bytes += received[k].size() * kSize;
        }
        ASSERT_LE(bytes, pumps * SocketHost::kSentPerPump) << "after pump " << pumps;
    }
    for (std::size_t k = 0; k < players.size(); ++k) {
        ASSERT_EQ(received[k].size(), kMessages) << "player " << k;
        for (std::size_t i = 0; i < kMessages; ++i) EXPECT_EQ(received[k][i].data()[kSize - 1], static_cast<std::uint8_t>(i));
    }
}

// Empty datagrams and ones longer than any the protocol sends look to the datagram layer like an
// empty socket: one pump still reads past them to a player's message queued behind them.
TEST(SocketHost, OnePumpReadsPastEmptyAndOversizedDatagrams) {
    test::Printed lines;
    auto listen = listener({}, lines);
    const std::uint16_t port = listen->bound_port();
    auto connected = connect_client(*listen, 1002);
    ASSERT_TRUE(connected);
    SocketHost& client = *connected->client.host;
    const ConnectionHandle to_host = connected->client.connection;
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
    ASSERT_EQ(client.send_message(to_host, std::move(m)), Result::OK);
    ASSERT_EQ(client.flush(to_host), Result::OK);
    std::this_thread::sleep_for(50ms);  // everything waits in the listen socket's buffer

    const std::size_t before = listen->dropped_datagrams();
    listen->pump();
    EXPECT_GE(listen->dropped_datagrams() - before, kRounds);
    std::vector<Message> received;
    EXPECT_EQ(listen->receive(connected->accepted, received, 10), 1);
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
        for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawPeer>(port));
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

// Starts `n` game clients at once, with the handshake time the tests give the game's transport,
// and pumps the listen socket once every 10 ms as a host's tick does, accepting every request,
// until each client is connected or has given up. The clients come from 127.0.0.1, or each from
// an address of its own from `first_address` on. The clients that got connected.
std::size_t join_at_once(SocketHost& listen, std::size_t n, std::uint64_t first_id, std::uint32_t first_address = 0) {
    SocketConfig config;
    config.output = [](std::string_view) {};
    config.handshake_timeout = test::udp_options().socket.handshake_timeout;
    std::vector<SocketHost::Outgoing> clients;
    for (std::size_t i = 0; i < n; ++i) {
        if (first_address) config.local_ipv4 = first_address + static_cast<std::uint32_t>(i);
        clients.push_back(std::get<SocketHost::Outgoing>(SocketHost::connect_ip(
            *test::platform_client(first_id + i), SocketAddress{SocketAddress::kLoopback, listen.bound_port()}, config)));
    }
    for (auto& c : clients) c.host->pump();  // from here on, each looks after itself between pumps
    const auto state = [](const SocketHost::Outgoing& c) { return c.host->info(c.connection)->state; };
    const auto deadline = Clock::now() + 60s;
    auto next = Clock::now();
    while (Clock::now() < deadline && std::any_of(clients.begin(), clients.end(), [&](const auto& c) {
               return state(c) == ConnectionState::Connecting;
           })) {
        listen.pump();
        while (auto change = listen.next_status_change())
            if (change->state == ConnectionState::Connecting) listen.accept(change->connection);
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    return static_cast<std::size_t>(
        std::count_if(clients.begin(), clients.end(), [&](const auto& c) { return state(c) == ConnectionState::Connected; }));
}

// Connect requests forged from 200 addresses at 20,000 a second: half of them the datagram layer's
// requests shaped like a game client's (with a made-up token: a forger never sees the answers),
// half first-round requests (answered to addresses where nobody reads). Ten players starting at
// once all join, and no forged request gets a handshake.
TEST(SocketHost, TenPlayersJoinUnderForgedConnectRequestsFromTwoHundredAddresses) {
    SocketConfig config;
    config.max_handshakes_per_address = 16;  // the ten players all come from 127.0.0.1
    test::Printed lines;
    auto listen = listener(config, lines);

    std::optional<test::ForgedRequests> forged;
    forged.emplace(listen->bound_port(), 20000, 200);
    pump_until(*listen, [] {}, [] { return false; }, 300ms);

    const std::size_t joined = join_at_once(*listen, 10, 2000);
    const std::size_t sent = forged->sent();
    forged.reset();
    EXPECT_EQ(joined, 10u) << lines.text();
    EXPECT_GT(sent, 2000u);
    EXPECT_GT(listen->dropped_datagrams(), sent / 4);
    EXPECT_FALSE(lines.has("too many connections")) << lines.text();
}

// A crowd starting at once on an idle listen socket, from one address allowed as many handshakes
// or from an address each: every handshake fits the bound of those under way, and none pushes out
// another.
TEST(SocketHost, SixtyFourPlayersStartingAtOnceAllJoin) {
    for (const std::uint32_t first_address : {0u, 0x7F000301u}) {
        SCOPED_TRACE(first_address);
        SocketConfig config;
        if (!first_address) {
            config.max_handshakes_per_address = 64;
            config.new_ids_per_address = 64;
        }
        test::Printed lines;
        auto listen = listener(config, lines);
        EXPECT_EQ(join_at_once(*listen, 64, 3000, first_address), 64u) << lines.text();
    }
}

// First-round requests forged with the players' own address, from other ports, at 20,000 a second
// (half of them, the others connect requests with made-up tokens): every first-round request is
// answered, so the players' are too, and they join.
TEST(SocketHost, PlayersJoinWhileTheirOwnAddressIsForgedAtTwentyThousandRequestsASecond) {
    test::Printed lines;
    auto listen = listener({}, lines);
    std::optional<test::ForgedRequests> forged;
    forged.emplace(listen->bound_port(), 20000, 1, SocketAddress::kLoopback);
    pump_until(*listen, [] {}, [] { return false; }, 300ms);
    EXPECT_EQ(join_at_once(*listen, 3, 2100), 3u) << lines.text();
    EXPECT_GT(forged->sent(), 2000u);
}

// Connect requests that return their address's token and never acknowledge the answer hold every
// handshake place: four from each of 16 addresses, or one from each of 64. A player from another
// address still joins: its request takes the place of the oldest of an address that holds more.
TEST(SocketHost, APlayerJoinsWhileOtherAddressesHoldEveryHandshakePlace) {
    struct Case {
        std::size_t addresses, per_address;
    };
    for (const Case& c : {Case{16, 4}, Case{64, 1}}) {
        SCOPED_TRACE(c.addresses);
        test::Printed lines;
        auto listen = listener({}, lines);
        test::PlaceHolders holders(listen->bound_port(), c.addresses, c.per_address, 0x7F000101);
        ASSERT_TRUE(pump_until(*listen, [] {}, [&] { return holders.answered() == 64; }, 20s));
        EXPECT_EQ(join_at_once(*listen, 1, 2200), 1u) << lines.text();
    }
}

// Connections from 200 addresses that finish the datagram layer's handshake and never greet, each
// staying 2 s and then coming back at once: they hold handshake places but count against none of
// the players', so players still join and are not refused.
TEST(SocketHost, PlayersJoinWhileTwoHundredConnectionsThatNeverGreetComeAndGo) {
    test::Printed lines;
    auto listen = listener({}, lines);
    test::NeverGreeting idle(listen->bound_port(), 200, 0x7F000201);
    ASSERT_TRUE(pump_until(*listen, [] {}, [&] { return idle.connections() >= 64; }, 20s));
    EXPECT_EQ(join_at_once(*listen, 3, 2300), 3u) << lines.text();
    EXPECT_FALSE(lines.has("too many connections")) << lines.text();
}

// A client whose handshake timed out before the listen side's answer came asks for no token after
// that, and the answer, when it comes, opens no connection.
TEST(SocketHost, AClientWhoseHandshakeTimedOutOpensNothingAfterwards) {
    // A listen side that answers late: a plain socket.
    auto slow = std::get<DatagramSocket>(DatagramSocket::bind(SocketAddress{SocketAddress::kLoopback, 0}));
    ASSERT_FALSE(slow.set_nonblocking());
    SocketConfig config;
    config.handshake_timeout = 300ms;
    config.output = [](std::string_view) {};
    auto started = std::get<SocketHost::Outgoing>(SocketHost::connect_ip(
        *test::platform_client(1002), SocketAddress{SocketAddress::kLoopback, slow.local_port()}, config));
    SocketHost& client = *started.host;
    std::array<std::uint8_t, 2048> buffer{};
    std::optional<first_round::Nonce> nonce;
    std::optional<SocketAddress> from;
    const auto read = [&] {
        std::size_t n = 0;
        while (auto got = slow.receive(buffer)) {
            ++n;
            const auto bytes = std::span(buffer.data(), std::min(got->length, buffer.size()));
            if (auto asked = first_round::read_request(bytes, first_round::kVersion)) nonce = asked;
            from = got->sender;
        }
        return n;
    };
    const auto deadline = Clock::now() + 20s;
    while (client.info(started.connection)->state == ConnectionState::Connecting && Clock::now() < deadline) {
        client.pump();
        read();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(client.info(started.connection)->end_debug, "handshake timed out");
    ASSERT_TRUE(nonce && from);
    read();  // whatever it sent before it gave up

    const auto answer = first_round::answer(*nonce, first_round::Token{1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_FALSE(slow.send_to(answer, *from));
    std::size_t after = 0;
    for (int i = 0; i < 100; ++i) {
        client.pump();
        after += read();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(after, 0u);  // neither a request for a token nor a connect request
    EXPECT_EQ(client.info(started.connection)->state, ConnectionState::ProblemDetectedLocally);
}

// Peers that start many messages of 16 KiB and send only a few bytes of each, some having greeted
// and been accepted, some never greeting: the datagram layer gets a peer's messages only in order,
// so it holds one not yet whole for each, and what it holds stays within the bounds (the peer at
// its own bound, or the one holding unfinished messages the longest beyond the total, is let go);
// a player beside them is served throughout.
TEST(SocketHost, UnfinishedMessagesAreBoundedPerPeerAndInAll) {
    struct Case {
        const char* what;
        std::size_t per_peer, total;
        std::vector<std::size_t> packets;  // each hostile peer's, in the order they start
        std::size_t greeting;              // how many of them greet first
        std::vector<bool> let_go;
        std::size_t held_at_most;
    };
    constexpr std::size_t kMiB = 1024 * 1024, kPacket = 16 * 1024;
    const std::vector<Case> cases{
        {"one not yet whole for each", kMiB, 16 * kMiB, {600, 600, 600, 600, 600, 600}, 4,
         {false, false, false, false, false, false}, 6 * kPacket},
        {"each past its own bound", 8 * 1024, 16 * kMiB, {600, 600, 600, 600, 600, 600}, 4,
         {true, true, true, true, true, true}, kPacket},
        {"together past the total", kMiB, 40 * 1024, {100, 100, 50}, 1, {true, false, false}, 40 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketConfig config;
        config.unfinished_bytes_per_peer = c.per_peer;
        config.unfinished_bytes_total = c.total;
        config.handshake_timeout = 30s;  // those that never greet stay as long as the test
        test::Printed lines;
        auto listen = listener(config, lines);
        const std::uint16_t port = listen->bound_port();

        auto player = std::get<SocketHost::Outgoing>(
            SocketHost::connect_ip(*test::platform_client(1002), SocketAddress{SocketAddress::kLoopback, port}, {}));
        std::optional<ConnectionHandle> from_player;
        std::vector<StatusChange> ended;
        std::set<std::uint64_t> accepted;
        const auto serve = [&] {
            player.host->pump();
            while (auto change = listen->next_status_change()) {
                if (change->state == ConnectionState::Connecting) {
                    listen->accept(change->connection);
                    accepted.insert(change->peer_id);
                    if (change->peer_id == 1002) from_player = change->connection;
                }
                if (change->state == ConnectionState::ProblemDetectedLocally) ended.push_back(*change);
            }
        };
        ASSERT_TRUE(pump_until(*listen, serve, [&] {
            return player.host->info(player.connection)->state == ConnectionState::Connected;
        }));

        std::vector<std::unique_ptr<RawPeer>> hostile;
        std::size_t most = 0;
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + i);
            hostile.push_back(std::make_unique<RawPeer>(port, std::nullopt, from.c_str()));
            RawPeer& raw = *hostile.back();
            ASSERT_TRUE(pump_until(*listen, [&] {
                raw.pump();
                serve();
            }, [&] { return raw.connected; }));
            if (i < c.greeting) {
                raw.greet(5000 + i);
                ASSERT_TRUE(pump_until(*listen, [&] {
                    raw.pump();
                    serve();
                }, [&] { return accepted.contains(5000 + i); }));
            }
            raw.start_unfinished(c.packets[i]);
            pump_until(*listen, [&] {
                for (auto& p : hostile) p->pump();
                serve();
                most = std::max(most, listen->unfinished_bytes());
            }, [] { return false; }, 300ms);
        }
        EXPECT_LE(most, c.held_at_most);
        // Those let go learn of it.
        pump_until(*listen, [&] {
            for (auto& p : hostile) p->pump();
            serve();
        }, [&] {
            for (std::size_t i = 0; i < hostile.size(); ++i)
                if (c.let_go[i] && !hostile[i]->disconnected) return false;
            return true;
        });
        for (std::size_t i = 0; i < hostile.size(); ++i) EXPECT_EQ(hostile[i]->disconnected, c.let_go[i]) << i;
        const auto greeted_let_go =
            static_cast<std::size_t>(std::count(c.let_go.begin(), c.let_go.begin() + c.greeting, true));
        EXPECT_EQ(ended.size(), greeted_let_go);
        for (const StatusChange& e : ended) EXPECT_EQ(e.end_debug, "unfinished messages over the limit");

        // The player is still served.
        ASSERT_TRUE(from_player);
        Message m = player.host->allocate_message(5000);
        ASSERT_EQ(player.host->send_message(player.connection, std::move(m)), Result::OK);
        player.host->flush(player.connection);
        std::vector<Message> received;
        ASSERT_TRUE(pump_until(*listen, serve, [&] { return listen->receive(*from_player, received, 10) > 0; }));
        EXPECT_EQ(received[0].data().size(), 5000u);
    }
}

// Of the messages that come ahead of one still missing, the listen side keeps at most 32 until it
// comes; the datagrams past them are dropped as if lost (the peer's datagram layer would send them
// again once the gap is filled). So a peer whose datagrams were dropped, such as one flooding past
// its share, leaves no long list for every later message to be sorted into.
TEST(SocketHost, AtMost32MessagesWaitAheadOfAMissingOne) {
    struct Case {
        const char* what;
        std::size_t ahead;      // sent before the missing one, in sequence after it
        std::size_t delivered;  // once it came: it and those kept ahead of it
    };
    const std::vector<Case> cases{
        {"a few", 20, 21},
        {"exactly as many as are kept", 32, 33},
        {"many more", 400, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::Printed lines;
        auto listen = listener({}, lines);
        RawPeer raw(listen->bound_port(), std::nullopt, "127.0.0.2");
        std::optional<ConnectionHandle> from;
        const auto serve = [&] {
            raw.pump();
            while (auto change = listen->next_status_change()) {
                if (change->state != ConnectionState::Connecting) continue;
                listen->accept(change->connection);
                from = change->connection;
            }
        };
        ASSERT_TRUE(pump_until(*listen, serve, [&] { return raw.connected; }));
        raw.greet(5000);
        ASSERT_TRUE(pump_until(*listen, serve, [&] {
            return from && listen->info(*from)->state == ConnectionState::Connected;
        }));
        // The data channel's first message (sequence 1) is the missing one.
        raw.send_by_hand(2, c.ahead);
        pump_until(*listen, serve, [] { return false; }, 200ms);
        std::vector<Message> received;
        EXPECT_EQ(listen->receive(*from, received, 1000), 0);
        raw.send_by_hand(1, 1);
        pump_until(*listen, serve, [&] {
            listen->receive(*from, received, 1000);
            return received.size() >= c.delivered;
        });
        pump_until(*listen, serve, [&] {
            listen->receive(*from, received, 1000);
            return false;
        }, 200ms);
        ASSERT_EQ(received.size(), c.delivered);
        for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].data()[0], i == 0 ? 0 : i - 1) << i;
    }
}

// One pump lets through an even share of its intake from each connection and drops the rest as if
// lost: a peer that sends much at once (here one that ignores how much the listen side lets it
// have in flight) gets a few of its datagrams through, one that sends little all of its own, and
// what was dropped still arrives, whole and in order, once its sender sends it again.
TEST(SocketHost, OnePumpTakesAnEvenShareOfEachConnectionsDatagrams) {
    SocketConfig config;
    config.intake_bytes_per_pump = 8 * 1024;  // two connections: 4 KiB each
    test::Printed lines;
    auto listen = listener(config, lines);
    const std::uint16_t port = listen->bound_port();
    auto quiet = std::get<SocketHost::Outgoing>(
        SocketHost::connect_ip(*test::platform_client(1003), SocketAddress{SocketAddress::kLoopback, port}, {}));
    RawPeer flooding(port, std::nullopt, "127.0.0.2");
    std::map<std::uint64_t, ConnectionHandle> from;
    const auto serve = [&] {
        quiet.host->pump();
        flooding.pump();
        while (auto change = listen->next_status_change()) {
            if (change->state == ConnectionState::Connecting && listen->accept(change->connection) == Result::OK)
                from[change->peer_id] = change->connection;
        }
    };
    ASSERT_TRUE(pump_until(*listen, serve, [&] { return flooding.connected; }, 20s));
    flooding.greet(5000);
    ASSERT_TRUE(pump_until(*listen, serve, [&] {
        return from.contains(5000) && quiet.host->info(quiet.connection)->state == ConnectionState::Connected;
    }, 20s));
    pump_until(*listen, serve, [] { return false; }, 100ms);  // settle acknowledgements

    // About a thousand bytes a datagram, all in flight at once: 16 from one connection (four times
    // its share), then one small message from the other. Each time its sender sends again what was
    // dropped, a share gets through and the rest waits twice as long as the time before, so every
    // share more doubles how long the last waits (40 outlasted 30 s on a busy machine).
    constexpr std::size_t kMessages = 16, kSize = 1000;
    flooding.peer->windowSize = ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    for (std::size_t i = 0; i < kMessages; ++i) flooding.send(0, std::vector<std::uint8_t>(kSize, static_cast<std::uint8_t>(i)));
    ASSERT_EQ(quiet.host->send_message(quiet.connection, quiet.host->allocate_message(10)), Result::OK);
    ASSERT_EQ(quiet.host->flush(quiet.connection), Result::OK);
    std::this_thread::sleep_for(50ms);  // everything waits in the listen socket's buffer

    const std::size_t dropped_before = listen->dropped_datagrams();
    listen->pump();
    std::vector<Message> received, quiet_received;
    const int first = listen->receive(from.at(5000), received, static_cast<int>(kMessages));
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 5);  // its share, and the datagram that crossed it
    EXPECT_GT(listen->dropped_datagrams(), dropped_before);
    EXPECT_EQ(listen->receive(from.at(1003), quiet_received, 10), 1);

    ASSERT_TRUE(pump_until(*listen, serve, [&] {
        listen->receive(from.at(5000), received, static_cast<int>(kMessages));
        return received.size() == kMessages;
    }, 30s));
    for (std::size_t i = 0; i < kMessages; ++i) {
        ASSERT_EQ(received[i].data().size(), kSize);
        EXPECT_EQ(received[i].data()[0], static_cast<std::uint8_t>(i));
    }
    EXPECT_FALSE(flooding.disconnected);
    EXPECT_EQ(quiet.host->info(quiet.connection)->state, ConnectionState::Connected);
}

// A connection closed here keeps its peer of the datagram layer only while it takes what was sent
// and the end: a client that reads has the reason, and the peer is free once it took the end; a
// peer that reads nothing keeps it `close_linger`, and gives it up at once when a new connection
// needs it (the listen socket here has three peers); a flush of a closed connection fails.
TEST(SocketHost, AConnectionClosedHereHoldsItsPeerOnlyWhileItTakesItsEnd) {
    struct Case {
        const char* what;
        bool reads;
        std::chrono::milliseconds linger;
        std::size_t closed;  // one after another, then a player from another address joins
    };
    const Case cases[] = {
        {"a client that reads", true, 60s, 1},
        {"a peer that reads nothing", false, 500ms, 1},
        {"peers that read nothing, every peer taken", false, 60s, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketConfig config;
        config.max_connections = 1;
        config.max_pending_handshakes = 1;
        // A peer that acknowledges nothing would otherwise keep its peer for the whole test.
        config.timeout_minimum = 60s;
        config.timeout_maximum = 120s;
        config.close_linger = c.linger;
        test::Printed lines;
        auto listen = listener(config, lines);
        const std::uint16_t port = listen->bound_port();

        if (c.reads) {
            auto refused = connect_client(*listen, 1002);
            ASSERT_TRUE(refused);
            EXPECT_TRUE(listen->close(refused->accepted, kEndReasonApplication, "Refused: a reason"));
            EXPECT_EQ(listen->closing_peers(), 1u);
            EXPECT_EQ(listen->flush(refused->accepted, SocketHost::Flush::WithAll), Result::NoConnection);
            SocketHost& client = *refused->client.host;
            const ConnectionHandle to_host = refused->client.connection;
            ASSERT_TRUE(pump_until(*listen, [&] { client.pump(); }, [&] { return listen->closing_peers() == 0; }));
            EXPECT_EQ(client.info(to_host)->state, ConnectionState::ClosedByPeer);
            EXPECT_EQ(client.info(to_host)->end_debug, "Refused: a reason");
        }
        std::vector<std::unique_ptr<RawPeer>> silent;
        Clock::time_point closed{};  // the last close: its linger counts from there
        for (std::size_t i = 0; !c.reads && i < c.closed; ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + i);
            silent.push_back(std::make_unique<RawPeer>(port, std::nullopt, from.c_str()));
            RawPeer& raw = *silent.back();
            ASSERT_TRUE(pump_until(*listen, [&] { raw.pump(); }, [&] { return raw.connected; }));
            raw.greet(5000 + i);
            std::optional<StatusChange> greeted;
            ASSERT_TRUE(pump_until(*listen, [] {}, [&] { return bool(greeted = listen->next_status_change()); }));
            // From here on it takes nothing.
            closed = Clock::now();
            EXPECT_TRUE(listen->close(greeted->connection, kEndReasonApplication, "Refused: a reason"));
        }
        EXPECT_EQ(listen->closing_peers(), c.reads ? 0u : c.closed);
        if (!c.reads && c.closed == 1) {
            ASSERT_TRUE(pump_until(*listen, [] {}, [&] { return listen->closing_peers() == 0; }));
            EXPECT_GE(Clock::now() - closed, c.linger);
        }

        SocketConfig elsewhere;
        elsewhere.local_ipv4 = SocketAddress::kLoopback + 99;
        auto player = connect_client(*listen, 2000, elsewhere);
        ASSERT_TRUE(player) << lines.text();
        EXPECT_EQ(listen->flush(player->accepted, SocketHost::Flush::WithAll), Result::OK);
        // The one closed longest ago made room.
        if (c.closed == 3) {
            EXPECT_EQ(listen->closing_peers(), 2u);
        }
    }
}


// What the listen side lets a peer have on the way follows how it acknowledges: a client that
// acknowledges what comes at once (its own thread does) is soon let have megabytes, so that a fast
// link is not held to a round trip's worth of 64 KiB; a peer that acknowledges only every half
// second, all at once, keeps the smallest window and is taken to read in bursts, so the socket
// layer holds little of its own for it however much waits to be sent.
TEST(SocketHost, AWindowGrowsForAPeerThatAcknowledgesAtOnceAndStaysSmallForOneThatAcknowledgesSeldom) {
    test::Printed lines;
    auto listen = listener({}, lines);
    auto prompt = connect_client(*listen, 1002);
    ASSERT_TRUE(prompt);
    RawPeer seldom(listen->bound_port(), std::nullopt, "127.0.0.2");
    const ConnectionHandle to_seldom = accept_raw(*listen, seldom, 1003);
    ASSERT_NE(to_seldom, kInvalidConnection);

    constexpr std::size_t kPieces = 1000;  // about 4 MiB each, within the send buffer
    send_pieces(*listen, prompt->accepted, kPieces);
    send_pieces(*listen, to_seldom, kPieces);
    std::vector<Message> received;
    std::size_t most_prompt = 0, most_seldom = 0, most_seldom_in_bursts = 0;
    // The seldom peer reads every half second from the first on, for at least 3 s.
    const auto start = Clock::now();
    auto next_read = start + 500ms;
    const auto deadline = Clock::now() + 30s;
    while ((received.size() < kPieces || Clock::now() - start < 3s) && Clock::now() < deadline) {
        listen->pump();
        prompt->client.host->receive(prompt->client.connection, received, static_cast<int>(kPieces));
        if (Clock::now() >= next_read) {
            seldom.pump();
            next_read = Clock::now() + 500ms;
        }
        most_prompt = std::max(most_prompt, listen->holding_limit(prompt->accepted));
        most_seldom = std::max(most_seldom, listen->holding_limit(to_seldom));
        // Once taken to read in bursts: its window and a little more to show it has more to send.
        if (listen->reads_in_bursts(to_seldom))
            most_seldom_in_bursts = std::max(most_seldom_in_bursts, listen->holding_limit(to_seldom));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(received.size(), kPieces);
    EXPECT_GE(most_prompt, 1024u * 1024);
    EXPECT_LE(most_seldom, 256u * 1024);
    EXPECT_FALSE(seldom.disconnected);
    EXPECT_TRUE(listen->reads_in_bursts(to_seldom));
    EXPECT_GT(most_seldom_in_bursts, 0u);
    EXPECT_LE(most_seldom_in_bursts, 72u * 1024);
}

// A reader that takes everything through a link of 150 or 300 ms round trip gets far more than a
// 64 KiB window a round trip allows (0.4 or 0.2 MB/s): its window grows with acknowledgements that
// come a round trip late but keep coming. (The benchmark gives the full figures, at least 16 and
// 8 MB/s; this keeps a margin for busy machines.)
TEST(SocketHost, AReaderFarAwayTakesMegabytesASecond) {
    struct Case {
        std::chrono::milliseconds delay;  // each way
        double at_least;                  // MB/s
    };
    for (const Case& c : {Case{75ms, 5.0}, Case{150ms, 4.0}}) {
        SCOPED_TRACE(c.delay.count());
        const auto got = test::read_through_link({.delay = c.delay}, 3s, 3s);
        ASSERT_TRUE(got.error.empty()) << got.error;
        EXPECT_GE(got.mb_per_s, c.at_least);
        // Its acknowledgements come late but keep coming: it is not taken to read in bursts.
        EXPECT_FALSE(got.read_in_bursts);
    }
}

// Random losses are no congestion: a reader through a relay that drops 3 % of the datagrams each way
// at random, 75 ms each way, takes about as much as a reader beside it through the same link
// without losses. It took about a tenth as much when a round trip's share of pieces sent again
// shrank its window, and on a busy machine often a fifth or less while a round trip that the
// host's late passes raised was taken for a queue. The two read at once, so that a busy machine
// slows both alike. And a link that queues what it cannot pass at once still governs: behind a
// relay passing 4 MB/s that drops what overflows its 256 KiB queue, a reader takes most of the
// 4 MB/s and little is dropped. (The benchmark gives the full figures; this keeps a margin for
// busy machines.)
TEST(SocketHost, AReaderTakesMegabytesASecondThroughRandomLossOrBehindANarrowLink) {
    {
        SCOPED_TRACE("3 % lost each way, 150 ms round trip, beside a reader through the same link without losses");
        // A busy machine can starve the relay's own thread too. Then the link holds datagrams, a
        // queue that shows in the round trip while the relay drops its 3 %, and the host rightly
        // backs off. That comes and goes, while a window that random losses shrink shrinks at
        // every reading: so up to three readings, the best of which counts.
        test::LinkReading lossy, lossless;
        const auto share = [](const test::LinkReading& a, const test::LinkReading& b) { return a.mb_per_s / std::max(b.mb_per_s, 1e-9); };
        for (int reading = 0; reading < 3 && share(lossy, lossless) < 0.4; ++reading) {
            const auto got = test::read_through_links({{.delay = 75ms, .loss = 0.03}, {.delay = 75ms}}, 3s, 3s);
            ASSERT_TRUE(got[0].error.empty()) << got[0].error;
            EXPECT_FALSE(got[0].read_in_bursts);  // even when starved, it acknowledges what it gets
            if (share(got[0], got[1]) > share(lossy, lossless)) {
                lossy = got[0];
                lossless = got[1];
            }
        }
        EXPECT_GE(share(lossy, lossless), 0.4) << lossy.mb_per_s << " MB/s beside " << lossless.mb_per_s;
        EXPECT_GE(lossy.mb_per_s, 0.5);  // more than the least window a round trip (0.44 MB/s)
    }
    {
        SCOPED_TRACE("4 MB/s with a queue of 256 KiB");
        const auto got = test::read_through_link({.rate = 4'000'000, .queue = 256 * 1024}, 3s, 3s);
        ASSERT_TRUE(got.error.empty()) << got.error;
        EXPECT_GE(got.mb_per_s, 2.0);
        EXPECT_LE(got.overflowed, 0.05);
        EXPECT_FALSE(got.read_in_bursts);
    }
}

// Behind a lost piece the reader holds what comes after it until the piece goes again and arrives:
// the host keeps sending it past the piece meanwhile, well beyond what it holds unacknowledged for it
// (on a lossy link that is what keeps its rate), and the reader then has everything. The piece is
// let through once 5 MiB passed after it (or after 12 s, well before the host lets go of a reader
// whose oldest piece waits 15 s), and the run waits for that, so a slow run takes longer rather
// than failing; a window shrunk by a busy machine meanwhile lowers what is expected with it (what
// the host holds, and what it sends past the piece, follow the window of the moment).
TEST(SocketHost, WhileALostPieceGoesAgainTheReaderIsSentWindowsPastIt) {
    const auto got = test::read_through_link(
        {.delay = 10ms, .withhold_after = 2500ms, .withhold_for = 12s, .withhold_until_passed = 5u << 20}, 2s, 8s);
    ASSERT_TRUE(got.error.empty()) << got.error;
    EXPECT_GE(got.withheld, 1u);
    const double expected = std::min(double(5u << 20), 1.5 * static_cast<double>(got.held_while_withheld));
    EXPECT_GE(static_cast<double>(got.passed_while_withheld), expected) << "held " << got.held_while_withheld;
    // Counted in datagrams, headers included: what the messages carried is a little less.
    EXPECT_GE(static_cast<double>(got.taken_since_withheld), 0.9 * static_cast<double>(got.passed_while_withheld));
}

// A listen socket and a client it accepted, through a relay that holds every datagram `delay` each
// way unless that is 0.
struct LinkedClient {
    test::Printed lines;
    std::unique_ptr<SocketHost> listen;
    std::optional<test::DelayRelay> relay;
    std::optional<Connected> connected;
    // The listen socket, the client, the client's connection and the listen side's.
    std::tuple<SocketHost*, SocketHost&, ConnectionHandle, ConnectionHandle> ends() const {
        return {listen.get(), *connected->client.host, connected->client.connection, connected->accepted};
    }
};
// The owner's long pass over such a link.
struct LongPass {
    const char* what;
    std::chrono::microseconds delay;  // each way
    std::chrono::milliseconds pass;
};
std::unique_ptr<LinkedClient> linked_client(std::chrono::microseconds delay) {
    auto link = std::make_unique<LinkedClient>();
    link->listen = listener({}, link->lines);
    if (delay > 0us) link->relay.emplace(link->listen->bound_port(), test::DelayRelay::Options{.delay = delay});
    link->connected = connect_client(*link->listen, 1002, {}, link->relay ? std::optional(link->relay->port()) : std::nullopt);
    return link;
}

// A peer that keeps up gets everything handed over before its connection was closed, then the
// end, however long the owner's pass before the close took: whether it stopped taking data is
// judged from its acknowledgements as the last pump read them, against its round trip.
TEST(SocketHost, APeerThatKeepsUpGetsEverythingBeforeTheEndAfterALongPass) {
    const LongPass cases[] = {
        {"loopback, a pass of 150 ms", 0us, 150ms},
        {"150 ms round trip, a pass of 400 ms", 75ms, 400ms},
    };
    for (const LongPass& c : cases) {
        SCOPED_TRACE(c.what);
        const auto link = linked_client(c.delay);
        ASSERT_TRUE(link->connected);
        const auto [listen, client, to_host, to_client] = link->ends();

        constexpr std::size_t kMessages = 4200, kSize = 500;
        send_pieces(*listen, to_client, kMessages, kSize);
        // A few passes of 10 ms: the client takes what comes meanwhile (its own thread
        // acknowledges), then the owner's pass runs long and closes the connection at its end.
        for (int i = 0; i < 5; ++i) {
            listen->pump();
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(c.pass);
        ASSERT_TRUE(listen->close(to_client, kEndReasonApplication, "Kicked: a reason"));
        std::vector<Message> received;
        ASSERT_TRUE(pump_until(*listen, [&] { client.receive(to_host, received, 1 << 20); },
                               [&] { return client.info(to_host)->state == ConnectionState::ClosedByPeer; }));
        client.receive(to_host, received, 1 << 20);
        ASSERT_EQ(received.size(), kMessages);
        for (std::size_t i = 0; i < kMessages; ++i) ASSERT_EQ(received[i].data()[0], static_cast<std::uint8_t>(i)) << i;
        EXPECT_EQ(client.info(to_host)->end_debug, "Kicked: a reason");
    }
}

// An owner's pass that runs long (a script filling a region, and the pass that sends it) leaves
// the acknowledgements that came meanwhile waiting in the socket: the time it was away counts
// towards no piece's time to be acknowledged, so the pass costs a peer that acknowledged everything
// none of its window, near or far. Its window grows first, while it takes a stream as it comes;
// then the owner hands over a little more, pumps once and is away longer than the peer's time to
// acknowledge.
TEST(SocketHost, AnOwnersLongPassCostsAPeerThatAcknowledgesNoneOfItsWindow) {
    const LongPass cases[] = {
        {"loopback, a pass of 300 ms", 0us, 300ms},
        {"150 ms round trip, a pass of 1 s", 75ms, 1000ms},
    };
    for (const LongPass& c : cases) {
        SCOPED_TRACE(c.what);
        const auto link = linked_client(c.delay);
        ASSERT_TRUE(link->connected);
        const auto [listen, client, to_host, to_client] = link->ends();
        std::vector<Message> received;
        const auto pump_for = [&](std::chrono::milliseconds how_long) {
            for (const auto until = Clock::now() + how_long; Clock::now() < until;) {
                listen->pump();
                client.receive(to_host, received, 1 << 20);
                std::this_thread::sleep_for(10ms);
            }
        };
        // A mebibyte taken as it comes: the window grows by what is acknowledged.
        constexpr std::size_t kStream = 256;
        send_pieces(*listen, to_client, kStream);
        for (const auto deadline = Clock::now() + 30s;
             (received.size() < kStream || listen->realtime_status(to_client)->pending_reliable > 0) && Clock::now() < deadline;)
            pump_for(10ms);
        ASSERT_EQ(received.size(), kStream);
        pump_for(300ms);
        const std::size_t before = listen->holding_limit(to_client);
        ASSERT_GE(before, 512u * 1024) << "the window did not grow";

        send_pieces(*listen, to_client, 40, 1000, kStream);
        listen->pump();
        std::this_thread::sleep_for(c.pass);
        listen->pump();
        EXPECT_GE(listen->holding_limit(to_client), before / 10 * 9);
        // And it takes everything.
        for (const auto deadline = Clock::now() + 30s; received.size() < kStream + 40 && Clock::now() < deadline;) pump_for(10ms);
        ASSERT_EQ(received.size(), kStream + 40);
        for (std::size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i].data()[0], static_cast<std::uint8_t>(i)) << i;
    }
}

// An owner whose every pass runs late (a starved process, pumping every 60 ms) still sends a lost
// piece again about when the datagram layer would: the lateness of a pass is forgiven only to pieces
// whose acknowledgement could have come after the last pump read the socket. Forgiven every pass
// again, the piece of 20 messages that a relay drops for 0.4 s went again only after seconds.
TEST(SocketHost, AnOwnerWhosePassesAllRunLateStillSendsALostPieceAgainSoon) {
    test::Printed lines;
    auto listen = listener({}, lines);
    test::DelayRelay relay(listen->bound_port(), {.withhold_after = 1000ms, .withhold_for = 400ms});
    auto connected = connect_client(*listen, 1002, {}, relay.port());
    ASSERT_TRUE(connected);
    SocketHost& client = *connected->client.host;
    std::vector<Message> received;
    const auto pump_every = [&](std::chrono::milliseconds pass, const std::function<bool()>& done) {
        for (const auto deadline = Clock::now() + 30s; !done() && Clock::now() < deadline;) {
            listen->pump();
            client.receive(connected->client.connection, received, 1 << 20);
            std::this_thread::sleep_for(pass);
        }
    };
    bool quiet = false;
    const auto started = Clock::now();
    pump_every(10ms, [&] { return quiet = Clock::now() - started > 1200ms; });
    ASSERT_TRUE(quiet);
    ASSERT_EQ(relay.withheld(), 0u);

    constexpr std::size_t kMessages = 20;
    send_pieces(*listen, connected->accepted, kMessages, 500);
    const auto sent = Clock::now();
    pump_every(60ms, [&] { return received.size() == kMessages; });
    const auto took = Clock::now() - sent;
    ASSERT_EQ(received.size(), kMessages);
    EXPECT_GE(relay.withheld(), 1u);
    // Withheld for 0.4 s, then sent again within a few of the layer's doubling times: about 0.5 s.
    EXPECT_LT(took, 1500ms);
}

// A game whose frame takes many seconds (its owner takes nothing meanwhile) while the host keeps
// sending fills its backlog and takes little more (a message every half second), but its own
// thread goes on answering: the host keeps it however long the frame lasts, and it then gets
// everything in order. A peer that stops answering altogether is still let go once the
// datagram layer's timeout passes.
TEST(SocketHost, AGameInALongFrameKeepsItsConnectionAndOneThatStopsAnsweringIsLetGo) {
    // With the game's timeouts, near and at a 150 ms round trip.
    for (const auto delay : {0ms, 75ms}) {  // each way
        SCOPED_TRACE(delay.count());
        SocketConfig config;
        test::Printed lines;
        auto listen = listener(config, lines);
        std::optional<test::DelayRelay> relay;
        if (delay > 0ms) relay.emplace(listen->bound_port(), test::DelayRelay::Options{.delay = delay});
        SocketConfig small_backlog = config;
        small_backlog.receive_backlog_messages = 64;
        auto connected = connect_client(*listen, 1002, small_backlog, relay ? std::optional(relay->port()) : std::nullopt);
        ASSERT_TRUE(connected);
        while (listen->next_status_change()) {  // its "connected"
        }
        SocketHost& client = *connected->client.host;
        const ConnectionHandle to_host = connected->client.connection, to_client = connected->accepted;
        RawPeer gone(listen->bound_port(), std::nullopt, "127.0.0.2");
        const ConnectionHandle to_gone = accept_raw(*listen, gone, 1003);
        ASSERT_NE(to_gone, kInvalidConnection);

        // The host keeps what it hands over topped up, as the game's transport does; the game's
        // frame outlasts the longest timeout, and the raw peer answers nothing from here on.
        std::size_t queued = 0;
        const auto top_up = [&] {
            while (listen->realtime_status(to_client)->pending_reliable + 4096 <=
                   static_cast<std::int32_t>(listen->holding_limit(to_client))) {
                send_pieces(*listen, to_client, 1, 4096, queued);
                ++queued;
            }
        };
        std::optional<StatusChange> gone_end;
        const auto frame_ends = Clock::now() + config.timeout_maximum + 5s;
        while (Clock::now() < frame_ends) {
            top_up();
            listen->pump();
            while (auto change = listen->next_status_change()) {
                ASSERT_EQ(change->connection, to_gone) << change->end_debug;
                gone_end = change;
            }
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(gone_end);
        EXPECT_EQ(gone_end->state, ConnectionState::ProblemDetectedLocally);
        EXPECT_EQ(client.info(to_host)->state, ConnectionState::Connected);

        // The frame ends: the game takes what came, and the rest comes.
        std::vector<Message> received;
        const std::size_t sent = queued;
        ASSERT_TRUE(pump_until(*listen, [&] {
            client.pump();
            client.receive(to_host, received, 1 << 20);
        }, [&] { return received.size() >= sent; }));
        for (std::size_t i = 0; i < sent; ++i) ASSERT_EQ(received[i].data()[0], static_cast<std::uint8_t>(i)) << i;
        EXPECT_EQ(client.info(to_host)->state, ConnectionState::Connected);
        EXPECT_EQ(listen->info(to_client)->state, ConnectionState::Connected);
    }
}

// Peers that send now and then but acknowledge none of the data sent to them (56 of them from 4
// addresses, each sending a datagram every half second: junk, the datagram layer's keep-alive or
// an unsequenced message) keep no player's place. With them and 8 players who read, the host is
// full: the one that has taken nothing for longest gives its place to each new player at once, and
// each of the others is let go once it has taken nothing for the longest timeout, told why if it
// listens. Those who read keep their connections.
TEST(SocketHost, PeersThatSendButTakeNothingNeitherKeepTheirPlacesNorKeepOutANewPlayer) {
    SocketConfig config;
    config.timeout_minimum = 2s;
    config.timeout_maximum = 5s;
    test::Printed lines;
    auto listen = listener(config, lines);
    std::vector<Connected> players;
    for (std::uint64_t id = 1002; id < 1010; ++id) {
        auto player = connect_client(*listen, id);
        ASSERT_TRUE(player) << id;
        players.push_back(std::move(*player));
        while (listen->next_status_change()) {  // its "connected"
        }
    }

    // The host keeps 32 KiB on its way to every connection, as the game does with its updates;
    // players take what comes. Every request is accepted.
    std::map<std::uint64_t, ConnectionHandle> accepted;
    std::map<ConnectionHandle, StatusChange> ended;
    std::uint64_t last_ended = 0;
    std::vector<SocketHost::Outgoing> newcomers;
    const auto step = [&] {
        for (const auto& [id, to] : accepted) {
            const auto status = listen->realtime_status(to);
            for (auto pending = status ? status->pending_reliable : 32 * 1024; pending < 32 * 1024; pending += 4096)
                send_pieces(*listen, to, 1);
        }
        listen->pump();
        std::vector<Message> taken;
        for (Connected& p : players) p.client.host->receive(p.client.connection, taken, 1 << 20);
        for (SocketHost::Outgoing& n : newcomers) n.host->receive(n.connection, taken, 1 << 20);
        while (auto change = listen->next_status_change()) {
            if (change->state == ConnectionState::Connecting) {
                ASSERT_EQ(listen->accept(change->connection), Result::OK);
                accepted[change->peer_id] = change->connection;
            } else if (change->state != ConnectionState::Connected) {
                ended[change->connection] = *change;
                last_ended = change->peer_id;
                std::erase_if(accepted, [&](const auto& e) { return e.second == change->connection; });
            }
        }
        std::this_thread::sleep_for(1ms);
    };
    const auto step_until = [&](const std::function<bool()>& done, std::chrono::seconds timeout) {
        for (const auto deadline = Clock::now() + timeout; !done();) {
            if (Clock::now() > deadline) return false;
            step();
        }
        return true;
    };

    constexpr std::size_t kTakers = 56;
    std::vector<std::unique_ptr<RawPeer>> takers;
    for (std::size_t i = 0; i < kTakers; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i % 4);
        takers.push_back(std::make_unique<RawPeer>(listen->bound_port(), std::nullopt, from.c_str()));
    }
    // Each reads until it greets, and from then on reads nothing (so acknowledges nothing) and
    // sends a datagram every half second.
    std::vector<std::optional<Clock::time_point>> next_send(kTakers);
    std::mt19937 draw(74);
    const auto takers_send = [&] {
        for (std::size_t i = 0; i < kTakers; ++i) {
            RawPeer& t = *takers[i];
            if (!next_send[i]) {
                t.pump();
                if (!t.connected) continue;
                t.greet(3000 + i);
                next_send[i] = Clock::now();
            }
            if (Clock::now() < *next_send[i]) continue;
            t.send_unacknowledging(static_cast<RawPeer::Unacknowledging>(i % 3), draw);
            *next_send[i] += 500ms;
        }
    };
    const auto takers_in = [&] {
        return static_cast<std::size_t>(
            std::count_if(accepted.begin(), accepted.end(), [](const auto& e) { return e.first >= 3000; }));
    };
    ASSERT_TRUE(step_until([&] {
        takers_send();
        return takers_in() == kTakers;
    }, 60s)) << takers_in() << " joined";

    // The host is full. New players join all the same, one after another.
    constexpr std::size_t kNewcomers = 10;
    SocketConfig elsewhere;
    elsewhere.local_ipv4 = SocketAddress::kLoopback + 99;
    for (std::size_t i = 0; i < kNewcomers; ++i) {
        newcomers.push_back(std::get<SocketHost::Outgoing>(SocketHost::connect_ip(
            *test::platform_client(2000 + i), SocketAddress{SocketAddress::kLoopback, listen->bound_port()}, elsewhere)));
        const auto started = Clock::now();
        const bool joined = step_until([&] {
            takers_send();
            newcomers.back().host->pump();
            return newcomers.back().host->info(newcomers.back().connection)->state == ConnectionState::Connected;
        }, 30s);
        ASSERT_TRUE(joined) << "newcomer " << i << ": " << lines.text();
        // 3 s at most on a machine not kept busy; a margin for one that is.
        EXPECT_LT(Clock::now() - started, 15s) << "newcomer " << i;
    }

    // The others are let go once they have taken nothing for 5 s, whatever they send.
    ASSERT_TRUE(step_until([&] {
        takers_send();
        return takers_in() == 0;
    }, 60s)) << takers_in() << " kept";
    std::size_t gave_places = 0;
    for (const auto& [handle, change] : ended) {
        ASSERT_GE(change.peer_id, 3000u) << change.end_debug;
        EXPECT_EQ(change.state, ConnectionState::ProblemDetectedLocally);
        EXPECT_TRUE(change.end_debug.starts_with("Took none of the data sent to it for ")) << change.end_debug;
        gave_places += change.end_debug.ends_with("its place went to a new player.");
    }
    EXPECT_EQ(ended.size(), kTakers);
    EXPECT_GE(gave_places, 1u);
    EXPECT_LE(gave_places, kNewcomers);
    for (const Connected& p : players) {
        EXPECT_EQ(listen->info(p.accepted)->state, ConnectionState::Connected);
        EXPECT_EQ(p.client.host->info(p.client.connection)->state, ConnectionState::Connected);
    }
    for (const SocketHost::Outgoing& n : newcomers) EXPECT_EQ(n.host->info(n.connection)->state, ConnectionState::Connected);

    // The last one let go listens after all, and learns why.
    ASSERT_GE(last_ended, 3000u);
    RawPeer& last = *takers[last_ended - 3000];
    ASSERT_TRUE(step_until([&] {
        last.pump();
        return last.closed_with.has_value();
    }, 10s));
    EXPECT_TRUE(last.closed_with->starts_with("Took none of the data sent to it for ")) << *last.closed_with;
}

// A peer that reads only now and then, far behind what waits for it, still learns why the listen
// side ended its connection: the reason goes ahead of the data it has not taken, and to a peer that
// had stopped taking data it goes again while the connection lingers, so one that reads every five
// seconds, whose small buffer the host's resendings filled meanwhile, finds it at a later reading.
// (Behind 4 MiB that it takes a window at a time, it would never reach it.)
TEST(SocketHost, APeerFarBehindLearnsWhyItsConnectionWasEnded) {
    for (const auto every : {1s, 5s}) {
        SCOPED_TRACE(every.count());
        test::Printed lines;
        auto listen = listener({}, lines);
        RawPeer slow(listen->bound_port(), std::nullopt, "127.0.0.2");
        // A small socket buffer, as the system gives a program by default, that a few of the
        // host's resendings fill.
        const int buffer = 32 * 1024;
        setsockopt(slow.host->socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        const ConnectionHandle to_slow = accept_raw(*listen, slow, 1003);
        ASSERT_NE(to_slow, kInvalidConnection);
        send_pieces(*listen, to_slow, 1024);
        auto next_read = Clock::now() + every;
        const auto read_now_and_then = [&] {
            listen->pump();
            if (Clock::now() >= next_read) {
                slow.pump();
                next_read = Clock::now() + every;
            }
            std::this_thread::sleep_for(10ms);
        };
        // It falls behind: what the host sends again waits in its socket.
        for (const auto until = Clock::now() + 2 * every; Clock::now() < until;) read_now_and_then();

        EXPECT_TRUE(listen->close(to_slow, kEndReasonApplication, "Let go: a reason"));
        for (const auto deadline = Clock::now() + 4 * every; !slow.closed_with && Clock::now() < deadline;) read_now_and_then();
        ASSERT_TRUE(slow.closed_with);
        EXPECT_EQ(*slow.closed_with, "Let go: a reason");
    }
}

// Between a client and a listen socket: forwards every datagram, except that for a while it drops
// each of the listen side's datagrams that carries one chosen reliable command of the data channel
// (the command's first sending and its resendings alike), so that much data arrives behind a gap.
class LossyLink {
public:
    LossyLink(std::uint16_t listen_port, std::uint16_t victim, std::chrono::milliseconds lasting)
        : victim_(victim), lasting_(lasting) {
        for (auto* socket : {&to_client_, &to_listen_}) {
            *socket = std::make_unique<DatagramSocket>(
                std::get<DatagramSocket>(DatagramSocket::bind(SocketAddress{SocketAddress::kLoopback, 0})));
            (*socket)->set_nonblocking();
        }
        listen_ = SocketAddress{SocketAddress::kLoopback, listen_port};
        thread_ = std::thread([this] { run(); });
    }
    ~LossyLink() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return to_client_->local_port(); }
    std::size_t dropped() const { return dropped_; }

private:
    bool carries_victim(std::span<const std::uint8_t> datagram) const {
        if (datagram.size() < 2) return false;
        const enet_uint16 word = static_cast<enet_uint16>((datagram[0] << 8) | datagram[1]);
        std::size_t at = (word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? 4 : 2;
        while (at + sizeof(ENetProtocolCommandHeader) <= datagram.size()) {
            ENetProtocol command{};
            std::memcpy(&command, datagram.data() + at, std::min(sizeof command, datagram.size() - at));
            const enet_uint8 number = command.header.command & ENET_PROTOCOL_COMMAND_MASK;
            if (number >= ENET_PROTOCOL_COMMAND_COUNT) return false;
            std::size_t size = enet_protocol_command_size(number);
            if (size == 0) return false;
            if (number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE) size += ENET_NET_TO_HOST_16(command.sendReliable.dataLength);
            if (number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT) size += ENET_NET_TO_HOST_16(command.sendFragment.dataLength);
            if ((number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE || number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT) &&
                command.header.channelID == 0 && ENET_NET_TO_HOST_16(command.header.reliableSequenceNumber) == victim_)
                return true;
            at += size;
        }
        return false;
    }
    void run() {
        std::optional<SocketAddress> client;
        std::optional<Clock::time_point> first_seen;
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            bool any = false;
            while (auto got = to_client_->receive(buffer)) {
                any = true;
                client = got->sender;
                to_listen_->send_to(std::span(buffer.data(), got->length), listen_);
            }
            while (auto got = to_listen_->receive(buffer)) {
                any = true;
                const std::span<const std::uint8_t> datagram(buffer.data(), got->length);
                if (carries_victim(datagram)) {
                    if (!first_seen) first_seen = Clock::now();
                    if (Clock::now() - *first_seen < lasting_) {
                        ++dropped_;
                        continue;
                    }
                }
                if (client) to_client_->send_to(datagram, *client);
            }
            if (!any) std::this_thread::sleep_for(100us);
        }
    }

    enet_uint16 victim_;
    std::chrono::milliseconds lasting_;
    std::unique_ptr<DatagramSocket> to_client_, to_listen_;
    SocketAddress listen_;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> dropped_ = 0;
};

// A client whose link loses a datagram, and every resending of it for a while, still receives
// everything once it gets through, in order, however much came behind it meanwhile: what waits
// behind the gap is bounded, and what fills the gap is always taken.
TEST(SocketHost, DataBehindALostDatagramArrivesWhenItGetsThrough) {
    test::Printed lines;
    auto listen = listener({}, lines);
    LossyLink link(listen->bound_port(), 100, 1500ms);
    auto started = std::get<SocketHost::Outgoing>(SocketHost::connect_ip(
        *test::platform_client(1002), SocketAddress{SocketAddress::kLoopback, link.port()}, {}));
    SocketHost& client = *started.host;
    std::optional<StatusChange> change;
    ASSERT_TRUE(pump_until(*listen, [&] { client.pump(); }, [&] { return bool(change = listen->next_status_change()); }));
    ASSERT_EQ(listen->accept(change->connection), Result::OK);
    ASSERT_TRUE(pump_until(*listen, [&] { client.pump(); }, [&] {
        return client.info(started.connection)->state == ConnectionState::Connected;
    }));

    constexpr std::size_t kPieces = 8192;  // 32 MiB
    std::vector<Message> received;
    std::size_t queued = 0;
    const auto deadline = Clock::now() + 120s;
    while (received.size() < kPieces && Clock::now() < deadline) {
        // Kept a few megabytes ahead, as the game's transport does.
        while (queued < kPieces && listen->realtime_status(change->connection)->pending_reliable < 4 * 1024 * 1024) {
            send_pieces(*listen, change->connection, 1, 4096, queued);
            ++queued;
        }
        listen->pump();
        client.receive(started.connection, received, static_cast<int>(kPieces));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(link.dropped(), 0u);
    ASSERT_EQ(received.size(), kPieces) << "after " << link.dropped() << " dropped datagrams";
    for (std::size_t i = 0; i < kPieces; ++i) ASSERT_EQ(received[i].data()[0], static_cast<std::uint8_t>(i)) << i;
    EXPECT_EQ(client.info(started.connection)->state, ConnectionState::Connected);
}

}  // namespace
}  // namespace kest::platform
