#pragma once
// The two message types that clients and the host exchange, and their compact binary form.
//
// The in-process pair moves the values themselves; a network transport sends `serialize` bytes and
// the peer reads them with `deserialize`. Decoding is total: each length and count is checked
// against the bytes left before anything is allocated, an unknown variant index, a varint past its
// width, an option byte other than 0 or 1, invalid UTF-8 in a text, an early end and bytes left
// over after the message all give an error text and no message.
//
// Wire form (v = LEB128 varint, z = zigzag varint, text/bytes = v length + bytes):
//   client  0 Action            v target (0 world | 1 v entity id | 2 z x z y z z), text action, bytes metadata
//           1 TickAck           v tick
//           2 Chat              text
//           3 Personalization   text name, bytes pfp, bytes skin
//   server  0 WorldDownload     bytes world-file body
//           1 PartialWorld      the partial world fields (partial_world.hpp)
//           2 Paused
//           3 Kicked            text reason
//           4 Chat              option byte (+ text sender), text
//           5 Personalization   text player, then as the client's
// Variant indices are varints of at most 32 bits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "action_target.hpp"
#include "networking/personalization.hpp"
#include "partial_world.hpp"
#include "util/reserved_bytes.hpp"

namespace kest {

struct ClientNetworkMessage {
    // An action addressed to an entity, a voxel or the world; `metadata` is a short metadata map
    // record, decoded by the host.
    struct Action {
        ActionTarget target;
        std::string action;
        std::vector<std::uint8_t> metadata;
        friend bool operator==(const Action&, const Action&) = default;
    };
    struct TickAck {
        std::uint64_t tick = 0;
        friend bool operator==(const TickAck&, const TickAck&) = default;
    };
    struct Chat {
        std::string text;
        friend bool operator==(const Chat&, const Chat&) = default;
    };
    struct Personalization {
        PersonalizationMessage message;
        friend bool operator==(const Personalization&, const Personalization&) = default;
    };

    using Kind = std::variant<Action, TickAck, Chat, Personalization>;
    Kind kind;

    friend bool operator==(const ClientNetworkMessage&, const ClientNetworkMessage&) = default;

    std::vector<std::uint8_t> serialize() const;
    static std::variant<ClientNetworkMessage, std::string> deserialize(std::span<const std::uint8_t> bytes);
};

struct ServerNetworkMessage {
    struct WorldDownload {
        // Received over the network, in room reserved for the whole body as its head claimed it.
        ReservedBytes body;
    };
    struct PartialWorld {
        kest::PartialWorld update;
    };
    struct Paused {};
    struct Kicked {
        std::string reason;
    };
    // A player's line carries its sender; the host's replies and notices carry none.
    struct Chat {
        std::optional<std::string> sender;
        std::string text;
    };
    struct Personalization {
        std::string player;
        PersonalizationMessage message;
    };

    using Kind = std::variant<WorldDownload, PartialWorld, Paused, Kicked, Chat, Personalization>;
    Kind kind;

    std::vector<std::uint8_t> serialize() const;
    static std::variant<ServerNetworkMessage, std::string> deserialize(std::span<const std::uint8_t> bytes);
    // A world download's head, read from the first bytes of a message: the length of its body and
    // the bytes the head takes; nothing when they do not begin a world download or hold its length.
    struct DownloadHead {
        std::uint64_t body = 0;
        std::size_t size = 0;
    };
    static std::optional<DownloadHead> read_download_head(std::span<const std::uint8_t> first);
    // The bytes of a `WorldDownload` whose body is `body_size` bytes long that come before the body.
    static std::vector<std::uint8_t> download_head(std::size_t body_size);
};

// The body of a world download (the world-file body) that is read as it goes out, in order and
// once, rather than held whole: a network transport reads it a part at a time as it sends it, so
// the host never holds a copy of the world for it.
class WorldBody {
public:
    virtual ~WorldBody() = default;
    virtual std::size_t size() const = 0;
    // Copies the body's next `out.size()` bytes (no more than are left) into `out`.
    virtual void read(std::span<std::uint8_t> out) = 0;
};

}  // namespace kest
