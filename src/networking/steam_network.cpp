/*
 * Carries a game's messages over platform socket connections, either for a host with many players
 * or for a client with its host. Messages are cut into pieces of at most kMaxData bytes, each with
 * a varint length and a last-piece flag. Each SteamConnection queues whole messages and world
 * downloads, keeps running tallies to judge its backlog, and reassembles arriving pieces into a
 * buffer or a reserved download body. SteamNetwork keeps the listen socket and a mutex-guarded map
 * of connections keyed by player id. `process`, called each tick, pumps sockets, handles status
 * changes, sends, receives, flushes and kicks connections that ended; their events are read with
 * try_dequeue_event.
 */
#include "networking/steam_network.hpp"

#include <algorithm>
#include <iostream>

#include "networking/steam_discovery.hpp"
#include "util/compact.hpp"
#include "util/utf8.hpp"

namespace kest {

namespace {

using platform::ConnectionState;
using platform::Result;

// A player's name here is this prefix followed by the decimal id; player_of builds it and get_user
// reads it back.
constexpr std::string_view kPlayerPrefix = "STEAM_";
// A reassembly buffer larger than this is given back once its message is complete.
constexpr std::size_t kKeptBufferCapacity = 256 * 1024;

// Counts the bytes of a base-128 varint, 7 bits per byte. For example, 127 takes 1 byte, 128 takes
// 2 and 16384 takes 3.
std::size_t varint_size(std::size_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

std::string player_of(std::uint64_t steam_id) { return std::string(kPlayerPrefix) + std::to_string(steam_id); }

// The whole size of the download a head claims, in decimal: past 2^64 bytes for a body near it.
std::string claimed_size(const ServerNetworkMessage::DownloadHead& head) {
    // Widened to 128 bits so that body plus head size cannot wrap. A body of 2^64-1 with a 10-byte
    // head prints 18446744073709551625.
    unsigned __int128 size = static_cast<unsigned __int128>(head.body) + head.size;
    std::string digits;
    do {
        // Digits are prepended, least significant first; the do-while still prints "0" for a zero
        // size.
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(size % 10)));
        size /= 10;
    } while (size != 0);
    return digits;
}

void print_to(const std::function<void(std::string_view)>& output, std::string_view text) {
    // With no output set, the text goes to standard output and is flushed so it shows at once.
    if (output) output(text);
    else std::cout << text << std::flush;
}

}  // namespace

// ---- pieces ------------------------------------------------------------------------------------

std::size_t MessagePartial::encoded_size() const { return varint_size(data.size()) + data.size() + 1; }

// Writes the layout that encoded_size counts: the length as a little-endian base-128 varint, then
// the data, then one flag byte. `out` must hold exactly encoded_size() bytes. For 300 data bytes
// this is 0xAC 0x02, the 300 bytes and the flag, 303 bytes in all.
void MessagePartial::encode_into(std::span<std::uint8_t> out) const {
    std::size_t i = 0;
    std::size_t n = data.size();
    while (n >= 0x80) {
        out[i++] = static_cast<std::uint8_t>(n | 0x80);
        n >>= 7;
    }
    out[i++] = static_cast<std::uint8_t>(n);
    std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(i));
    out[i + data.size()] = is_last ? 1 : 0;
}

std::vector<std::uint8_t> MessagePartial::encode() const {
    std::vector<std::uint8_t> out(encoded_size());
    encode_into(out);
    return out;
}

// Accepts only a valid varint length of at most kMaxData, that many bytes, one boolean byte and
// nothing after. The piece's data is a view into `bytes`, so `bytes` must outlive the piece.
std::variant<MessagePartial, std::string> MessagePartial::decode(std::span<const std::uint8_t> bytes) {
    compact::Reader r(bytes);
    const auto length = r.varint();
    if (!length) return std::string("bad data length");
    if (*length > kMaxData) return "piece of " + std::to_string(*length) + " bytes, more than " + std::to_string(kMaxData);
    // At least one byte must follow the data to hold the flag, hence >= rather than >.
    if (*length >= r.remaining()) return std::string("piece cut short");
    // This is the offset just past the varint, found from how much the reader has left.
    const std::size_t start = bytes.size() - r.remaining();
    MessagePartial piece{bytes.subspan(start, *length), false};
    compact::Reader tail(bytes.subspan(start + *length));
    const auto last = tail.boolean();
    if (!last) return std::string("bad last-piece flag");
    if (tail.remaining() != 0) return std::to_string(tail.remaining()) + " bytes left over after the piece";
    piece.is_last = *last;
    return piece;
}

// Every message yields at least one piece, so the receiver always sees a last piece. The pieces
// view `message`, which must outlive them.
std::vector<MessagePartial> MessagePartial::cut(std::span<const std::uint8_t> message) {
    std::vector<MessagePartial> pieces;
    if (message.empty()) {
        pieces.push_back(MessagePartial{{}, true});
        return pieces;
    }
    for (std::size_t offset = 0; offset < message.size(); offset += kMaxData) {
        const std::size_t n = std::min(kMaxData, message.size() - offset);
        // A piece is last when it reaches the message's end. A message of exactly twice kMaxData
        // gives two full pieces, the second marked last, with no empty third.
        pieces.push_back(MessagePartial{message.subspan(offset, n), offset + kMaxData >= message.size()});
    }
    return pieces;
}

// ---- connections -------------------------------------------------------------------------------

SteamConnection SteamConnection::connect(std::uint64_t steam_id, std::shared_ptr<platform::SocketHost> socket,
                                         platform::ConnectionHandle connection, std::string remote,
                                         const std::function<void(std::string_view)>& say) {
    // Builds a connection this side opened toward a host. Its pieces are read as server messages
    // and possible world downloads, into a buffer of kClientReceiveBuffer. world_sent is set from
    // the start.
    print_to(say, "Steam connection opened to remote '" + std::to_string(steam_id) + "'\n");
    SteamConnection c;
    c.socket = std::move(socket);
    c.connection = connection;
    c.remote = std::move(remote);
    c.receive_capacity = SteamNetwork::kClientReceiveBuffer;
    c.peer_is_host = true;
    c.steam_id = steam_id;
    c.world_sent = true;
    return c;
}

// Builds a connection a host accepted. It reads client messages into the host-sized buffer, and
// broadcast_except skips it until a world download is sent to it, because world_sent stays false.
SteamConnection SteamConnection::accepted(std::uint64_t steam_id, std::shared_ptr<platform::SocketHost> socket,
                                          platform::ConnectionHandle connection) {
    SteamConnection c;
    c.socket = std::move(socket);
    c.connection = connection;
    c.receive_capacity = SteamNetwork::kHostReceiveBuffer;
    c.steam_id = steam_id;
    return c;
}

// The connection handle is taken and kInvalidConnection is left behind, so only the moved-to
// object closes it in its destructor.
SteamConnection::SteamConnection(SteamConnection&& other) noexcept
    : socket(std::move(other.socket)),
      connection(std::exchange(other.connection, platform::kInvalidConnection)),
      events(std::move(other.events)),
      send_queue(std::move(other.send_queue)),
      queued_bytes(other.queued_bytes),
      queued_pieces(other.queued_pieces),
      download_pieces(other.download_pieces),
      behind_download(other.behind_download),
      chat_behind(other.chat_behind),
      chat_behind_bytes(other.chat_behind_bytes),
      pushed(other.pushed),
      popped(other.popped),
      receive_buffer(std::move(other.receive_buffer)),
      receive_capacity(other.receive_capacity),
      received(other.received),
      receive_limit(other.receive_limit),
      download(std::move(other.download)),
      peer_is_host(other.peer_is_host),
      close_reason(std::move(other.close_reason)),
      steam_id(other.steam_id),
      world_sent(other.world_sent),
      up(other.up),
      remote(std::move(other.remote)) {}

// Closes the connection this object still holds. A moved-from or already-closed object holds
// kInvalidConnection and does nothing here.
SteamConnection::~SteamConnection() {
    if (socket && connection != platform::kInvalidConnection) socket->close(connection, 0, "");
}

namespace {

constexpr std::size_t kFullPiece = MessagePartial::kMaxData;

// The encoded bytes of one piece of `length` data bytes: varint, data and flag, as in
// MessagePartial::encoded_size.
std::size_t encoded_piece(std::size_t length) { return varint_size(length) + length + 1; }

// The pieces a message of `size` bytes is cut into: an empty one is one empty piece.
std::size_t pieces_of(std::size_t size) { return size == 0 ? 1 : (size + kFullPiece - 1) / kFullPiece; }

// The encoded bytes of those pieces.
std::uint64_t encoded_bytes(std::size_t size) {
    // All pieces but the last are full. The last holds the remainder: a whole kFullPiece when size
    // is a multiple of it, and 0 bytes (2 encoded) for an empty message.
    const std::size_t full = pieces_of(size) - 1;
    return static_cast<std::uint64_t>(full) * encoded_piece(kFullPiece) + encoded_piece(size - full * kFullPiece);
}

// How many of the pieces of a message's bytes [from, size) fit, in order, in `room` encoded bytes.
std::size_t pieces_within(std::size_t size, std::size_t from, std::uint64_t room) {
    // Counts full pieces first, each costing encoded_piece(kFullPiece). The short last piece is
    // added only when every full piece fits and its own encoded size fits in what room has left.
    const std::size_t left = size - from;
    const std::size_t full = pieces_of(left) - 1;
    // min keeps the count within the message's full pieces however large room is.
    const std::uint64_t taken = std::min<std::uint64_t>(full, room / encoded_piece(kFullPiece));
    if (taken < full) return static_cast<std::size_t>(taken);
    return full + (room - taken * encoded_piece(kFullPiece) >= encoded_piece(left - full * kFullPiece) ? 1 : 0);
}

// A download handed over whole, sent as one read as it goes from its own bytes.
class HeldBody final : public WorldBody {
public:
    explicit HeldBody(ReservedBytes bytes) : bytes_(std::move(bytes)) {}
    std::size_t size() const override { return bytes_.size(); }
    // Each read continues where the previous one ended; the caller asks for at most size() bytes
    // in all, in order.
    void read(std::span<std::uint8_t> out) override {
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(read_), out.size(), out.begin());
        read_ += out.size();
    }

private:
    ReservedBytes bytes_;
    std::size_t read_ = 0;
};

}  // namespace

// Only chat lines and looks fold behind a download. Any other message gets the default Fold, which
// is never replaced or dropped. A look carries whose it is, so a newer look of the same player can
// take its place.
SteamConnection::Fold SteamConnection::Fold::of(const ServerNetworkMessage& message) {
    if (std::holds_alternative<ServerNetworkMessage::Chat>(message.kind)) return Fold{Kind::Chat, {}};
    if (const auto* look = std::get_if<ServerNetworkMessage::Personalization>(&message.kind)) return Fold{Kind::Look, look->player};
    return {};
}

// The unfolded form, used by a client toward its host.
void SteamConnection::send(std::shared_ptr<const std::vector<std::uint8_t>> message) { send(std::move(message), Fold{}); }

void SteamConnection::send(std::shared_ptr<const std::vector<std::uint8_t>> message, Fold fold) {
    const std::size_t size = message->size();
    // With no download queued, the message counts toward the ordinary send-queue limit and nothing
    // folds.
    if (download_pieces == 0) {
        push(Queued{std::move(message), nullptr, size, 0, Wait::Counted, {}, {}});
        return;
    }
    // Behind a download, which may take minutes: a player's newer look replaces the one waiting,
    // and only the newest chat lines wait, so what waits stays bounded however long it takes.
    const auto folds = [](const Queued& q) { return q.wait == Wait::BehindDownload && q.cut == 0; };
    if (fold.kind == Fold::Kind::Look) {
        const auto earlier = std::find_if(send_queue.begin(), send_queue.end(), [&](const Queued& q) {
            return folds(q) && q.fold.kind == Fold::Kind::Look && q.fold.look_of == fold.look_of;
        });
        // The earlier look is removed with its tallies before the new one is pushed, so at most
        // one unsent look per player waits behind the download.
        if (earlier != send_queue.end()) drop_behind(earlier);
    }
    const bool chat = fold.kind == Fold::Kind::Chat;
    push(Queued{std::move(message), nullptr, size, 0, Wait::BehindDownload, {}, std::move(fold)});
    if (!chat) return;
    ++chat_behind;
    chat_behind_bytes += size;
    using N = SteamNetwork;
    // Drops the oldest waiting chat lines while more than the line limit or byte limit wait, but
    // never the last one. Each search resumes after the previous drop, so one call scans the queue
    // once. For example, one line over the line limit drops just the oldest.
    auto oldest = send_queue.begin();
    while (chat_behind > 1 && (chat_behind > N::kChatLinesBehindDownload || chat_behind_bytes > N::kChatBytesBehindDownload)) {
        oldest = std::find_if(oldest, send_queue.end(), [&](const Queued& q) { return folds(q) && q.fold.kind == Fold::Kind::Chat; });
        if (oldest == std::prev(send_queue.end())) break;  // the newest line stays
        oldest = drop_behind(oldest);
    }
}

// Removes a queued message that has sent nothing and undoes every tally it added: pushed, the
// connection's counters and the through snapshots after it. popped is left alone because none of
// its pieces went out. It returns the iterator after the removed entry so a scan can go on from
// there.
std::deque<SteamConnection::Queued>::iterator SteamConnection::drop_behind(std::deque<Queued>::iterator queued) {
    // The totals of the messages after it no longer count it.
    const std::size_t pieces = pieces_of(queued->size);
    const std::uint64_t bytes = encoded_bytes(queued->size);
    for (auto later = std::next(queued); later != send_queue.end(); ++later) {
        later->through.bytes -= bytes;
        later->through.behind -= pieces;
    }
    pushed.bytes -= bytes;
    pushed.behind -= pieces;
    behind_download -= pieces;
    queued_pieces -= pieces;
    queued_bytes -= queued->size;
    if (queued->fold.kind == Fold::Kind::Chat) {
        --chat_behind;
        chat_behind_bytes -= queued->size;
    }
    return send_queue.erase(queued);
}

// Queues the head followed by the body as one Download entry. Its pieces are read from the source
// only as they are sent, and later messages count as waiting behind it.
void SteamConnection::send_download(std::unique_ptr<WorldBody> body) {
    auto source = std::make_unique<DownloadSource>(ServerNetworkMessage::download_head(body->size()), std::move(body));
    const std::size_t size = source->size();
    push(Queued{nullptr, std::move(source), size, 0, Wait::Download, {}, {}});
}

// Adds the message's pieces and encoded bytes to the running `pushed` tally under its wait class.
// It stores that tally, as it stands after this message, in `through`. overflows can then tell
// what a byte room would clear by subtracting `popped`.
void SteamConnection::push(Queued queued) {
    const std::size_t pieces = pieces_of(queued.size);
    pushed.bytes += encoded_bytes(queued.size);
    if (queued.wait == Wait::Counted) pushed.counted += pieces;
    if (queued.wait == Wait::BehindDownload) {
        pushed.behind += pieces;
        behind_download += pieces;
    }
    if (queued.wait == Wait::Download) download_pieces += pieces;
    queued_bytes += queued.size;
    queued_pieces += pieces;
    queued.through = pushed;
    send_queue.push_back(std::move(queued));
}

// The next piece starts at `cut`. Pieces of a message view its shared bytes, and download pieces
// view the source's current part. A zero-byte message gives one empty last piece.
MessagePartial SteamConnection::Queued::next_piece() {
    const std::size_t length = std::min(kFullPiece, size - cut);
    const auto data = message ? std::span<const std::uint8_t>(*message).subspan(cut, length) : download->bytes(cut, length);
    return MessagePartial{data, cut + length == size};
}

// Must get the piece that next_piece just returned for the front entry, after the socket layer was
// handed it. It moves popped, the counters and cut, and removes the entry once its last piece has
// gone.
void SteamConnection::took_piece(const MessagePartial& piece) {
    Queued& front = send_queue.front();
    popped.bytes += piece.encoded_size();
    if (front.wait == Wait::Counted) ++popped.counted;
    if (front.wait == Wait::BehindDownload) {
        ++popped.behind;
        --behind_download;
    }
    if (front.wait == Wait::Download) --download_pieces;
    queued_bytes -= piece.data.size();
    --queued_pieces;
    front.cut += piece.data.size();
    if (!piece.is_last) return;
    // Chat that finished sending no longer counts toward the chat-behind limits in send.
    if (front.fold.kind == Fold::Kind::Chat) {
        --chat_behind;
        chat_behind_bytes -= front.size;
    }
    send_queue.pop_front();
}

SteamConnection::DownloadSource::DownloadSource(std::vector<std::uint8_t> head, std::unique_ptr<WorldBody> body)
    : head_(std::move(head)), body_(std::move(body)) {}

// Serves pieces from one buffer of up to kDownloadPart bytes and refills it when the asked range
// falls outside it. Refills read strictly forward, first whatever of the head is left, then body
// bytes. A range must therefore never be asked for again once it has been passed.
std::span<const std::uint8_t> SteamConnection::DownloadSource::bytes(std::size_t offset, std::size_t length) {
    if (offset < part_start_ || offset + length > part_start_ + part_.size()) {
        // The next part: pieces start a whole number of pieces in, so one never spans two parts.
        part_start_ = offset;
        part_.resize(std::min(kDownloadPart, size() - offset));
        std::span<std::uint8_t> out(part_);
        // The first part begins with the head, and a part could also span the head's end. read_
        // counts head and body together, so the comparison with head_.size() tells how much head
        // is left.
        if (read_ < head_.size()) {
            const std::size_t n = std::min(out.size(), head_.size() - read_);
            std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(read_), n, out.begin());
            read_ += n;
            out = out.subspan(n);
        }
        // Whatever space the head did not fill comes from the body, which keeps its own read
        // position.
        body_->read(out);
        read_ += out.size();
    }
    return std::span<const std::uint8_t>(part_).subspan(offset - part_start_, length);
}

// ---- set-up ------------------------------------------------------------------------------------

SteamNetwork::SteamNetwork(std::shared_ptr<platform::Client> client, std::shared_ptr<platform::SocketHost> listen,
                           bool is_host, SteamNetworkOptions options)
    : client_(std::move(client)), listen_(std::move(listen)), is_host_(is_host), options_(std::move(options)) {
    // The socket layer's own lines go where the transport's go.
    if (!options_.socket.output) options_.socket.output = options_.output;
}

// Parses the address, listens on it and wraps the socket as a host transport. Any failure comes
// back as its text instead of a transport. The socket's output defaults to the transport's here as
// well, since the socket is made before the constructor runs.
SteamNetwork::Created SteamNetwork::host_ip(std::string_view address, std::shared_ptr<platform::Client> client,
                                            SteamNetworkOptions options) {
    auto parsed = platform::SocketAddress::parse(address);
    if (auto* error = std::get_if<std::string>(&parsed)) return *error;
    if (!options.socket.output) options.socket.output = options.output;
    auto listen = platform::SocketHost::listen_ip(*client, std::get<platform::SocketAddress>(parsed), options.socket);
    if (auto* error = std::get_if<std::string>(&listen)) return *error;
    // Shared, because every accepted connection holds this same listen socket.
    std::shared_ptr<platform::SocketHost> socket = std::get<std::unique_ptr<platform::SocketHost>>(std::move(listen));
    return std::unique_ptr<SteamNetwork>(new SteamNetwork(std::move(client), std::move(socket), true, std::move(options)));
}

// Listens on the options' lobby address, then asks the platform to create a lobby that names the
// port actually bound, which differs when the address gives port 0. The lobby id arrives later in
// the callback and is stored through a weak pointer, so a transport destroyed first is not
// touched.
SteamNetwork::Created SteamNetwork::host(platform::LobbyKind kind, std::uint32_t max_members,
                                         std::shared_ptr<platform::Client> client, SteamNetworkOptions options) {
    const std::string address = options.lobby_listen_address;
    auto created = host_ip(address, client, std::move(options));
    auto* network = std::get_if<std::unique_ptr<SteamNetwork>>(&created);
    if (!network) return created;
    std::weak_ptr<LobbyCell> cell = (*network)->joined_lobby_;
    auto output = (*network)->options_.output;
    // host_ip has just parsed the same text successfully, so std::get finds an address here.
    auto listen = std::get<platform::SocketAddress>(platform::SocketAddress::parse(address));
    listen.port = (*network)->bound_port();
    platform::create_lobby(*client, kind, max_members, listen,
                           [cell, output](const platform::LobbyCreated& result) {
                               // A failure is only printed; the transport goes on listening
                               // without a lobby id, and the destructor then leaves no lobby.
                               if (result.io_failure || result.result != Result::OK) {
                                   print_to(output, "Failed to start Steam lobby, error: " +
                                                        std::string(platform::result_name(result.result)) + "\n");
                                   return;
                               }
                               print_to(output, "Started game lobby " + std::to_string(result.lobby_id) + "\n");
                               if (auto c = cell.lock()) {
                                   std::unique_lock lock(c->mutex);
                                   c->lobby = result.lobby_id;
                               }
                           });
    return created;
}

// Opens a direct connection to a host and keeps it under id 0 in the map. It also makes a p2p
// listen socket, so listen_ is never null when `process` pumps it.
SteamNetwork::Created SteamNetwork::client_ip(std::string_view address, std::shared_ptr<platform::Client> client,
                                              SteamNetworkOptions options) {
    print_to(options.output, "Connecting to '" + std::string(address) + "' via IP... This may take a moment.\n");
    auto parsed = platform::SocketAddress::parse(address);
    if (auto* error = std::get_if<std::string>(&parsed)) return *error;
    if (!options.socket.output) options.socket.output = options.output;
    auto outgoing = platform::SocketHost::connect_ip(*client, std::get<platform::SocketAddress>(parsed), options.socket);
    if (auto* error = std::get_if<std::string>(&outgoing)) {
        print_to(options.output, "Couldn't connect to '" + std::string(address) + "': " + *error + "\n");
        // The detailed error was printed just above; the caller gets a general line.
        return std::string("Failed to start socket connection.");
    }
    auto& started = std::get<platform::SocketHost::Outgoing>(outgoing);
    std::unique_ptr<SteamNetwork> network(
        new SteamNetwork(client, platform::SocketHost::listen_p2p(*client), false, std::move(options)));
    {
        std::lock_guard lock(network->connections_->mutex);
        network->connections_->map.emplace(
            0, SteamConnection::connect(0, std::shared_ptr<platform::SocketHost>(std::move(started.host)),
                                        started.connection, std::get<platform::SocketAddress>(parsed).to_string(),
                                        network->options_.output));
    }
    return network;
}

// Joins a lobby. The callback, which may run after this returns, decodes the host's address from
// the lobby id and connects to it. Its captures are weak pointers or copies, so it does nothing
// once the transport or client is gone.
std::unique_ptr<SteamNetwork> SteamNetwork::client(std::uint64_t lobby_id, std::shared_ptr<platform::Client> client,
                                                   SteamNetworkOptions options) {
    std::unique_ptr<SteamNetwork> network(
        new SteamNetwork(client, platform::SocketHost::listen_p2p(*client), false, std::move(options)));
    std::weak_ptr<LobbyCell> cell = network->joined_lobby_;
    std::weak_ptr<Connections> connections = network->connections_;
    std::weak_ptr<platform::Client> weak_client = client;
    const SteamNetworkOptions settings = network->options_;
    platform::join_lobby(*client, lobby_id, [=](const platform::LobbyEntered& result) {
        const auto& say = settings.output;
        if (result.io_failure || result.response != platform::kRoomEnterSuccess) {
            print_to(say, "Failed to join Steam lobby.\n");
            return;
        }
        auto map = connections.lock();
        auto service = weak_client.lock();
        if (!map || !service) return;  // the transport is gone
        print_to(say, "Joined game lobby " + std::to_string(result.lobby_id) + "\n");
        if (auto c = cell.lock()) {
            std::unique_lock lock(c->mutex);
            c->lobby = result.lobby_id;
        }
        // The connection is keyed by the lobby owner's id, which names the host in its messages
        // and lines.
        const std::uint64_t owner = platform::lobby_owner(*service, result.lobby_id);
        print_to(say, "Connecting to peer... This may take a moment.\n");
        const auto address = platform::decode_lobby_id(result.lobby_id);
        // decode_lobby_id gives nothing for a lobby that does not carry an address this code can
        // read, and that becomes the failure text.
        std::variant<platform::SocketHost::Outgoing, std::string> outgoing = std::string("not a lobby of this game");
        if (address) outgoing = platform::SocketHost::connect_ip(*service, *address, settings.socket);
        std::lock_guard lock(map->mutex);
        // Any earlier entry of the owner is removed first; emplace would not replace it, and its
        // destructor closes its connection.
        map->map.erase(owner);
        if (auto* started = std::get_if<platform::SocketHost::Outgoing>(&outgoing)) {
            map->map.emplace(owner, SteamConnection::connect(
                                        owner, std::shared_ptr<platform::SocketHost>(std::move(started->host)),
                                        started->connection, address->to_string(), say));
        } else {
            // Ends at the next pump with this reason, so the player learns of it.
            SteamConnection failed = SteamConnection::accepted(owner, nullptr, platform::kInvalidConnection);
            // With a null socket, pump_connection neither sends nor receives and returns this
            // reason. kick passes it through ended_for_player unchanged.
            failed.peer_is_host = true;
            failed.close_reason = "Couldn't connect to the lobby's host: " + std::get<std::string>(outgoing);
            map->map.emplace(owner, std::move(failed));
        }
    });
    return network;
}

// Leaves the lobby first. It then destroys every connection under the lock, which closes each one,
// and releases the listen socket last, after the connections that share it.
SteamNetwork::~SteamNetwork() {
    std::optional<std::uint64_t> lobby;
    {
        std::shared_lock lock(joined_lobby_->mutex);
        lobby = joined_lobby_->lobby;
    }
    if (lobby) platform::leave_lobby(*client_, *lobby);
    {
        std::lock_guard lock(connections_->mutex);
        connections_->map.clear();
    }
    listen_.reset();
}

// Accepts the prefix followed by decimal digits, with an optional leading plus, within 64 bits.
// For example, "STEAM_+42" gives 42, while "STEAM_+" and "STEAM_4x" give nothing.
std::optional<std::uint64_t> SteamNetwork::get_user(std::string_view player) {
    if (player.size() <= kPlayerPrefix.size() || player.substr(0, kPlayerPrefix.size()) != kPlayerPrefix) return std::nullopt;
    std::string_view digits = player.substr(kPlayerPrefix.size());
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // value*10+d fits in 64 bits only when value <= (max-d)/10. So 18446744073709551615
        // passes, and 18446744073709551616 fails at its last digit.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// A client transport reports port 0.
std::uint16_t SteamNetwork::bound_port() const { return is_host_ && listen_ ? listen_->bound_port() : 0; }

std::optional<std::uint64_t> SteamNetwork::joined_lobby() const {
    std::shared_lock lock(joined_lobby_->mutex);
    return joined_lobby_->lobby;
}

void SteamNetwork::say(std::string_view text) const { print_to(options_.output, text); }

// ---- the six operations ------------------------------------------------------------------------

void SteamNetwork::send_to_player(std::string player, ServerNetworkMessage message) {
    // Only a host sends to players; on a client this does nothing.
    if (!is_host_) return;
    // A download handed over whole goes out as one read as it goes, from its own bytes.
    if (auto* download = std::get_if<ServerNetworkMessage::WorldDownload>(&message.kind)) {
        send_download(std::move(player), std::make_unique<HeldBody>(std::move(download->body)));
        return;
    }
    // A name that does not parse is printed and dropped, and so is a player with no connection.
    const auto id = player_id(player);
    if (!id) return;
    auto bytes = message.serialize();
    std::lock_guard lock(connections_->mutex);
    SteamConnection* found = connection_to(*id);
    if (!found) return;
    // Kept at its size, as it may wait (a slow reader's backlog is held for seconds): grown by
    // doubling, it may hold up to twice that.
    if (bytes.capacity() - bytes.size() > bytes.size() / 8) bytes.shrink_to_fit();
    // The bytes are shared, and the fold lets a later look or chat line replace or drop this one
    // while it waits behind a download.
    found->send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), SteamConnection::Fold::of(message));
}

std::optional<std::uint64_t> SteamNetwork::player_id(const std::string& player) const {
    const auto id = get_user(player);
    if (!id) say("Failed to get user for '" + player + "', didn't convert to SteamID.\n");
    return id;
}

SteamConnection* SteamNetwork::connection_to(std::uint64_t id) {
    auto it = connections_->map.find(id);
    if (it != connections_->map.end()) return &it->second;
    // Paced per peer, because a disconnected player may be sent to every tick.
    say_paced(id, Line::NotConnected, "Failed to send message to player '" + std::to_string(id) + "', player not connected.\n");
    return nullptr;
}

std::optional<std::string> SteamNetwork::download_refused(std::size_t size, std::uint64_t id) const {
    if (size <= options_.world_download_limit) return std::nullopt;
    return "World of " + std::to_string(size) + " bytes is too large to send to '" + std::to_string(id) +
           "': a client takes at most " + std::to_string(options_.world_download_limit) + " bytes in a world download";
}

void SteamNetwork::send_download(std::string player, std::unique_ptr<WorldBody> body) {
    if (!is_host_) return;
    const auto id = player_id(player);
    if (!id) return;
    // The limit covers what the client will receive, head included, which is also what
    // receive_pieces checks on the other side.
    const std::size_t size = ServerNetworkMessage::download_head(body->size()).size() + body->size();
    std::lock_guard lock(connections_->mutex);
    SteamConnection* found = connection_to(*id);
    if (!found) return;
    SteamConnection& c = *found;
    // world_sent is set even when the download is refused; the close reason then ends the
    // connection at the next `process`.
    c.world_sent = true;
    // The assignment stores the refusal text, if any, as the close reason and stops only when
    // there is one.
    if ((c.close_reason = download_refused(size, *id))) return;
    c.send_download(std::move(body));
}

void SteamNetwork::broadcast(ServerNetworkMessage message) { broadcast_except(std::move(message), {}); }

const SteamConnection* SteamNetwork::player_connection(const std::string& player) const {
    const auto id = get_user(player);
    if (!is_host_ || !id) return nullptr;
    const auto it = connections_->map.find(*id);
    return it == connections_->map.end() ? nullptr : &it->second;
}

// Counts the bytes not yet handed to the socket layer. queued_bytes already lacks the sent part of
// the front entry, so cut adds it back for an ordinary message, which then counts whole; a
// download's sent part is not added back. It gives nothing for an unknown player or one not yet
// sent the world.
std::optional<std::size_t> SteamNetwork::waiting_bytes(const std::string& player) const {
    std::lock_guard lock(connections_->mutex);
    const SteamConnection* c = player_connection(player);
    if (!c || !c->world_sent) return std::nullopt;
    const bool cutting = !c->send_queue.empty() && c->send_queue.front().message;
    return c->queued_bytes + (cutting ? c->send_queue.front().cut : 0);
}

// Gives how many more bytes the socket layer would take now for this player: the budget minus what
// it holds. For example, budget 1000 with 300 pending gives 700, and 1200 pending gives 0. It also
// gives 0 without a socket, without a world sent or without status.
std::size_t SteamNetwork::link_room(const std::string& player) const {
    std::lock_guard lock(connections_->mutex);
    const SteamConnection* c = player_connection(player);
    if (!c || !c->socket || !c->world_sent) return 0;
    const auto holding = held(*c);
    return holding ? holding->budget - std::min(holding->pending, holding->budget) : 0;
}

bool SteamNetwork::reads_in_bursts(const std::string& player) const {
    std::lock_guard lock(connections_->mutex);
    const SteamConnection* c = player_connection(player);
    return c && c->socket && c->socket->reads_in_bursts(c->connection);
}

// The message is serialized once and its bytes are shared by every recipient. Excluded names are
// turned into ids and sorted for binary search, and names that do not parse are ignored. Players
// not yet sent the world get nothing.
void SteamNetwork::broadcast_except(ServerNetworkMessage message, const std::vector<std::string>& except) {
    if (!is_host_) return;
    std::vector<std::uint64_t> left_out;
    left_out.reserve(except.size());
    for (const std::string& player : except)
        if (const auto id = get_user(player)) left_out.push_back(*id);
    std::sort(left_out.begin(), left_out.end());
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(message.serialize());
    const SteamConnection::Fold fold = SteamConnection::Fold::of(message);
    std::lock_guard lock(connections_->mutex);
    for (auto& [id, c] : connections_->map) {
        if (c.world_sent && !std::binary_search(left_out.begin(), left_out.end(), id)) c.send(bytes, fold);
    }
}

// The first entry of a client's map is its host's connection.
void SteamNetwork::send(ClientNetworkMessage message) {
    if (is_host_) return;
    std::lock_guard lock(connections_->mutex);
    if (connections_->map.empty()) {
        // Every frame sends something: once is enough to say that it goes nowhere.
        if (!std::exchange(told_not_connected_, true)) say("Failed to send message to lobby owner, player not connected.\n");
        return;
    }
    // Cleared, so that a later loss of the host is reported again.
    told_not_connected_ = false;
    connections_->map.begin()->second.send(std::make_shared<const std::vector<std::uint8_t>>(message.serialize()));
}

// The entry is extracted from the map under the lock, so a status change arriving later finds
// nothing and reports nothing. A host first tries to tell the player why and then closes. A client
// turns how the connection stood into a line for its own player.
void SteamNetwork::kick(std::string player, const std::string& reason) {
    const auto id = get_user(player);
    if (!id) {
        // A name that does not parse has no connection to close, but the removal line is still
        // printed.
        say("Removed player " + player + "\n");
        return;
    }
    say_paced(*id, Line::Removed, "Removed player " + player + "\n");
    std::lock_guard lock(connections_->mutex);
    auto node = connections_->map.extract(*id);
    if (node.empty()) return;
    SteamConnection& c = node.mapped();
    say_paced(*id, Line::Closing, "Closing connection of '" + std::to_string(*id) + "' because '" + reason + "'\n");
    // Read before the close, which forgets how the connection stood.
    if (!is_host_) events_.push_back(NetworkEvent{NetworkEvent::Disconnected{ended_for_player(c, reason)}});
    if (is_host_ && c.socket) tell_kicked(c, reason);
    if (c.socket) c.socket->close(c.connection, platform::kEndReasonApplication, reason);
    // Marked invalid so that the extracted node's destructor, at the end of this scope, does not
    // close the connection again.
    c.connection = platform::kInvalidConnection;
    if (is_host_) events_.push_back(NetworkEvent{NetworkEvent::PlayerDisconnected{std::move(player), reason}});
}

void SteamNetwork::tell_kicked(SteamConnection& c, const std::string& reason) {
    // Only between two messages: a piece in the middle of one would corrupt the peer's message.
    if (!c.send_queue.empty() && c.send_queue.front().cut != 0) return;
    // The reason is cut at a character boundary, so a long reason stays valid UTF-8 within 1024
    // bytes.
    constexpr std::size_t kMaxReason = 1024;
    const std::string told = reason.substr(0, utf8_prefix_length(reason, kMaxReason));
    const std::vector<std::uint8_t> bytes = ServerNetworkMessage{ServerNetworkMessage::Kicked{told}}.serialize();
    const MessagePartial piece{bytes, true};
    platform::Message message = c.socket->allocate_message(piece.encoded_size());
    // The piece goes straight to the socket, past the queue. If no message can be allocated, the
    // player is closed without being told why.
    if (!message) return;
    piece.encode_into(message.data());
    c.socket->send_message(c.connection, std::move(message));  // the close below flushes it
}

std::optional<NetworkEvent> SteamNetwork::try_dequeue_event() {
    if (events_.empty()) return std::nullopt;
    NetworkEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

// ---- the pump ----------------------------------------------------------------------------------

void SteamNetwork::process(std::uint64_t tick) {
    // Announces at most once per tick that is a multiple of kAnnounceEvery, even when `process`
    // runs more than once in that tick.
    if (is_host_ && tick % kAnnounceEvery == 0 && last_announced_ != tick) {
        last_announced_ = tick;
        announce_lan(options_.announce_to, bound_port(), [this](std::string_view text) { say(text); });
    }

    // Status changes are handled before connections are pumped, so a player connected now is
    // served in this same pass.
    listen_->pump();
    while (auto change = listen_->next_status_change()) on_status_change(*change);

    std::vector<std::pair<std::uint64_t, std::string>> ended;
    {
        std::lock_guard lock(connections_->mutex);
        for (auto& [id, c] : connections_->map) {
            // The listen socket is skipped here because it was already pumped above.
            if (c.socket && c.socket != listen_) c.socket->pump();
        }
        for (auto& [id, c] : connections_->map) {
            // Each connection is pumped under the lock, but ended ones are only collected here.
            if (auto reason = pump_connection(c)) ended.emplace_back(id, std::move(*reason));
        }
        // One flush sends what every connection of the listen socket was handed: each flush walks
        // every peer's queue.
        listen_->flush_all();
    }
    // Kicks happen after the lock is released, because kick takes the same lock.
    for (auto& [id, reason] : ended) kick(player_of(id), reason);
}

void SteamNetwork::say_paced(std::uint64_t peer, Line kind, std::string line) {
    // paced_.take decides whether this kind of line for this peer may be printed now. It gives how
    // many such lines were left out, and the printed line mentions them.
    const auto left_out = paced_.take({peer, kind}, std::chrono::steady_clock::now());
    if (!left_out) return;
    say(with_left_out(std::move(line), *left_out, kind == Line::Refused ? "refused " : ""));
}

void SteamNetwork::on_status_change(const platform::StatusChange& change) {
    const std::string id = std::to_string(change.peer_id);
    switch (change.state) {
        case ConnectionState::Connecting: {
            // Identity is claimed, not proven: refuse the claims that would take over someone.
            std::optional<std::string> refusal;
            // A peer still being accepted, held in accepting_ until it connects, counts as taken
            // too.
            const bool taken = [&] {
                std::lock_guard lock(connections_->mutex);
                if (connections_->map.count(change.peer_id)) return true;
                for (const auto& [handle, accepting] : accepting_)
                    if (accepting == change.peer_id) return true;
                return false;
            }();
            // The checks run in order, so a zero id is reported as that, even when it is also
            // taken.
            if (change.peer_id == 0) refusal = "no player id";
            else if (change.peer_id == client_->user_id()) refusal = "the host's own player id";
            else if (taken) refusal = "a player with this id is already connected";
            if (refusal) {
                say_paced(change.peer_id, Line::Refused, "Refusing connection from '" + id + "': " + *refusal + "\n");
                // The "Refused: " prefix is what ended_for_player on the client strips to show the
                // bare reason.
                listen_->close(change.connection, platform::kEndReasonApplication, "Refused: " + *refusal);
                return;
            }
            say_paced(change.peer_id, Line::Accepting, "Accepting connection from '" + id + "'\n");
            const Result accepted = listen_->accept(change.connection);
            if (accepted != Result::OK) {
                say_paced(change.peer_id, Line::NotAccepted,
                          "Failed to accept connection from '" + id + "', error: " +
                              std::string(platform::result_name(accepted)) + "\n");
                listen_->close(change.connection, platform::kEndReasonApplication, "Not accepted");
                return;
            }
            // The handle is remembered against the peer until it connects or closes, so a second
            // claim of the same id is refused meanwhile.
            accepting_[change.connection] = change.peer_id;
            return;
        }
        case ConnectionState::Connected: {
            accepting_.erase(change.connection);
            say_paced(change.peer_id, Line::Connected, "'" + id + "' connected!\n");
            {
                std::lock_guard lock(connections_->mutex);
                say_paced(change.peer_id, Line::Accepted, "Steam connection accepted for remote '" + id + "'\n");
                // Any older entry of the peer is erased first, closing it in its destructor;
                // emplace would keep the old one.
                connections_->map.erase(change.peer_id);
                connections_->map.emplace(change.peer_id,
                                          SteamConnection::accepted(change.peer_id, listen_, change.connection));
            }
            events_.push_back(NetworkEvent{
                NetworkEvent::PlayerConnected{player_of(change.peer_id), platform::SocketAddress::ip_text(change.peer_ipv4)}});
            return;
        }
        default: {
            accepting_.erase(change.connection);
            // Only a connection still in the map is reported: one closed here was reported when it
            // was closed.
            bool removed = false;
            {
                std::lock_guard lock(connections_->mutex);
                auto it = connections_->map.find(change.peer_id);
                // The handles are compared so that a status of an older connection of the same
                // peer, already replaced, does not remove the newer one.
                if (it != connections_->map.end() && it->second.connection == change.connection) {
                    connections_->map.erase(it);
                    removed = true;
                }
            }
            if (!removed) return;
            std::string reason = change.state == ConnectionState::ClosedByPeer ? "closed by the player"
                                                                               : "connection problem";
            // The peer's own words, as long as any other text of a peer in a line.
            if (!change.end_debug.empty()) reason += ": " + peer_text(change.end_debug);
            // A host reports the player gone, while a client reports losing its host, with a fixed
            // line.
            if (is_host_) events_.push_back(NetworkEvent{NetworkEvent::PlayerDisconnected{player_of(change.peer_id), reason}});
            else events_.push_back(NetworkEvent{NetworkEvent::Disconnected{"Disconnected."}});
            return;
        }
    }
}

// Runs one connection's turn. A client's connection is first marked up once the socket says
// Connected. Pieces are then sent and received, and arrived events are moved to the transport's
// queue. Its result is the close reason, or else what health finds; either way the caller kicks
// the connection.
std::optional<std::string> SteamNetwork::pump_connection(SteamConnection& c) {
    if (c.socket && !c.close_reason) {
        if (c.peer_is_host && !c.up) {
            const auto info = c.socket->info(c.connection);
            if (info && info->state == ConnectionState::Connected) {
                c.up = true;
                // Reported once, because `up` stays set.
                c.events.push_back(NetworkEvent{NetworkEvent::Connected{}});
            }
        }
        send_pieces(c);
        // A client takes the host's messages once it has reported the connection.
        if (!c.close_reason && (c.up || !c.peer_is_host)) receive_pieces(c);
    }
    // Whatever arrived is delivered before the connection's end.
    while (!c.events.empty()) {
        events_.push_back(std::move(c.events.front()));
        c.events.pop_front();
    }
    // A close reason set while sending or receiving wins over the socket's own state.
    if (c.close_reason) return c.close_reason;
    return health(c);
}

// Gives nothing when the socket has no status for the connection. send_pieces then sends nothing
// this pass, and link_room reports no room.
std::optional<SteamNetwork::Held> SteamNetwork::held(const SteamConnection& c) const {
    const auto status = c.socket->realtime_status(c.connection);
    if (!status) return std::nullopt;
    Held h;
    h.pending = static_cast<std::size_t>(status->pending_unreliable) + static_cast<std::size_t>(status->pending_reliable) +
                static_cast<std::size_t>(status->sent_unacked_reliable);
    // A host hands the socket layer only what it holds of a player's messages at most (the player's
    // window and what it may send now): the rest waits here, where a broadcast's pieces are shared.
    h.budget = c.peer_is_host ? kSendBudget : std::min(kSendBudget, c.socket->holding_limit(c.connection));
    return h;
}

// Hands the socket layer whole pieces from the front of the queue while pending plus the next
// piece stays within the budget, then flushes. Pieces are never split, and the rest waits for the
// next pass. The connection is closed when sending stopped early and the queue still overflows, or
// when allocating, sending or flushing fails.
void SteamNetwork::send_pieces(SteamConnection& c) {
    const std::string id = std::to_string(c.steam_id);
    const auto holding = held(c);
    if (!holding) return;
    std::size_t pending = holding->pending;
    const std::size_t budget = holding->budget;
    bool stopped = false;
    while (!c.send_queue.empty()) {
        const MessagePartial partial = c.send_queue.front().next_piece();
        const std::size_t size = partial.encoded_size();
        // The budget is counted in encoded bytes, because pending comes from the socket layer's
        // counts.
        if (pending + size > budget) {
            stopped = true;
            break;
        }
        platform::Message message = c.socket->allocate_message(size);
        if (!message) {
            c.close_reason = "Error occured sending message to '" + id + "', error: " +
                             std::string(platform::result_name(Result::Fail));
            return;
        }
        partial.encode_into(message.data());
        const Result sent = c.socket->send_message(c.connection, std::move(message));
        // The piece is not marked taken, so the same piece is cut again on the next pass.
        if (sent == Result::LimitExceeded) {
            say("Limit exceeded on channel even though we checked capacity? Pending: " + std::to_string(pending) + "\n");
            stopped = true;
            break;
        }
        // It is marked taken before the result is judged, since the message was handed over; any
        // other failure closes the connection right after.
        c.took_piece(partial);
        if (sent != Result::OK) {
            c.close_reason = "Error occured sending message to '" + id + "', error: " +
                             std::string(platform::result_name(sent));
            return;
        }
        pending += size;
    }
    // The limits are checked only when sending stopped early; a queue that emptied cannot
    // overflow.
    if (stopped && c.overflows(pending)) {
        c.close_reason = "Exceeded send queue buffer length for '" + id +
                         "', length: " + std::to_string(c.queued_pieces);
        return;
    }
    // The listen socket's connections are flushed together once all were pumped (`process`).
    const auto when = c.socket == listen_ ? platform::SocketHost::Flush::WithAll : platform::SocketHost::Flush::Now;
    const Result flushed = c.socket->flush(c.connection, when);
    // Ignored counts as success along with OK.
    if (flushed != Result::OK && flushed != Result::Ignored) {
        c.close_reason = "Couldn't flush messages for '" + id + "', error: " + std::string(platform::result_name(flushed));
    }
}

// Judges the queue as it would stand after the full send budget took what it could. Ordinary
// pieces and pieces behind a download are each compared with their own limit. When either is over,
// the pieces that room bytes would clear are subtracted first. For example, room holding two
// messages whole plus one full piece of the third removes their pieces and that one piece.
bool SteamConnection::overflows(std::size_t pending) const {
    using N = SteamNetwork;
    // A world download may wait in full, and what is queued behind it up to its own limit.
    std::size_t counted = queued_pieces - download_pieces - behind_download;
    std::size_t behind = behind_download;
    if (counted <= N::kSendQueueLimit && behind <= N::kDownloadQueueLimit) return false;
    // What the full send budget would have taken does not count, however little of it a host hands
    // over at a time: the messages it takes whole, and the pieces it takes of the next.
    const std::uint64_t room = N::kSendBudget > pending ? N::kSendBudget - pending : 0;
    // partition_point works because through.bytes only grows along the queue, so the test holds
    // for a prefix and then fails.
    const auto taken = std::partition_point(send_queue.begin(), send_queue.end(), [&](const auto& queued) {
        return queued.through.bytes - popped.bytes <= room;
    });
    // This is the tally after the last message that would leave whole, or popped when none would.
    const Tally& upto = taken == send_queue.begin() ? popped : std::prev(taken)->through;
    counted -= upto.counted - popped.counted;
    behind -= upto.behind - popped.behind;
    if (taken != send_queue.end()) {
        // Only the front entry can be partly cut, so only there do its remaining pieces start at
        // cut.
        const std::size_t from = taken == send_queue.begin() ? taken->cut : 0;
        const std::size_t part = pieces_within(taken->size, from, room - (upto.bytes - popped.bytes));
        if (taken->wait == Wait::Counted) counted -= part;
        if (taken->wait == Wait::BehindDownload) behind -= part;
    }
    return counted > N::kSendQueueLimit || behind > N::kDownloadQueueLimit;
}

void SteamNetwork::receive_pieces(SteamConnection& c) {
    // Receiving waits while the owner has not taken what was already delivered.
    if (events_.size() >= kMaxUndeliveredEvents) return;
    const std::string id = std::to_string(c.steam_id);
    std::vector<platform::Message> messages;
    messages.reserve(kReceivePerCall);
    // A negative count means the receive failed; it is printed, and the connection stays open for
    // the next pass.
    if (c.socket->receive(c.connection, messages, static_cast<int>(kReceivePerCall)) < 0) {
        say("Unexpected failure when receiving messages of '" + id + "'\n");
        return;
    }
    for (const platform::Message& message : messages) {
        auto decoded = MessagePartial::decode(message.data());
        if (auto* error = std::get_if<std::string>(&decoded)) {
            c.close_reason = "Message piece deserialization error: " + *error;
            return;
        }
        const MessagePartial& piece = std::get<MessagePartial>(decoded);
        const std::size_t position = c.received;
        std::span<const std::uint8_t> data = piece.data;
        // A message's first piece says what it is: a world download from the host may be larger
        // than the receive buffer, up to its own limit, which it must say it keeps to. Its body
        // then goes into room reserved for all of it, which becomes the message's without a copy.
        if (position == 0) {
            // Each new message starts with the ordinary limit and no download body.
            c.receive_limit = c.receive_capacity;
            c.download.reset();
            // Only the host's first piece may start a download, so a client's message is never
            // treated as one.
            const auto head = c.peer_is_host ? ServerNetworkMessage::read_download_head(data) : std::nullopt;
            if (head) {
                const std::size_t limit = options_.world_download_limit;
                // Written so that head plus body is never summed and cannot wrap. With limit 100,
                // a 10-byte head allows a body of 90 and refuses 91; a head longer than the limit
                // allows only an empty body.
                if (head->body > limit - std::min(limit, head->size)) {
                    c.close_reason = "World download of " + claimed_size(*head) + " bytes is larger than the " +
                                     std::to_string(limit) + " bytes a game takes";
                    return;
                }
                // Reserving can fail and gives its text, which then becomes the close reason.
                auto room = ReservedBytes::reserve(static_cast<std::size_t>(head->body));
                if (auto* error = std::get_if<std::string>(&room)) {
                    c.close_reason = "No room for a world download of " + claimed_size(*head) + " bytes: " + *error;
                    return;
                }
                c.download = std::get<ReservedBytes>(std::move(room));
                // The message is its head and body, not a byte more.
                c.receive_limit = head->size + static_cast<std::size_t>(head->body);
                // Only the body goes into the reserved room. `received` still counts the head's
                // bytes, so the limit check compares the head and body together.
                data = data.subspan(head->size);
            }
        }
        if (position + piece.data.size() > c.receive_limit) {
            // swap frees the buffer's memory, not just its contents.
            std::vector<std::uint8_t>().swap(c.receive_buffer);
            c.download.reset();
            c.close_reason = "Message exceeds capacity of " + std::to_string(c.receive_limit) +
                             ". Pointer: " + std::to_string(position) +
                             ", Message Size: " + std::to_string(piece.data.size());
            return;
        }
        c.received += piece.data.size();
        if (c.download) c.download->append(data);
        else c.receive_buffer.insert(c.receive_buffer.end(), data.begin(), data.end());
        if (!piece.is_last) continue;
        // Reset so that the next piece starts a new message.
        c.received = 0;
        if (c.download) {
            ReservedBytes body = *std::exchange(c.download, std::nullopt);
            // The pieces must fill exactly the body the head claimed; a shorter body ends the
            // connection.
            if (body.size() != body.capacity()) {
                c.close_reason = "Server Message Deserialization error: WorldDownload: bad body";
                return;
            }
            ServerNetworkMessage m{ServerNetworkMessage::WorldDownload{std::move(body)}};
            c.events.push_back(NetworkEvent{NetworkEvent::ServerMessage{std::move(m)}});
            continue;
        }
        if (c.peer_is_host) {
            auto m = ServerNetworkMessage::deserialize(c.receive_buffer);
            if (auto* error = std::get_if<std::string>(&m)) {
                c.close_reason = "Server Message Deserialization error: " + *error;
                return;
            }
            c.events.push_back(NetworkEvent{NetworkEvent::ServerMessage{std::get<ServerNetworkMessage>(std::move(m))}});
        } else {
            auto m = ClientNetworkMessage::deserialize(c.receive_buffer);
            if (auto* error = std::get_if<std::string>(&m)) {
                c.close_reason = "Client Message Deserialization error: " + *error;
                return;
            }
            c.events.push_back(NetworkEvent{
                NetworkEvent::ClientMessage{std::get<ClientNetworkMessage>(std::move(m)), player_of(c.steam_id)}});
        }
        // A buffer grown past kKeptBufferCapacity is freed; a smaller one keeps its memory for the
        // next message.
        if (c.receive_buffer.capacity() > kKeptBufferCapacity) std::vector<std::uint8_t>().swap(c.receive_buffer);
        else c.receive_buffer.clear();
    }
}

// Builds the line a client's player sees when its host connection ends, based on whether the
// connection ever came up and how the socket says it ended. Passing `reason` through is the
// fallback.
std::string SteamNetwork::ended_for_player(const SteamConnection& c, const std::string& reason) const {
    // A connection that could not even be made already says why.
    if (!c.socket) return reason;
    const auto info = c.socket->info(c.connection);
    const std::string host = c.remote.empty() ? "the host" : "the host at " + c.remote;
    const auto state = info ? info->state : ConnectionState::None;
    const std::string debug = info ? info->end_debug : std::string();
    if (!c.up) {
        if (state != ConnectionState::ClosedByPeer) return "Could not reach " + host + ".";
        constexpr std::string_view refused = "Refused: ";
        // A host that refused adds "Refused: " in on_status_change; it is stripped here, leaving
        // the host's bare reason.
        const std::string why = debug.starts_with(refused) ? debug.substr(refused.size()) : debug;
        return "Could not join " + host + ": it refused the connection" + (why.empty() ? "." : " (" + why + ").");
    }
    if (state == ConnectionState::ClosedByPeer) {
        if (debug.empty()) return "The host closed the game.";
        return "The host ended the connection: " + debug;
    }
    if (state == ConnectionState::ProblemDetectedLocally && debug == "timed out")
        return "Lost the connection to the host: it stopped answering.";
    // A locally detected problem uses the socket's own debug text when it has one; otherwise the
    // close reason is used.
    return "Lost the connection to the host: " + (state == ConnectionState::ProblemDetectedLocally && !debug.empty() ? debug : reason);
}

// Gives a reason when the socket state means the connection has ended or is invalid. It gives
// nothing while connecting or connected with no end reason. The peer's own closing words are
// printed, paced, before the reason is returned.
std::optional<std::string> SteamNetwork::health(const SteamConnection& c) {
    const std::string id = std::to_string(c.steam_id);
    if (!c.socket) return "Failed to get connection info.";
    const auto info = c.socket->info(c.connection);
    if (!info) return "Failed to get connection info.";
    switch (info->state) {
        case ConnectionState::None: return "Connection with '" + id + "' entered invalid state!";
        case ConnectionState::Connecting:
        case ConnectionState::FindingRoute:
        case ConnectionState::Connected:
            // A connection still in a live state but carrying an end reason is treated as ended.
            if (info->end_reason != 0)
                return "Connection with '" + id + "' ended due to: reason " + std::to_string(info->end_reason);
            return std::nullopt;
        case ConnectionState::ClosedByPeer:
            if (!info->end_debug.empty())
                say_paced(c.steam_id, Line::Closed, "'" + id + "' closed the connection: " + peer_text(info->end_debug) + "\n");
            return "Connection with '" + id + "' ended, closed by peer.";
        case ConnectionState::ProblemDetectedLocally:
            if (!info->end_debug.empty())
                say_paced(c.steam_id, Line::Problem, "Connection with '" + id + "': " + info->end_debug + "\n");
            return "Local connection problem with '" + id + "'";
    }
    // Reached only for a state outside the listed ones, which is taken as an error.
    return "Connection with '" + id + "' entered error state!";
}

}  // namespace kest
