// The host under a crowd, with the base mod's content and scripts: the host server on the bench
// thread, paced at one pass per 9.97 ms, with a LAN lobby on 127.0.0.1 and N remote players over
// UDP on a client thread, each sending an "Input" action every tick to walk forward and turn, or
// standing idle (second argument 0).
// The hosting player (the in-process pair) is always there and stands idle, so "0 players" is a
// host with nobody else connected.
//
// Third argument: junk datagrams a second sent to the host's port from another socket during the
// measured ticks (a third empty, a third random bytes, a third shaped like connect requests, a few
// longer than any real datagram). Fourth: "Input" actions each walking player sends per frame (1
// as the game does; more is a player flooding). Fifth: what hostile connections beside the crowd
// do during the measured ticks (0 nothing; 1 actions of about 2 MB, each holding 400,000 slots of
// an unknown item, sent as fast as the connection takes them; 2 a valid look of about 131 KB every
// frame; 3 actions of 16 KiB, each holding 16,369 empty slots, 400 a second; 4 the look every 2 s;
// 5 join, read nothing for 3 s, vanish, and join again with the same id; 6 come as a new id every
// 16 s, each showing the look once and leaving 1 s after it came up, measured for a minute rather
// than 1000 passes; 7 and 8 join as players, then read (and so acknowledge) what the host sends
// only once a second or once every 5 s, answering the last update read as a client does, and join
// again with the same id when let go, measured for a minute; 9 join as players and start 60
// messages of 16 KiB each, sending only four one-byte fragments of each, which keeps what the
// host holds of their messages not yet whole just under its bound per connection; 10 are players
// of the game's client from 127.0.0.1 who walk and send 100 "Input" actions a frame; 11 join as
// players, then read for 0.3 s every 2.3 s, answering the last update read, while the world changes
// by one chunk filled with random blocks every 2 passes (about 2.5 MB a second of chunk records),
// each one of the 500 loaded chunks farthest from the spawn, measured for a minute: with no such
// connections, the row shows what the change alone costs). Sixth: how
// many hostile connections, four from each of the addresses 127.0.0.2, 127.0.0.3, ... (the crowd
// comes from 127.0.0.1). They speak to the host's sockets directly, so nothing in the game's
// client paces them, and drop whatever the host sends.
//
// Reported per N: the server thread's CPU time per pass (p50, p99, max) once every player has its
// world; the largest pass while the N players joined at once; the median and slowest join (from
// the client's start to its world download); the update bytes each player receives per tick; the
// passes the host made a second and the updates each player received a second while measured
// (the crowd's players only); the messages the hostile connections got out a second, their
// megabytes a second, and how many of them the host let go of (of the slow readers: and how many
// of those it told why, from the reason they read before their end). With hostile connections also:
// their joins a second, the CPU time of each of the first 20 passes after they start, how long a
// new player took to join when it starts 300 passes after them (-1: it did not join), how much
// the process's memory grew a minute from 20 s into the measured window on (in windows that long),
// and how many looks the host kept at the end. For every row: how far the crowd's players walked a
// second while measured (their bodies' path in the horizontal), and by how much the memory the
// process's allocator has handed out, read once a second, at most exceeded what it was before any
// hostile connection started (burst readers: once they joined). The measured window ends after
// 1000 passes or 60 s, whichever comes first, so a host that a peer slows to a crawl still gives
// its figures.
// The players of the game's client that join after that memory is first read (hostile kind 10 and
// the new player) run in a process of their own, this program run again: each holds a copy of the
// world, which is the client's memory and not the host's. So do the burst readers (kind 11): the
// messages they put together and their datagram layers' buffers are theirs, not the host's.
// The world is grown once round the origin by the server itself and each run starts from it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_host.hpp"
#include "bench_stats.hpp"
#include "world_change.hpp"
#include "bytehelper.hpp"
#include "content/game_content.hpp"
#include "networking/local_network.hpp"
#include "networking/messages.hpp"
#include "networking/personalization.hpp"
#include "networking/steam_network.hpp"
#include "partial_world.hpp"
#include "platform/client.hpp"
#include "platform/datagram_socket.hpp"
#include "platform/sockets.hpp"
#include "server.hpp"
#include "support/mods_folder.hpp"
#include "support/raw_peer.hpp"

using namespace kest;
using kest::bench::percentile;
using kest::bench::thread_cpu_ms;
using kest::bench::BenchChild;
using kest::bench::kChildReportFd;
using kest::bench::register_child_benchmark;
using kest::bench::write_all;

namespace {

using namespace kest::bench::host;

// Junk datagrams at a fixed rate to the host's port, from 127.0.0.1, until dropped.
class Junk {
public:
    Junk(std::uint16_t port, std::size_t per_second) {
        if (per_second == 0) return;
        thread_ = std::thread([this, port, per_second] {
            auto socket = std::get<platform::DatagramSocket>(
                platform::DatagramSocket::bind(platform::SocketAddress{platform::SocketAddress::kLoopback, 0}));
            const platform::SocketAddress to{platform::SocketAddress::kLoopback, port};
            std::mt19937 rng(7);
            std::vector<std::uint8_t> datagram;
            auto next = Clock::now();
            for (std::size_t i = 0; !stop_; ++i) {
                switch (i % 3) {
                    case 0: datagram.clear(); break;
                    case 1:
                        datagram.resize(i % 97 == 1 ? 5000 : 4 + rng() % 120);
                        for (auto& b : datagram) b = static_cast<std::uint8_t>(rng());
                        break;
                    default:  // a connect request's header: peer 0xFFF, command 2
                        datagram.assign(60, 0);
                        datagram[0] = 0x8F, datagram[1] = 0xFF, datagram[4] = 0x82;
                }
                socket.send_to(datagram, to);
                ++sent_;
                if (i % (per_second / 100 + 1) == 0) {
                    next += std::chrono::milliseconds(10);
                    std::this_thread::sleep_until(next);
                }
            }
        });
    }
    ~Junk() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t sent() const { return sent_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> sent_ = 0;
};

// The hostile peer's message: an action at the voxel at the origin, inside the grown world,
// whose metadata holds 400,000 slots of an item no mod registers, in seven inventories of at most
// the 65,536 slots a reader takes; five bytes a slot.
std::vector<std::uint8_t> heavy_action() {
    constexpr std::size_t kSlots = 400'000;
    auto unknown = std::make_shared<ItemPrefab>();
    unknown->identifier = ItemIdentifier("x");
    MetaDataContainer metadata;
    for (std::size_t left = kSlots, i = 0; left > 0; ++i) {
        const std::size_t n = std::min<std::size_t>(left, kMaxInventorySlots);
        metadata.set("i" + std::to_string(i), MetaData::inventory(Inventory(n, SlotData(ItemStack{unknown, 1, {}}))));
        left -= n;
    }
    ByteListWriter w;
    bytehelper::write_short_metadata(w, metadata);
    return ClientNetworkMessage{ClientNetworkMessage::Action{ActionTarget{VoxelLocation{0, 0, 0}}, "Heavy", w.take()}}
        .serialize();
}

std::uint32_t png_crc(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG file grown to the look's picture limit by a private ancillary chunk before its end chunk:
// still a valid picture of the same size.
std::vector<std::uint8_t> padded_png(std::vector<std::uint8_t> png) {
    constexpr std::size_t kEndChunk = 12;
    const std::size_t length = PersonalizationMessage::kMaxPictureBytes - png.size() - 12;
    std::vector<std::uint8_t> chunk{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                                    'k', 'p', 'A', 'd'};
    chunk.resize(chunk.size() + length, 0);
    const std::uint32_t crc = png_crc(std::span(chunk).subspan(4));
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(crc >> shift));
    png.insert(png.end() - kEndChunk, chunk.begin(), chunk.end());
    return png;
}

// The hostile peer's look: the base mod's default pictures, each grown to the limit (about 131 KB
// in all); nothing when that is not a look the host takes.
std::optional<std::vector<std::uint8_t>> big_look() {
    auto loaded = PersonalizationMessage::user_load("Hostile", base_mod().folder.root());
    auto* look = std::get_if<PersonalizationMessage>(&loaded);
    if (!look) return std::nullopt;
    look->pfp = padded_png(std::move(look->pfp));
    look->skin = padded_png(std::move(look->skin));
    if (!PersonalizationMessage::is_validate(*look)) return std::nullopt;
    return ClientNetworkMessage{ClientNetworkMessage::Personalization{std::move(*look)}}.serialize();
}

// The hostile kinds (the fifth argument).
enum HostileKind : std::int64_t {
    kNoHostile = 0,
    kHeavyActions = 1,   // 2 MB actions as fast as the connection takes them
    kLookFlood = 2,      // a 131 KB look every frame
    kSlotActions = 3,    // 16 KiB actions, each holding 16,369 empty slots, 4 a frame
    kLookEvery2s = 4,    // a 131 KB look every 200 frames
    kRejoinChurn = 5,    // join, read nothing for 3 s, vanish, rejoin with the same id
    kLookChurn = 6,      // a new id every 16 s: join, show a 131 KB look, leave 1 s after coming up
    kReadEverySecond = 7,  // join, then read once a second; join again when let go
    kReadEvery5s = 8,      // join, then read once every 5 s; join again when let go
    kUnfinished = 9,       // join, then start 60 messages of 16 KiB and send four bytes of each
    kInputFlood = 10,      // walking players sending 100 "Input" actions a frame
    kBurstReaders = 11,    // join, then read for 0.3 s every 2.3 s while the world changes fast
};

// An action of 16 KiB, the most the host takes, at the voxel at the origin: one inventory of
// 16,369 empty slots, one byte each.
std::vector<std::uint8_t> slot_action() {
    MetaDataContainer metadata;
    metadata.set("i", MetaData::inventory(Inventory(16'369)));
    ByteListWriter w;
    bytehelper::write_short_metadata(w, metadata);
    std::vector<std::uint8_t> bytes = w.take();
    if (bytes.size() != Server::kMaxActionBytes) return {};
    return ClientNetworkMessage{ClientNetworkMessage::Action{ActionTarget{VoxelLocation{0, 0, 0}}, "Slots", std::move(bytes)}}
        .serialize();
}

// Hostile connections on one thread of their own, four from each address 127.0.0.2, 127.0.0.3,
// ..., each speaking to the host's sockets directly (so nothing in the game's client paces it)
// with ids 900, 901, .... Once started, a sending connection sends its message in the
// transport's pieces whenever the connection holds room for the whole of it, at most
// `per_frame` a frame (0: no limit) on every `every`th frame, within the send budget the game's
// own transport keeps; it drops whatever the host sends. A churning connection joins and reads
// nothing; once started, 3 s after it came up it drops its socket (its connection ends at once)
// and joins again with the same id from the same address. A connection that comes as new ids
// joins only once started, the connections' first joins spread evenly over `new_id_every`; it
// sends its message once, leaves 1 s after it came up, and joins again as the next new id (its
// id plus the number of connections) `new_id_every` after it last joined. A connection whose
// handshake fails tries again on the next frame.
// What a run asks of its hostile connections, whatever they do.
class HostileSource {
public:
    virtual ~HostileSource() = default;
    virtual std::size_t connected() const = 0;
    // Connections the host let go of after they were up (a churning connection's own ends are not
    // counted).
    virtual std::size_t lost() const = 0;
    // Why the first of them ended, once `lost`.
    virtual std::string end_reason() const = 0;
    // Of those let go, how many were told why (-1: not known).
    virtual double told_why() const { return -1.0; }
    virtual void start() = 0;
    virtual std::size_t sent() const = 0;
    virtual std::size_t sent_bytes() const = 0;
    // Connections that came up since `start`.
    virtual std::size_t joins() const = 0;
    // Why the connections cannot be made; empty while they can.
    virtual std::string error() const { return {}; }
};

class Hostiles : public HostileSource {
public:
    struct Pace {
        int per_frame = 0;
        int every = 1;
        bool churn = false;
        std::chrono::seconds new_id_every{0};  // 0: the connection keeps its id
    };

    Hostiles(std::uint16_t port, std::size_t count, std::vector<std::uint8_t> message, Pace pace)
        : message_(std::move(message)), pace_(pace) {
        thread_ = std::thread([this, port, count] { run(port, count); });
    }
    ~Hostiles() override {
        stop_ = true;
        thread_.join();
    }
    std::size_t connected() const override { return connected_; }
    std::size_t lost() const override { return lost_; }
    std::string end_reason() const override {
        std::lock_guard lock(mutex_);
        return end_reason_;
    }
    void start() override { sending_ = true; }
    std::size_t sent() const override { return sent_; }
    std::size_t sent_bytes() const override { return sent_ * message_.size(); }
    std::size_t joins() const override { return joins_; }

private:
    struct Peer {
        std::uint64_t id = 0;
        std::uint32_t address = 0;
        std::unique_ptr<platform::SocketHost> socket;
        platform::ConnectionHandle connection = platform::kInvalidConnection;
        std::optional<Clock::time_point> up_since;
        bool gone = false;  // let go of by the host: not tried again
        std::size_t index = 0;
        std::optional<Clock::time_point> join_at;  // a new id's next join
        bool shown = false;                        // a new id's message went out
    };

    void run(std::uint16_t port, std::size_t count) {
        std::vector<Peer> peers(count);
        for (std::size_t i = 0; i < count; ++i) {
            peers[i].id = 900 + i;
            peers[i].address = platform::SocketAddress::kLoopback + 1 + static_cast<std::uint32_t>(i / 4);
            peers[i].index = i;
        }
        const bool renews = pace_.new_id_every.count() > 0;
        const std::vector<MessagePartial> pieces = MessagePartial::cut(message_);
        std::size_t wire_bytes = 0;
        for (const MessagePartial& piece : pieces) wire_bytes += piece.encoded_size();
        std::vector<platform::Message> received;
        std::uint64_t frame = 0, first_frame = 0;
        auto next = Clock::now();
        while (!stop_) {
            const bool started = sending_;
            if (!started) first_frame = frame + 1;
            const bool sends_now = started && !message_.empty() && (frame - first_frame) % pace_.every == 0;
            std::size_t up = 0;
            for (Peer& p : peers) {
                if (p.gone) continue;
                if (renews && !p.socket) {
                    if (!started) continue;
                    if (!p.join_at)
                        p.join_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       pace_.new_id_every * (static_cast<double>(p.index) / static_cast<double>(count)));
                    if (Clock::now() < *p.join_at) continue;
                }
                if (!p.socket) connect(p, port);
                if (!p.socket) continue;
                platform::SocketHost& socket = *p.socket;
                socket.pump();
                while (socket.next_status_change()) {
                }
                if (!pace_.churn) {
                    do {
                        received.clear();
                        socket.receive(p.connection, received, 4096);
                    } while (!received.empty());
                }
                const auto info = socket.info(p.connection);
                const auto state = info ? info->state : platform::ConnectionState::None;
                if (state == platform::ConnectionState::ClosedByPeer ||
                    state == platform::ConnectionState::ProblemDetectedLocally || state == platform::ConnectionState::None) {
                    if (p.up_since && !pace_.churn && !renews) {
                        end(info ? info->end_debug : std::string("no connection"));
                        p.gone = true;
                    }
                    p.socket.reset();
                    p.up_since.reset();
                    continue;
                }
                if (state != platform::ConnectionState::Connected) continue;
                ++up;
                if (!p.up_since) {
                    p.up_since = Clock::now();
                    if (started) ++joins_;
                }
                if (pace_.churn) {
                    if (started && Clock::now() - *p.up_since > std::chrono::seconds(3)) {
                        p.socket.reset();  // vanishes: the connection ends with the socket
                        p.up_since.reset();
                    }
                    continue;
                }
                if (renews && p.shown && Clock::now() - *p.up_since > std::chrono::seconds(1)) {
                    p.socket.reset();
                    p.join_at = *p.up_since + pace_.new_id_every;
                    p.up_since.reset();
                    p.shown = false;
                    p.id += count;
                    continue;
                }
                const std::size_t sent_before = sent_;
                for (int n = 0; (renews ? !p.shown : sends_now) && (pace_.per_frame == 0 || n < pace_.per_frame); ++n) {
                    const auto status = socket.realtime_status(p.connection);
                    if (!status) break;
                    const std::size_t pending = static_cast<std::size_t>(status->pending_unreliable) +
                                                static_cast<std::size_t>(status->pending_reliable) +
                                                static_cast<std::size_t>(status->sent_unacked_reliable);
                    if (pending + wire_bytes > SteamNetwork::kSendBudget) break;
                    for (const MessagePartial& piece : pieces) {
                        platform::Message m = socket.allocate_message(piece.encoded_size());
                        piece.encode_into(m.data());
                        socket.send_message(p.connection, std::move(m));
                    }
                    ++sent_;
                }
                if (renews && sent_ != sent_before) p.shown = true;
                socket.flush(p.connection);
            }
            connected_ = up;
            ++frame;
            next += kPeriod;
            std::this_thread::sleep_until(next);
        }
    }

    static void connect(Peer& p, std::uint16_t port) {
        platform::SocketConfig config;
        config.output = [](std::string_view) {};
        config.local_ipv4 = p.address;
        auto created = platform::SocketHost::connect_ip(
            *platform_client(p.id), platform::SocketAddress{platform::SocketAddress::kLoopback, port}, config);
        auto* outgoing = std::get_if<platform::SocketHost::Outgoing>(&created);
        if (!outgoing) return;
        p.socket = std::move(outgoing->host);
        p.connection = outgoing->connection;
    }

    void end(std::string reason) {
        std::lock_guard lock(mutex_);
        if (lost_++ == 0) end_reason_ = reason.empty() ? "no reason given" : std::move(reason);
    }

    std::vector<std::uint8_t> message_;
    Pace pace_;
    mutable std::mutex mutex_;
    std::string end_reason_;
    std::thread thread_;
    std::atomic<bool> stop_ = false, sending_ = false;
    std::atomic<std::size_t> connected_ = 0, lost_ = 0, sent_ = 0, joins_ = 0;
};

// Hostile peers of the datagram layer driven by hand (test::RawPeer), on a thread of their own,
// four from each address 127.0.0.2, 127.0.0.3, ..., with ids 900, 901, .... Each joins as a player
// (greets and takes its world download, pumping every frame). Once started, a slow reader reads,
// and so acknowledges, only every `read_every`, answers the last update it read as a client does,
// and when let go joins again at once with the same id from the same address (pumping every frame
// until its world came, then slowly again). An unfinisher starts 60 messages of 16 KiB, sends only
// four one-byte fragments of each, and stays, pumping every frame.
class RawHostiles : public HostileSource {
public:
    // Zero `read_every`: unfinishers. Each reading lasts `reading_for` (at least a frame).
    RawHostiles(std::uint16_t port, std::size_t count, std::chrono::milliseconds read_every,
                std::chrono::milliseconds reading_for = std::chrono::milliseconds(0))
        : read_every_(read_every), reading_for_(reading_for) {
        thread_ = std::thread([this, port, count] { run(port, count); });
    }
    ~RawHostiles() override {
        stop_ = true;
        thread_.join();
    }
    std::size_t connected() const override { return connected_; }
    std::size_t lost() const override { return lost_; }
    std::string end_reason() const override {
        std::lock_guard lock(mutex_);
        return lost_ ? (first_reason_.empty() ? std::string("let go, told no reason") : "let go: " + first_reason_) : "";
    }
    double told_why() const override { return static_cast<double>(told_); }
    void start() override { sending_ = true; }
    std::size_t sent() const override { return sent_; }
    std::size_t sent_bytes() const override { return sent_bytes_; }
    std::size_t joins() const override { return joins_; }

    static constexpr std::size_t kUnfinishedMessages = 60;

private:
    struct Peer {
        std::unique_ptr<test::RawPeer> raw;
        std::string from;
        std::uint64_t id = 0;
        bool greeted = false, joined = false, unfinished = false;
        std::vector<std::uint8_t> message;  // the one being put together from its pieces
        Clock::time_point next_read, read_until;
        std::string told;  // why the host let it go, when it said so
    };

    void join(Peer& p, std::uint16_t port) {
        p.raw = std::make_unique<test::RawPeer>(port, std::nullopt, p.from.c_str());
        p.greeted = p.joined = false;
        p.message.clear();
        p.told.clear();
    }

    // Takes what came; the last update read is answered.
    void read(Peer& p) {
        test::RawPeer& raw = *p.raw;
        if (!raw.peer) return raw.ask();
        std::vector<std::uint8_t> last;
        ENetEvent e;
        while (enet_host_service(raw.host, &e, 0) > 0) {
            if (e.type == ENET_EVENT_TYPE_CONNECT) raw.connected = true;
            if (e.type == ENET_EVENT_TYPE_DISCONNECT) raw.disconnected = true;
            if (e.type != ENET_EVENT_TYPE_RECEIVE) continue;
            // The host's end with its reason, on the control channel: kind 3, a 4-byte reason code, the
            // text with its length before it.
            if (e.channelID == 1 && e.packet->dataLength >= 6 && e.packet->data[0] == 3 &&
                e.packet->dataLength >= 6u + e.packet->data[5])
                p.told.assign(reinterpret_cast<const char*>(e.packet->data + 6), e.packet->data[5]);
            if (e.channelID == 0) {
                auto piece = MessagePartial::decode(std::span<const std::uint8_t>(e.packet->data, e.packet->dataLength));
                if (auto* partial = std::get_if<MessagePartial>(&piece)) {
                    p.message.insert(p.message.end(), partial->data.begin(), partial->data.end());
                    if (partial->is_last) {
                        last.swap(p.message);
                        p.message.clear();
                        // Before its world came, every message is looked at for it.
                        if (!p.joined) {
                            auto m = ServerNetworkMessage::deserialize(last);
                            auto* got = std::get_if<ServerNetworkMessage>(&m);
                            if (got && std::holds_alternative<ServerNetworkMessage::WorldDownload>(got->kind)) {
                                p.joined = true;
                                if (sending_) ++joins_;
                            }
                        }
                    }
                }
            }
            enet_packet_destroy(e.packet);
        }
        if (raw.connected && !p.greeted) {
            raw.greet(p.id);
            p.greeted = true;
        }
        if (last.empty() || read_every_.count() == 0) return;
        auto m = ServerNetworkMessage::deserialize(last);
        auto* got = std::get_if<ServerNetworkMessage>(&m);
        auto* update = got ? std::get_if<ServerNetworkMessage::PartialWorld>(&got->kind) : nullptr;
        if (!update) return;
        const auto ack = ClientNetworkMessage{ClientNetworkMessage::TickAck{update->update.tick}}.serialize();
        for (const MessagePartial& piece : MessagePartial::cut(ack)) raw.send(0, piece.encode());
    }

    void run(std::uint16_t port, std::size_t count) {
        std::vector<Peer> peers(count);
        for (std::size_t i = 0; i < count; ++i) {
            peers[i].from = "127.0.0." + std::to_string(2 + i / 4);
            peers[i].id = 900 + i;
            join(peers[i], port);
        }
        auto next = Clock::now();
        while (!stop_) {
            const bool started = sending_;
            std::size_t up = 0;
            for (Peer& p : peers) {
                const auto now = Clock::now();
                const bool slow = read_every_.count() > 0 && started && p.joined;
                if (!slow || now >= p.next_read || now < p.read_until) {
                    if (slow && now >= p.next_read) {
                        p.read_until = now + reading_for_;
                        p.next_read = std::max(p.next_read + read_every_, now);
                    }
                    read(p);
                }
                if (p.raw->disconnected) {
                    ++lost_;
                    if (!p.told.empty()) {
                        ++told_;
                        std::lock_guard lock(mutex_);
                        if (first_reason_.empty()) first_reason_ = p.told;
                    }
                    join(p, port);
                    continue;
                }
                if (!p.joined) continue;
                ++up;
                if (read_every_.count() == 0 && started && !p.unfinished) {
                    p.raw->start_unfinished(kUnfinishedMessages);
                    p.unfinished = true;
                    ++sent_;
                    sent_bytes_ += kUnfinishedMessages * 4;
                }
            }
            connected_ = up;
            next += kPeriod;
            std::this_thread::sleep_until(next);
        }
    }

    std::chrono::milliseconds read_every_, reading_for_;
    std::thread thread_;
    std::atomic<bool> stop_ = false, sending_ = false;
    std::atomic<std::size_t> connected_ = 0, lost_ = 0, sent_ = 0, sent_bytes_ = 0, joins_ = 0, told_ = 0;
    mutable std::mutex mutex_;
    std::string first_reason_;
};

// RawHostiles in a process of their own, so that what they hold (the messages they put together,
// their datagram layers' buffers) is not counted as the host's memory. The child gets
// "<port> <count> <read every ms> <reading for ms> <parent's pid>", starts them on "start" and
// stops when its stdin closes; it reports each count that changed, a line each.
constexpr std::string_view kRawHostilesVariable = "KEST_BENCH_RAW_HOSTILES";
constexpr const char* kRawHostilesBenchmark = "RawHostilesProcess";

void run_child_raw_hostiles(benchmark::State& state) {
    for (auto _ : state) {
        unsigned port = 0;
        std::size_t count = 0;
        long long every = 0, reading_for = 0;
        if (!bench::take_child_spec(kRawHostilesVariable, "hostile", port, count, every, reading_for) || port > 0xFFFF) continue;
        ::signal(SIGPIPE, SIG_IGN);
        RawHostiles hostiles(static_cast<std::uint16_t>(port), count, std::chrono::milliseconds(every),
                             std::chrono::milliseconds(reading_for));
        std::array<std::size_t, 6> told{};
        bool reason_told = false;
        std::string command;
        pollfd in{0, POLLIN, 0};
        for (;;) {
            const std::array<std::size_t, 6> now{hostiles.connected(), hostiles.lost(), hostiles.joins(),
                                                 static_cast<std::size_t>(hostiles.told_why()), hostiles.sent(),
                                                 hostiles.sent_bytes()};
            static constexpr std::array<const char*, 6> kKeys{"connected", "lost", "joins", "told", "sent", "bytes"};
            std::string report;
            // The reason before the count that makes it known.
            if (now[1] && !reason_told) {
                std::string why = hostiles.end_reason();
                for (char& c : why)
                    if (c == '\n') c = ' ';
                report += "reason " + why + "\n";
                reason_told = true;
            }
            for (std::size_t k = 0; k < now.size(); ++k)
                if (now[k] != told[k]) report += std::string(kKeys[k]) + " " + std::to_string(told[k] = now[k]) + "\n";
            if (!report.empty() && !write_all(kChildReportFd, report)) break;
            if (::poll(&in, 1, 10) == 0) continue;
            char buffer[64];
            const ssize_t got = ::read(0, buffer, sizeof buffer);
            if (got <= 0) break;
            command.append(buffer, static_cast<std::size_t>(got));
            if (command.find("start\n") != std::string::npos) hostiles.start();
        }
    }
}

[[maybe_unused]] const bool kIsRawHostilesChild =
    register_child_benchmark(kRawHostilesVariable, kRawHostilesBenchmark, run_child_raw_hostiles);

class RawHostilesProcess : public HostileSource {
public:
    RawHostilesProcess(std::uint16_t port, std::size_t count, std::chrono::milliseconds read_every,
                       std::chrono::milliseconds reading_for)
        : child_(kRawHostilesVariable, bench::child_spec(port, count, read_every.count(), reading_for.count()),
                 kRawHostilesBenchmark, "the hostile connections' process",
                 [this](std::string_view line) { take_report(line); }) {}
    std::size_t connected() const override { return counts_[0]; }
    std::size_t lost() const override { return counts_[1]; }
    std::size_t joins() const override { return counts_[2]; }
    double told_why() const override { return static_cast<double>(counts_[3].load()); }
    std::size_t sent() const override { return counts_[4]; }
    std::size_t sent_bytes() const override { return counts_[5]; }
    std::string end_reason() const override {
        std::lock_guard lock(mutex_);
        return lost() ? reason_ : "";
    }
    void start() override { child_.tell("start\n"); }
    std::string error() const override { return child_.error(); }

private:
    void take_report(std::string_view line) {
        static constexpr std::array<std::string_view, 6> kKeys{"connected", "lost", "joins", "told", "sent", "bytes"};
        const std::size_t space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string value(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
        for (std::size_t k = 0; k < kKeys.size(); ++k)
            if (key == kKeys[k]) counts_[k] = std::strtoull(value.c_str(), nullptr, 10);
        std::lock_guard lock(mutex_);
        if (key == "reason") reason_ = value;
    }

    std::array<std::atomic<std::size_t>, 6> counts_{};
    mutable std::mutex mutex_;
    std::string reason_;
    bench::WatchedChild child_;
};

// Players of the game's own client, from 127.0.0.1 with ids 2000, 2001, ..., each walking and
// sending 100 "Input" actions a frame (10,000 a second) from the time it has its body. They run in
// a process of their own: each holds a world, which is not the host's memory.
class FloodingPlayers : public HostileSource {
public:
    FloodingPlayers(std::uint16_t port, std::size_t count) : crowd_(count, 2000, port, true, 100) {}
    std::size_t connected() const override { return crowd_.joined() - crowd_.lost(); }
    std::size_t lost() const override { return crowd_.lost(); }
    std::string end_reason() const override { return lost() ? "let go" : ""; }
    void start() override {}
    std::size_t sent() const override { return 0; }
    std::size_t sent_bytes() const override { return 0; }
    std::size_t joins() const override { return 0; }
    std::string error() const override { return crowd_.error(); }

private:
    CrowdProcess crowd_;
};


void BM_HostCrowdOverUdp(benchmark::State& state) {
    if (!base_mod().error.empty()) {
        state.SkipWithError(base_mod().error.c_str());
        return;
    }
    const auto n = static_cast<std::size_t>(state.range(0));
    const bool walking = state.range(1) != 0;
    const auto junk_per_second = static_cast<std::size_t>(state.range(2));
    const int actions_per_frame = static_cast<int>(state.range(3));
    const auto hostile_kind = state.range(4);
    const auto hostile_count = static_cast<std::size_t>(state.range(5));
    std::vector<std::uint8_t> hostile_message;
    Hostiles::Pace hostile_pace;
    switch (hostile_kind) {
        case kHeavyActions: hostile_message = heavy_action(); break;
        case kLookFlood:
        case kLookEvery2s:
        case kLookChurn: {
            auto look = big_look();
            if (!look) {
                state.SkipWithError("the padded look is not one the host takes");
                return;
            }
            hostile_message = std::move(*look);
            hostile_pace = Hostiles::Pace{1, hostile_kind == kLookFlood ? 1 : 200};
            // Four connections an address, a new id each every 16 s: 15 new ids a minute an address.
            if (hostile_kind == kLookChurn) hostile_pace = Hostiles::Pace{1, 1, false, std::chrono::seconds(16)};
            break;
        }
        case kSlotActions:
            hostile_message = slot_action();
            if (hostile_message.empty()) {
                state.SkipWithError("the slot action is not 16 KiB");
                return;
            }
            hostile_pace = Hostiles::Pace{4, 1};
            break;
        case kRejoinChurn: hostile_pace.churn = true; break;
        default: break;
    }
    // Ids that come and go, and slow readers, are measured for a minute, for what they leave behind.
    const bool long_window = hostile_kind == kLookChurn || hostile_kind == kReadEverySecond || hostile_kind == kReadEvery5s ||
                             hostile_kind == kBurstReaders;
    const std::size_t max_ticks = long_window ? 6000 : 1000;
    // Burst readers' memory peaks for a moment after each burst: it is looked at every 10 passes.
    const std::size_t memory_every = hostile_kind == kBurstReaders ? 10 : 100;
    // The process's memory is compared between this long into the measured window (when what
    // warms up has) and its end.
    constexpr auto kMemoryFrom = std::chrono::seconds(20);
    double memory_from_mb = 0.0;
    std::optional<double> memory_growth_mb_per_min;
    std::optional<Clock::time_point> memory_from;
    const auto max_measured = std::chrono::seconds(60);
    // The first passes after the hostile connections start, one by one.
    constexpr std::size_t kFirstPasses = 20;
    // A new player joins this many passes after the hostile connections start.
    constexpr std::size_t kLateJoinPass = 300;
    std::size_t ticks = 0;
    double seconds = 0.0, junk_sent = 0.0, hostile_sent = 0.0, hostile_bytes = 0.0, hostile_lost = 0.0, hostile_joins = 0.0;
    double late_join = -1.0, walked_m_per_s = 0.0, memory_over_start_mb = 0.0, hostile_told = -1.0;
    std::size_t looks_kept = 0;
    std::vector<double> cpu, joining_cpu, joins;
    std::size_t bytes = 0, updates = 0, lost = 0, entities = 0, download = 0;
    for (auto _ : state) {
        auto loaded = World::load_bytes(grown_world(), "Bench", *base_mod().assets);
        Host host(std::get<World>(std::move(loaded)));
        auto next = Clock::now();
        const auto pace = [&] {
            next += kPeriod;
            std::this_thread::sleep_until(next);
        };
        // The hosting player and the lobby, then a settled world.
        for (int i = 0; i < 100; ++i) {
            host.step();
            pace();
        }
        std::optional<Crowd> crowd;
        if (n > 0) crowd.emplace(n, 1000, host.port.load(), walking, actions_per_frame);
        for (int i = 0; i < 3000 && crowd && !crowd->all_joined(); ++i) {
            joining_cpu.push_back(host.step());
            pace();
        }
        double memory_start_mb = allocated_mb();
        std::unique_ptr<HostileSource> hostiles;
        if (hostile_kind == kReadEverySecond || hostile_kind == kReadEvery5s || hostile_kind == kUnfinished) {
            const auto every = hostile_kind == kReadEverySecond ? std::chrono::milliseconds(1000)
                               : hostile_kind == kReadEvery5s   ? std::chrono::milliseconds(5000)
                                                                : std::chrono::milliseconds(0);
            hostiles = std::make_unique<RawHostiles>(host.port.load(), hostile_count, every);
        } else if (hostile_kind == kBurstReaders) {
            hostiles = std::make_unique<RawHostilesProcess>(host.port.load(), hostile_count, std::chrono::milliseconds(2300),
                                                            std::chrono::milliseconds(300));
        } else if (hostile_kind == kInputFlood) {
            hostiles = std::make_unique<FloodingPlayers>(host.port.load(), hostile_count);
        } else if (hostile_kind != kNoHostile && hostile_count > 0) {
            hostiles = std::make_unique<Hostiles>(host.port.load(), hostile_count, hostile_message, hostile_pace);
        }
        for (int i = 0; i < 3000 && hostiles && hostile_kind != kLookChurn && hostiles->connected() + hostiles->lost() < hostile_count;
             ++i) {
            host.step();
            pace();
        }
        for (int i = 0; i < 50; ++i) {
            host.step();
            pace();
        }
        if (hostiles && !hostiles->error().empty()) {
            state.SkipWithError(hostiles->error().c_str());
            return;
        }
        // Burst readers are measured from when they joined: what their reading costs, not their joins.
        if (hostile_kind == kBurstReaders) memory_start_mb = allocated_mb();
        std::optional<Junk> junk;
        junk.emplace(host.port.load(), junk_per_second);
        if (hostiles) hostiles->start();
        if (crowd) crowd->start_counting();
        std::optional<CrowdProcess> late;
        // Where each of the crowd's bodies was at the last pass, and how far they went.
        std::vector<std::optional<glm::dvec2>> at(n);
        double walked = 0.0;
        const auto walk = [&] {
            const World& world = host.server->game_state.borrow()->world;
            for (std::size_t i = 0; i < n; ++i) {
                auto player = world.players.find("STEAM_" + std::to_string(1000 + i));
                if (player == world.players.end() || !player->second) continue;
                auto entity = world.entities.find(*player->second);
                if (entity == world.entities.end()) continue;
                const glm::dvec3 position = entity->second.borrow()->position;
                const glm::dvec2 now{position.x, position.z};
                if (at[i]) walked += glm::length(now - *at[i]);
                at[i] = now;
            }
        };
        walk();
        // The world's change, for burst readers.
        Filler filler(*base_mod().assets);
        std::vector<ChunkLocation> far;
        if (hostile_kind == kBurstReaders) far = far_chunks(host.server->game_state.borrow()->world, 500, 3);
        std::size_t changed = 0;
        const auto measured = Clock::now();
        for (ticks = 0; ticks < max_ticks && Clock::now() - measured < max_measured; ++ticks) {
            if (!far.empty() && filler.usable() && ticks % 2 == 0) {
                auto gs = host.server->game_state.borrow_mut();
                const ChunkLocation at = far[changed++ % far.size()];
                filler.fill(*gs->world.get_chunk(at));
                gs->world.changed_chunks.insert(ChangedChunk{at, true});
            }
            if (hostiles && ticks == kLateJoinPass) late.emplace(1, 5000, host.port.load(), false, 1);
            if (!memory_from && Clock::now() - measured >= kMemoryFrom) {
                memory_from_mb = allocated_mb();
                memory_from = Clock::now();
            }
            if (ticks % memory_every == 0) memory_over_start_mb = std::max(memory_over_start_mb, allocated_mb() - memory_start_mb);
            cpu.push_back(host.step());
            walk();
            // A pass that overran starts the next at once, as the game's loop does.
            next = std::max(next, Clock::now() - kPeriod);
            pace();
        }
        seconds = std::chrono::duration<double>(Clock::now() - measured).count();
        memory_over_start_mb = std::max(memory_over_start_mb, allocated_mb() - memory_start_mb);
        walked_m_per_s = n ? walked / static_cast<double>(n) / seconds : 0.0;
        if (memory_from)
            memory_growth_mb_per_min = (allocated_mb() - memory_from_mb) * 60.0 /
                                       std::chrono::duration<double>(Clock::now() - *memory_from).count();
        looks_kept = host.server->personalizations.size();
        junk_sent = static_cast<double>(junk->sent());
        junk.reset();
        if (hostiles) {
            hostile_sent = static_cast<double>(hostiles->sent());
            hostile_bytes = static_cast<double>(hostiles->sent_bytes());
            hostile_lost = static_cast<double>(hostiles->lost());
            hostile_told = hostiles->told_why();
            hostile_joins = static_cast<double>(hostiles->joins());
            if (hostiles->lost() > 0) state.SetLabel("the host let go of a hostile connection: " + hostiles->end_reason());
            hostiles.reset();
        }
        if (late && late->all_joined()) late_join = late->join_ms().front();
        if (crowd) {
            joins = crowd->join_ms();
            bytes = crowd->update_bytes();
            updates = crowd->updates();
            lost = crowd->lost();
            if (lost > 0) state.SetLabel("a player lost its connection: " + crowd->first_loss());
            download = crowd->download_bytes();
        }
        entities = host.server->game_state.borrow()->world.entities.size();
    }
    state.counters["players"] = static_cast<double>(n);
    state.counters["walking"] = walking ? 1.0 : 0.0;
    state.counters["download_bytes"] = static_cast<double>(download);
    state.counters["entities"] = static_cast<double>(entities);
    state.counters["tick_cpu_p50_ms"] = percentile(cpu, 0.5);
    state.counters["tick_cpu_p99_ms"] = percentile(cpu, 0.99);
    state.counters["tick_cpu_max_ms"] = percentile(cpu, 1.0);
    state.counters["joining_tick_cpu_max_ms"] = percentile(joining_cpu, 1.0);
    state.counters["join_median_ms"] = percentile(joins, 0.5);
    state.counters["join_max_ms"] = percentile(joins, 1.0);
    state.counters["bytes_per_tick_per_player"] = updates ? static_cast<double>(bytes) / static_cast<double>(updates) : 0.0;
    state.counters["dropped"] = static_cast<double>(lost);
    state.counters["ticks_per_s"] = static_cast<double>(ticks) / seconds;
    state.counters["updates_per_s_per_player"] = n ? static_cast<double>(updates) / static_cast<double>(n) / seconds : 0.0;
    state.counters["junk_per_s"] = junk_sent / seconds;
    state.counters["hostile"] = static_cast<double>(hostile_kind);
    state.counters["hostiles"] = static_cast<double>(hostile_count);
    state.counters["hostile_msgs_per_s"] = hostile_sent / seconds;
    state.counters["hostile_mb_per_s"] = hostile_bytes / 1e6 / seconds;
    state.counters["hostile_lost"] = hostile_lost;
    state.counters["hostile_lost_told_why"] = hostile_told;
    state.counters["walked_m_per_s"] = walked_m_per_s;
    state.counters["memory_over_start_mb"] = memory_over_start_mb;
    if (hostile_kind == kNoHostile) return;
    state.counters["hostile_joins_per_s"] = hostile_joins / seconds;
    state.counters["late_join_ms"] = late_join;
    if (memory_growth_mb_per_min) state.counters["host_mb_per_min"] = *memory_growth_mb_per_min;
    state.counters["looks_kept"] = static_cast<double>(looks_kept);
    for (std::size_t i = 0; i < kFirstPasses && i < cpu.size(); ++i) {
        const std::string name = std::string("pass") + (i < 9 ? "0" : "") + std::to_string(i + 1) + "_ms";
        state.counters[name] = cpu[i];
    }
}
// Rows with hostile kinds 3 to 5 put 8 and 48 hostile connections beside 8 walking players; kind 6
// comes from 48 addresses; slow readers are 48, unfinishers 16 and 48.
BENCHMARK(BM_HostCrowdOverUdp)
    ->ArgNames({"players", "walking", "junk", "actions", "hostile", "hostiles"})
    ->Args({0, 1, 0, 1, 0, 0})
    ->Args({8, 1, 0, 1, 0, 0})
    ->Args({32, 1, 0, 1, 0, 0})
    ->Args({8, 0, 0, 1, 0, 0})
    ->Args({32, 0, 0, 1, 0, 0})
    ->Args({8, 1, 60000, 1, 0, 0})
    ->Args({8, 1, 0, 100, 0, 0})
    ->Args({8, 1, 0, 1, kHeavyActions, 1})
    ->Args({8, 1, 0, 1, kLookFlood, 1})
    ->Args({8, 1, 0, 1, kSlotActions, 8})
    ->Args({8, 1, 0, 1, kSlotActions, 48})
    ->Args({8, 1, 0, 1, kLookEvery2s, 8})
    ->Args({8, 1, 0, 1, kLookEvery2s, 48})
    ->Args({8, 1, 0, 1, kRejoinChurn, 8})
    ->Args({8, 1, 0, 1, kRejoinChurn, 48})
    ->Args({8, 1, 0, 1, kLookChurn, 4 * 48})
    ->Args({8, 1, 0, 1, kReadEverySecond, 48})
    ->Args({8, 1, 0, 1, kReadEvery5s, 48})
    ->Args({8, 1, 0, 1, kUnfinished, 16})
    ->Args({8, 1, 0, 1, kUnfinished, 48})
    ->Args({8, 1, 0, 1, kInputFlood, 8})
    ->Args({8, 1, 0, 1, kBurstReaders, 0})
    ->Args({8, 1, 0, 1, kBurstReaders, 48})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
