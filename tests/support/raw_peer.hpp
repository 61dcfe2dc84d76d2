#pragma once
// A peer of the socket layer's datagram protocol, driven by hand, for tests and benchmarks that
// play a hostile or broken client: it can stop anywhere in the handshake, greet with any bytes,
// and send datagrams written by hand. And, each on a thread of its own: connect requests forged
// from many addresses, connect requests that hold handshake places, connections that never greet,
// refused claims that take nothing after.
//
//   test::RawPeer raw(port, std::nullopt, "127.0.0.7");  // from 127.0.0.7, to 127.0.0.1:port
//   while (!raw.connected) { listen->pump(); raw.pump(); }
//   raw.greet(5000);
//   raw.start_unfinished(600);
#include <enet/enet.h>

#include <algorithm>
#include <memory>
#include <string>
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
    // The reason the listen side gave when it closed the connection, once its end came.
    std::optional<std::string> closed_with;
    // Bytes of data-channel messages its datagram layer handed out.
    std::size_t received = 0;
    // Bytes of the datagrams `read_raw` read.
    std::size_t read_raw_bytes = 0;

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
        pumping_ = this;
        host->intercept = withheld_ ? &RawPeer::strip_withheld : nullptr;
        while (enet_host_service(host, &e, 0) > 0) {
            if (e.type == ENET_EVENT_TYPE_CONNECT) connected = true;
            if (e.type == ENET_EVENT_TYPE_DISCONNECT) disconnected = true;
            if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                if (e.channelID == 0) received += e.packet->dataLength;
                // The listen side's end on the control channel: kind 3, a 4-byte reason, the text
                // with its length before it.
                const std::span<const std::uint8_t> bytes(e.packet->data, e.packet->dataLength);
                if (e.channelID == 1 && bytes.size() >= 6 && bytes[0] == 3 && bytes.size() >= 6u + bytes[5])
                    closed_with = std::string(reinterpret_cast<const char*>(bytes.data() + 6), bytes[5]);
                enet_packet_destroy(e.packet);
            }
        }
        pumping_ = nullptr;
    }
    // From now on its datagram layer never sees the data channel's message that starts at
    // `sequence` (nor any copy of it): it takes and acknowledges everything else, and holds what
    // comes after it.
    void withhold(enet_uint16 sequence) { withheld_ = sequence; }

    // Reads what came with no datagram layer (so nothing of it is taken or acknowledged): the bytes,
    // and the last piece read that asks for an acknowledgement.
    std::size_t read_raw() {
        std::array<std::uint8_t, 4096> buffer{};
        std::size_t total = 0;
        for (;;) {
            ENetBuffer in{buffer.data(), buffer.size()};
            ENetAddress sender{};
            const int n = enet_socket_receive(host->socket, &sender, &in, 1);
            if (n <= 0) return total;
            total += static_cast<std::size_t>(n);
            read_raw_bytes += static_cast<std::size_t>(n);
            const auto datagram = std::span(buffer.data(), static_cast<std::size_t>(n));
            if (datagram.size() < 4 || !(datagram[0] & 0x80)) continue;  // no sent time: asks for none
            each_command(datagram, [&](const ENetProtocol& command, std::size_t, std::size_t) {
                if (command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE)
                    last_read_ = LastRead{command.header.channelID, command.header.reliableSequenceNumber,
                                          static_cast<enet_uint16>(datagram[2] | (datagram[3] << 8))};
                return true;
            });
        }
    }
    // Acknowledges the last piece `read_raw` read, in a datagram of 10 bytes; false when it read none.
    bool acknowledge_last() {
        if (!last_read_) return false;
        ENetProtocolAcknowledge ack{};
        ack.header.command = ENET_PROTOCOL_COMMAND_ACKNOWLEDGE;
        ack.header.channelID = last_read_->channel;
        ack.receivedReliableSequenceNumber = last_read_->sequence;  // as it came: network order
        ack.receivedSentTime = last_read_->sent_time;
        const enet_uint16 word =
            static_cast<enet_uint16>(peer->outgoingPeerID | (peer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT));
        std::vector<std::uint8_t> datagram{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&ack);
        datagram.insert(datagram.end(), raw, raw + sizeof ack);
        ENetBuffer out{datagram.data(), datagram.size()};
        enet_socket_send(host->socket, &peer->address, &out, 1);
        return true;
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
    // What a peer that acknowledges nothing sends now and then, each written to go out at once
    // without reading anything (so nothing that came is acknowledged): a datagram of 16 bytes behind
    // its own header that the layer reads as junk (a command it does not know, then random bytes),
    // the datagram layer's keep-alive, or an unsequenced message.
    enum class Unacknowledging { Junk, KeepAlive, Unsequenced };
    void send_unacknowledging(Unacknowledging kind, std::mt19937& draw) {
        switch (kind) {
            case Unacknowledging::Junk: {
                const enet_uint16 word = static_cast<enet_uint16>(
                    peer->outgoingPeerID | (peer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT));
                std::vector<std::uint8_t> datagram{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word),
                                                   ENET_PROTOCOL_COMMAND_COUNT};
                while (datagram.size() < 16) datagram.push_back(static_cast<std::uint8_t>(draw()));
                ENetBuffer out{datagram.data(), datagram.size()};
                enet_socket_send(host->socket, &peer->address, &out, 1);
                return;
            }
            case Unacknowledging::KeepAlive: enet_peer_ping(peer); break;
            case Unacknowledging::Unsequenced: {
                const std::array<std::uint8_t, 8> input{};
                enet_peer_send(peer, 0, enet_packet_create(input.data(), input.size(), ENET_PACKET_FLAG_UNSEQUENCED));
                break;
            }
        }
        enet_host_flush(host);
    }
    // Calls `f(command, at, size)` for each command of a datagram from the listen side, its data
    // included in `size`, while it returns true.
    template <typename F>
    static void each_command(std::span<const std::uint8_t> datagram, F&& f) {
        const std::size_t header = (datagram[0] & 0x80) ? 4 : 2;
        for (std::size_t at = header; at + sizeof(ENetProtocolCommandHeader) <= datagram.size();) {
            ENetProtocol command{};
            std::memcpy(&command, datagram.data() + at, std::min(sizeof command, datagram.size() - at));
            const enet_uint8 number = command.header.command & ENET_PROTOCOL_COMMAND_MASK;
            if (number >= ENET_PROTOCOL_COMMAND_COUNT) return;
            std::size_t size = enet_protocol_command_size(number);
            if (size == 0 || at + size > datagram.size()) return;
            if (number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE) size += ENET_NET_TO_HOST_16(command.sendReliable.dataLength);
            if (number == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE) size += ENET_NET_TO_HOST_16(command.sendUnreliable.dataLength);
            if (number == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED) size += ENET_NET_TO_HOST_16(command.sendUnsequenced.dataLength);
            if (number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT || number == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT)
                size += ENET_NET_TO_HOST_16(command.sendFragment.dataLength);
            if (at + size > datagram.size() || !f(command, at, size)) return;
            at += size;
        }
    }
    void greet(std::uint64_t id) {
        std::vector<std::uint8_t> hello{1, static_cast<std::uint8_t>(platform::first_round::kVersion), 0};
        for (int i = 0; i < 8; ++i) hello.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
        send(1, hello);
    }

private:
    struct LastRead {
        enet_uint8 channel = 0;
        enet_uint16 sequence = 0;  // network order
        enet_uint16 sent_time = 0;
    };
    std::optional<LastRead> last_read_;
    std::optional<enet_uint16> withheld_;
    static inline thread_local RawPeer* pumping_ = nullptr;
    // Takes the withheld message's pieces out of a datagram before the datagram layer reads it.
    static int ENET_CALLBACK strip_withheld(ENetHost* host, ENetEvent*) {
        RawPeer* self = pumping_;
        if (!self || self->host != host || !self->withheld_ || host->receivedDataLength < 2) return 0;
        const auto datagram = std::span(host->receivedData, host->receivedDataLength);
        const enet_uint16 withheld = *self->withheld_;
        std::size_t kept = (datagram[0] & 0x80) ? 4 : 2;
        each_command(datagram, [&](const ENetProtocol& command, std::size_t at, std::size_t size) {
            const enet_uint8 number = command.header.command & ENET_PROTOCOL_COMMAND_MASK;
            const bool it = command.header.channelID == 0 &&
                            ((number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE &&
                              ENET_NET_TO_HOST_16(command.header.reliableSequenceNumber) == withheld) ||
                             (number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT &&
                              ENET_NET_TO_HOST_16(command.sendFragment.startSequenceNumber) == withheld));
            if (!it) {
                if (kept != at) std::memmove(datagram.data() + kept, datagram.data() + at, size);
                kept += size;
            }
            return true;
        });
        host->receivedDataLength = kept;
        return 0;
    }

public:
    // Sends messages of one byte on the data channel with the sequence numbers `first` to
    // `first + count - 1`, written by hand, 30 to a datagram, each datagram once (so those the
    // listen side drops are never sent again).
    void send_by_hand(enet_uint16 first, std::size_t count) {
        std::vector<std::uint8_t> datagram;
        for (std::size_t k = 0; k < count; ++k) {
            if (datagram.empty()) {
                const enet_uint16 word = static_cast<enet_uint16>(
                    peer->outgoingPeerID | (peer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT));
                datagram = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
            }
            ENetProtocolSendReliable command{};
            command.header.command = ENET_PROTOCOL_COMMAND_SEND_RELIABLE;  // unacknowledged: no sent time needed
            command.header.channelID = 0;
            command.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(static_cast<enet_uint16>(first + k));
            command.dataLength = ENET_HOST_TO_NET_16(1);
            const auto* raw = reinterpret_cast<const std::uint8_t*>(&command);
            datagram.insert(datagram.end(), raw, raw + sizeof command);
            datagram.push_back(static_cast<std::uint8_t>(k));
            if ((k + 1) % 30 == 0 || k + 1 == count) {
                ENetBuffer out{datagram.data(), datagram.size()};
                enet_socket_send(host->socket, &peer->address, &out, 1);
                datagram.clear();
            }
        }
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

// The datagram layer's connect request that returns `token` the way a game client does.
inline std::vector<std::uint8_t> connect_with(const platform::first_round::Token& token) {
    std::uint32_t id = 0, word = 0;
    std::memcpy(&id, token.data(), sizeof id);
    std::memcpy(&word, token.data() + sizeof id, sizeof word);
    return forged_connect(id, ENET_NET_TO_HOST_32(word));
}

// Connect requests forged from `addresses` addresses (`first_address` on; such as 127.0.0.1 itself,
// where the game's clients are) to 127.0.0.1:`port`, at a fixed rate, evenly spread, each from the
// next address in turn, from a port of its own, on a thread of their own until dropped (two
// minutes at most):
// by turns of one request from every address, the datagram layer's connect requests shaped like a
// game client's (`forged_connect`) and first-round requests.
class ForgedRequests {
public:
    ForgedRequests(std::uint16_t port, std::size_t per_second, std::size_t addresses,
                   std::uint32_t first_address = 0x7F000002) {
        if (per_second == 0) return;
        thread_ = std::thread([this, port, per_second, addresses, first_address] {
            using Clock = std::chrono::steady_clock;
            std::vector<platform::DatagramSocket> sources;
            for (std::uint32_t a = 0; a < addresses; ++a) {
                auto bound = platform::DatagramSocket::bind(platform::SocketAddress{first_address + a, 0});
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

// Connect requests that return their address's token (their senders read the listen side's
// answers) and never acknowledge the answer, so that each holds a handshake place for as long as
// the listen side lets it: `per_address` from each of `addresses` addresses (`first_address` on),
// each from a port of its own, sent again every `resend` (a request the listen side let go is a new
// one), with a new token before the old one's time is up. On a thread of their own until dropped.
class PlaceHolders {
public:
    using Clock = std::chrono::steady_clock;

    PlaceHolders(std::uint16_t port, std::size_t addresses, std::size_t per_address, std::uint32_t first_address,
                 std::chrono::milliseconds resend = std::chrono::milliseconds(500)) {
        thread_ = std::thread([=, this] {
            struct Holder {
                platform::DatagramSocket socket;
                platform::first_round::Nonce nonce;
                std::optional<platform::first_round::Token> token;
                Clock::time_point asked{}, sent{};
                bool answered = false;
            };
            std::vector<Holder> holders;
            for (std::uint32_t a = 0; a < addresses; ++a) {
                for (std::size_t k = 0; k < per_address; ++k) {
                    auto bound = platform::DatagramSocket::bind(platform::SocketAddress{first_address + a, 0});
                    auto* socket = std::get_if<platform::DatagramSocket>(&bound);
                    if (!socket || socket->set_nonblocking()) continue;
                    holders.push_back(Holder{std::move(*socket), *platform::first_round::make_nonce(), {}, {}, {}, false});
                }
            }
            const platform::SocketAddress to{platform::SocketAddress::kLoopback, port};
            // A token is taken in the window it was made in and the next: asked for anew well within.
            constexpr auto kRenew = std::chrono::seconds(8);
            std::array<std::uint8_t, 256> buffer{};
            while (!stop_) {
                const auto now = Clock::now();
                std::size_t answered = 0;
                for (Holder& h : holders) {
                    while (auto got = h.socket.receive(buffer)) {
                        const auto bytes = std::span(buffer.data(), std::min(got->length, buffer.size()));
                        if (platform::first_round::is_first_round(bytes)) {
                            if (auto token = platform::first_round::read_answer(bytes, h.nonce)) h.token = token;
                        } else {
                            h.answered = true;  // the layer's answer to the connect request
                        }
                    }
                    if (now - h.asked >= kRenew) {
                        h.asked = now;
                        h.socket.send_to(platform::first_round::request(h.nonce, platform::first_round::kVersion), to);
                    }
                    if (h.token && now - h.sent >= resend) {
                        h.sent = now;
                        h.socket.send_to(connect_with(*h.token), to);
                    }
                    answered += h.answered;
                }
                answered_ = answered;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~PlaceHolders() {
        stop_ = true;
        thread_.join();
    }
    // How many of them the listen side answered at least once (each then held a place).
    std::size_t answered() const { return answered_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> answered_ = 0;
};

// Connections from `addresses` addresses (`first_address` on), one from each, that finish the
// datagram layer's handshake and never greet: each stays `held` and then goes, and another from
// the same address takes its place at once. On a thread of their own until dropped.
class NeverGreeting {
public:
    NeverGreeting(std::uint16_t port, std::size_t addresses, std::uint32_t first_address,
                  std::chrono::milliseconds held = std::chrono::milliseconds(2000)) {
        thread_ = std::thread([=, this] {
            using Clock = std::chrono::steady_clock;
            struct Holder {
                std::unique_ptr<RawPeer> peer;
                Clock::time_point up{};
            };
            const auto make = [&](std::uint32_t a) {
                return std::make_unique<RawPeer>(port, std::nullopt, platform::SocketAddress::ip_text(first_address + a).c_str());
            };
            std::vector<Holder> holders;
            for (std::uint32_t a = 0; a < addresses; ++a) holders.push_back(Holder{make(a), {}});
            while (!stop_) {
                const auto now = Clock::now();
                std::size_t up = 0;
                for (std::uint32_t a = 0; a < holders.size(); ++a) {
                    Holder& h = holders[a];
                    h.peer->pump();
                    if (h.peer->connected && h.up == Clock::time_point{}) {
                        h.up = now;
                        ++connections_;
                    }
                    const bool done = h.peer->disconnected || (h.up != Clock::time_point{} && now - h.up >= held);
                    if (done) h = Holder{make(a), {}};
                    else up += h.peer->connected;
                }
                up_ = up;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~NeverGreeting() {
        stop_ = true;
        thread_.join();
    }
    // Those connected now, and all that got connected so far.
    std::size_t up() const { return up_; }
    std::size_t connections() const { return connections_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> up_ = 0, connections_ = 0;
};

// Connections from `addresses` addresses (`first_address` on), `per_address` at a time from each,
// that finish the handshake, claim a connected player's id (`id`, so the host refuses them) and
// from then on take nothing, neither the refusal nor the end; each is dropped `held` after it
// claimed, and another from the same address takes its place at once. They start one after
// another over the first `held`, so that claims come at an even pace. On a thread of their own
// until dropped.
class RefusedClaims {
public:
    RefusedClaims(std::uint16_t port, std::size_t addresses, std::size_t per_address, std::uint32_t first_address,
                  std::uint64_t id, std::chrono::milliseconds held = std::chrono::milliseconds(2000)) {
        thread_ = std::thread([=, this] {
            using Clock = std::chrono::steady_clock;
            struct Claim {
                std::uint32_t from;
                std::unique_ptr<RawPeer> peer;
                Clock::time_point claimed{};
                Clock::time_point starts{};
            };
            const auto make = [&](std::uint32_t from) {
                return std::make_unique<RawPeer>(port, std::nullopt, platform::SocketAddress::ip_text(from).c_str());
            };
            std::vector<Claim> claims;
            const std::size_t n = addresses * per_address;
            const auto started = Clock::now();
            for (std::size_t k = 0; k < per_address; ++k)
                for (std::uint32_t a = 0; a < addresses; ++a)
                    claims.push_back(Claim{first_address + a, make(first_address + a), {}, started + held * claims.size() / n});
            while (!stop_) {
                const auto now = Clock::now();
                for (Claim& c : claims) {
                    if (now < c.starts) continue;
                    if (c.claimed == Clock::time_point{}) {
                        c.peer->pump();
                        if (!c.peer->connected) continue;
                        c.peer->greet(id);
                        c.claimed = now;
                        ++claimed_;
                    } else if (now - c.claimed >= held) {
                        c = Claim{c.from, make(c.from)};
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~RefusedClaims() {
        stop_ = true;
        thread_.join();
    }
    // Claims made so far.
    std::size_t claimed() const { return claimed_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> claimed_ = 0;
};

}  // namespace kest::test
