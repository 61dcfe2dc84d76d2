#pragma once
// Reliable message connections between game instances over UDP, with the semantics the network
// transport is written against: a listen socket reports each connection request, which the owner
// accepts or closes; a connection is Connecting, Connected, closed by its peer or ended by a
// problem found locally; every message arrives whole and in order; each connection tells how
// many bytes it still holds for sending; closing a connection locally is never reported back.
//
// A SocketHost owns one UDP socket and its connections and has one owner thread: `pump` does the
// network work and produces the listen socket's notifications, which the same thread takes with
// `next_status_change`. A connecting side also looks after its connection on a thread of its own
// from its first pump on, so that a peer is acknowledged and answered at once even when the owner
// pumps once a frame and frames come seconds apart; what arrives waits for the owner's `receive`.
//
// Handshake: a client first asks the listen socket for a token bound to its address and port and
// returns it in its connect request (first_round.hpp), so only whoever receives at an address can
// open a handshake from it; foreign programs and made-up addresses never get one. The client then
// says which player it is, and only after the owner accepts does the listen side welcome it. A
// connection whose handshake does not finish in `handshake_timeout` is dropped; a client's
// request goes out with its first pump and its wait for the welcome starts again when it greets,
// so a client busy between pumps is not dropped. Likewise the listen side waits `request_timeout`
// for a client to acknowledge its answer to the connect request. Both ends must be of this version.
// Identity is what the client claims: nothing proves it.
//
// Bounds: a message is at most `kMaxMessageSize` bytes; a peer's messages not yet received by the
// owner are limited in count and bytes: on a listen socket the connection ends as a local problem
// beyond them, and a connecting side takes no more of the host's data until the owner has taken
// some (what it drops the host sends again, as after a loss; but for one message every half second,
// up to 8 MiB of them), so a slow frame costs a player time, not its connection or memory: its own
// thread goes on answering and taking a little (a listen side sends the oldest piece it lacks first
// again). A listen side keeps a player while it takes its data (PeerStanding): one whose progress
// (the point before which it acknowledged everything sent to it) stood for `timeout_maximum` while
// data waited for it is let go and told why, whatever else it sends or acknowledges past that
// point (counted in time the owner ran: a stopped host counts against no peer, a long pass of a
// busy one against those that had stood before it); when `max_connections` are taken, one that
// has not caught up with what was on its way (a window at most) for half of `timeout_minimum`, of
// the address that holds the most places, gives its place to a new one at once (the only player
// of an address gives none). A peer not heard
// from for 2 s is timed out by the datagram layer, after `timeout_minimum` to `timeout_maximum`. On a
// listen socket, what the datagram layer holds of a peer's messages not yet whole (the layer
// reassembles a message in a buffer of its full size from its first fragment on) is at most
// `unfinished_bytes_per_peer` a peer and `unfinished_bytes_total` in all: a peer at its own bound
// is let go, and beyond the total the one that has held unfinished messages longest goes first.
//
// Under a flood: every datagram is looked at before the datagram layer does any work for it, and
// dropped unless it comes from the address of a live connection, is a first-round request (which
// costs a keyed hash and an answer smaller than itself, so every one is answered) or is a connect
// request carrying its address's token. Connections that have not finished their handshake (in the
// datagram layer's, or not greeted yet) hold places: one address at most
// `max_handshakes_per_address`, all addresses together at most `max_pending_handshakes`. When all
// are taken, a request from an address holding fewer places than another takes the place of the
// oldest of the address holding the most, if its address took none in `place_taken_every` (a
// place taken for a connection that then greeted does not count: players behind one address join
// one after another); otherwise it is dropped unanswered (the client's datagram layer sends it
// again). So holding places keeps out no one whose address holds none, the newcomer's place goes
// after the older ones, and those who take places from each other without greeting do so at most
// once in that time per address: a real handshake, done in a round trip, gets through. Only
// connections that greeted count against `max_connections`, so those that never do keep no player
// out. The datagram layer has a peer for each connection and each handshake place, and one more.
// A connection closed here (a refusal, a kick) keeps its peer only while the peer takes the reason
// and the end: at most `close_linger`, and never while a new connect request needs the peer (the
// one closed longest ago gives it up); any other connection that ends, or never greets, gives its
// peer up at once. An address greets with at most `new_ids_per_address` different player ids per
// minute (beyond that the connection is refused, so a stream of made-up ids cannot fill the
// world). A pump drains up to
// `max_datagrams_per_pump` datagrams, and the socket's kernel buffers are enlarged so bursts wait
// there, not on the wire. Of the live connections' datagrams, one pump lets through to the
// datagram layer at most an even share of `intake_bytes_per_pump` a connection (a connection's
// datagram is taken while it had less than its share in the pump): the rest is dropped as if
// lost, and the peer's datagram layer sends it again, slowing down as it would on a congested
// network. So a crowd of fast senders costs a pump a bounded amount of work, and a player that
// sends little always gets its few datagrams through; of a datagram past the share the layer still
// reads the acknowledgements. The pieces of a long message are let through only in order, so the
// layer never begins such a message ahead of one still missing, and data of kinds this layer never
// sends (anything but reliable messages) is dropped. A peer keeps at most 64 KiB in flight. Of a
// peer's messages that arrive ahead of one still missing the layer keeps at most 32 a channel; the
// rest of such a datagram is dropped as if lost, so one that keeps sending past its share gets its
// share through and sends the rest again, and piles up nothing here.
//
// Sending: a listen socket decides how much each peer may have on the way and be sent, in one
// place (its pacing, once a pump). A peer's window (what it may have sent and not acknowledged)
// follows the round trip its connection measures, as a congestion controller's does (SendWindow):
// from 64 KiB it doubles each round trip while the peer acknowledges promptly and has more to
// send, up to three quarters of `send_buffer_size`, then grows slowly; it halves whenever the peer
// has acknowledged nothing for four times its least round trip (at least 100 ms, not counting time
// in which the owner did not pump), and doubles back after a lone such stall; random losses leave
// it as it is, and it falls to 0.7 of itself only in a round trip in which pieces were lost while a
// queue showed in the round trip, or a large share of what it lets on the way was sent again. While
// a peer acknowledges, a piece not acknowledged in the time a new one is given goes again at once.
// In each pump a peer may send what `send_rate_max` allows since the last one. The datagram layer
// holds of a peer's messages, not acknowledged, twice its window and what it may send in the
// current pump (`holding_limit`: 128 KiB at least, `send_buffer_size` at most; for a peer that
// reads in bursts, its window and that share); the rest waits in the connection's queue. Past a
// message the peer has not acknowledged (one lost on the way), it is sent up to four windows and
// that share (at most three times `send_buffer_size`, and 12 MiB, which its own side holds while it
// waits), so that a link losing a few datagrams in a hundred passes about as much as one losing
// none.
// A listen socket puts at most `kSentPerPump` bytes of messages on the way to its peers from one
// pump to the next (the pump and any flush after it), resent ones included, shared out among the
// peers with something to send (those wanting less than an even share get what they want). So a
// peer on a fast link takes about the send rate, peers that acknowledge seldom and in step hold
// a small window each, and many players taking the world at once cost a pump a bounded number of
// datagrams, while an update still goes out to every player. What a listen socket sends in a pump
// or a flush leaves at its end, many datagrams a system call.
//
// Ending: `close` sends the reason ahead of whatever the peer has not taken yet, on a channel of
// its own, with the number of messages sent before it; the peer ends the connection once those
// came (or when the datagram layer's end or its timeout comes first), so a reader learns why
// however far behind it is, and one that keeps up still gets everything sent before the end. To a
// listen side's peer that has stopped taking data, what it has not taken is dropped at the close
// and only the end goes, again every second while the connection lingers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/socket_address.hpp"

struct _ENetPacket;

namespace kest::platform {

class Client;

// Outcomes of socket operations.
enum class Result : int { OK = 1, Fail = 2, NoConnection = 3, InvalidParam = 8, LimitExceeded = 25, Ignored = 41 };
std::string_view result_name(Result result);

enum class ConnectionState : int {
    None = 0,
    Connecting = 1,
    FindingRoute = 2,
    Connected = 3,
    ClosedByPeer = 4,
    ProblemDetectedLocally = 5,
};

using ConnectionHandle = std::uint32_t;
inline constexpr ConnectionHandle kInvalidConnection = 0;

// The end reason of connections that the game closes itself.
inline constexpr std::int32_t kEndReasonApplication = 1000;

struct SocketConfig {
    // Bytes a connection may hold for sending, handed over but not yet acknowledged.
    std::int32_t send_buffer_size = 4 * 1024 * 1024;
    // Bytes per second; the datagram layer sends as fast as the peer acknowledges.
    std::int32_t send_rate_min = 104'857'600;
    std::int32_t send_rate_max = 104'857'600;
    std::chrono::milliseconds handshake_timeout{2000};
    // A loaded machine may leave a client's threads waiting longer than the handshake's time.
    std::chrono::milliseconds request_timeout{10000};
    std::size_t max_handshakes_per_address = 4;
    // Handshakes under way from all addresses together: room for as many players joining at once
    // as there may be connections. When they are all taken, an address holding fewer takes the
    // place of the oldest of the address holding the most, at most once in `place_taken_every`
    // unless the connection it took the place for greeted.
    std::size_t max_pending_handshakes = 64;
    std::chrono::milliseconds place_taken_every{5000};
    std::size_t new_ids_per_address = 16;  // per minute
    std::size_t max_datagrams_per_pump = 16384;
    // Listen side: bytes of the connections' datagrams one pump hands to the datagram layer, in
    // all; each connection gets an even share of it.
    std::size_t intake_bytes_per_pump = 256 * 1024;
    // Asked of the kernel for the socket's receive and send buffers (it may grant less).
    int socket_buffer_bytes = 8 * 1024 * 1024;
    // A peer not heard from is given up after between the minimum and the maximum; a player whose
    // progress stood (it took not even the oldest piece on its way), after the maximum whatever
    // else it sends; when every place is taken and a new player comes, one that has not caught up
    // for half the minimum gives its place, if its address holds another.
    std::chrono::milliseconds timeout_minimum{5000};
    std::chrono::milliseconds timeout_maximum{15000};
    // A connection this end closed keeps its peer of the datagram layer while the peer takes what
    // was sent before the end and the end itself, at most this long: long enough for a peer that
    // reads only every few seconds to find its end (one that had stopped taking data is sent it
    // again every second), and given up at once to a new connection that needs the peer.
    std::chrono::milliseconds close_linger{12000};
    std::chrono::milliseconds ping_interval{500};
    // Received messages not yet taken by `receive`, per connection.
    std::size_t receive_backlog_bytes = 64 * 1024 * 1024;
    std::size_t receive_backlog_messages = 32768;
    // Listen side: bytes of messages not yet whole that the datagram layer may hold.
    std::size_t unfinished_bytes_per_peer = 1024 * 1024;
    std::size_t unfinished_bytes_total = 16 * 1024 * 1024;
    // Connections that greeted (players, and those the owner has yet to accept or refuse).
    std::size_t max_connections = 64;
    // A connecting side's own address (host byte order), such as another address of 127.0.0.0/8;
    // kAny: whichever the system picks.
    std::uint32_t local_ipv4 = SocketAddress::kAny;
    // Where the socket layer's own lines go; null: standard output.
    std::function<void(std::string_view)> output;
};

// A notification of the listen socket. Connecting: a request to accept or close; Connected: the
// accepted connection is up; ClosedByPeer or ProblemDetectedLocally: it ended.
struct StatusChange {
    ConnectionHandle connection = kInvalidConnection;
    std::uint64_t peer_id = 0;
    ConnectionState state = ConnectionState::None;
    std::int32_t end_reason = 0;
    std::string end_debug;
    // The peer's IPv4 address (host byte order), where the player connects from.
    std::uint32_t peer_ipv4 = 0;
};

struct RealTimeStatus {
    std::int32_t pending_unreliable = 0;
    std::int32_t pending_reliable = 0;
    std::int32_t sent_unacked_reliable = 0;
};

struct ConnectionInfo {
    ConnectionState state = ConnectionState::None;
    std::uint64_t peer_id = 0;
    std::int32_t end_reason = 0;
    std::string end_debug;
};

// One message's bytes, owned until it is sent or dropped.
class Message {
public:
    Message() = default;
    Message(Message&& other) noexcept : packet_(other.packet_) { other.packet_ = nullptr; }
    Message& operator=(Message&& other) noexcept;
    ~Message();

    std::span<std::uint8_t> data();
    std::span<const std::uint8_t> data() const;
    explicit operator bool() const { return packet_ != nullptr; }

private:
    friend class SocketHost;
    explicit Message(_ENetPacket* packet) : packet_(packet) {}
    _ENetPacket* release() {
        auto* p = packet_;
        packet_ = nullptr;
        return p;
    }
    _ENetPacket* packet_ = nullptr;
};

class SocketHost {
public:
    static constexpr std::size_t kMaxMessageSize = 16 * 1024;
    static constexpr std::size_t kSentPerPump = 2 * 1024 * 1024;

    // Listens on `address` (port 0: one the system picks, see `bound_port`).
    static std::variant<std::unique_ptr<SocketHost>, std::string> listen_ip(const Client& client,
                                                                           const SocketAddress& address,
                                                                           const SocketConfig& config);
    struct Outgoing {
        std::unique_ptr<SocketHost> host;
        ConnectionHandle connection = kInvalidConnection;
    };
    // Starts a connection to a listen socket (the request goes out with the first `pump`); it is
    // Connecting until the listen side accepts it.
    static std::variant<Outgoing, std::string> connect_ip(const Client& client, const SocketAddress& address,
                                                          const SocketConfig& config);
    // A listen socket for peer-to-peer connections, which this platform does not offer: it never
    // reports anything.
    static std::unique_ptr<SocketHost> listen_p2p(const Client& client);

    ~SocketHost();
    SocketHost(const SocketHost&) = delete;
    SocketHost& operator=(const SocketHost&) = delete;

    std::uint16_t bound_port() const;

    // Sends and receives whatever is due, without waiting.
    void pump();
    std::optional<StatusChange> next_status_change();

    Result accept(ConnectionHandle connection);
    // Ends the connection: what was handed over before still reaches the peer, then the reason
    // and `debug` text, then the end. The handle is invalid afterwards; nothing is reported for
    // it. (A peer that has not taken all of it within `close_linger` is let go without.)
    bool close(ConnectionHandle connection, std::int32_t reason, std::string_view debug);

    // A message of `size` bytes to fill and send (at most kMaxMessageSize).
    Message allocate_message(std::size_t size);
    // Reliable, in order. LimitExceeded when the connection would hold more than the send buffer.
    // A message to a connection that has ended is dropped; its end shows in `info`.
    Result send_message(ConnectionHandle connection, Message message);
    // Sends what was handed over for the connection, at once or (`WithAll`) with the next
    // `flush_all`, which sends every connection's in one walk of every peer's queue, as one `flush`
    // does. Ignored when the connection has ended, NoConnection when the handle is not one.
    enum class Flush { Now, WithAll };
    Result flush(ConnectionHandle connection, Flush when = Flush::Now);
    void flush_all();
    // Moves at most `max` received messages, oldest first, to the end of `out`; -1 when the
    // handle is not a connection.
    int receive(ConnectionHandle connection, std::vector<Message>& out, int max);

    std::optional<RealTimeStatus> realtime_status(ConnectionHandle connection) const;
    // How many bytes of the connection's messages the datagram layer holds at most now (see
    // Sending); what is sent beyond it waits in the connection's queue, as a copy. An owner that
    // keeps a queue of its own hands over no more than this.
    std::size_t holding_limit(ConnectionHandle connection) const;
    // Listen side: whether the connection's peer takes data in bursts, stopping now and then for
    // longer than its round trip explains (SendWindow::reads_in_bursts: again soon after it last
    // did, or once and not yet reading promptly again). An owner that keeps a queue for it keeps
    // that short: it would only hold memory while the peer does not read.
    bool reads_in_bursts(ConnectionHandle connection) const;
    std::optional<ConnectionInfo> info(ConnectionHandle connection) const;
    // Datagrams dropped unprocessed since the socket was made (not from a connection, a connect
    // request without its token or over a handshake limit, a first-round request over its
    // address's answers, empty or longer than the protocol allows).
    std::size_t dropped_datagrams() const;
    // Listen side: bytes the datagram layer holds of messages from its peers that are not whole
    // yet, with the whole ones waiting behind them.
    std::size_t unfinished_bytes() const;
    // Peers the datagram layer still holds for connections closed here, delivering their end.
    std::size_t closing_peers() const;

private:
    struct Impl;
    explicit SocketHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kest::platform
