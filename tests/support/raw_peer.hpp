#pragma once
// A peer of the socket layer's datagram protocol, driven by hand, for tests and benchmarks that
// play a hostile or broken client: it can stop anywhere in the handshake, greet with any bytes,
// and send datagrams written by hand. And connect requests forged from many addresses.
//
//   test::RawPeer raw(port, std::nullopt, "127.0.0.7");  // from 127.0.0.7, to 127.0.0.1:port
//   while (!raw.connected) { listen->pump(); raw.pump(); }
//   raw.greet(5000);
//   raw.start_unfinished(600);
#include <enet/enet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "platform/datagram_socket.hpp"
#include "platform/first_round.hpp"
#include "platform/socket_address.hpp"

namespace kest::test {

// It asks for its token first, as the game's clients do; another program (`foreign_tag`)
// connects at once with its own tag.
struct RawPeer {
    using Clock = std::chrono::steady_clock;

    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    std::uint16_t port = 0;
    platform::first_round::Nonce nonce{};
    Clock::time_point next_ask{};
    bool connected = false;
    bool disconnected = false;

    // From `from` (an address of 127.0.0.0/8), else from 127.0.0.1.
    explicit RawPeer(std::uint16_t to_port, std::optional<enet_uint32> foreign_tag = std::nullopt,
                     const char* from = nullptr)
        : port(to_port), nonce(*platform::first_round::make_nonce()) {
        ENetAddress local{};
        if (from) enet_address_set_host_ip(&local, from);
        host = enet_host_create(from ? &local : nullptr, 1, 2, 0, 0);
        if (foreign_tag) {
            ENetAddress a{};
            enet_address_set_host_ip(&a, "127.0.0.1");
            a.port = port;
            peer = enet_host_connect(host, &a, 2, *foreign_tag);
        }
    }
    ~RawPeer() { enet_host_destroy(host); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    void pump() {
        if (!peer) return ask();
        ENetEvent e;
        while (enet_host_service(host, &e, 0) > 0) {
            if (e.type == ENET_EVENT_TYPE_CONNECT) connected = true;
            if (e.type == ENET_EVENT_TYPE_DISCONNECT) disconnected = true;
            if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
        }
    }
    // The first round: the request now and then, and the connect request once the token came.
    void ask() {
        std::array<std::uint8_t, 64> buffer{};
        ENetBuffer in{buffer.data(), buffer.size()};
        ENetAddress sender{};
        for (int n; (n = enet_socket_receive(host->socket, &sender, &in, 1)) > 0;) {
            if (auto token = platform::first_round::read_answer(std::span(buffer.data(), n), nonce)) {
                peer = platform::first_round::connect(host, platform::SocketAddress::kLoopback, port, 2, *token);
                enet_host_flush(host);
                return;
            }
        }
        if (Clock::now() < next_ask) return;
        next_ask = Clock::now() + std::chrono::milliseconds(100);
        const auto request = platform::first_round::request(nonce, platform::first_round::kVersion);
        ENetBuffer out{const_cast<std::uint8_t*>(request.data()), request.size()};
        ENetAddress to{};
        enet_address_set_host_ip(&to, "127.0.0.1");
        to.port = port;
        enet_socket_send(host->socket, &to, &out, 1);
    }
    void send(enet_uint8 channel, std::vector<std::uint8_t> bytes) {
        enet_peer_send(peer, channel, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
    }
    void greet(std::uint64_t id) {
        std::vector<std::uint8_t> hello{1, static_cast<std::uint8_t>(platform::first_round::kVersion), 0};
        for (int i = 0; i < 8; ++i) hello.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
        send(1, hello);
    }
    // Starts `packets` messages of 16 KiB on the data channel and sends only four one-byte fragments
    // of each (of the twelve a whole one takes), written by hand, 32 to a datagram.
    void start_unfinished(std::size_t packets) {
        constexpr enet_uint32 kTotal = 16 * 1024, kFragments = 12;
        std::vector<std::uint8_t> datagram;
        const auto flush = [&] {
            if (datagram.size() <= 2) return;
            ENetBuffer out{datagram.data(), datagram.size()};
            enet_socket_send(host->socket, &peer->address, &out, 1);
            datagram.clear();
        };
        std::size_t commands = 0;
        for (std::size_t k = 0; k < packets; ++k) {
            const auto start = static_cast<enet_uint16>(1 + k * kFragments);
            for (enet_uint32 f = 0; f < 4; ++f) {
                if (datagram.empty()) {
                    const enet_uint16 word = static_cast<enet_uint16>(
                        peer->outgoingPeerID | (peer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT));
                    datagram = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
                }
                ENetProtocolSendFragment command{};
                command.header.command = ENET_PROTOCOL_COMMAND_SEND_FRAGMENT;
                command.header.channelID = 0;
                command.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(static_cast<enet_uint16>(start + f));
                command.startSequenceNumber = ENET_HOST_TO_NET_16(start);
                command.dataLength = ENET_HOST_TO_NET_16(1);
                command.fragmentCount = ENET_HOST_TO_NET_32(kFragments);
                command.fragmentNumber = ENET_HOST_TO_NET_32(f);
                command.totalLength = ENET_HOST_TO_NET_32(kTotal);
                command.fragmentOffset = ENET_HOST_TO_NET_32(f);
                const auto* raw = reinterpret_cast<const std::uint8_t*>(&command);
                datagram.insert(datagram.end(), raw, raw + sizeof command);
                datagram.push_back(0xEE);
                if (++commands % 32 == 0) flush();
            }
        }
        flush();
    }
};

// A datagram of the datagram layer's connect request, shaped like a game client's but carrying
// made-up token words (a forger never sees the listen side's answers).
inline std::vector<std::uint8_t> forged_connect(std::uint32_t connect_id, std::uint32_t data) {
    ENetProtocolConnect c{};
    c.header.command = static_cast<enet_uint8>(ENET_PROTOCOL_COMMAND_CONNECT) |
                       static_cast<enet_uint8>(ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE);
    c.header.channelID = 0xFF;
    c.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(1);
    c.channelCount = ENET_HOST_TO_NET_32(2);
    c.mtu = ENET_HOST_TO_NET_32(1392);
    c.windowSize = ENET_HOST_TO_NET_32(65536);
    c.connectID = connect_id;
    c.data = ENET_HOST_TO_NET_32(data);
    // No peer yet, with the sent time.
    std::vector<std::uint8_t> datagram{0x8F, 0xFF, 0, 0};
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&c);
    datagram.insert(datagram.end(), raw, raw + sizeof c);
    return datagram;
}

// Connect requests forged from `addresses` addresses (127.0.0.2 on) to 127.0.0.1:`port`, at a fixed
// rate, evenly spread, each from the next address in turn, on a thread of their own until dropped
// (two minutes at most):
// by turns of one request from every address, the datagram layer's connect requests shaped like a
// game client's (`forged_connect`) and first-round requests.
class ForgedRequests {
public:
    ForgedRequests(std::uint16_t port, std::size_t per_second, std::size_t addresses) {
        if (per_second == 0) return;
        thread_ = std::thread([this, port, per_second, addresses] {
            using Clock = std::chrono::steady_clock;
            std::vector<platform::DatagramSocket> sources;
            for (std::uint32_t a = 0; a < addresses; ++a) {
                auto bound = platform::DatagramSocket::bind(platform::SocketAddress{0x7F000002 + a, 0});
                if (auto* s = std::get_if<platform::DatagramSocket>(&bound)) sources.push_back(std::move(*s));
            }
            if (sources.empty()) return;
            const platform::SocketAddress to{platform::SocketAddress::kLoopback, port};
            std::mt19937 rng(45);
            const std::size_t per_ms = std::max<std::size_t>(1, per_second / 1000);
            auto next = Clock::now();
            const auto until = next + std::chrono::minutes(2);  // however long the caller keeps it
            for (std::size_t i = 0; !stop_ && Clock::now() < until; ++i) {
                platform::DatagramSocket& from = sources[i % sources.size()];
                if (i / sources.size() % 2 == 0) {
                    // With the tag a game client carried before tokens.
                    from.send_to(forged_connect(static_cast<std::uint32_t>(rng()), 0x4B535431), to);
                } else {
                    platform::first_round::Nonce nonce;
                    for (auto& b : nonce) b = static_cast<std::uint8_t>(rng());
                    from.send_to(platform::first_round::request(nonce, platform::first_round::kVersion), to);
                }
                ++sent_;
                if ((i + 1) % per_ms == 0) {
                    next += std::chrono::milliseconds(1);
                    std::this_thread::sleep_until(next);
                }
            }
        });
    }
    ~ForgedRequests() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t sent() const { return sent_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> sent_ = 0;
};

}  // namespace kest::test
