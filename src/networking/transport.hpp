#pragma once
// What every transport offers: the host server uses one per way players reach it (the in-process
// pair first, a network transport while a lobby is open), a client uses one to reach its host.
//
// Operations never report failures: a transport prints its own problems, and a connection that
// fails ends with a disconnection event whose reason names the failure. Messages are handed over
// by value; the receiver gets its own value from `try_dequeue_event`. Player ids are compared byte
// for byte. Host-side operations on a client transport, and the client's `send` on a host
// transport, deliver nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "networking/messages.hpp"

namespace kest {

struct NetworkEvent {
    // Host side: a player connected through this transport.
    struct PlayerConnected {
        std::string player;
        // Where it connects from (its address), when the transport knows; empty otherwise (the
        // in-process pair's player).
        std::string from;
    };
    // Client side: the connection to the host exists and messages may be sent.
    struct Connected {};
    // Host side: a player's message.
    struct ClientMessage {
        ClientNetworkMessage message;
        std::string player;
    };
    // Client side: a message of the host.
    struct ServerMessage {
        ServerNetworkMessage message;
    };
    // Host side: a player's connection ended.
    struct PlayerDisconnected {
        std::string player;
        std::string reason;  // why, when the transport knows (empty: it does not)
    };
    // Client side: the connection to the host ended.
    struct Disconnected {
        std::string reason;
    };

    using Kind = std::variant<PlayerConnected, Connected, ClientMessage, ServerMessage, PlayerDisconnected, Disconnected>;
    Kind kind;
};

class NetworkTransport {
public:
    virtual ~NetworkTransport() = default;

    // Host: the message to one player, when that player is connected through this transport.
    virtual void send_to_player(std::string player, ServerNetworkMessage message) = 0;
    // Host: the message to every player of this transport.
    virtual void broadcast(ServerNetworkMessage message) = 0;
    // Client: the message to the host.
    virtual void send(ClientNetworkMessage message) = 0;
    // Host: ends the player's connection, telling it why.
    virtual void kick(std::string player, const std::string& reason) = 0;
    // The oldest pending event, or nothing.
    virtual std::optional<NetworkEvent> try_dequeue_event() = 0;
    // Lets the transport do its periodic work; `tick` is the caller's current world tick.
    virtual void process(std::uint64_t tick) = 0;

    // Host: the bytes of messages that wait in this transport for `player`, not yet handed to the
    // network, when broadcasts reach the player and the transport keeps such a queue; nothing
    // otherwise (the in-process pair hands everything over at once).
    virtual std::optional<std::size_t> waiting_bytes(const std::string& player) const { return std::nullopt; }
    // Host: whether the player lately stopped taking data for a while (it reads in bursts): what
    // waits for it then only holds memory until it reads again.
    virtual bool reads_in_bursts(const std::string& player) const { return false; }
    // Host: how many bytes of the player's messages the transport would hand the network at its
    // next pump at most, whatever waits: the room the player's link has now (0: it does not say).
    // What it hands on then does not wait.
    virtual std::size_t link_room(const std::string& player) const { return 0; }
    // Host: the player's world download, its body read as it is sent. A transport that hands
    // messages over whole reads it at once and sends a `WorldDownload`.
    virtual void send_download(std::string player, std::unique_ptr<WorldBody> body) {
        auto room = ReservedBytes::reserve(body->size());
        if (!std::holds_alternative<ReservedBytes>(room)) throw std::bad_alloc();
        ReservedBytes bytes = std::get<ReservedBytes>(std::move(room));
        // Read a part at a time, so that the body is held once.
        std::vector<std::uint8_t> part(std::min<std::size_t>(body->size(), 64 * 1024));
        for (std::size_t left = body->size(); left > 0; left -= part.size()) {
            part.resize(std::min(left, part.size()));
            body->read(part);
            bytes.append(part);
        }
        send_to_player(std::move(player), ServerNetworkMessage{ServerNetworkMessage::WorldDownload{std::move(bytes)}});
    }
    // Host: `broadcast`, but not to the players in `except`. Only players the transport reports
    // waiting bytes for are ever left out, so a transport that reports none broadcasts to all.
    virtual void broadcast_except(ServerNetworkMessage message, const std::vector<std::string>& except) {
        broadcast(std::move(message));
    }
};

}  // namespace kest
