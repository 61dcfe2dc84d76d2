#pragma once
// The transport that carries messages between game instances over the platform's sockets. One
// `SteamNetwork` serves a host (any number of players, each a `SteamConnection`) or a client (one
// connection, to its host). Player ids on it are "STEAM_" + the peer's player id in decimal.
//
// Messages are encoded (messages.hpp) and cut into `MessagePartial` pieces of at most 4096 bytes,
// each sent as one socket message. `process` is the pump, called once per host tick or client
// frame: it announces a host on the local network every 100th tick, takes the listen socket's
// notifications, and for each connection sends queued pieces within the send budget, receives
// at most 512 pieces and reassembles them, and checks the connection's health. A connection that
// fails is ended with `kick`, so its end always shows as one disconnection event whose reason
// names what happened.
//
//   auto host = std::get<0>(SteamNetwork::host_ip("0.0.0.0:42202", platform_client));
//   auto client = std::get<0>(SteamNetwork::client_ip("192.168.1.20:42202", platform_client));
//   client->process(tick);   // Connected once the host has welcomed the connection
//
// Where it is stricter than a plain reading of its algorithm:
// - identity is claimed, not proven: the host refuses a peer whose id is 0, its own, or one
//   already connected (a refused client sees its connection closed by the peer); a player's
//   connection event names the address it connects from, which the host server shares its
//   downloads out by;
// - a host hands the socket layer only as much of a player's pieces as the socket layer holds for
//   that player at most (`SocketHost::holding_limit`: twice its window and what it may send in the
//   pump, 128 KiB for a player who acknowledges slowly, up to 4 MiB for one on a fast link):
//   beyond it they wait in the send queue, where a broadcast's pieces are shared by all players,
//   so a player who reads slowly holds little of its own until it is let go. The queue's limit
//   still counts from the full budget: the pieces that kSendBudget would have taken wait without
//   counting, so a message of 1535 pieces stays deliverable to a player who has nothing
//   unacknowledged, as it does towards a host;
// - each message waits in the send queue as one entry, cut into its pieces as they come to the
//   front; a world download handed over with `send_download` is read from its body a part
//   (64 KiB) at a time as they are cut: the host holds no copy of the world for it, and the pass
//   that starts it copies nothing and costs the same whatever the world's size (one handed over
//   whole goes the same way, from its own bytes);
// - the pieces of a world download are exempt from the 512-piece send-queue limit, and the
//   pieces queued behind a download may number up to kDownloadQueueLimit: a safety bound, as the
//   host server queues no updates behind a download (it folds them, server.hpp), only what
//   players say and show, which is folded here: of the chat lines waiting behind a download only
//   the newest kChatLinesBehindDownload (at most kChatBytesBehindDownload of them) are kept, the
//   oldest dropped first, more than the chat overlay shows; and a player's look replaces an
//   earlier look of the same player still waiting there. So however long a download takes, what
//   waits behind it stays bounded and never ends the connection of a player who reads;
// - a world download is not held to the client's 32 MiB receive buffer, which bounds every other
//   message of the host: a world that grew in play stays joinable up to `world_download_limit`
//   (1 GiB). Its first piece says how large it is; the client reserves address space for the body
//   then (ReservedBytes), which becomes memory only as the pieces are written into it, so a
//   download holds what has arrived and is never copied to grow; the body becomes the message's
//   as it is. A host whose world is larger ends that connection with a reason naming its size, and
//   so does a client whose host's download claims to be larger (however near 2^64 bytes);
// - a piece that does not decode or holds more than 4096 bytes ends the connection as a
//   protocol error; receive buffers grow with the message, up to their limits;
// - a connection closed here is never reported again by the listen socket, so a kick yields one
//   disconnection; undelivered events are bounded (receiving pauses while too many wait);
// - a host that ends a connection (a kick, a failed health check, a full send queue) sends the
//   player a `Kicked` message with the reason first, unless a message is half sent, and its
//   disconnection event carries the reason;
// - a client reports `Connected` only once the host has accepted it, so a host that cannot be
//   reached never seems connected, and its disconnection reason is meant for the player: the host
//   could not be reached or refused, closed the game, ended the connection, or stopped answering;
// - a client without a connection says so once, not at every message it drops;
// - the lines about a peer's connections (accepting, connected, refused, removed, closing ...)
//   print each kind at most once a second for each peer id; the next one counts those left out;
// - the announcement names the port the host really listens on (42202 for a LAN lobby) and
//   goes out at most once per tick value, even when a paused host pumps more often.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "networking/transport.hpp"
#include "platform/lobbies.hpp"
#include "platform/sockets.hpp"
#include "util/paced_lines.hpp"
#include "util/reserved_bytes.hpp"

namespace kest {

// One piece of an encoded message. Wire form: varint length, the bytes, one byte 0 or 1 (last).
struct MessagePartial {
    static constexpr std::size_t kMaxData = 4096;

    std::span<const std::uint8_t> data;
    bool is_last = false;

    std::size_t encoded_size() const;
    // Writes the wire form to the start of `out`, which holds at least encoded_size() bytes.
    void encode_into(std::span<std::uint8_t> out) const;
    std::vector<std::uint8_t> encode() const;
    // A whole piece; its data views `bytes`. Fails on anything but one well-formed piece.
    static std::variant<MessagePartial, std::string> decode(std::span<const std::uint8_t> bytes);
    // The pieces of a message, in order: 4096 bytes each but the last; an empty message is one
    // empty last piece.
    static std::vector<MessagePartial> cut(std::span<const std::uint8_t> message);
};

struct SteamNetworkOptions {
    platform::SocketConfig socket;
    // Where a host's announcement goes.
    platform::SocketAddress announce_to{platform::SocketAddress::kBroadcast, 42203};
    // The address a host with a platform lobby listens on.
    std::string lobby_listen_address = "0.0.0.0:25565";
    // Where the transport's lines go; null: standard output.
    std::function<void(std::string_view)> output;
    // The largest world download (the whole message) a host sends and a client takes.
    std::size_t world_download_limit = std::size_t{1} << 30;
};

// One peer of a transport.
class SteamConnection {
public:
    // A client's connection to its host, at `remote` (what the player asked for, for the player's
    // messages): `Connected` is reported once the host accepts it; world-sent is set.
    static SteamConnection connect(std::uint64_t steam_id, std::shared_ptr<platform::SocketHost> socket,
                                   platform::ConnectionHandle connection, std::string remote,
                                   const std::function<void(std::string_view)>& say);
    // A player the host accepted.
    static SteamConnection accepted(std::uint64_t steam_id, std::shared_ptr<platform::SocketHost> socket,
                                    platform::ConnectionHandle connection);

    SteamConnection(SteamConnection&& other) noexcept;
    SteamConnection& operator=(SteamConnection&&) = delete;
    // Closes the socket connection if it is still open.
    ~SteamConnection();

    // What a message is, for folding it while it waits behind a world download: a chat line, or
    // the look of player `look_of`; anything else waits as it is.
    struct Fold {
        enum class Kind : std::uint8_t { None, Chat, Look };
        Kind kind = Kind::None;
        std::string look_of;
        static Fold of(const ServerNetworkMessage& message);
    };
    // Puts the message at the back of the send queue; nothing is sent here. Behind a download, a
    // chat line or a look is folded (see the header's comment).
    void send(std::shared_ptr<const std::vector<std::uint8_t>> message, Fold fold);
    void send(std::shared_ptr<const std::vector<std::uint8_t>> message);
    // The same for a world download whose body is read as it goes: a part at a time, as its
    // pieces come to the front of the queue.
    void send_download(std::unique_ptr<WorldBody> body);

    // How a queued message's pieces count against the send-queue limits.
    enum class Wait : std::uint8_t { Counted, Download, BehindDownload };
    static constexpr std::size_t kDownloadPart = 64 * 1024;
    // Running totals of the pieces put in the send queue: encoded bytes, pieces that count against
    // its limit, pieces queued behind a download. Each message keeps the totals through its last
    // piece, so the front part of the queue that a number of bytes would take is found by a binary
    // search.
    struct Tally {
        std::uint64_t bytes = 0, counted = 0, behind = 0;
    };
    // A world download's bytes, its head and then its body, read a part (64 KiB) at a time into one
    // buffer as its pieces are cut: the host holds no copy of the world for it.
    class DownloadSource {
    public:
        DownloadSource(std::vector<std::uint8_t> head, std::unique_ptr<WorldBody> body);
        std::size_t size() const { return head_.size() + body_->size(); }
        // The message's bytes [offset, offset + length), which lie within one part; pieces are
        // asked for in order, each as often as it is cut again.
        std::span<const std::uint8_t> bytes(std::size_t offset, std::size_t length);

    private:
        std::vector<std::uint8_t> head_;
        std::unique_ptr<WorldBody> body_;
        std::size_t read_ = 0;  // bytes of the message read so far
        std::size_t part_start_ = 0;
        std::vector<std::uint8_t> part_;
    };
    // A message in the send queue, cut into its pieces as they come to the front: one entry
    // whatever its size, so queueing a download of any size costs the same.
    struct Queued {
        std::shared_ptr<const std::vector<std::uint8_t>> message;
        std::unique_ptr<DownloadSource> download;  // in place of `message`
        std::size_t size = 0;                      // the message's bytes
        std::size_t cut = 0;                       // of them, handed over in pieces already
        Wait wait = Wait::Counted;
        Tally through;  // the queue's totals through its last piece
        Fold fold;      // behind a download: what it may be folded as
        // The piece that comes next: 4096 bytes from `cut` on, or what is left.
        MessagePartial next_piece();
    };

    std::shared_ptr<platform::SocketHost> socket;  // null: the connection could not be started
    platform::ConnectionHandle connection = platform::kInvalidConnection;
    std::deque<NetworkEvent> events;
    std::deque<Queued> send_queue;
    std::size_t queued_bytes = 0;     // message bytes in the send queue
    std::size_t queued_pieces = 0;    // pieces still to cut from them
    std::size_t download_pieces = 0;  // of them, pieces of world downloads
    std::size_t behind_download = 0;  // pieces of messages queued behind a download
    std::size_t chat_behind = 0;      // of those messages, chat lines that may be folded
    std::size_t chat_behind_bytes = 0;
    Tally pushed, popped;             // of all pieces put in the queue, and taken from it
    std::vector<std::uint8_t> receive_buffer;  // the current incoming message so far, unless a world download
    std::size_t receive_capacity = 0;
    std::size_t received = 0;       // bytes of the current incoming message so far
    std::size_t receive_limit = 0;  // of the current incoming message: a world download's is its size
    // The body of the world download coming in, in room reserved for all of it by its head.
    std::optional<ReservedBytes> download;
    bool peer_is_host = false;
    std::optional<std::string> close_reason;
    std::uint64_t steam_id = 0;
    bool world_sent = false;
    bool up = false;     // client: the host accepted the connection and `Connected` was reported
    std::string remote;  // client: the host's address as the player gave it

    // Takes the front message's next piece off the queue, once it was handed to the socket layer.
    void took_piece(const MessagePartial& piece);
    // Whether more pieces wait than the send-queue limits allow (SteamNetwork's), once the
    // connection holds `pending` bytes with the socket layer.
    bool overflows(std::size_t pending) const;

private:
    SteamConnection() = default;
    void push(Queued queued);
    // Takes a message that waits behind a download, none of it cut yet, out of the queue.
    // Gives the message after it.
    std::deque<Queued>::iterator drop_behind(std::deque<Queued>::iterator queued);
};

class SteamNetwork final : public NetworkTransport {
public:
    static constexpr std::size_t kPieceSize = MessagePartial::kMaxData;
    static constexpr std::size_t kSendBudget = 4'194'303;
    static constexpr std::size_t kSendQueueLimit = 512;
    static constexpr std::size_t kReceivePerCall = 512;
    static constexpr std::size_t kHostReceiveBuffer = 2'097'152;
    static constexpr std::size_t kClientReceiveBuffer = 33'554'432;
    // Pieces queued behind a world download: what the host server sends a player beside its
    // updates (chat, looks, notices) over the minutes a large download may take.
    static constexpr std::size_t kDownloadQueueLimit = 8192;
    // Chat lines kept waiting behind a world download, the newest; the chat overlay shows 20.
    static constexpr std::size_t kChatLinesBehindDownload = 256;
    static constexpr std::size_t kChatBytesBehindDownload = 1024 * 1024;
    static constexpr std::size_t kMaxUndeliveredEvents = 8192;
    static constexpr std::uint64_t kAnnounceEvery = 100;

    using Created = std::variant<std::unique_ptr<SteamNetwork>, std::string>;

    // Host side, listening on "a.b.c.d:port" (the host server passes "0.0.0.0:42202").
    static Created host_ip(std::string_view address, std::shared_ptr<platform::Client> client,
                           SteamNetworkOptions options = {});
    // Host side with a platform lobby of at most `max_members` (250 at most), listening on
    // `options.lobby_listen_address`. The lobby id arrives at a later dispatch of the client.
    static Created host(platform::LobbyKind kind, std::uint32_t max_members, std::shared_ptr<platform::Client> client,
                        SteamNetworkOptions options = {});
    // Client side, connected to the host at "a.b.c.d:port" under key 0. Errors: the address text's,
    // "Failed to start socket connection.".
    static Created client_ip(std::string_view address, std::shared_ptr<platform::Client> client,
                             SteamNetworkOptions options = {});
    // Client side that joins a lobby; the connection to its owner is made when the join result
    // arrives (a later dispatch of the client, on the main thread).
    static std::unique_ptr<SteamNetwork> client(std::uint64_t lobby_id, std::shared_ptr<platform::Client> client,
                                                SteamNetworkOptions options = {});

    // The peer's id in "STEAM_<digits>" (an optional '+' before the digits, no overflow).
    static std::optional<std::uint64_t> get_user(std::string_view player);

    ~SteamNetwork() override;
    SteamNetwork(const SteamNetwork&) = delete;
    SteamNetwork& operator=(const SteamNetwork&) = delete;

    void send_to_player(std::string player, ServerNetworkMessage message) override;
    // A download's body is read a part at a time as it is sent, never held whole.
    void send_download(std::string player, std::unique_ptr<WorldBody> body) override;
    void broadcast(ServerNetworkMessage message) override;
    void send(ClientNetworkMessage message) override;
    void kick(std::string player, const std::string& reason) override;
    std::optional<NetworkEvent> try_dequeue_event() override;
    void process(std::uint64_t tick) override;
    // Host: the bytes of the player's queued messages, once its world was sent: the one being
    // cut into pieces counts whole, as it is held until its last piece was handed over.
    std::optional<std::size_t> waiting_bytes(const std::string& player) const override;
    bool reads_in_bursts(const std::string& player) const override;
    // Host: what the player's socket layer would take beyond what it holds (its holding limit).
    std::size_t link_room(const std::string& player) const override;
    void broadcast_except(ServerNetworkMessage message, const std::vector<std::string>& except) override;

    bool is_host() const { return is_host_; }
    // The port a host listens on (0 on a client).
    std::uint16_t bound_port() const;
    std::optional<std::uint64_t> joined_lobby() const;

private:
    struct Connections {
        std::mutex mutex;
        std::map<std::uint64_t, SteamConnection> map;
    };
    struct LobbyCell {
        std::shared_mutex mutex;
        std::optional<std::uint64_t> lobby;
    };

    SteamNetwork(std::shared_ptr<platform::Client> client, std::shared_ptr<platform::SocketHost> listen, bool is_host,
                 SteamNetworkOptions options);

    void say(std::string_view text) const;
    // The id of a player to send to; nothing, after a line saying so, when the text is not one.
    std::optional<std::uint64_t> player_id(const std::string& player) const;
    // The connection of player `id`, under the connections' lock; null, after a line saying so,
    // when the player is not connected.
    SteamConnection* connection_to(std::uint64_t id);
    // Host: the player's connection, or null; the caller holds `connections_->mutex`.
    const SteamConnection* player_connection(const std::string& player) const;
    // Why a world download of `size` bytes, the whole message, cannot go to player `id`, if it
    // cannot.
    std::optional<std::string> download_refused(std::size_t size, std::uint64_t id) const;
    // The lines a peer's connections print, each kind at most once a second for each peer id.
    enum class Line {
        Refused, Accepting, NotAccepted, Connected, Accepted, NotConnected, Removed, Closing, Closed, Problem
    };
    // Prints `line` about `peer` unless one of its kind was printed for it within the last second;
    // the next one printed says how many were left out meanwhile.
    void say_paced(std::uint64_t peer, Line kind, std::string line);
    void on_status_change(const platform::StatusChange& change);
    // Steps a to e of one connection in `process`; the reason it must end, if it must.
    std::optional<std::string> pump_connection(SteamConnection& c);
    // What the socket layer holds of the connection's messages (handed on, not yet acknowledged),
    // and what it may hold: on a host, the player's holding limit.
    struct Held {
        std::size_t pending = 0, budget = 0;
    };
    std::optional<Held> held(const SteamConnection& c) const;
    void send_pieces(SteamConnection& c);
    void receive_pieces(SteamConnection& c);
    std::optional<std::string> health(const SteamConnection& c);
    // Client: why the connection to the host ended, in the player's words; `reason` is the line
    // printed for it.
    std::string ended_for_player(const SteamConnection& c, const std::string& reason) const;
    // Host: sends the player a `Kicked` message with the reason ahead of the close, so that its
    // client can say why it was let go.
    void tell_kicked(SteamConnection& c, const std::string& reason);

    std::shared_ptr<platform::Client> client_;
    std::shared_ptr<platform::SocketHost> listen_;
    std::deque<NetworkEvent> events_;
    std::shared_ptr<LobbyCell> joined_lobby_ = std::make_shared<LobbyCell>();
    std::shared_ptr<Connections> connections_ = std::make_shared<Connections>();
    // Requests accepted whose connection is not up yet: handle -> player id.
    std::map<platform::ConnectionHandle, std::uint64_t> accepting_;
    bool is_host_;
    SteamNetworkOptions options_;
    std::optional<std::uint64_t> last_announced_;
    bool told_not_connected_ = false;  // client: the dropped-message line was printed
    using Clock = std::chrono::steady_clock;
    PacedLines<std::pair<std::uint64_t, Line>, Clock::time_point> paced_{std::chrono::seconds(1)};
};

}  // namespace kest
