#include "platform/sockets.hpp"

#include <enet/enet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/client.hpp"
#include "platform/first_round.hpp"
#include "platform/peer_standing.hpp"
#include "platform/send_batch.hpp"
#include "platform/send_window.hpp"
#include "util/paced_lines.hpp"
#include "util/thread_cpu_clock.hpp"

namespace kest::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kProtocolVersion = first_round::kVersion;
// A client asks for its token again this often until the answer comes.
constexpr auto kAskEvery = std::chrono::milliseconds(200);
constexpr std::size_t kChannels = 2;
constexpr enet_uint8 kDataChannel = 0;
constexpr enet_uint8 kControlChannel = 1;
// Disconnect data of an orderly close; a timeout carries 0.
constexpr enet_uint32 kOrderlyClose = 1;
constexpr std::size_t kMaxDebugBytes = 255;
// What the datagram layer holds of one peer's messages at once, sent or not, at least: room for
// the smallest window and what a pump sends. For every datagram it fills for a peer the layer walks
// that peer's whole queue of fragments not yet sent, so a peer that reads slowly (or not at all)
// must not leave thousands there; the rest of its messages wait in the connection's own queue and
// are handed over as the peer acknowledges.
constexpr std::size_t kHeldByLayer = 128 * 1024;
// What the datagram layer may put on the way in one pump and the flush after it, all the listen
// side's peers together, shared out by `pace`; and what each peer may at least, enough for a tick's
// update. Left to itself, the layer sends a peer all that its window allows the moment
// acknowledgements come, and resends all it has on the way when they are late, so 48 peers taking
// the world together, or acknowledging in step, would put thousands of datagrams out in one pump.
// A peer's messages are handed to the layer only as far as it may send them: the layer walks a
// peer's whole list of unsent fragments each time it sends to it.
constexpr std::size_t kSentPerPump = SocketHost::kSentPerPump;
constexpr std::size_t kLeastPerPump = 8 * 1024;
// A listen side's peer may have this much on the way (sent and not acknowledged) at first: the
// datagram layer's own largest window. How it grows and shrinks is `SendWindow`'s to say.
constexpr std::size_t kLeastWindow = SendWindow::kLeast;
static_assert(kLeastWindow == ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE);
// The least deviation of a round trip the datagram layer is let assume when it times a piece's
// acknowledgement (it sends a piece again after the round trip and four deviations): acknowledgements
// are read once a pump, and a far peer's come in bursts as large as its window, so a round trip
// measured steady would otherwise have pieces sent again that were only waiting for a pump.
constexpr auto kLeastDeviation = std::chrono::milliseconds(5);
// A peer the listen side heard from within this long (or half the least timeout) is answering:
// the datagram layer does not give up on it (see `keep_answering`); whether it keeps its place is
// `PeerStanding`'s to say.
constexpr auto kAnswering = std::chrono::milliseconds(2000);
// A peer that has stopped taking data is sent what it has on the way again at least this often:
// a game in a long frame takes one of those messages now and then (`kTrickleEvery`), which is how
// the listen side sees it take its data.
constexpr auto kResendStalledEvery = std::chrono::milliseconds(1000);
// A connecting side past its backlog still takes one of the host's messages this often, while it
// took less than `kTrickledMost` bytes so, so that a long frame does not look to the host like a
// peer that takes none of its data.
constexpr auto kTrickleEvery = std::chrono::milliseconds(500);
constexpr std::size_t kTrickledMost = 8 * 1024 * 1024;
// The longest pump interval a peer's send rate is counted over: after a long pass the next pump
// does not send seconds' worth at once.
constexpr auto kLongestPumpInterval = std::chrono::milliseconds(50);
// How often a host pumps its listen socket: once a pass. Of a time between two pumps longer than
// two passes, what is beyond one pass is the host's own, not its peers' (see `discount_late_pump`).
constexpr enet_uint32 kPumpIntervalMs = 10;
// How often a connection ended here is sent its end again while it lingers, when it had stopped
// taking data.
constexpr auto kEndAgainEvery = std::chrono::milliseconds(1000);
// Messages the datagram layer holds of a channel ahead of one still missing, at most. It sorts each
// message that arrives into that list by walking it from its end, so a peer whose datagrams were
// dropped (one flooding past its share) would make every later message cost a walk of thousands;
// past this many the datagram is cut, and the peer sends the rest again once the gap is filled.
constexpr std::size_t kHeldAheadOfGap = 32;
// What a connecting side's datagram layer holds at most of messages that are not whole or wait
// behind a missing one: past it, it takes nothing, the missing one included. A listen side sends a
// connection nothing beyond three quarters of it past the oldest message it has not had
// acknowledged (`span_limit`), so this is never reached.
constexpr std::size_t kClientWaitingData = 16 * 1024 * 1024;

enum ControlKind : std::uint8_t { kHello = 1, kWelcome = 2, kClose = 3 };

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t get_le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

void initialize_once() {
    static std::once_flag once;
    std::call_once(once, [] { enet_initialize(); });
}

// Bytes handed over for one connection (to the datagram layer, or waiting to be) and not yet
// acknowledged. The layer frees a reliable packet once the peer acknowledged it (or the peer is
// reset), so the counter must live as long as any of its packets: it frees itself with its last
// packet once orphaned. It also knows where, in all that was ever handed over, the oldest packet
// not yet acknowledged begins: the peer holds what came after it while it waits for it.
struct Pending {
    std::size_t bytes = 0;
    std::size_t packets = 0;
    std::uint64_t freed = 0;    // bytes given back since the connection began: what was acknowledged
    std::uint64_t tracked = 0;  // bytes ever handed over
    bool orphaned = false;
    // The packets not yet given back and those given back after them, in the order they were
    // handed over: where each begins, and whether it was given back. A packet's user data is its
    // place here, which stays put while places are added at the back and dropped at the front.
    struct Place {
        Pending* pending = nullptr;
        std::uint64_t start = 0;
        bool freed = false;
    };
    std::deque<Place> order;

    static void on_free(ENetPacket* packet) {
        auto* place = static_cast<Place*>(packet->userData);
        Pending* pending = place->pending;
        place->freed = true;
        pending->bytes -= packet->dataLength;
        pending->freed += packet->dataLength;
        while (!pending->order.empty() && pending->order.front().freed) pending->order.pop_front();
        if (--pending->packets == 0 && pending->orphaned) delete pending;
    }
    void track(ENetPacket* packet) {
        order.push_back(Place{this, tracked, false});
        packet->userData = &order.back();
        packet->freeCallback = &Pending::on_free;
        bytes += packet->dataLength;
        tracked += packet->dataLength;
        ++packets;
    }
    // Where the oldest packet not yet given back begins (all that was handed over when none).
    std::uint64_t oldest() const { return order.empty() ? tracked : order.front().start; }
    void orphan() {
        if (packets == 0) delete this;
        else orphaned = true;
    }
};

struct Connection {
    ENetPeer* peer = nullptr;  // null once the datagram layer has let the peer go
    ConnectionState state = ConnectionState::Connecting;
    bool listen_side = false;  // accepted through the listen socket: its changes are reported
    bool hello_seen = false;   // listen side: the client said who it is (a request was reported)
    bool asking = false;       // client: waiting for the listen side's token; no peer yet
    std::uint64_t peer_id = 0;
    std::int32_t end_reason = 0;
    std::string end_debug;
    std::deque<Message> inbox;
    std::size_t inbox_bytes = 0;
    // Messages on the data channel handed to the datagram layer, and received from it: an end the
    // peer sends says how many it sent before, and takes effect once they all came.
    std::uint64_t data_sent = 0;
    std::uint64_t data_received = 0;
    std::optional<std::uint64_t> end_after;
    // Messages not yet handed to the datagram layer: a client's sent before the listen side's
    // welcome, and any beyond what the layer holds for one peer at once (`kHeldByLayer`).
    std::deque<ENetPacket*> waiting;
    std::size_t waiting_bytes = 0;
    Pending* pending = new Pending;
    Clock::time_point deadline;  // of the handshake
    enet_uint32 address = 0;     // listen side: the peer's IPv4 address (network order)
    Clock::time_point requested;  // listen side: when its connect request came
    // Connecting side past its backlog: whether data is let through until a message is whole, since
    // when, and the bytes let through so since the owner last took enough.
    bool trickling = false;
    Clock::time_point trickled_at{};
    std::size_t trickled = 0;
};

// Player ids one address greeted with lately, oldest first.
struct RecentIds {
    std::deque<std::pair<std::uint64_t, Clock::time_point>> ids;
};

constexpr auto kNewIdWindow = std::chrono::minutes(1);

bool connecting(const ENetPeer& peer) {
    return peer.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT || peer.state == ENET_PEER_STATE_CONNECTION_PENDING ||
           peer.state == ENET_PEER_STATE_CONNECTION_SUCCEEDED || peer.state == ENET_PEER_STATE_CONNECTING;
}

// Asks for a large kernel buffer: the privileged form first, which may exceed the system's
// limit, then the ordinary one, which the kernel caps.
void enlarge_buffers(ENetSocket socket, int bytes) {
    for (int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
        if (setsockopt(socket, SOL_SOCKET, option, &bytes, sizeof bytes) == 0) continue;
        const int plain = option == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF;
        setsockopt(socket, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }
}

}  // namespace

std::string_view result_name(Result result) {
    switch (result) {
        case Result::OK: return "OK";
        case Result::Fail: return "Fail";
        case Result::NoConnection: return "NoConnection";
        case Result::InvalidParam: return "InvalidParam";
        case Result::LimitExceeded: return "LimitExceeded";
        case Result::Ignored: return "Ignored";
    }
    return "Unknown";
}

// ---- messages ----------------------------------------------------------------------------------

Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        if (packet_) enet_packet_destroy(packet_);
        packet_ = other.packet_;
        other.packet_ = nullptr;
    }
    return *this;
}

Message::~Message() {
    if (packet_) enet_packet_destroy(packet_);
}

std::span<std::uint8_t> Message::data() {
    if (!packet_) return {};
    return {packet_->data, packet_->dataLength};
}
std::span<const std::uint8_t> Message::data() const {
    if (!packet_) return {};
    return {packet_->data, packet_->dataLength};
}

// ---- the host ----------------------------------------------------------------------------------

struct SocketHost::Impl {
    ENetHost* host = nullptr;
    SocketConfig config;
    std::uint64_t own_id = 0;
    bool listening = false;
    std::map<ConnectionHandle, Connection> connections;
    std::deque<StatusChange> changes;
    ConnectionHandle next_handle = 1;
    // Data handed to the datagram layer since the last flush; one flush sends every peer's.
    bool unflushed = false;
    std::map<enet_uint32, RecentIds> recent_ids;  // listen side, by address
    // Listen side: when each connect request still in the datagram layer's handshake came, by
    // address and port.
    std::map<std::pair<enet_uint32, enet_uint16>, Clock::time_point> requests;
    // Listen side: when each address last took another's handshake place, within
    // `place_taken_every`, for a connection that has not greeted since.
    std::map<enet_uint32, Clock::time_point> took_places;
    std::size_t datagrams = 0;                     // looked at during the current pump
    std::size_t dropped = 0;                       // of those, dropped unprocessed
    // Listen side: the first round's tokens; since when each peer (by index) has held unfinished
    // messages.
    std::optional<first_round::TokenMint> mint;
    std::vector<Clock::time_point> unfinished_since;
    // Listen side: bytes each peer (by index) had let through in the current pump, and each live
    // peer's share of a pump.
    std::vector<std::size_t> taken;
    std::size_t share = 0;
    // Listen side: what `hold_back` added to each peer's (by index) count of bytes on the way, and
    // for which of its connections.
    struct HeldBack {
        enet_uint32 connect_id = 0;
        enet_uint32 bytes = 0;
    };
    std::vector<HeldBack> held_back;
    // Peers of connections closed here that the datagram layer holds while it delivers their end,
    // by index: which connection of the peer, and since when.
    struct Closing {
        enet_uint32 connect_id = 0;
        Clock::time_point since{};
        // The end it is sent, again every `kEndAgainEvery` while the peer has not taken data for
        // long: a peer that reads now and then finds one when it next reads, whatever its socket
        // could not hold in between.
        std::vector<std::uint8_t> end;
        Clock::time_point again{};
    };
    std::vector<Closing> closing;
    // Listen side, for `pace`: what peers could send, with their index, and what each may.
    std::vector<std::pair<std::size_t, std::size_t>> wanted;
    std::vector<std::size_t> allowance;
    // Listen side: each peer's (by index) window, for which of its connections, and what `pace`
    // last saw of it: how much its connection had been given back, the datagram layer's counts of
    // pieces sent and sent again, and when the peer was last heard from (the layer's clock).
    struct Flow {
        enet_uint32 connect_id = 0;
        SendWindow window{0};
        std::uint64_t freed = 0, handed = 0;
        enet_uint32 sent = 0, lost = 0;
        bool limited = false;  // it had more to send than its window let it
        bool heard = false;    // a datagram came from it since the last `pace`
    };
    std::vector<Flow> flows;
    Clock::time_point last_pace{};
    // Listen side: who keeps a place, told at each `pace` what each player acknowledged and how
    // long the owner's thread ran since the last (its CPU time then), so that time the host itself
    // did not run counts against no peer.
    PeerStanding standing{PeerStanding::Rules{}};
    Clock::duration owner_ran_at{};
    std::vector<PeerStanding::Verdict> verdicts;
    // Client: the listen socket, the nonce of its first-round request and the token it answered.
    SocketAddress remote;
    first_round::Nonce nonce{};
    std::optional<first_round::Token> token;
    Clock::time_point next_ask;

    // The one pump running on this thread: the datagram layer's filter finds its host here.
    static inline thread_local Impl* pumping = nullptr;

    // Everything above is used under this lock: by the owner's calls and, on a connecting side, by
    // the service thread, which keeps the datagram layer answering the peer between the owner's
    // pumps (see `serve`).
    std::mutex mutex;
    std::thread service;
    std::atomic<bool> stopping = false;
    // Lines said under the lock, written out by the owner's next pump, on the owner's thread.
    std::vector<std::string> said;
    // Listen side: lines about connections refused before they became a player, each kind at most
    // once a second for each address; the next one counts those left out.
    enum class Refused { TooManyConnections, TooManyIds };
    PacedLines<std::pair<enet_uint32, Refused>, Clock::time_point> refused_lines{std::chrono::seconds(1)};

    ~Impl() {
        if (host) {
            // What close() queued goes out before the remaining peers are told, at once, that
            // this end is gone.
            enet_host_flush(host);
            for (auto& [handle, c] : connections) {
                if (c.peer) {
                    c.peer->data = nullptr;
                    enet_peer_disconnect_now(c.peer, kOrderlyClose);
                    c.peer = nullptr;
                }
            }
            enet_host_destroy(host);  // frees every packet still held; their counters see it
        }
        for (auto& [handle, c] : connections) drop_waiting(c);
        for (auto& [handle, c] : connections) c.pending->orphan();
    }

    void say(const std::string& text) { said.push_back(text); }
    void say_refused(enet_uint32 address, Refused kind, const std::string& text) {
        if (auto left_out = refused_lines.take({address, kind}, Clock::now()))
            say(with_left_out(text, *left_out, "refused ", true));
    }
    void write_said(const std::vector<std::string>& lines) const {
        for (const std::string& text : lines) {
            if (config.output) config.output(text);
            else std::cout << text << std::flush;
        }
    }

    // Sends and receives whatever is due, without waiting. Under the lock.
    void pump_once() {
        // What the listen side sends in a pump goes out in few system calls, at its end.
        std::optional<SendBatch> batch;
        if (listening) batch.emplace();
        for (auto& [handle, c] : connections) {
            if (c.deadline == Clock::time_point::max()) c.deadline = Clock::now() + config.handshake_timeout;
        }
        ask_for_token();
        pumping = this;
        datagrams = 0;
        if (listening) {
            share_intake();
            shut_windows();
            discount_late_pump();
        }
        ENetEvent event;
        // A round of the datagram layer sends what is due, reads at most a batch of datagrams
        // (stopping early at an empty or oversized one, as if the socket were empty or failing),
        // sends again and hands out one event; the others it found are handed out here without
        // another round. Under a flood the socket is drained in further rounds, up to the per-pump
        // bound, so that the players' datagrams are not left behind the junk.
        for (;;) {
            feed_all();
            for (int serviced = enet_host_service(host, &event, 0); serviced > 0;
                 serviced = enet_host_check_events(host, &event)) {
                switch (event.type) {
                    case ENET_EVENT_TYPE_CONNECT: on_connect(event); break;
                    case ENET_EVENT_TYPE_RECEIVE: on_receive(event); break;
                    case ENET_EVENT_TYPE_DISCONNECT: on_disconnect(event); break;
                    case ENET_EVENT_TYPE_NONE: break;
                }
            }
            // Whole messages were all handed out: what the layer still holds is unfinished.
            if (listening) bound_unfinished();
            if (datagrams >= config.max_datagrams_per_pump || !skip_unreadable()) break;
        }
        if (listening) pace();
        pumping = nullptr;
        connect_with_token();
        check_deadlines();
    }

    // Listen side: each live peer's share of what this pump lets through, counted from nothing.
    void share_intake() {
        std::size_t live = 0;
        for (std::size_t i = 0; i < host->peerCount; ++i) {
            const ENetPeerState state = host->peers[i].state;
            if (state != ENET_PEER_STATE_DISCONNECTED && state != ENET_PEER_STATE_ZOMBIE) ++live;
        }
        share = config.intake_bytes_per_pump / std::max<std::size_t>(live, 1);
        taken.assign(host->peerCount, 0);
    }

    // Listen side: pacing, where the datagram layer is held to what each peer's SendWindow allows.
    // The layer sends a peer data while what it has on the way and the next datagram fit the peer's
    // window (`windowSize` scaled by its packet throttle, which `configure` keeps whole), so:
    // - the window is set from the peer's SendWindow at every pump (the layer would otherwise size
    //   it from what the peers say of their bandwidth), fed with what its connection had
    //   acknowledged (given back), what was handed over, the layer's counts of pieces sent and sent
    //   again and its smoothed round trip;
    // - what is added to the peer's count of bytes on the way (`hold_back`) keeps anything from
    //   going out during the pump's rounds, and then all but what `pace` allows it this pump;
    // - the layer sends a piece again after its smoothed round trip and four deviations, doubling
    //   that each time: the deviation it assumes is kept at least an eighth of the round trip and
    //   `kLeastDeviation`, so that acknowledgements read once a pump, in bursts as large as a far
    //   peer's window, are not taken for losses;
    // - and a peer that keeps answering is not given up while it takes no data (`keep_answering`).
    static bool sending(const ENetPeer& peer) {
        return peer.state == ENET_PEER_STATE_CONNECTED || peer.state == ENET_PEER_STATE_DISCONNECT_LATER;
    }
    // What peer `index` really has on the way.
    enet_uint32 on_the_way(std::size_t index) const {
        const ENetPeer& peer = host->peers[index];
        const enet_uint32 added = index < held_back.size() && held_back[index].connect_id == peer.connectID ? held_back[index].bytes : 0;
        return peer.reliableDataInTransit - std::min(added, peer.reliableDataInTransit);
    }
    void hold_back(std::size_t index, enet_uint32 bytes) {
        ENetPeer& peer = host->peers[index];
        held_back[index] = HeldBack{peer.connectID, bytes};
        peer.reliableDataInTransit += bytes;
    }
    // Takes back what was added, unless the peer's connection ended since (which cleared it).
    void release(std::size_t index) {
        ENetPeer& peer = host->peers[index];
        if (sending(peer)) peer.reliableDataInTransit = on_the_way(index);
        held_back[index] = HeldBack{};
    }
    Flow& flow_of(std::size_t index) {
        if (flows.size() < host->peerCount) flows.resize(host->peerCount);
        Flow& flow = flows[index];
        if (flow.connect_id != host->peers[index].connectID) {
            flow = Flow{host->peers[index].connectID, SendWindow(static_cast<std::size_t>(config.send_buffer_size) / 4 * 3)};
            flow.sent = host->peers[index].packetsSent;
            flow.lost = host->peers[index].packetsLost;
        }
        return flow;
    }
    // The peer's flow as the last pump left it; null when it has none yet (or one of an earlier
    // connection in its place).
    const Flow* current_flow(const ENetPeer& peer) const {
        const auto index = static_cast<std::size_t>(&peer - host->peers);
        return index < flows.size() && flows[index].connect_id == peer.connectID ? &flows[index] : nullptr;
    }
    // Before a pump's rounds: nothing new goes out, so that what acknowledgements free (and what
    // late ones make the layer resend) waits for `pace`.
    void shut_windows() {
        held_back.resize(host->peerCount);
        for (std::size_t i = 0; i < host->peerCount; ++i) {
            release(i);
            ENetPeer& peer = host->peers[i];
            if (!sending(peer)) continue;
            keep_answering(i);
            const SendWindow& window = flow_of(i).window;
            peer.windowSize = static_cast<enet_uint32>(window.limit());
            if (window.stalled() || window.takes_little()) make_room_for_oldest(peer);
            hold_back(i, static_cast<enet_uint32>(window_of(peer)));
        }
    }
    // A peer that stopped taking data and takes a piece only in order waits for the oldest one it
    // lacks. The layer sends again what timed out ahead of what waits to go, so once that piece
    // timed out behind pieces sent after it, which fill the window and time out in turn, it would
    // never go again: it goes first, and the pieces sent last are taken back (to go again behind it,
    // in the order they went) until it fits.
    void make_room_for_oldest(ENetPeer& peer) {
        ENetOutgoingCommand* oldest = nullptr;
        const auto earlier = [](const ENetOutgoingCommand& a, const ENetOutgoingCommand& b) {
            if (a.command.header.channelID != b.command.header.channelID)
                return a.command.header.channelID < b.command.header.channelID;
            return static_cast<enet_uint16>(a.reliableSequenceNumber - b.reliableSequenceNumber) >= 0x8000;
        };
        for (ENetListIterator i = enet_list_begin(&peer.outgoingCommands); i != enet_list_end(&peer.outgoingCommands);
             i = enet_list_next(i)) {
            auto* command = reinterpret_cast<ENetOutgoingCommand*>(i);
            if (command->packet != nullptr && command->sendAttempts > 0 && (!oldest || earlier(*command, *oldest))) oldest = command;
        }
        if (!oldest) return;
        // Already on its way again: taking back what went after it would only send that again.
        for (ENetListIterator i = enet_list_begin(&peer.sentReliableCommands); i != enet_list_end(&peer.sentReliableCommands);
             i = enet_list_next(i)) {
            const auto* command = reinterpret_cast<const ENetOutgoingCommand*>(i);
            if (command->packet != nullptr && earlier(*command, *oldest)) return;
        }
        // It goes first: smaller pieces behind it would otherwise take whatever room there is.
        enet_list_insert(enet_list_begin(&peer.outgoingCommands), enet_list_remove(&oldest->outgoingCommandList));
        const auto fits = [&] {
            return peer.reliableDataInTransit + oldest->fragmentLength <= std::max(window_of(peer), std::size_t{peer.mtu});
        };
        bool taken_back = false;
        while (!fits() && !enet_list_empty(&peer.sentReliableCommands)) {
            auto* last = static_cast<ENetOutgoingCommand*>(enet_list_back(&peer.sentReliableCommands));
            if (last->packet == nullptr) break;
            peer.reliableDataInTransit -= last->fragmentLength;
            enet_list_insert(enet_list_next(&oldest->outgoingCommandList), enet_list_remove(&last->outgoingCommandList));
            taken_back = true;
        }
        // As the layer does when it takes a piece off that list.
        if (taken_back && !enet_list_empty(&peer.sentReliableCommands)) {
            const auto* front = static_cast<const ENetOutgoingCommand*>(enet_list_front(&peer.sentReliableCommands));
            peer.nextTimeout = front->sentTime + front->roundTripTimeout;
        }
    }
    // After a long pass of its owner, the acknowledgements that came meanwhile wait in the socket,
    // and the datagram layer, which looks for pieces to send again before it reads them, would send
    // again (and count as lost) pieces they acknowledge: the time since the last pump beyond a
    // pass's counts towards no piece's time to be acknowledged, so that the host's own late pump
    // costs no peer its window. That is only for pieces whose acknowledgement could have come
    // after the last pump read the socket: those sent less than twice the peer's least round trip
    // (and `kLongestPumpInterval`) before it. A host whose every pump is late (a starved process)
    // would otherwise put off sending a lost piece again by each pump's lateness in turn, for as
    // long as it stays late, while the peer (whose round trip then measures seconds) waits for it.
    void discount_late_pump() {
        const enet_uint32 last = host->serviceTime;
        const enet_uint32 since = enet_time_get() - last;
        if (last == 0 || since <= 2 * kPumpIntervalMs || since > 0x7FFFFFFFu) return;
        const enet_uint32 late = since - kPumpIntervalMs;
        for (std::size_t i = 0; i < host->peerCount; ++i) {
            ENetPeer& peer = host->peers[i];
            if (!sending(peer) || enet_list_empty(&peer.sentReliableCommands)) continue;
            const auto least = std::chrono::duration_cast<std::chrono::milliseconds>(flow_of(i).window.least_round_trip());
            const auto round_trip = least.count() > 0 ? static_cast<enet_uint32>(least.count()) : peer.roundTripTime;
            const enet_uint32 answered_within = 2 * round_trip + static_cast<enet_uint32>(kLongestPumpInterval.count());
            bool forgiven = false;
            for (ENetListIterator c = enet_list_begin(&peer.sentReliableCommands); c != enet_list_end(&peer.sentReliableCommands);
                 c = enet_list_next(c)) {
                auto* command = reinterpret_cast<ENetOutgoingCommand*>(c);
                const auto age = static_cast<enet_uint32>(last - command->sentTime);  // at the last pump
                if (age >= answered_within && age < 0x80000000u) continue;
                command->roundTripTimeout += late;
                forgiven = true;
            }
            if (forgiven) peer.nextTimeout += late;
        }
    }
    // The datagram layer gives a peer up when a piece it sent goes unacknowledged too long (its
    // time to wait doubling with each sending), whatever else the peer sends. A connecting side
    // whose owner stopped taking data for a long frame takes no more of it past its backlog but
    // keeps answering (its own thread sends keep-alives) and takes a message now and then: so while
    // the peer is heard from (`PeerStanding::answering`), its pieces are sent again at most every
    // half of the layer's limits (and `kResendStalledEvery`) and its time without an
    // acknowledgement starts again, as an acknowledgement would. What goes again so is what its
    // window's `limit` lets on the way: one that takes far less than it is sent is sent again about
    // what it takes. Whether it takes its data is
    // judged apart, from its progress alone (`let_go_stalled`), whatever else it sends. One not
    // heard from for `kAnswering` is timed out by the layer as before, 5 to 15 s after.
    void keep_answering(std::size_t index) {
        ENetPeer& peer = host->peers[index];
        const Flow& flow = flow_of(index);
        if (!standing.answering(index)) return;
        peer.earliestTimeout = 0;
        // While the peer acknowledges data, a piece that waits the time the layer gives a new one
        // was lost, not held up: it goes again then rather than after a time doubled with each
        // loss, so on a link that loses a few in a hundred at random, pieces lost twice (some of
        // every window's) do not hold up all sent after them (see `holding_limit`).
        auto longest = static_cast<enet_uint32>(
            std::min<std::chrono::milliseconds>(config.timeout_maximum / 2, kResendStalledEvery).count());
        if (!flow.window.stalled() && !flow.window.takes_little())
            longest = std::min(longest, peer.roundTripTime + 4 * peer.roundTripTimeVariance);
        for (ENetListIterator i = enet_list_begin(&peer.sentReliableCommands); i != enet_list_end(&peer.sentReliableCommands);
             i = enet_list_next(i)) {
            auto* command = reinterpret_cast<ENetOutgoingCommand*>(i);
            command->roundTripTimeout = std::min({command->roundTripTimeout, command->roundTripTimeoutLimit / 2, longest});
        }
    }
    // The peer's window after what it acknowledged since the last pump, what the layer sent and
    // sent again, and the round trip the layer measures (see SendWindow). The window is what the
    // layer compares the peer's bytes on the way with; its packet throttle, which would scale it,
    // is kept whole (`configure`).
    void adjust_window(std::size_t index, Clock::time_point now) {
        Flow& flow = flow_of(index);
        ENetPeer& peer = host->peers[index];
        const Connection* c = find(handle_of(&peer));
        const std::uint64_t freed = c ? c->pending->freed : flow.freed;
        const std::uint64_t acknowledged = freed - std::min(freed, flow.freed);
        flow.freed = freed;
        const std::uint64_t handed = c ? c->pending->tracked - c->waiting_bytes : flow.handed;
        // Data the layer gave up waiting for is off the way until it is sent again: only a
        // connection with nothing left to send has nothing to acknowledge.
        const bool idle = c ? c->pending->bytes == 0 : on_the_way(index) == 0;
        // A player's standing: the point before which it took everything, what of it the layer
        // has, what it acknowledged in all, and whether it was heard from.
        if (c && c->listen_side && c->hello_seen && c->state == ConnectionState::Connected) {
            PeerStanding::Seen seen;
            seen.identity = handle_of(&peer);
            seen.address = c->address;
            seen.taken = c->pending->oldest();
            // What it must take to catch up is at most a window: a reader whose window holds what
            // its link passes in seconds is not behind for that.
            seen.handed = std::min<std::uint64_t>(handed, seen.taken + flow.window.window());
            seen.acknowledged = freed;
            seen.heard = flow.heard;
            standing.seen(index, seen);
        } else {
            standing.gone(index);
        }
        flow.heard = false;
        // The layer counts afresh every 10 s.
        const auto since = [](enet_uint32 count, enet_uint32& seen) {
            const enet_uint32 added = count >= seen ? count - seen : count;
            seen = count;
            return added;
        };
        SendWindow::Pass pass;
        pass.now = now;
        pass.handed = handed - std::min(handed, flow.handed);
        flow.handed = handed;
        pass.acknowledged = acknowledged;
        pass.sent = since(peer.packetsSent, flow.sent);
        pass.lost = since(peer.packetsLost, flow.lost);
        pass.waiting = !idle;
        pass.limited = flow.limited;
        pass.round_trip = std::chrono::milliseconds(peer.roundTripTime);
        flow.window.pass(pass);
        std::size_t window = flow.window.limit();
        // A connection closed here delivers its end however full its window is.
        if (closing_at(index)) window = std::max(window, std::size_t{on_the_way(index)} + kLeastPerPump);
        peer.windowSize = static_cast<enet_uint32>(std::min<std::size_t>(window, 0xFFFFFFFFu));
        const auto deviation = static_cast<enet_uint32>(kLeastDeviation.count());
        peer.roundTripTimeVariance = std::max(peer.roundTripTimeVariance, peer.roundTripTime / 8 + deviation);
    }
    // After them: each peer may put more on the way (within its window, and what its send rate
    // allows since the last pump), `kSentPerPump` in all, shared out so that peers wanting less than
    // an even share get what they want and the others split the rest (and each at least
    // `kLeastPerPump`); it is handed over and goes out.
    void pace() {
        const auto now = Clock::now();
        const auto interval = last_pace == Clock::time_point{} ? std::chrono::milliseconds(10)
                                                                : std::min<Clock::duration>(now - last_pace, kLongestPumpInterval);
        // The owner's thread's time, which stands still while its process does not run.
        const Clock::duration owner_ran = system_thread_cpu_time();
        if (last_pace != Clock::time_point{}) standing.pass(now - last_pace, owner_ran - owner_ran_at);
        owner_ran_at = owner_ran;
        last_pace = now;
        const auto rate_allows = static_cast<std::size_t>(
            static_cast<double>(config.send_rate_max) * std::chrono::duration<double>(interval).count());
        wanted.clear();
        for (std::size_t i = 0; i < host->peerCount; ++i) {
            release(i);
            const ENetPeer& peer = host->peers[i];
            if (!sending(peer)) {
                standing.gone(i);
                continue;
            }
            adjust_window(i, now);
            const std::size_t window = window_of(peer);
            const std::size_t room = window - std::min<std::size_t>(window, peer.reliableDataInTransit);
            // Unsent: what the layer holds and what waits to be handed over; a connection that
            // was closed has only the layer's list.
            std::size_t unsent = enet_list_empty(&peer.outgoingCommands) ? 0 : room;
            if (const Connection* c = find(handle_of(&peer)))
                unsent = c->pending->bytes - std::min<std::size_t>(c->pending->bytes, peer.reliableDataInTransit);
            const std::size_t could = std::min(unsent, std::max(rate_allows, kLeastPerPump));
            // Whether its window holds it back, unless the pump's share does so too (below).
            flow_of(i).limited = room < could;
            const std::size_t want = std::min(room, could);
            if (want > kLeastPerPump) wanted.emplace_back(want, i);
        }
        std::sort(wanted.begin(), wanted.end());
        allowance.assign(host->peerCount, kLeastPerPump);
        std::size_t left = kSentPerPump;
        for (std::size_t k = 0; k < wanted.size(); ++k) {
            const auto [want, i] = wanted[k];
            allowance[i] = std::max(std::min(want, left / (wanted.size() - k)), kLeastPerPump);
            left -= std::min(left, allowance[i]);
            // A wider window would not let it send more while the others take their share.
            if (allowance[i] < want) flows[i].limited = false;
        }
        feed_all();
        for (std::size_t i = 0; i < host->peerCount; ++i) {
            const ENetPeer& peer = host->peers[i];
            if (!sending(peer)) continue;
            const std::uint64_t allowed = std::uint64_t{peer.reliableDataInTransit} + allowance[i];
            const std::size_t window = window_of(peer);
            if (allowed < window) hold_back(i, static_cast<enet_uint32>(window - allowed));
        }
        let_go_stalled();
        enet_host_flush(host);
        unflushed = false;
    }
    // The player whose progress stood for `timeout_maximum` is let go, and told why, whatever else
    // it sends (see PeerStanding).
    void let_go_stalled() {
        standing.let_go(verdicts);
        for (const PeerStanding::Verdict& v : verdicts) {
            const ConnectionHandle handle = handle_of(&host->peers[v.slot]);
            if (Connection* c = find(handle); c && c->peer == &host->peers[v.slot])
                let_go(handle, *c, PeerStanding::why(v, false));
        }
    }
    // When every player's place is taken, whether one gives its place to a new one (see
    // PeerStanding::gives_place), and with `now`, it does at once.
    bool give_place(bool now) {
        const auto v = standing.gives_place();
        if (!v) return false;
        const ConnectionHandle handle = handle_of(&host->peers[v->slot]);
        Connection* c = find(handle);
        if (!c || c->peer != &host->peers[v->slot]) return false;
        if (now) {
            standing.gone(v->slot);
            let_go(handle, *c, PeerStanding::why(*v, true));
        }
        return true;
    }
    // What the layer compares a peer's bytes on the way with: the window as its throttle leaves
    // it, or one datagram.
    static std::size_t window_of(const ENetPeer& peer) {
        return std::max<std::size_t>(std::size_t{peer.packetThrottle} * peer.windowSize / ENET_PEER_PACKET_THROTTLE_SCALE, peer.mtu);
    }
    // Listen side: what the peer at `index` may send in this pump (`pace`), or the least share
    // before it was paced.
    std::size_t may_send(std::size_t index) const { return index < allowance.size() ? allowance[index] : kLeastPerPump; }
    // Listen side: what the datagram layer may hold of a connection's messages now, sent or not:
    // what its peer's window lets it have on the way, as much again to show that it has more to
    // send (its window grows only then), and what it may send in this pump.
    std::size_t holding_limit(const Connection& c) const {
        if (!listening || !c.peer) return kHeldByLayer;
        const auto index = static_cast<std::size_t>(c.peer - host->peers);
        const Flow* flow = current_flow(*c.peer);
        const std::size_t window = flow ? flow->window.window() : kLeastWindow;
        const std::size_t may = may_send(index);
        // One that reads in bursts takes what waited after each pause, which grows no window: as
        // much again would only be held while it does not read, and its window filled each pump
        // with a little more to show that it has more to send is enough.
        const std::size_t limit =
            flow && flow->window.reads_in_bursts(last_pace) ? window + kLeastPerPump : std::max(kHeldByLayer, 2 * window + may);
        return std::min<std::size_t>(limit, static_cast<std::size_t>(config.send_buffer_size));
    }
    // Listen side: how far past the oldest message it has not acknowledged a peer is let hold
    // messages. Behind a lost piece the peer holds what came after it; the piece goes again a
    // round trip and some after it was first sent and is acknowledged a round trip after that, so
    // with four windows a peer that loses a few pieces in a hundred takes about as much as one that
    // loses none. What its datagram layer holds is bounded still (`kClientWaitingData`). That is
    // the peer's to hold, not the owner's: one that reads in bursts (its window small) is let the
    // same four windows.
    std::size_t span_limit(const Connection& c) const {
        if (!listening || !c.peer) return kHeldByLayer;
        const Flow* flow = current_flow(*c.peer);
        if (!flow) return holding_limit(c);
        const auto index = static_cast<std::size_t>(c.peer - host->peers);
        const std::size_t may = may_send(index);
        const std::size_t largest_window = static_cast<std::size_t>(config.send_buffer_size) / 4 * 3;
        return std::min({std::max(kHeldByLayer, 4 * flow->window.window() + may), 4 * largest_window, kClientWaitingData / 4 * 3});
    }

    // Client: asks the listen socket for its token, again every little while until it answers.
    void ask_for_token() {
        const bool asking = std::any_of(connections.begin(), connections.end(), [](const auto& e) { return e.second.asking; });
        const auto now = Clock::now();
        if (!asking || token || now < next_ask) return;
        next_ask = now + kAskEvery;
        const auto bytes = first_round::request(nonce, kProtocolVersion);
        ENetAddress to{};
        to.host = ENET_HOST_TO_NET_32(remote.ipv4);
        to.port = remote.port;
        ENetBuffer buffer{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        enet_socket_send(host->socket, &to, &buffer, 1);
    }

    // Client: once the token came, the connect request carrying it goes out at once.
    void connect_with_token() {
        if (!token) return;
        for (auto& [handle, c] : connections) {
            if (!c.asking) continue;
            c.asking = false;
            ENetPeer* peer = first_round::connect(host, remote.ipv4, remote.port, kChannels, *token);
            if (!peer) return fail(handle, c, "no connection could be started");
            c.peer = peer;
            peer->data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
            configure_timeouts(peer);
            enet_host_flush(host);
            return;
        }
    }

    // Listen side: answers a first-round request with the token of the address and port it came
    // from; false when it is not one. Every request is answered: the answer is smaller than the
    // request, so whoever writes an address into requests makes the listen side send that address
    // less than was sent in its name, and cannot use up the answers of a client that lives there.
    bool answer_request(std::span<const std::uint8_t> bytes, const ENetAddress& from) {
        const auto asked = first_round::read_request(bytes, kProtocolVersion);
        if (!asked || !mint) return false;
        const auto now = Clock::now();
        const std::uint32_t ipv4 = ENET_NET_TO_HOST_32(from.host);
        const auto reply = first_round::answer(*asked, mint->make(ipv4, from.port, now));
        ENetBuffer buffer{const_cast<std::uint8_t*>(reply.data()), reply.size()};
        enet_socket_send(host->socket, &from, &buffer, 1);
        return true;
    }

    // Client: takes the token from the listen socket's answer to this end's request.
    bool take_answer(std::span<const std::uint8_t> bytes, const ENetAddress& from) {
        if (ENET_NET_TO_HOST_32(from.host) != remote.ipv4 || from.port != remote.port || token) return false;
        token = first_round::read_answer(bytes, nonce);
        return token.has_value();
    }

    // Listen side: what the datagram layer holds of messages that are not whole yet is bounded per
    // peer and in all. A message cut short can never be delivered and every later one of its peer
    // waits behind it, so dropping one ends its connection: a peer at its own bound is let go, and
    // beyond the total the peer that has held unfinished messages the longest goes first (an honest
    // peer's messages are whole within a round trip or two, so it is rarely the oldest).
    void bound_unfinished() {
        const auto now = Clock::now();
        unfinished_since.resize(host->peerCount);
        std::size_t total = 0;
        for (std::size_t i = 0; i < host->peerCount; ++i) {
            ENetPeer& peer = host->peers[i];
            if (peer.totalWaitingData == 0) {
                unfinished_since[i] = Clock::time_point{};
                continue;
            }
            if (unfinished_since[i] == Clock::time_point{}) unfinished_since[i] = now;
            if (peer.totalWaitingData >= config.unfinished_bytes_per_peer) {
                let_go_unfinished(i);
                continue;
            }
            total += peer.totalWaitingData;
        }
        while (total > config.unfinished_bytes_total) {
            std::size_t oldest = host->peerCount;
            for (std::size_t i = 0; i < host->peerCount; ++i) {
                if (host->peers[i].totalWaitingData == 0) continue;
                if (oldest == host->peerCount || unfinished_since[i] < unfinished_since[oldest]) oldest = i;
            }
            if (oldest == host->peerCount) break;
            total -= std::min(total, host->peers[oldest].totalWaitingData);
            let_go_unfinished(oldest);
        }
    }
    void let_go_unfinished(std::size_t index) {
        ENetPeer& peer = host->peers[index];
        const std::size_t held = peer.totalWaitingData;
        const ConnectionHandle handle = handle_of(&peer);
        Connection* c = find(handle);
        if (c && c->peer == &peer) {
            // Lines only for players the owner knows of: a connection that never greeted goes quietly.
            if (c->hello_seen) {
                say("Unfinished messages of connection " + std::to_string(handle) + " over the limit: " +
                    std::to_string(held) + " bytes.\n");
            }
            fail(handle, *c, "unfinished messages over the limit");
        } else {
            peer.data = nullptr;
            enet_peer_reset(&peer);
        }
        unfinished_since[index] = Clock::time_point{};
    }

    static bool ending(const ENetPeer& peer) {
        return peer.state == ENET_PEER_STATE_DISCONNECT_LATER || peer.state == ENET_PEER_STATE_DISCONNECTING;
    }
    // Whether peer `index` still delivers the end of a connection closed here.
    bool closing_at(std::size_t index) const {
        return index < closing.size() && closing[index].since != Clock::time_point{} &&
               closing[index].connect_id == host->peers[index].connectID && ending(host->peers[index]);
    }
    void mark_closing(const ENetPeer& peer, std::vector<std::uint8_t> end, bool stalled) {
        closing.resize(host->peerCount);
        const auto now = Clock::now();
        closing[static_cast<std::size_t>(&peer - host->peers)] =
            Closing{peer.connectID, now, stalled ? std::move(end) : std::vector<std::uint8_t>{}, now + kEndAgainEvery};
    }
    // A peer that has not taken its end within `close_linger` (it reads nothing, or is gone) is
    // let go without it.
    void let_go_closing(Clock::time_point now) {
        for (std::size_t i = 0; i < closing.size(); ++i) {
            Closing& c = closing[i];
            if (c.since == Clock::time_point{}) continue;
            if (closing_at(i) && now - c.since > config.close_linger) enet_peer_disconnect_now(&host->peers[i], kOrderlyClose);
            if (!closing_at(i)) {
                c = Closing{};
                continue;
            }
            if (!c.end.empty() && now >= c.again) {
                send_again(host->peers[i], c.end);
                c.again = now + kEndAgainEvery;
            }
        }
    }
    // Sends a control message once more, unsequenced: it is taken whatever the peer misses of the
    // channel's messages before it (the first sending among them), and not sent again by the layer.
    void send_again(ENetPeer& peer, const std::vector<std::uint8_t>& bytes) {
        if (queue_control(peer, bytes, false)) unflushed = true;
    }
    // Queues a control message of one piece as the layer's own send does, which refuses once the
    // peer is on its way out: reliable, or unsequenced and never sent again.
    static bool queue_control(ENetPeer& peer, const std::vector<std::uint8_t>& bytes, bool reliable) {
        ENetPacket* packet =
            enet_packet_create(bytes.data(), bytes.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNSEQUENCED);
        if (!packet) return false;
        ENetProtocol command{};
        const int kind = reliable ? ENET_PROTOCOL_COMMAND_SEND_RELIABLE : ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED;
        const int flag = reliable ? ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE : ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED;
        command.header.command = static_cast<enet_uint8>(kind | flag);
        command.header.channelID = kControlChannel;
        const enet_uint16 length = ENET_HOST_TO_NET_16(static_cast<enet_uint16>(packet->dataLength));
        if (reliable) command.sendReliable.dataLength = length;
        else command.sendUnsequenced.dataLength = length;
        if (!enet_peer_queue_outgoing_command(&peer, &command, packet, 0, static_cast<enet_uint16>(packet->dataLength))) {
            enet_packet_destroy(packet);
            return false;
        }
        return true;
    }
    // Listen side: whether, as of the last pump, the peer had data on the way and acknowledged none
    // for longer than its round trip explains. Judged at the pump, when acknowledgements are read,
    // so a long pass since does not make a peer that keeps up look stalled.
    bool stalled(const ENetPeer& peer) const {
        const Flow* flow = current_flow(peer);
        return flow && flow->window.stalled();
    }
    // Drops everything but the control channel's messages that the datagram layer still has for the
    // peer, sent and not acknowledged or not sent yet (the data channel's, and its own pings), as it
    // drops them when they are acknowledged or the peer resets. As after an acknowledgement, the
    // peer's time without one counts again from what is sent next: what went unacknowledged for long
    // before, sent again and again into a full socket, does not end the peer before its end could
    // reach it.
    static void drop_data(ENetPeer& peer) {
        for (ENetList* list : {&peer.outgoingCommands, &peer.sentReliableCommands}) {
            for (ENetListIterator i = enet_list_begin(list); i != enet_list_end(list);) {
                auto* command = reinterpret_cast<ENetOutgoingCommand*>(i);
                i = enet_list_next(i);
                if (command->command.header.channelID == kControlChannel) continue;
                const bool on_the_way = list == &peer.sentReliableCommands;
                if (on_the_way && command->packet && command->command.header.channelID == kDataChannel) {
                    peer.reliableDataInTransit -= std::min(peer.reliableDataInTransit, enet_uint32{command->fragmentLength});
                    ENetChannel& channel = peer.channels[kDataChannel];
                    const enet_uint16 window = command->reliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;
                    if (channel.reliableWindows[window] > 0 && --channel.reliableWindows[window] == 0)
                        channel.usedReliableWindows &= static_cast<enet_uint16>(~(1u << window));
                }
                enet_list_remove(&command->outgoingCommandList);
                if (ENetPacket* packet = command->packet; packet && --packet->referenceCount == 0) enet_packet_destroy(packet);
                enet_free(command);
            }
        }
        peer.earliestTimeout = 0;
    }
    // Listen side: a connect request that got a handshake place needs a peer of the datagram layer;
    // when none is free, the connection closed here the longest ago gives its peer up at once.
    void free_a_peer() {
        std::size_t oldest = host->peerCount;
        for (std::size_t i = 0; i < host->peerCount; ++i) {
            if (host->peers[i].state == ENET_PEER_STATE_DISCONNECTED) return;
            if (closing_at(i) && (oldest == host->peerCount || closing[i].since < closing[oldest].since)) oldest = i;
        }
        if (oldest == host->peerCount) return;
        closing[oldest] = Closing{};
        enet_peer_reset(&host->peers[oldest]);
    }

    // A connecting side is pumped by its owner once a frame, and a loaded machine may space
    // frames seconds apart. Between them this thread acknowledges what arrives, answers keep-alives
    // and sends what the peer's acknowledgements let through, as soon as datagrams come (or every
    // few milliseconds for the layer's timers), so that neither the connection's health nor how
    // fast data reaches the owner depends on its frame rate. Received messages wait in the inbox.
    void serve() {
        constexpr enet_uint32 kWaitMs = 5;
        while (!stopping.load(std::memory_order_relaxed)) {
            enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE;
            enet_socket_wait(host->socket, &condition, kWaitMs);
            std::lock_guard lock(mutex);
            if (stopping.load(std::memory_order_relaxed)) break;
            pump_once();
        }
    }
    void stop_service() {
        if (!service.joinable()) return;
        stopping = true;
        service.join();
    }

    static ConnectionHandle handle_of(const ENetPeer* peer) {
        return static_cast<ConnectionHandle>(reinterpret_cast<std::uintptr_t>(peer->data));
    }
    Connection* find(ConnectionHandle handle) {
        auto it = connections.find(handle);
        return it == connections.end() ? nullptr : &it->second;
    }
    const Connection* find(ConnectionHandle handle) const {
        auto it = connections.find(handle);
        return it == connections.end() ? nullptr : &it->second;
    }

    void configure_timeouts(ENetPeer* peer) const {
        enet_peer_timeout(peer, ENET_PEER_TIMEOUT_LIMIT, static_cast<enet_uint32>(config.timeout_minimum.count()),
                          static_cast<enet_uint32>(config.timeout_maximum.count()));
        enet_peer_ping_interval(peer, static_cast<enet_uint32>(config.ping_interval.count()));
    }
    // Once connected.
    void configure(ENetPeer* peer) const {
        configure_timeouts(peer);
        // Never slow down on round-trip jitter: the send budget above already paces the data.
        enet_peer_throttle_configure(peer, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_SCALE, 0);
    }

    ConnectionHandle add(Connection c) {
        const ConnectionHandle handle = next_handle++;
        if (next_handle == kInvalidConnection) next_handle = 1;
        if (c.peer) c.peer->data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
        connections.emplace(handle, std::move(c));
        return handle;
    }

    bool send_control(ENetPeer* peer, const std::vector<std::uint8_t>& bytes) {
        ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        if (!packet) return false;
        if (enet_peer_send(peer, kControlChannel, packet) < 0) {
            enet_packet_destroy(packet);
            return false;
        }
        return true;
    }

    // Sends a control message ahead of everything not yet sent to the peer, with room in its
    // window however full that is: on a channel of its own, it is delivered ahead of them too.
    void send_ahead(ENetPeer& peer, const std::vector<std::uint8_t>& bytes) {
        if (!queue_control(peer, bytes, true)) return;
        ENetList& queue = peer.outgoingCommands;
        ENetListIterator queued = enet_list_previous(enet_list_end(&queue));
        if (queued != enet_list_begin(&queue) &&
            reinterpret_cast<ENetOutgoingCommand*>(queued)->command.header.channelID == kControlChannel) {
            enet_list_remove(queued);
            enet_list_insert(enet_list_begin(&queue), queued);
        }
        const auto index = static_cast<std::size_t>(&peer - host->peers);
        if (listening && index < held_back.size()) release(index);
        // Until the next pump, when a closing peer's window is set again: on a listen side that
        // paces its peers, only a little more than the end goes out now.
        const std::size_t room = std::size_t{peer.reliableDataInTransit} + kLeastPerPump;
        peer.windowSize = static_cast<enet_uint32>(
            std::min<std::size_t>(listening ? room : std::max<std::size_t>(peer.windowSize, room), 0xFFFFFFFFu));
    }

    static void drop_waiting(Connection& c) {
        for (ENetPacket* p : c.waiting) enet_packet_destroy(p);
        c.waiting.clear();
        c.waiting_bytes = 0;
    }

    // Whether the datagram layer takes a message of `length` more of the connection's now: what it
    // holds of them, counted from the oldest not yet acknowledged, stays within `holding_limit` (any
    // one message when it holds none), and on the listen side, what it has of them not yet sent
    // stays within what the peer may send this pump (any one message when everything was sent).
    bool layer_takes(const Connection& c, std::size_t length) const {
        const std::size_t held = c.pending->bytes - c.waiting_bytes;
        // Counted from the oldest message not acknowledged, what the peer may have received after
        // it included: that is what it holds while it waits for a lost one.
        const std::uint64_t span = c.pending->tracked - c.waiting_bytes - c.pending->oldest();
        if (held > 0 && (held + length > holding_limit(c) || span + length > span_limit(c))) return false;
        if (!listening) return true;
        const auto index = static_cast<std::size_t>(c.peer - host->peers);
        const std::size_t unsent = held - std::min<std::size_t>(held, on_the_way(index));
        const std::size_t may = may_send(index);
        return unsent == 0 || unsent + length <= may;
    }

    // Hands a connected peer's waiting messages to the datagram layer while it takes them, or all
    // of them (before the connection's end).
    void feed(Connection& c, bool all = false) {
        if (!c.peer || c.state == ConnectionState::Connecting) return;
        while (!c.waiting.empty()) {
            ENetPacket* packet = c.waiting.front();
            if (!all && !layer_takes(c, packet->dataLength)) return;
            c.waiting.pop_front();
            c.waiting_bytes -= packet->dataLength;
            // Only a peer on its way out refuses a message, which is lost with it.
            if (enet_peer_send(c.peer, kDataChannel, packet) < 0) enet_packet_destroy(packet);
            else ++c.data_sent;
            unflushed = true;
        }
    }
    // Acknowledgements and keep-alives go out with every pump; only new data needs sending here.
    void flush() {
        std::optional<SendBatch> batch;
        if (listening) batch.emplace();
        feed_all();
        if (unflushed) enet_host_flush(host);
        unflushed = false;
    }
    void feed_all() {
        for (auto& [handle, c] : connections)
            if (!c.waiting.empty()) feed(c);
    }

    void report(ConnectionHandle handle, const Connection& c) {
        changes.push_back(StatusChange{handle, c.peer_id, c.state, c.end_reason, c.end_debug, ENET_NET_TO_HOST_32(c.address)});
    }

    // The connection ends here: the peer is told at once and the owner sees the state.
    void fail(ConnectionHandle handle, Connection& c, std::string debug) {
        c.asking = false;  // an ended connection asks for no token and opens nothing
        if (c.peer) {
            c.peer->data = nullptr;
            enet_peer_disconnect_now(c.peer, kOrderlyClose);
            c.peer = nullptr;
        }
        drop_waiting(c);
        c.end_debug = std::move(debug);
        end(handle, c, ConnectionState::ProblemDetectedLocally);
    }

    // Ends the connection at its peer: the reason and `debug`, then the datagram layer's end. What
    // was handed over before reaches a peer that takes what it is sent before the end takes effect
    // there. A peer that has stopped taking it is sent only the end: what it would not take is
    // dropped, and the end takes effect at once. The connection has no peer afterwards.
    void send_end(Connection& c, std::int32_t reason, std::string_view debug) {
        ENetPeer* peer = c.peer;
        // A peer whose own end the layer is taking (its queues are gone: it sent the layer's end)
        // hears nothing more.
        if (peer->state == ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT || peer->state == ENET_PEER_STATE_ZOMBIE ||
            peer->state == ENET_PEER_STATE_DISCONNECTED) {
            peer->data = nullptr;
            c.peer = nullptr;
            return;
        }
        std::vector<std::uint8_t> bytes{kClose};
        put_le(bytes, static_cast<std::uint32_t>(reason), 4);
        const std::string_view text = debug.substr(0, kMaxDebugBytes);
        bytes.push_back(static_cast<std::uint8_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        const bool stopped = listening && stalled(*peer);
        if (stopped) {
            drop_waiting(c);
            drop_data(*peer);
        } else {
            feed(c, true);
        }
        put_le(bytes, stopped ? 0 : c.data_sent, 8);
        // The reason goes ahead of whatever the peer has not taken yet, so a peer that reads at
        // all learns it however far behind it is.
        send_ahead(*peer, bytes);
        peer->data = nullptr;
        // The datagram layer's end goes out once everything before it is acknowledged.
        enet_peer_disconnect_later(peer, kOrderlyClose);
        // It all goes out with the next flush or pump, with everything else sent then: a flush
        // walks every peer, and many connections may end in one pump.
        unflushed = true;
        if (ending(*peer)) mark_closing(*peer, std::move(bytes), stopped);
        c.peer = nullptr;
    }
    // Listen side: the connection ends here as a local problem that the owner is told of, and the
    // peer is told why as when the owner closes it.
    void let_go(ConnectionHandle handle, Connection& c, std::string why) {
        if (c.peer) send_end(c, kEndReasonApplication, why);
        c.end_debug = std::move(why);
        end(handle, c, ConnectionState::ProblemDetectedLocally);
    }

    void forget(ConnectionHandle handle) {
        auto it = connections.find(handle);
        if (it == connections.end()) return;
        if (it->second.peer) it->second.peer->data = nullptr;
        drop_waiting(it->second);
        it->second.pending->orphan();
        connections.erase(it);
        std::erase_if(changes, [&](const StatusChange& s) { return s.connection == handle; });
    }

    void on_connect(ENetEvent& event) {
        ENetPeer* peer = event.peer;
        if (!listening) {
            // Our own connection reached the listen side: say who we are.
            Connection* c = find(handle_of(peer));
            if (!c) return;
            configure(peer);
            std::vector<std::uint8_t> hello{kHello};
            put_le(hello, kProtocolVersion, 2);
            put_le(hello, own_id, 8);
            if (!send_control(peer, hello)) return fail(handle_of(peer), *c, "the greeting could not be sent");
            // The host has the whole time to welcome the greeting, however late this end sent it.
            c->deadline = Clock::now() + config.handshake_timeout;
            return;
        }
        // The filter let the request through: it returned its address's token.
        const Clock::time_point requested = requested_at(*peer);
        requests.erase({peer->address.host, peer->address.port});
        if (greeted() >= config.max_connections && !give_place(false)) {
            say_full(peer->address);
            peer->data = nullptr;
            enet_peer_disconnect_now(peer, kOrderlyClose);
            return;
        }
        configure(peer);
        Connection c;
        c.peer = peer;
        c.listen_side = true;
        c.address = peer->address.host;
        c.state = ConnectionState::None;
        c.deadline = Clock::now() + config.handshake_timeout;
        c.requested = requested == Clock::time_point{} ? Clock::now() : requested;
        add(std::move(c));
    }

    // Connections that said who they are and have not ended: players, and those the owner has yet
    // to accept or refuse.
    std::size_t greeted() const {
        return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(), [](const auto& e) {
            return e.second.hello_seen && !ended(e.second.state);
        }));
    }
    void say_full(const ENetAddress& from) {
        char ip[64] = "?";
        enet_address_get_host_ip(&from, ip, sizeof ip);
        say_refused(from.host, Refused::TooManyConnections,
                    "Refused a connection from " + std::string(ip) + ":" + std::to_string(from.port) +
                        ": too many connections.\n");
    }

    void on_control(ConnectionHandle handle, Connection& c, std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return fail(handle, c, "empty control message");
        switch (bytes[0]) {
            case kHello:
                if (!c.listen_side || c.hello_seen || bytes.size() != 11 || get_le(bytes.data() + 1, 2) != kProtocolVersion) {
                    return fail(handle, c, "bad greeting");
                }
                // Connections that never greet hold a place at most, not one of the players'.
                if (greeted() >= config.max_connections && !give_place(true)) {
                    say_full(c.peer->address);
                    return fail(handle, c, "too many connections");
                }
                if (!admit_id(c.address, get_le(bytes.data() + 3, 8))) {
                    say_refused(c.address, Refused::TooManyIds, "Refused a connection: too many new player ids from one address.\n");
                    return fail(handle, c, "too many new player ids from this address");
                }
                c.hello_seen = true;
                // A place taken for a connection that says who it is was needed: the address may
                // take another at once (players behind one address joining together).
                took_places.erase(c.address);
                c.peer_id = get_le(bytes.data() + 3, 8);
                c.state = ConnectionState::Connecting;
                report(handle, c);
                return;
            case kWelcome:
                if (c.listen_side || c.state != ConnectionState::Connecting || bytes.size() != 9) {
                    return fail(handle, c, "bad welcome");
                }
                c.peer_id = get_le(bytes.data() + 1, 8);
                c.state = ConnectionState::Connected;
                feed(c);
                return;
            case kClose:
                if (bytes.size() < 6 || bytes.size() != 6u + bytes[5] + 8u) return fail(handle, c, "bad close message");
                if (ended(c.state) || c.end_after) return;
                // Closed by the peer once the data it sent before the end came (its end travels
                // ahead of data that a slow reader has not taken yet); the datagram layer's end
                // follows.
                c.end_reason = static_cast<std::int32_t>(get_le(bytes.data() + 1, 4));
                c.end_debug.assign(reinterpret_cast<const char*>(bytes.data() + 6), bytes[5]);
                c.end_after = get_le(bytes.data() + 6 + bytes[5], 8);
                if (c.data_received >= *c.end_after) end(handle, c, ConnectionState::ClosedByPeer);
                return;
            default: return fail(handle, c, "unknown control message");
        }
    }

    void on_receive(ENetEvent& event) {
        Message message(event.packet);
        const ConnectionHandle handle = handle_of(event.peer);
        Connection* c = find(handle);
        if (!c || !c->peer) return;
        if (event.channelID == kControlChannel) return on_control(handle, *c, message.data());
        // Data only on an accepted connection (the listen side) or once the greeting went out.
        if (c->listen_side && c->state != ConnectionState::Connected) return fail(handle, *c, "data before the handshake");
        if (c->state != ConnectionState::Connected && c->state != ConnectionState::Connecting) return;
        c->inbox_bytes += message.data().size();
        c->inbox.push_back(std::move(message));
        ++c->data_received;
        c->trickling = false;
        if (c->end_after && c->data_received >= *c->end_after) return end(handle, *c, ConnectionState::ClosedByPeer);
        // A connecting side takes no data past its backlog (the filter), so only a listen side's
        // peer that sends past it is cut off.
        if (c->listen_side && backlogged(*c)) {
            say("Receive backlog of connection " + std::to_string(handle) + " exceeded: " +
                std::to_string(c->inbox.size()) + " messages, " + std::to_string(c->inbox_bytes) + " bytes.\n");
            fail(handle, *c, "Receive backlog exceeded");
        }
    }

    // Connecting side past its backlog: whether data is taken all the same, until one message is
    // whole, every `kTrickleEvery`. The host lets go of a peer that takes none of its data for its
    // timeout, and sends a peer that stopped taking it what it has on the way again every second
    // or so, so a game in a long frame goes on taking a little and keeps its connection; one whose
    // frame outlasts `kTrickledMost` such messages takes nothing more, and is let go.
    bool trickle(Connection& c) const {
        if (!c.trickling && c.trickled < kTrickledMost && Clock::now() - c.trickled_at >= kTrickleEvery) {
            c.trickling = true;
            c.trickled_at = Clock::now();
        }
        return c.trickling;
    }

    bool backlogged(const Connection& c) const {
        return c.inbox.size() > config.receive_backlog_messages || c.inbox_bytes > config.receive_backlog_bytes;
    }

    void on_disconnect(ENetEvent& event) {
        const ConnectionHandle handle = handle_of(event.peer);
        Connection* c = find(handle);
        if (!c) return;
        c->peer = nullptr;
        drop_waiting(*c);
        if (ended(c->state)) return;  // the peer's close came first
        // A peer whose end came ahead of its last data closed the connection, whatever is missing.
        if (event.data != 0 || c->end_after) {
            end(handle, *c, ConnectionState::ClosedByPeer);
        } else {
            c->end_debug = "timed out";
            end(handle, *c, ConnectionState::ProblemDetectedLocally);
        }
    }

    static bool ended(ConnectionState state) {
        return state == ConnectionState::ClosedByPeer || state == ConnectionState::ProblemDetectedLocally;
    }

    // The connection's end as the owner sees it; the listen side reports it when the owner knew of
    // the connection, and forgets it otherwise, with its peer.
    void end(ConnectionHandle handle, Connection& c, ConnectionState state) {
        c.state = state;
        if (!c.listen_side) return;
        if (c.hello_seen) return report(handle, c);
        if (c.peer) {
            c.peer->data = nullptr;
            enet_peer_disconnect_now(c.peer, kOrderlyClose);
            c.peer = nullptr;
        }
        forget(handle);
    }

    Clock::time_point requested_at(const ENetPeer& peer) const {
        auto it = requests.find({peer.address.host, peer.address.port});
        return it == requests.end() ? Clock::time_point{} : it->second;
    }

    // A place of a connection that has not finished its handshake: in the datagram layer's (`peer`)
    // or waiting for the greeting (`handle`), since its connect request came.
    struct Place {
        enet_uint32 address = 0;
        Clock::time_point since;
        ENetPeer* peer = nullptr;
        ConnectionHandle handle = kInvalidConnection;
    };
    std::vector<Place> places() {
        std::vector<Place> out;
        for (std::size_t i = 0; i < host->peerCount; ++i) {
            ENetPeer& peer = host->peers[i];
            if (connecting(peer)) out.push_back(Place{peer.address.host, requested_at(peer), &peer, kInvalidConnection});
        }
        for (const auto& [handle, c] : connections)
            if (c.listen_side && !c.hello_seen && c.peer) out.push_back(Place{c.address, c.requested, nullptr, handle});
        return out;
    }

    // Listen side: whether a new connect request from `address` gets a place. An address holds at
    // most its share. When all places are taken, the oldest place of the address that holds the
    // most goes to an address that holds fewer and took no place this way lately (for a connection
    // that did not greet since): holders then
    // need as many addresses as there are places, a newcomer's place, the newest, goes after the
    // older ones, and addresses that take places from each other do so at a bounded pace.
    // Otherwise the request waits for a free place (its client sends it again).
    bool make_room(enet_uint32 address) {
        const std::vector<Place> taken = places();
        std::map<enet_uint32, std::size_t> held;
        for (const Place& p : taken) ++held[p.address];
        const std::size_t own = held[address];
        if (own >= config.max_handshakes_per_address) return false;
        if (taken.size() < config.max_pending_handshakes) return true;
        std::size_t most = 0;
        for (const auto& [from, n] : held) most = std::max(most, n);
        if (most <= own) return false;
        const auto now = Clock::now();
        std::erase_if(took_places, [&](const auto& e) { return now - e.second >= config.place_taken_every; });
        // Each entry is a place taken within that time: as many as requests from real addresses.
        constexpr std::size_t kMaxTakers = 4096;
        if (took_places.contains(address) || took_places.size() >= kMaxTakers) return false;
        took_places.emplace(address, now);
        const Place* oldest = nullptr;
        for (const Place& p : taken)
            if (held[p.address] == most && (!oldest || p.since < oldest->since)) oldest = &p;
        if (oldest->peer) {
            requests.erase({oldest->peer->address.host, oldest->peer->address.port});
            enet_peer_reset(oldest->peer);
        } else if (Connection* c = find(oldest->handle)) {
            fail(oldest->handle, *c, "its handshake's place went to another address");
        }
        return true;
    }

    // The filter in front of the datagram layer: 0 lets a datagram through, 1 takes it (first-round
    // datagrams are handled here) or drops it. Only a datagram from a live connection's address, or
    // a connect request with its address's token that gets a handshake place, is worth the layer's
    // work.
    static int ENET_CALLBACK filter(ENetHost* host, ENetEvent*) {
        Impl* self = pumping;
        if (!self || self->host != host) return 0;
        ++self->datagrams;
        const auto drop = [&] {
            ++self->dropped;
            return 1;
        };
        const std::size_t length = host->receivedDataLength;
        const enet_uint8* data = host->receivedData;
        if (length < 2) return drop();
        const std::span<const std::uint8_t> bytes(data, length);
        if (first_round::is_first_round(bytes)) {
            const bool taken = self->listening ? self->answer_request(bytes, host->receivedAddress)
                                               : self->take_answer(bytes, host->receivedAddress);
            return taken ? 1 : drop();
        }
        const enet_uint16 word = static_cast<enet_uint16>((data[0] << 8) | data[1]);
        const enet_uint16 flags = word & ENET_PROTOCOL_HEADER_FLAG_MASK;
        if (flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) return drop();  // no compressor is set
        const enet_uint16 peer_id = word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
        if (peer_id == ENET_PROTOCOL_MAXIMUM_PEER_ID) {
            if (!self->listening) return drop();
            const std::size_t header = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? 4 : 2;
            if (length < header + sizeof(ENetProtocolConnect)) return drop();
            if ((data[header] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT) return drop();
            const enet_uint32 from = host->receivedAddress.host;
            const enet_uint16 port = host->receivedAddress.port;
            const auto now = Clock::now();
            if (!self->mint->takes(ENET_NET_TO_HOST_32(from), port, first_round::carried(bytes.subspan(header)), now))
                return drop();
            ENetProtocolConnect connect;
            std::memcpy(&connect, data + header, sizeof connect);
            // A repeated request of a connection already under way is the layer's to answer; one
            // with another connection id from the same port is a new request.
            for (std::size_t i = 0; i < host->peerCount; ++i) {
                const ENetPeer& peer = host->peers[i];
                if (peer.address.host == from && peer.address.port == port && connecting(peer) &&
                    peer.connectID == connect.connectID)
                    return 0;
            }
            const enet_uint32 channels = ENET_NET_TO_HOST_32(connect.channelCount);
            if (channels < ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT || channels > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT)
                return drop();
            if (!self->make_room(from)) return drop();
            self->free_a_peer();
            self->requests[{from, port}] = now;
            return 0;
        }
        if (peer_id >= host->peerCount) return drop();
        const ENetPeer& peer = host->peers[peer_id];
        if (peer.state == ENET_PEER_STATE_DISCONNECTED || peer.state == ENET_PEER_STATE_ZOMBIE) return drop();
        if (peer.address.host != host->receivedAddress.host || peer.address.port != host->receivedAddress.port)
            return drop();
        const std::size_t header = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? 4 : 2;
        if (self->listening) {
            if (sending(peer)) self->flow_of(peer_id).heard = true;
            // The layer sees only what arrives in order; over its share a peer's data is lost, as
            // far as the peer can tell, and it sends it again later. Its acknowledgements count.
            std::size_t& taken = self->taken[peer_id];
            const std::size_t kept = in_order(peer, std::span(host->receivedData, length), header, taken < self->share);
            if (kept <= header) return drop();
            host->receivedDataLength = kept;
            taken += kept;
        } else if (Connection* c = self->find(handle_of(&peer)); c && self->backlogged(*c)) {
            // The owner has not taken what came: more data is lost, as far as the host can tell,
            // and sent again once there is room, rather than piling up here (but for a message now
            // and then). Acknowledgements and keep-alives still count.
            // Of a datagram let through, only what comes in order is kept: the missing piece may
            // come behind later ones that a host sends again.
            const bool trickling = self->trickle(*c);
            const std::size_t kept =
                in_order(peer, std::span(host->receivedData, length), header, trickling, trickling);
            if (trickling) c->trickled += kept - std::min(kept, header);
            if (kept <= header) return drop();
            host->receivedDataLength = kept;
        }
        return 0;
    }

    // A channel's reliable data as the datagram layer holds it: everything up to `last` arrived,
    // and the message of `fragments` pieces from `start` on, when there is one, has its first
    // `next` pieces; `held` messages wait (counted up to one past `kHeldAheadOfGap`).
    struct Ordered {
        enet_uint16 last = 0;
        bool whole = true;
        enet_uint16 start = 0;
        enet_uint32 fragments = 0, next = 0;
        std::size_t held = 0;

        static Ordered of(const ENetChannel& channel) {
            Ordered o{channel.incomingReliableSequenceNumber};
            auto& waiting = const_cast<ENetList&>(channel.incomingReliableCommands);
            if (enet_list_empty(&waiting)) return o;
            for (ENetListIterator i = enet_list_begin(&waiting); i != enet_list_end(&waiting) && o.held <= kHeldAheadOfGap;
                 i = enet_list_next(i))
                ++o.held;
            const auto* first = static_cast<const ENetIncomingCommand*>(enet_list_front(&waiting));
            if (first->reliableSequenceNumber != static_cast<enet_uint16>(o.last + 1) || first->fragmentsRemaining == 0)
                return o;
            o.whole = false;
            o.start = first->reliableSequenceNumber;
            o.fragments = first->fragmentCount;
            // The pieces that came, from the first on without a gap, a word of the bitmap at a time.
            while (o.next < o.fragments) {
                const int ones = std::countr_one(first->fragments[o.next / 32] >> (o.next % 32));
                o.next += static_cast<enet_uint32>(ones);
                if (ones == 0 || o.next % 32 != 0) break;
            }
            o.next = std::min(o.next, o.fragments);
            return o;
        }
        // Sent before: the layer only acknowledges it again.
        bool old(enet_uint16 sequence) const {
            const auto ahead = static_cast<enet_uint16>(sequence - last);
            return ahead == 0 || ahead >= 0x8000;
        }
        // A message in one piece that comes next, before a message in pieces has begun, adds to
        // what arrived in order; one ahead of a gap is taken while fewer than `kHeldAheadOfGap`
        // wait (the layer keeps it until those before it came).
        bool takes_reliable(enet_uint16 sequence) {
            if (old(sequence)) return true;
            if (whole && sequence == static_cast<enet_uint16>(last + 1)) {
                last = sequence;
                return true;
            }
            if (held >= kHeldAheadOfGap) return false;
            ++held;
            return true;
        }
        // The piece of a message in pieces is taken only in order, so the layer never begins such
        // a message (and its buffer of the message's full size) ahead of one still missing.
        bool takes_fragment(enet_uint16 first, enet_uint32 count, enet_uint32 number) {
            if (!whole && first == start) {
                if (count != fragments || number > next) return false;
                if (number == next && ++next == fragments) {
                    whole = true;
                    last = static_cast<enet_uint16>(start + fragments - 1);
                }
                return true;
            }
            if (old(first)) return true;
            if (!whole || first != static_cast<enet_uint16>(last + 1) || number != 0 || count == 0) return false;
            whole = false;
            start = first;
            fragments = count;
            next = 0;
            return takes_fragment(first, count, number);
        }
    };

    // The length of the datagram's head that the datagram layer gets: its commands up to the first
    // piece of a message in pieces that would not arrive in order, so the layer holds at most one
    // message not yet whole per channel. The game's peers send only reliable data, so a datagram
    // with anything else is cut there too, and without `with_data` (a peer over its share) at the
    // first data of any kind; acknowledgements and keep-alives always count. `skipping`: data that
    // would not arrive in order is taken out of the datagram instead, and what follows it kept.
    static std::size_t in_order(const ENetPeer& peer, std::span<enet_uint8> datagram, std::size_t header, bool with_data,
                                bool skipping = false) {
        if (datagram.size() < header) return 0;
        std::array<Ordered, kChannels> channels{};
        const std::size_t channel_count = std::min<std::size_t>(peer.channelCount, kChannels);
        for (std::size_t c = 0; c < channel_count; ++c) channels[c] = Ordered::of(peer.channels[c]);
        std::size_t at = header, kept = header;
        while (at + sizeof(ENetProtocolCommandHeader) <= datagram.size()) {
            ENetProtocol command{};
            std::memcpy(&command, datagram.data() + at, std::min(sizeof command, datagram.size() - at));
            const enet_uint8 number = command.header.command & ENET_PROTOCOL_COMMAND_MASK;
            if (number >= ENET_PROTOCOL_COMMAND_COUNT) break;
            std::size_t size = enet_protocol_command_size(number);
            if (size == 0 || at + size > datagram.size()) break;
            const std::size_t channel = command.header.channelID;
            if (number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE || number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT) {
                if (!with_data || channel >= channel_count) break;
                size += ENET_NET_TO_HOST_16(number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE ? command.sendReliable.dataLength
                                                                                          : command.sendFragment.dataLength);
                if (at + size > datagram.size()) break;
                const bool takes =
                    number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE
                        ? channels[channel].takes_reliable(ENET_NET_TO_HOST_16(command.header.reliableSequenceNumber))
                        : channels[channel].takes_fragment(ENET_NET_TO_HOST_16(command.sendFragment.startSequenceNumber),
                                                           ENET_NET_TO_HOST_32(command.sendFragment.fragmentCount),
                                                           ENET_NET_TO_HOST_32(command.sendFragment.fragmentNumber));
                if (!takes && !skipping) break;
                if (!takes) {
                    at += size;
                    continue;
                }
            } else if (number == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE || number == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED ||
                       number == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT) {
                break;
            }
            if (kept != at) std::memmove(datagram.data() + kept, datagram.data() + at, size);
            kept += size;
            at += size;
        }
        return kept;
    }

    // Reads and drops the datagrams at the head of the socket that the datagram layer cannot read
    // (empty, or longer than its buffer); true when a readable one waits next.
    bool skip_unreadable() {
        const int socket = host->socket;
        while (datagrams < config.max_datagrams_per_pump) {
            const ssize_t size = ::recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            if (size < 0) return errno == EINTR;
            if (size > 0 && size <= static_cast<ssize_t>(ENET_PROTOCOL_MAXIMUM_MTU)) return true;
            char ignored;
            if (::recv(socket, &ignored, 0, MSG_DONTWAIT) < 0 && errno != EINTR) return false;
            ++datagrams;
            ++dropped;
        }
        return false;
    }

    // Whether `id` may greet from `address` now: ids it used within the last minute always may,
    // new ones only while the address has used fewer than the limit.
    bool admit_id(enet_uint32 address, std::uint64_t id) {
        RecentIds& recent = recent_ids[address];
        const auto now = Clock::now();
        while (!recent.ids.empty() && now - recent.ids.front().second > kNewIdWindow) recent.ids.pop_front();
        auto seen = std::find_if(recent.ids.begin(), recent.ids.end(), [&](const auto& e) { return e.first == id; });
        if (seen != recent.ids.end()) {
            recent.ids.erase(seen);
        } else if (recent.ids.size() >= config.new_ids_per_address) {
            return false;
        }
        recent.ids.emplace_back(id, now);
        // Addresses with nothing recent are forgotten, so the map stays as small as the window.
        std::erase_if(recent_ids, [&](const auto& entry) {
            return entry.second.ids.empty() || now - entry.second.ids.back().second > kNewIdWindow;
        });
        return true;
    }

    void check_deadlines() {
        const auto now = Clock::now();
        let_go_closing(now);
        if (listening) {
            // Requests the datagram layer answered but the client never acknowledged (it went away)
            // end like any other unfinished handshake.
            for (std::size_t i = 0; i < host->peerCount; ++i) {
                ENetPeer& peer = host->peers[i];
                if (!connecting(peer)) continue;
                const auto at = requested_at(peer);
                if (at != Clock::time_point{} && now - at > config.request_timeout) {
                    requests.erase({peer.address.host, peer.address.port});
                    enet_peer_reset(&peer);
                }
            }
            // What is older has no handshake left: those were just let go.
            std::erase_if(requests, [&](const auto& entry) { return now - entry.second > config.request_timeout; });
        }
        std::vector<ConnectionHandle> late;
        for (auto& [handle, c] : connections) {
            const bool shaking = c.listen_side ? !c.hello_seen : c.state == ConnectionState::Connecting;
            if (shaking && (c.peer || c.asking) && now > c.deadline) late.push_back(handle);
        }
        for (ConnectionHandle handle : late) {
            if (Connection* c = find(handle)) fail(handle, *c, "handshake timed out");
        }
    }
};

SocketHost::SocketHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketHost::~SocketHost() {
    if (impl_) impl_->stop_service();
}

namespace {

// `waiting`: the bytes of messages not yet whole that the datagram layer holds for one peer, beyond
// which it takes no new message from it.
std::unique_ptr<ENetHost, void (*)(ENetHost*)> make_host(const ENetAddress* address, std::size_t peers,
                                                         std::size_t waiting) {
    initialize_once();
    ENetHost* host = enet_host_create(address, peers, kChannels, 0, 0);
    if (host) {
        host->maximumPacketSize = SocketHost::kMaxMessageSize;
        host->maximumWaitingData = waiting;
    }
    return {host, &enet_host_destroy};
}

}  // namespace

std::variant<std::unique_ptr<SocketHost>, std::string> SocketHost::listen_ip(const Client& client,
                                                                             const SocketAddress& address,
                                                                             const SocketConfig& config) {
    ENetAddress a{};
    a.host = ENET_HOST_TO_NET_32(address.ipv4);
    a.port = address.port;
    // Room for the handshakes under way besides the connections, and one more, so that a refused
    // client still gets its answer.
    auto host = make_host(&a, config.max_connections + config.max_pending_handshakes + 1, config.unfinished_bytes_per_peer);
    if (!host) return "Couldn't listen on '" + address.to_string() + "' (is the port in use?)";
    const auto now = Clock::now();
    auto mint = first_round::TokenMint::open(now);
    if (!mint) return std::string("Couldn't listen: the system's random source is not available");
    auto impl = std::make_unique<Impl>();
    impl->mint = std::move(mint);
    impl->host = host.release();
    impl->host->intercept = &Impl::filter;
    // The datagram layer sizes a peer's window (what it has in flight, unacknowledged) from this:
    // told sixteen pumps' intake, it gives a connecting peer the largest, 64 KiB. (Its shares of
    // the intake, told once a second, reach only peers that state a send rate of their own, which
    // the game's clients do not: told their share, clients sending at once lose far fewer
    // datagrams to it, but hostile ones get more through to be decoded.)
    const std::size_t incoming = std::min<std::size_t>(config.intake_bytes_per_pump * 16, 0xFFFFFFFFu);
    enet_host_bandwidth_limit(impl->host, static_cast<enet_uint32>(incoming), 0);
    enlarge_buffers(impl->host->socket, config.socket_buffer_bytes);
    impl->config = config;
    impl->own_id = client.user_id();
    impl->listening = true;
    PeerStanding::Rules rules;
    rules.longest = config.timeout_maximum;
    rules.gives_place_after = config.timeout_minimum / 2;
    rules.answering = std::min<Clock::duration>(kAnswering, config.timeout_minimum / 2);
    impl->standing = PeerStanding(rules);
    return std::unique_ptr<SocketHost>(new SocketHost(std::move(impl)));
}

std::variant<SocketHost::Outgoing, std::string> SocketHost::connect_ip(const Client& client,
                                                                        const SocketAddress& address,
                                                                        const SocketConfig& config) {
    if (address.port == 0 || address.ipv4 == SocketAddress::kAny) return std::string("no host at '" + address.to_string() + "'");
    // A client holds one peer, its host: whatever the host sends it is worth waiting for.
    ENetAddress local{};
    local.host = ENET_HOST_TO_NET_32(config.local_ipv4);
    auto host = make_host(config.local_ipv4 == SocketAddress::kAny ? nullptr : &local, 1, kClientWaitingData);
    if (!host) return std::string("no socket");
    const auto nonce = first_round::make_nonce();
    if (!nonce) return std::string("the system's random source is not available");
    auto impl = std::make_unique<Impl>();
    impl->host = host.release();
    impl->host->intercept = &Impl::filter;
    // What the host sends in a pump arrives at once on a fast link: it waits in the socket's
    // buffer until the service thread reads it.
    enlarge_buffers(impl->host->socket, config.socket_buffer_bytes);
    impl->config = config;
    impl->own_id = client.user_id();
    impl->remote = address;
    impl->nonce = *nonce;
    Connection c;
    c.asking = true;
    c.state = ConnectionState::Connecting;
    // The first-round request goes out with the first pump, when the owner is there to answer the
    // host: the handshake's time starts then.
    c.deadline = Clock::time_point::max();
    const ConnectionHandle handle = impl->add(std::move(c));
    return Outgoing{std::unique_ptr<SocketHost>(new SocketHost(std::move(impl))), handle};
}

std::unique_ptr<SocketHost> SocketHost::listen_p2p(const Client& client) {
    auto impl = std::make_unique<Impl>();
    impl->own_id = client.user_id();
    impl->listening = true;
    return std::unique_ptr<SocketHost>(new SocketHost(std::move(impl)));
}

std::uint16_t SocketHost::bound_port() const { return impl_->host ? impl_->host->address.port : 0; }

void SocketHost::pump() {
    if (!impl_->host) return;
    std::vector<std::string> lines;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->pump_once();
        lines.swap(impl_->said);
    }
    impl_->write_said(lines);
    // From the first pump on, when the request has gone out, the connection is looked after
    // between pumps too.
    if (!impl_->listening && !impl_->service.joinable()) impl_->service = std::thread([impl = impl_.get()] { impl->serve(); });
}

std::size_t SocketHost::dropped_datagrams() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->dropped;
}
std::size_t SocketHost::unfinished_bytes() const {
    const std::lock_guard lock(impl_->mutex);
    if (!impl_->host) return 0;
    std::size_t held = 0;
    for (std::size_t i = 0; i < impl_->host->peerCount; ++i) held += impl_->host->peers[i].totalWaitingData;
    return held;
}

std::size_t SocketHost::closing_peers() const {
    const std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (std::size_t i = 0; i < impl_->closing.size(); ++i) n += impl_->closing_at(i);
    return n;
}

std::optional<StatusChange> SocketHost::next_status_change() {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->changes.empty()) return std::nullopt;
    StatusChange change = std::move(impl_->changes.front());
    impl_->changes.pop_front();
    return change;
}

Result SocketHost::accept(ConnectionHandle handle) {
    const std::lock_guard lock(impl_->mutex);
    Connection* c = impl_->find(handle);
    if (!c || !c->listen_side || !c->peer || c->state != ConnectionState::Connecting) return Result::InvalidParam;
    std::vector<std::uint8_t> welcome{kWelcome};
    put_le(welcome, impl_->own_id, 8);
    if (!impl_->send_control(c->peer, welcome)) return Result::Fail;
    c->state = ConnectionState::Connected;
    impl_->feed(*c);
    impl_->report(handle, *c);
    return Result::OK;
}

bool SocketHost::close(ConnectionHandle handle, std::int32_t reason, std::string_view debug) {
    const std::lock_guard lock(impl_->mutex);
    Connection* c = impl_->find(handle);
    if (!c) return false;
    if (c->peer) impl_->send_end(*c, reason, debug);
    impl_->forget(handle);
    return true;
}

Message SocketHost::allocate_message(std::size_t size) {
    if (size > kMaxMessageSize) return Message{};
    return Message(enet_packet_create(nullptr, size, ENET_PACKET_FLAG_RELIABLE));
}

Result SocketHost::send_message(ConnectionHandle handle, Message message) {
    const std::lock_guard lock(impl_->mutex);
    Connection* c = impl_->find(handle);
    if (!c) return Result::NoConnection;
    if (!message) return Result::InvalidParam;
    if (!c->peer && !c->asking) return Result::OK;  // ended: dropped, as `info` tells
    ENetPacket* packet = message.packet_;
    if (c->pending->bytes + packet->dataLength > static_cast<std::size_t>(impl_->config.send_buffer_size))
        return Result::LimitExceeded;
    const std::size_t length = packet->dataLength;
    if (c->state == ConnectionState::Connecting || !c->waiting.empty() || !impl_->layer_takes(*c, length)) {
        c->pending->track(packet);
        c->waiting.push_back(message.release());
        c->waiting_bytes += length;
        return Result::OK;
    }
    c->pending->track(packet);
    if (enet_peer_send(c->peer, kDataChannel, packet) < 0) {
        const Message dropped = std::move(message);  // freed here, under the lock its counter needs
        return Result::Fail;
    }
    message.release();
    ++c->data_sent;
    impl_->unflushed = true;
    return Result::OK;
}

Result SocketHost::flush(ConnectionHandle handle, Flush when) {
    const std::lock_guard lock(impl_->mutex);
    const Connection* c = impl_->find(handle);
    if (!c) return Result::NoConnection;
    if (!c->peer) return Result::Ignored;
    if (when == Flush::Now) impl_->flush();
    return Result::OK;
}

void SocketHost::flush_all() {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->host) impl_->flush();
}

int SocketHost::receive(ConnectionHandle handle, std::vector<Message>& out, int max) {
    const std::lock_guard lock(impl_->mutex);
    Connection* c = impl_->find(handle);
    if (!c) return -1;
    int n = 0;
    while (n < max && !c->inbox.empty()) {
        c->inbox_bytes -= c->inbox.front().data().size();
        out.push_back(std::move(c->inbox.front()));
        c->inbox.pop_front();
        ++n;
    }
    if (!impl_->backlogged(*c)) c->trickled = 0;
    return n;
}

std::optional<RealTimeStatus> SocketHost::realtime_status(ConnectionHandle handle) const {
    const std::lock_guard lock(impl_->mutex);
    const Connection* c = impl_->find(handle);
    if (!c) return std::nullopt;
    RealTimeStatus status;
    status.pending_reliable = static_cast<std::int32_t>(c->pending->bytes);
    return status;
}

std::size_t SocketHost::holding_limit(ConnectionHandle handle) const {
    const std::lock_guard lock(impl_->mutex);
    const Connection* c = impl_->find(handle);
    return c ? impl_->holding_limit(*c) : 0;
}

bool SocketHost::reads_in_bursts(ConnectionHandle handle) const {
    const std::lock_guard lock(impl_->mutex);
    const Connection* c = impl_->find(handle);
    const auto* flow = c && c->peer && impl_->listening ? impl_->current_flow(*c->peer) : nullptr;
    return flow && flow->window.reads_in_bursts(impl_->last_pace);
}

std::optional<ConnectionInfo> SocketHost::info(ConnectionHandle handle) const {
    const std::lock_guard lock(impl_->mutex);
    const Connection* c = impl_->find(handle);
    if (!c) return std::nullopt;
    return ConnectionInfo{c->state, c->peer_id, c->end_reason, c->end_debug};
}

}  // namespace kest::platform
