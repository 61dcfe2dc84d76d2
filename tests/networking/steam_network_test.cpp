// The network transport over 127.0.0.1: the shared transport cases, framing, claimed identities,
// world downloads and the send budget, receive limits, kicks, timeouts and lobbies.
#include "networking/steam_network.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "networking/transport_contract.hpp"
#include "platform/datagram_socket.hpp"
#include "platform/steam_client.hpp"
#include "support/raw_peer.hpp"
#include "support/resident_memory.hpp"
#include "support/udp_support.hpp"

namespace kest {
namespace test {

TransportPair udp_pair() {
    auto host = udp_host(1001);
    auto client = udp_client(1002, host->bound_port());
    return {std::move(host), std::move(client), "STEAM_1002"};
}

INSTANTIATE_TEST_SUITE_P(Udp, TransportContract, ::testing::Values(TransportFactory{"Udp", udp_pair}),
                         [](const auto& info) { return info.param.name; });

}  // namespace test

namespace {

using test::Printed;

// What a client's player is told when the host ends the connection with a reason.
std::string ended_by_host(const std::string& why) { return "The host ended the connection: " + why; }

std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 12)); }
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern_byte(i);
    return bytes;
}

// Chat lines whose whole encoded message is exactly `size` bytes (kind, length varint, text).
std::string text_for_encoded_size(std::size_t size) {
    for (std::size_t length_bytes = 1; length_bytes <= 5; ++length_bytes) {
        const std::size_t text = size - 1 - length_bytes;
        std::size_t needed = 1;
        for (std::size_t v = text; v >= 0x80; v >>= 7) ++needed;
        if (needed == length_bytes) return std::string(text, 'x');
    }
    return {};
}
ServerNetworkMessage server_chat_of_size(std::size_t size) {
    ServerNetworkMessage m{ServerNetworkMessage::Chat{std::nullopt, ""}};
    std::get<ServerNetworkMessage::Chat>(m.kind).text = text_for_encoded_size(size - 1);  // + the option byte
    EXPECT_EQ(m.serialize().size(), size);
    return m;
}
ClientNetworkMessage client_chat_of_size(std::size_t size) {
    ClientNetworkMessage m{ClientNetworkMessage::Chat{text_for_encoded_size(size)}};
    EXPECT_EQ(m.serialize().size(), size);
    return m;
}
ServerNetworkMessage world_of(std::vector<std::uint8_t> body) {
    return ServerNetworkMessage{ServerNetworkMessage::WorldDownload{std::move(body)}};
}

template <class Kind>
const Kind* as(const NetworkEvent& e) {
    return std::get_if<Kind>(&e.kind);
}

// A download body over bytes it keeps, telling how much of them was read.
class CountedBody final : public WorldBody {
public:
    CountedBody(std::vector<std::uint8_t> bytes, std::shared_ptr<std::size_t> read)
        : bytes_(std::move(bytes)), read_(std::move(read)) {}
    std::size_t size() const override { return bytes_.size(); }
    void read(std::span<std::uint8_t> out) override {
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(*read_), out.size(), out.begin());
        *read_ += out.size();
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::shared_ptr<std::size_t> read_;
};

// A download body of pattern bytes made as they are read, so that the host holds none of it.
class PatternBody final : public WorldBody {
public:
    explicit PatternBody(std::size_t size) : size_(size) {}
    std::size_t size() const override { return size_; }
    void read(std::span<std::uint8_t> out) override {
        for (std::uint8_t& b : out) b = pattern_byte(read_++);
    }

private:
    std::size_t size_ = 0, read_ = 0;
};

// A host's listen socket driven by hand: it accepts the first connection and sends whatever
// pieces it is given, whatever they claim.
class PieceSender {
public:
    PieceSender() {
        auto made = platform::SocketHost::listen_ip(*platform_, platform::SocketAddress{platform::SocketAddress::kLoopback, 0},
                                                    test::udp_options().socket);
        if (auto* error = std::get_if<std::string>(&made)) throw std::runtime_error(*error);
        socket_ = std::get<std::unique_ptr<platform::SocketHost>>(std::move(made));
    }
    std::uint16_t port() const { return socket_->bound_port(); }
    bool up() const { return up_; }
    void pump() {
        socket_->pump();
        while (auto change = socket_->next_status_change()) {
            if (change->state == platform::ConnectionState::Connecting) socket_->accept(connection_ = change->connection);
            if (change->state == platform::ConnectionState::Connected) up_ = true;
        }
    }
    void send(const MessagePartial& piece) {
        platform::Message message = socket_->allocate_message(piece.encoded_size());
        piece.encode_into(message.data());
        ASSERT_EQ(socket_->send_message(connection_, std::move(message)), platform::Result::OK);
        socket_->flush(connection_);
    }

private:
    std::shared_ptr<platform::Client> platform_ = test::platform_client(1001, "Host");
    std::unique_ptr<platform::SocketHost> socket_;
    platform::ConnectionHandle connection_ = platform::kInvalidConnection;
    bool up_ = false;
};

// ---- pieces and ids ----------------------------------------------------------------------------

TEST(MessagePartial, MessagesAreCutIntoPiecesOfAtMost4096Bytes) {
    struct Case {
        std::size_t size;
        std::size_t pieces;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{4096, 1}, Case{4097, 2}, Case{8192, 2}, Case{8193, 3}}) {
        SCOPED_TRACE(c.size);
        const auto message = pattern(c.size);
        const auto pieces = MessagePartial::cut(message);
        ASSERT_EQ(pieces.size(), c.pieces);
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_LE(pieces[i].data.size(), 4096u);
            EXPECT_EQ(pieces[i].is_last, i + 1 == pieces.size());
            // Each piece survives its wire form.
            const auto wire = pieces[i].encode();
            auto back = MessagePartial::decode(wire);
            ASSERT_TRUE(std::holds_alternative<MessagePartial>(back)) << std::get<std::string>(back);
            const auto& piece = std::get<MessagePartial>(back);
            EXPECT_EQ(piece.is_last, pieces[i].is_last);
            joined.insert(joined.end(), piece.data.begin(), piece.data.end());
        }
        EXPECT_EQ(joined, message);
    }
    EXPECT_EQ(MessagePartial::cut(pattern(4096))[0].encoded_size(), 4099u);
}

TEST(MessagePartial, DecodingRefusesAnythingButOneWellFormedPiece) {
    std::vector<std::uint8_t> too_long{0x81, 0x20};  // 4097
    too_long.resize(2 + 4097 + 1, 0);
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases{
        {{}, "bad data length"},
        {{0x80}, "bad data length"},
        {{3, 1, 2}, "piece cut short"},
        {{3, 1, 2, 3}, "piece cut short"},
        {too_long, "piece of 4097 bytes, more than 4096"},
        {{1, 7, 2}, "bad last-piece flag"},
        {{1, 7, 1, 0}, "1 bytes left over after the piece"},
    };
    for (const auto& [bytes, error] : cases) {
        auto decoded = MessagePartial::decode(bytes);
        ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << error;
        EXPECT_EQ(std::get<std::string>(decoded), error);
    }
}

TEST(SteamNetworkIds, PlayerIdsAreSteamPrefixAndDecimalDigits) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
        {"STEAM_12", 12},
        {"STEAM_+12", 12},
        {"STEAM_0", 0},
        {"STEAM_18446744073709551615", 18446744073709551615ull},
        {"STEAM_18446744073709551616", std::nullopt},
        {"STEAM_", std::nullopt},
        {"STEAM_+", std::nullopt},
        {"STEAM_1x", std::nullopt},
        {"STEAM_-1", std::nullopt},
        {"STEAM_ 1", std::nullopt},
        {"steam_12", std::nullopt},
        {"12", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(SteamNetwork::get_user(id), expected) << id;
}

// A body of any size that makes its bytes as they are read (the pattern's), holding none.
class MadeBody final : public WorldBody {
public:
    explicit MadeBody(std::size_t size, std::shared_ptr<std::size_t> read = std::make_shared<std::size_t>(0))
        : size_(size), read_(std::move(read)) {}
    std::size_t size() const override { return size_; }
    void read(std::span<std::uint8_t> out) override {
        for (std::uint8_t& b : out) {
            const std::size_t i = (*read_)++;
            b = static_cast<std::uint8_t>(i * 131 + (i >> 12));
        }
    }

private:
    std::size_t size_;
    std::shared_ptr<std::size_t> read_;
};

// Every message waits as one entry, a download of any size too, read from its body only as its
// pieces are cut at the front, a part ahead at most. The pieces cut are the message's pieces as
// MessagePartial::cut makes them, and a message starts at the front exactly between two messages
// (where a kick may tell the player why); the running totals are those of the pieces.
TEST(SteamConnectionQueue, EachMessageWaitsAsOneEntryCutIntoItsPiecesAtTheFront) {
    const std::size_t download = 4 * SteamConnection::kDownloadPart + 10;
    auto read = std::make_shared<std::size_t>(0);
    std::vector<std::vector<std::uint8_t>> messages;
    messages.push_back(ServerNetworkMessage::download_head(download));
    const std::vector<std::uint8_t> body = pattern(download);
    messages[0].insert(messages[0].end(), body.begin(), body.end());
    SteamConnection c = SteamConnection::accepted(5, nullptr, platform::kInvalidConnection);
    c.send(std::make_shared<const std::vector<std::uint8_t>>(pattern(5000)));
    messages.insert(messages.begin(), pattern(5000));
    c.send_download(std::make_unique<MadeBody>(download, read));
    for (const std::size_t size : {std::size_t{100}, std::size_t{8192}, std::size_t{0}}) {
        messages.push_back(pattern(size));
        c.send(std::make_shared<const std::vector<std::uint8_t>>(pattern(size)));
    }
    EXPECT_EQ(c.send_queue.size(), messages.size());
    EXPECT_EQ(*read, 0u);
    std::vector<MessagePartial> expected;
    for (const auto& m : messages) {
        const auto cut = MessagePartial::cut(m);
        expected.insert(expected.end(), cut.begin(), cut.end());
    }
    std::uint64_t encoded = 0;
    for (const MessagePartial& piece : expected) encoded += piece.encoded_size();
    EXPECT_EQ(c.pushed.bytes, encoded);
    EXPECT_EQ(c.pushed.counted, 2u);  // the message before the download
    EXPECT_EQ(c.pushed.behind, 1u + 2u + 1u);
    EXPECT_EQ(c.queued_pieces, expected.size());
    EXPECT_EQ(c.download_pieces, 65u);
    EXPECT_EQ(c.behind_download, 4u);

    std::size_t i = 0, message = 0, handed = 0;
    for (; !c.send_queue.empty(); ++i) {
        ASSERT_LT(i, expected.size());
        const bool starts = c.send_queue.front().cut == 0;
        EXPECT_EQ(starts, i == 0 || expected[i - 1].is_last) << i;
        const MessagePartial piece = c.send_queue.front().next_piece();
        EXPECT_EQ(piece.is_last, expected[i].is_last) << i;
        ASSERT_TRUE(std::equal(piece.data.begin(), piece.data.end(), expected[i].data.begin(), expected[i].data.end())) << i;
        if (message == 1) EXPECT_LE(*read + messages[1].size() - download, handed + SteamConnection::kDownloadPart);
        c.took_piece(piece);
        handed += piece.data.size();
        if (piece.is_last) {
            ++message;
            handed = 0;
        }
    }
    EXPECT_EQ(i, expected.size());
    EXPECT_EQ(*read, download);
    EXPECT_EQ(c.popped.bytes, c.pushed.bytes);
    EXPECT_EQ(c.popped.counted, c.pushed.counted);
    EXPECT_EQ(c.popped.behind, c.pushed.behind);
    EXPECT_EQ(c.queued_bytes, 0u);
    EXPECT_EQ(std::tie(c.queued_pieces, c.download_pieces, c.behind_download), std::make_tuple(0u, 0u, 0u));
}

// The send-queue limits count the pieces waiting beyond what the full send budget would take (the
// messages it takes whole and the pieces it takes of the next, from where the front one was cut),
// as if every piece were an entry of its own: compared with that count, piece by piece, over
// queues of counted messages, downloads and messages behind them, cut at the front or not, and
// every number of bytes the socket layer may hold.
TEST(SteamConnectionQueue, TheLimitsCountThePiecesBeyondWhatTheBudgetWouldTake) {
    std::mt19937 draw(7);
    // Shared, as a broadcast's bytes are, so that many pieces cost the test little memory.
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> kinds;
    for (const std::size_t size : {std::size_t{0}, std::size_t{300}, std::size_t{4096}, std::size_t{4097},
                                   std::size_t{20000}, std::size_t{1 << 20}, std::size_t{3 << 20}})
        kinds.push_back(std::make_shared<const std::vector<std::uint8_t>>(size, 1));
    using Wait = SteamConnection::Wait;
    struct Piece {
        std::size_t encoded;
        Wait wait;
    };
    int overflowing = 0, within = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        SteamConnection c = SteamConnection::accepted(5, nullptr, platform::kInvalidConnection);
        std::vector<Piece> pieces;  // what the queue holds, piece by piece
        bool downloading = false;
        const auto add = [&](std::size_t size, Wait wait) {
            static const std::vector<std::uint8_t> full(4096);
            const std::size_t count = size == 0 ? 1 : (size + 4095) / 4096;
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t length = std::min<std::size_t>(4096, size - k * 4096);
                pieces.push_back(Piece{MessagePartial{std::span(full).first(length), false}.encoded_size(), wait});
            }
        };
        const int messages = std::uniform_int_distribution<int>(1, 40)(draw);
        for (int m = 0; m < messages; ++m) {
            if (std::uniform_int_distribution<int>(0, 9)(draw) == 0) {
                const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 40 << 20)(draw);
                c.send_download(std::make_unique<MadeBody>(size));
                add(c.send_queue.back().size, Wait::Download);
                downloading = true;
                continue;
            }
            const auto& kind = kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(draw)];
            const int copies = std::uniform_int_distribution<int>(1, kind->size() < 8192 ? 2000 : 3)(draw);
            for (int k = 0; k < copies; ++k) {
                c.send(kind);
                add(kind->size(), downloading ? Wait::BehindDownload : Wait::Counted);
            }
        }
        // Some pieces already went.
        const std::size_t gone = std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(pieces.size(), 3000))(draw);
        for (std::size_t k = 0; k < gone; ++k) c.took_piece(c.send_queue.front().next_piece());
        pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(gone));
        ASSERT_EQ(c.queued_pieces, pieces.size());

        for (int trial = 0; trial < 20; ++trial) {
            const std::size_t pending = std::uniform_int_distribution<std::size_t>(0, SteamNetwork::kSendBudget + 4096)(draw);
            const std::size_t room = SteamNetwork::kSendBudget - std::min(pending, SteamNetwork::kSendBudget);
            std::size_t taken = 0, bytes = 0, counted = 0, behind = 0;
            while (taken < pieces.size() && bytes + pieces[taken].encoded <= room) bytes += pieces[taken++].encoded;
            for (std::size_t k = taken; k < pieces.size(); ++k) {
                counted += pieces[k].wait == Wait::Counted;
                behind += pieces[k].wait == Wait::BehindDownload;
            }
            const bool expected = counted > SteamNetwork::kSendQueueLimit || behind > SteamNetwork::kDownloadQueueLimit;
            ASSERT_EQ(c.overflows(pending), expected) << "pending " << pending << ", counted " << counted << ", behind " << behind;
            ++(expected ? overflowing : within);
        }
    }
    // Both sides of the limits were met.
    EXPECT_GT(overflowing, 100);
    EXPECT_GT(within, 100);
}

// Behind a download a chat line or a look is folded, whatever else is queued and however much of
// the queue already went: of the chat lines queued behind a download at most the newest
// kChatLinesBehindDownload wait (and kChatBytesBehindDownload of them, but the newest line always),
// a player has at most one look waiting behind it (the newest), and nothing else is dropped. The
// counts and running totals the limits are judged by stay those of what waits.
TEST(SteamConnectionQueue, ChatAndLooksBehindADownloadAreFoldedAndTheTotalsFollow) {
    using Wait = SteamConnection::Wait;
    using Fold = SteamConnection::Fold;
    const auto encoded = [](std::size_t size) -> std::uint64_t {
        const std::size_t full = size == 0 ? 0 : (size - 1) / 4096;
        const std::size_t last = size - full * 4096;
        return std::uint64_t{full} * 4099 + MessagePartial{std::vector<std::uint8_t>(last), true}.encoded_size();
    };
    const auto pieces = [](std::size_t size) -> std::size_t { return size == 0 ? 1 : (size + 4095) / 4096; };
    std::mt19937 draw(11);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        SteamConnection c = SteamConnection::accepted(5, nullptr, platform::kInvalidConnection);
        // What was sent, by its bytes: its number and whether it was queued behind a download.
        std::map<const std::vector<std::uint8_t>*, std::pair<int, bool>> sent;
        std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> held;
        std::map<const std::vector<std::uint8_t>*, Fold> folds;
        std::set<const std::vector<std::uint8_t>*> delivered;
        int number = 0;
        const int steps = std::uniform_int_distribution<int>(1, 3000)(draw);
        for (int step = 0; step < steps; ++step) {
            const int what = std::uniform_int_distribution<int>(0, 99)(draw);
            if (what == 0) {
                c.send_download(std::make_unique<MadeBody>(std::uniform_int_distribution<std::size_t>(0, 3 << 20)(draw)));
                continue;
            }
            if (what < 15) {
                const std::size_t take = std::uniform_int_distribution<std::size_t>(0, 200)(draw);
                for (std::size_t k = 0; k < take && !c.send_queue.empty(); ++k) {
                    const auto* bytes = c.send_queue.front().message.get();
                    const MessagePartial piece = c.send_queue.front().next_piece();
                    c.took_piece(piece);
                    if (piece.is_last && bytes) delivered.insert(bytes);
                }
                continue;
            }
            // Chat lines mostly short, now and then long enough for the bytes' bound to matter.
            const bool chat = what < 75, look = what >= 90;
            const std::size_t size = chat && what == 74 ? std::uniform_int_distribution<std::size_t>(8000, 40000)(draw)
                                                        : std::uniform_int_distribution<std::size_t>(0, 700)(draw);
            auto bytes = std::make_shared<const std::vector<std::uint8_t>>(size, 1);
            held.push_back(bytes);
            sent[bytes.get()] = {number++, c.download_pieces > 0};
            Fold fold;
            if (chat) fold.kind = Fold::Kind::Chat;
            if (look) fold = Fold{Fold::Kind::Look, "STEAM_" + std::to_string(what % 3)};
            folds[bytes.get()] = fold;
            c.send(bytes, fold);
        }

        // The counts and totals are those of what waits.
        SteamConnection::Tally through = c.popped;
        std::size_t queued_pieces = 0, download = 0, behind = 0, chat_behind = 0, chat_bytes = 0;
        std::map<std::string, int> looks;
        int last_number = -1;
        std::vector<int> chat_numbers;
        for (const auto& q : c.send_queue) {
            const std::size_t left = q.size - q.cut, n = pieces(left);
            through.bytes += encoded(left);
            through.counted += q.wait == Wait::Counted ? n : 0;
            through.behind += q.wait == Wait::BehindDownload ? n : 0;
            EXPECT_EQ(std::tie(q.through.bytes, q.through.counted, q.through.behind),
                      std::tie(through.bytes, through.counted, through.behind));
            queued_pieces += n;
            download += q.wait == Wait::Download ? n : 0;
            behind += q.wait == Wait::BehindDownload ? n : 0;
            if (!q.message) continue;
            const auto [at, was_behind] = sent.at(q.message.get());
            EXPECT_GT(at, last_number);  // in the order sent
            last_number = at;
            EXPECT_EQ(q.wait == Wait::BehindDownload, was_behind);
            if (q.wait != Wait::BehindDownload) continue;
            if (q.fold.kind == Fold::Kind::Chat) {
                ++chat_behind;
                chat_bytes += q.size;
                chat_numbers.push_back(at);
            }
            if (q.fold.kind == Fold::Kind::Look) EXPECT_EQ(++looks[q.fold.look_of], 1) << q.fold.look_of;
        }
        EXPECT_EQ(std::tie(c.pushed.bytes, c.pushed.counted, c.pushed.behind),
                  std::tie(through.bytes, through.counted, through.behind));
        EXPECT_EQ(std::tie(c.queued_pieces, c.download_pieces, c.behind_download, c.chat_behind, c.chat_behind_bytes),
                  std::tie(queued_pieces, download, behind, chat_behind, chat_bytes));
        EXPECT_LE(chat_behind, SteamNetwork::kChatLinesBehindDownload);
        if (chat_behind > 1) EXPECT_LE(chat_bytes, SteamNetwork::kChatBytesBehindDownload);
        // Only chat lines and looks queued behind a download were dropped: a chat line older than
        // every line kept behind the download, a look with a newer one of the same player sent.
        for (const auto& [bytes, entry] : sent) {
            const auto waits = [&](const auto& q) { return q.message.get() == bytes; };
            if (delivered.count(bytes) || std::any_of(c.send_queue.begin(), c.send_queue.end(), waits)) continue;
            const auto [at, was_behind] = entry;
            const Fold& fold = folds.at(bytes);
            EXPECT_TRUE(was_behind && fold.kind != Fold::Kind::None) << at;
            if (fold.kind == Fold::Kind::Chat && !chat_numbers.empty()) EXPECT_LT(at, chat_numbers.front());
            if (fold.kind == Fold::Kind::Look)
                EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const auto& other) {
                    const Fold& f = folds.at(other.first);
                    return other.second.first > at && f.kind == Fold::Kind::Look && f.look_of == fold.look_of;
                })) << at;
        }
        // Draining the queue hands over every piece counted.
        while (!c.send_queue.empty()) c.took_piece(c.send_queue.front().next_piece());
        EXPECT_EQ(std::tie(c.popped.bytes, c.popped.counted, c.popped.behind),
                  std::tie(c.pushed.bytes, c.pushed.counted, c.pushed.behind));
        EXPECT_EQ(std::tie(c.queued_bytes, c.queued_pieces, c.behind_download, c.chat_behind, c.chat_behind_bytes),
                  std::make_tuple(0u, 0u, 0u, 0u, 0u));
    }
}

// ---- a host and a client on 127.0.0.1 ------------------------------------------------------------

class Link : public ::testing::Test {
protected:
    void SetUp() override {
        host = test::udp_host(1001, &host_lines);
        ASSERT_TRUE(host);
        client = test::udp_client(1002, host->bound_port(), &client_lines);
        ASSERT_TRUE(client);
    }

    bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return test::pump_until({host.get(), client.get()}, done, timeout);
    }
    // The next event of `side`, pumping both ends.
    std::optional<NetworkEvent> next(NetworkTransport& side, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::optional<NetworkEvent> event;
        pump([&] { return bool(event = side.try_dequeue_event()); }, timeout);
        return event;
    }
    // Both connection events, then the world download that lets broadcasts reach the client.
    void connect() {
        auto connected = next(*host);
        ASSERT_TRUE(connected && as<NetworkEvent::PlayerConnected>(*connected));
        EXPECT_EQ(as<NetworkEvent::PlayerConnected>(*connected)->player, "STEAM_1002");
        auto up = next(*client);
        ASSERT_TRUE(up && as<NetworkEvent::Connected>(*up));
        host->send_to_player("STEAM_1002", world_of({1, 2, 3}));
        auto world = next(*client);
        ASSERT_TRUE(world && as<NetworkEvent::ServerMessage>(*world));
        // Let the acknowledgements come back, so that the host holds nothing unacknowledged.
        test::pump_for({host.get(), client.get()}, std::chrono::milliseconds(100));
    }
    std::string next_client_chat() {
        auto e = next(*client);
        if (!e || !as<NetworkEvent::ServerMessage>(*e)) return "<no message>";
        auto* chat = std::get_if<ServerNetworkMessage::Chat>(&as<NetworkEvent::ServerMessage>(*e)->message.kind);
        return chat ? chat->text : "<not chat>";
    }
    // The host's last word before it closes: why.
    void expect_kicked(const std::string& reason) {
        auto e = next(*client);
        ASSERT_TRUE(e && as<NetworkEvent::ServerMessage>(*e));
        auto* kicked = std::get_if<ServerNetworkMessage::Kicked>(&as<NetworkEvent::ServerMessage>(*e)->message.kind);
        ASSERT_NE(kicked, nullptr);
        EXPECT_EQ(kicked->reason, reason);
    }

    Printed host_lines, client_lines;
    std::unique_ptr<SteamNetwork> host, client;
};

TEST_F(Link, ClientIsConnectedOnceTheHostAcceptsAndWhatItSentBeforeArrives) {
    client->process(0);
    EXPECT_FALSE(client->try_dequeue_event());  // the host has not answered yet
    client->send(ClientNetworkMessage{ClientNetworkMessage::Chat{"sent before the host answered"}});

    auto connected = next(*host);
    ASSERT_TRUE(connected && as<NetworkEvent::PlayerConnected>(*connected));
    EXPECT_EQ(as<NetworkEvent::PlayerConnected>(*connected)->player, "STEAM_1002");
    auto up = next(*client);
    ASSERT_TRUE(up && as<NetworkEvent::Connected>(*up));
    auto message = next(*host);
    ASSERT_TRUE(message && as<NetworkEvent::ClientMessage>(*message));
    EXPECT_EQ(as<NetworkEvent::ClientMessage>(*message)->player, "STEAM_1002");
    EXPECT_EQ(as<NetworkEvent::ClientMessage>(*message)->message,
              ClientNetworkMessage{ClientNetworkMessage::Chat{"sent before the host answered"}});

    const std::string port = std::to_string(host->bound_port());
    EXPECT_EQ(client_lines.text(), "Connecting to '127.0.0.1:" + port +
                                       "' via IP... This may take a moment.\nSteam connection opened to remote '0'\n");
    EXPECT_EQ(host_lines.text(),
              "Accepting connection from '1002'\n'1002' connected!\nSteam connection accepted for remote '1002'\n");
}

TEST_F(Link, BroadcastsReachAPlayerOnlyAfterItsWorldDownload) {
    ASSERT_TRUE(next(*host));
    ASSERT_TRUE(next(*client));
    host->broadcast(ServerNetworkMessage{ServerNetworkMessage::Chat{std::nullopt, "too early"}});
    host->send_to_player("STEAM_1002", world_of({7}));
    host->broadcast(ServerNetworkMessage{ServerNetworkMessage::Chat{std::nullopt, "after the world"}});
    auto world = next(*client);
    ASSERT_TRUE(world && as<NetworkEvent::ServerMessage>(*world));
    EXPECT_TRUE(std::holds_alternative<ServerNetworkMessage::WorldDownload>(as<NetworkEvent::ServerMessage>(*world)->message.kind));
    EXPECT_EQ(next_client_chat(), "after the world");
}

TEST_F(Link, ClaimsOfNoIdTheHostsIdOrAConnectedIdAreRefused) {
    connect();
    const std::vector<std::pair<std::uint64_t, std::string>> cases{
        {0, "no player id"},
        {1001, "the host's own player id"},
        {1002, "a player with this id is already connected"},
    };
    for (const auto& [id, why] : cases) {
        SCOPED_TRACE(id);
        Printed lines;
        auto impostor = test::udp_client(id, host->bound_port(), &lines);
        std::vector<NetworkEvent> seen;
        ASSERT_TRUE(test::pump_until({host.get(), client.get(), impostor.get()}, [&] {
            while (auto e = impostor->try_dequeue_event()) seen.push_back(std::move(*e));
            return !seen.empty() && as<NetworkEvent::Disconnected>(seen.back());
        }));
        // Never connected: told that the host would not have them, and why.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(as<NetworkEvent::Disconnected>(seen[0])->reason,
                  "Could not join the host at 127.0.0.1:" + std::to_string(host->bound_port()) +
                      ": it refused the connection (" + why + ").");
        EXPECT_TRUE(lines.has("'0' closed the connection: Refused: " + why + "\n")) << lines.text();
        EXPECT_TRUE(host_lines.has("Refusing connection from '" + std::to_string(id) + "': " + why + "\n"));
        EXPECT_FALSE(host->try_dequeue_event());
    }
    // The player who really is 1002 plays on.
    client->send(ClientNetworkMessage{ClientNetworkMessage::Chat{"still here"}});
    auto e = next(*host);
    ASSERT_TRUE(e && as<NetworkEvent::ClientMessage>(*e));
    EXPECT_EQ(as<NetworkEvent::ClientMessage>(*e)->player, "STEAM_1002");
}

TEST_F(Link, AWorldOfSeveralMebibytesReachesASlowPeerWholeWithTheUpdatesQueuedBehindIt) {
    connect();
    // 12 MiB: three times what fits the send budget at once, far over the 512 waiting pieces.
    const auto body = pattern(12 * 1024 * 1024);
    host->send_to_player("STEAM_1002", world_of(body));
    // The ticks the download takes each add an update behind it: more than 512 full pieces.
    auto update = [](int tick) {
        PartialWorld p;
        p.tick = static_cast<std::uint64_t>(tick);
        p.metadata.assign(4000, static_cast<std::uint8_t>(tick));
        return ServerNetworkMessage{ServerNetworkMessage::PartialWorld{std::move(p)}};
    };
    for (int tick = 0; tick < 600; ++tick) {
        host->broadcast(update(tick));
        if (tick % 100 == 0) host->process(1);  // the client takes nothing meanwhile
    }
    EXPECT_FALSE(host->try_dequeue_event());
    auto e = next(*client, std::chrono::seconds(60));
    ASSERT_TRUE(e && as<NetworkEvent::ServerMessage>(*e)) << host_lines.text();
    auto* world = std::get_if<ServerNetworkMessage::WorldDownload>(&as<NetworkEvent::ServerMessage>(*e)->message.kind);
    ASSERT_NE(world, nullptr);
    EXPECT_TRUE(world->body == body);
    for (int tick = 0; tick < 600; ++tick) {
        auto got = next(*client);
        ASSERT_TRUE(got && as<NetworkEvent::ServerMessage>(*got)) << tick;
        auto* p = std::get_if<ServerNetworkMessage::PartialWorld>(&as<NetworkEvent::ServerMessage>(*got)->message.kind);
        ASSERT_NE(p, nullptr) << tick;
        ASSERT_EQ(p->update.tick, static_cast<std::uint64_t>(tick));
        ASSERT_EQ(p->update.metadata, std::get<ServerNetworkMessage::PartialWorld>(update(tick).kind).update.metadata);
    }
    EXPECT_FALSE(host_lines.has("Exceeded"));
    EXPECT_FALSE(host->try_dequeue_event());
}

// However long a download takes, what the players say and show behind it never ends the connection
// of a player who reads, and stays bounded: of the chat lines waiting behind it only the newest are
// kept (more than the chat overlay shows), the oldest dropped, and a player's look replaces an
// earlier one of the same player still waiting. Here more lines than the limit of what may wait
// behind a download (a line a pass for 90 s) are queued before the host's first pump. What was
// queued ahead of the download, and every line once the download went, arrives as sent.
TEST_F(Link, ChatAndLooksBehindALongDownloadAreFoldedAndNeverEndTheConnection) {
    connect();
    const auto chat = [](std::string text) { return ServerNetworkMessage{ServerNetworkMessage::Chat{std::nullopt, std::move(text)}}; };
    const auto look = [](std::string player, std::string name) {
        return ServerNetworkMessage{ServerNetworkMessage::Personalization{std::move(player), PersonalizationMessage{std::move(name), {1}, {2}}}};
    };
    host->broadcast(chat("ahead of the download"));
    const auto body = pattern(12 * 1024 * 1024);
    host->send_to_player("STEAM_1002", world_of(body));
    host->send_to_player("STEAM_1002", look("STEAM_7", "first"));
    host->broadcast(look("STEAM_8", "only"));
    host->broadcast(look("STEAM_7", "second"));
    const int lines = static_cast<int>(SteamNetwork::kDownloadQueueLimit) + 808;
    for (int i = 0; i < lines; ++i) host->broadcast(chat("line " + std::to_string(i)));
    host->process(1);
    EXPECT_FALSE(host->try_dequeue_event()) << host_lines.text();

    EXPECT_EQ(next_client_chat(), "ahead of the download");
    auto e = next(*client, std::chrono::seconds(60));
    ASSERT_TRUE(e && as<NetworkEvent::ServerMessage>(*e)) << host_lines.text();
    auto* world = std::get_if<ServerNetworkMessage::WorldDownload>(&as<NetworkEvent::ServerMessage>(*e)->message.kind);
    ASSERT_NE(world, nullptr);
    EXPECT_TRUE(world->body == body);
    for (const auto& [player, name] : {std::pair<std::string, std::string>{"STEAM_8", "only"}, {"STEAM_7", "second"}}) {
        auto got = next(*client);
        ASSERT_TRUE(got && as<NetworkEvent::ServerMessage>(*got));
        auto* p = std::get_if<ServerNetworkMessage::Personalization>(&as<NetworkEvent::ServerMessage>(*got)->message.kind);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::tie(p->player, p->message.name), std::tie(player, name));
    }
    const int kept = static_cast<int>(SteamNetwork::kChatLinesBehindDownload);
    for (int i = lines - kept; i < lines; ++i) ASSERT_EQ(next_client_chat(), "line " + std::to_string(i));
    // Nothing waits behind a download now: every line goes.
    for (int i = 0; i < kept + 100; ++i) host->broadcast(chat("after " + std::to_string(i)));
    for (int i = 0; i < kept + 100; ++i) ASSERT_EQ(next_client_chat(), "after " + std::to_string(i));
    EXPECT_FALSE(host_lines.has("Exceeded")) << host_lines.text();
    EXPECT_FALSE(host->try_dequeue_event());
}

// A message larger than the socket layer takes at once is handed on piece by piece, and held
// whole until its last piece went: so the host counts it whole as waiting until then, and then
// nothing. The player gets it whole.
TEST_F(Link, AMessageBeingCutIntoPiecesWaitsWholeUntilItsLastPieceIsHandedOn) {
    connect();
    PartialWorld update;
    update.tick = 9;
    update.metadata.assign(1024 * 1024, 7);
    const ServerNetworkMessage message{ServerNetworkMessage::PartialWorld{update}};
    const std::size_t size = message.serialize().size();
    host->send_to_player("STEAM_1002", message);
    EXPECT_EQ(host->waiting_bytes("STEAM_1002"), size);
    host->process(1);
    EXPECT_EQ(host->waiting_bytes("STEAM_1002"), size);
    std::optional<NetworkEvent> e;
    std::size_t seen_before_last = 0;
    ASSERT_TRUE(pump([&] {
        const std::size_t waiting = host->waiting_bytes("STEAM_1002").value_or(0);
        if (waiting != 0) seen_before_last = waiting;
        EXPECT_TRUE(waiting == 0 || waiting == size) << waiting;
        return bool(e = client->try_dequeue_event());
    }, std::chrono::seconds(30)));
    EXPECT_EQ(seen_before_last, size);
    EXPECT_EQ(host->waiting_bytes("STEAM_1002"), 0u);
    ASSERT_TRUE(as<NetworkEvent::ServerMessage>(*e));
    auto* got = std::get_if<ServerNetworkMessage::PartialWorld>(&as<NetworkEvent::ServerMessage>(*e)->message.kind);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->update.metadata, update.metadata);
}

// A download read as it goes reaches the player whole, and the host reads it only as it sends it:
// never more than a part ahead of what it handed on.
TEST_F(Link, ADownloadReadAsItGoesArrivesWholeAndIsReadOnlyAsItIsSent) {
    connect();
    const auto body = pattern(6 * 1024 * 1024);
    auto read = std::make_shared<std::size_t>(0);
    host->send_download("STEAM_1002", std::make_unique<CountedBody>(body, read));
    EXPECT_EQ(*read, 0u);
    std::optional<NetworkEvent> e;
    ASSERT_TRUE(pump([&] {
        const std::size_t waiting = host->waiting_bytes("STEAM_1002").value_or(0);
        const std::size_t handed_on = body.size() + 5 - std::min(waiting, body.size() + 5);
        EXPECT_LE(*read, handed_on + SteamConnection::kDownloadPart);
        return bool(e = client->try_dequeue_event());
    }, std::chrono::seconds(60)));
    ASSERT_TRUE(as<NetworkEvent::ServerMessage>(*e));
    auto* world = std::get_if<ServerNetworkMessage::WorldDownload>(&as<NetworkEvent::ServerMessage>(*e)->message.kind);
    ASSERT_NE(world, nullptr);
    EXPECT_TRUE(world->body == body);
    EXPECT_EQ(*read, body.size());
}

// A joined game pumps once a frame, and on a loaded machine frames may come seconds apart. The
// connection is looked after between them: a world download is there within a frame or two, where
// a connection served only at the frames would bring one window of data (64 KiB) per frame.
TEST_F(Link, DataKeepsComingBetweenTheFramesOfASlowClient) {
    connect();
    const auto body = pattern(2 * 1024 * 1024);
    host->send_to_player("STEAM_1002", world_of(body));
    std::optional<NetworkEvent> e;
    int frames = 0;
    for (; frames < 20 && !e; ++frames) {
        client->process(1);
        e = client->try_dequeue_event();
        test::pump_for({host.get()}, std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(e && as<NetworkEvent::ServerMessage>(*e)) << client_lines.text();
    auto* world = std::get_if<ServerNetworkMessage::WorldDownload>(&as<NetworkEvent::ServerMessage>(*e)->message.kind);
    ASSERT_NE(world, nullptr);
    EXPECT_TRUE(world->body == body);
    EXPECT_LE(frames, 8);  // served only at its frames, it needs about 32
}

// A world that grew in play is not held to the client's receive buffer of 32 MiB, which bounds
// every other message of the host: a download of 40 MB arrives whole, the client's memory for it
// taken as its pieces come.
TEST_F(Link, AWorldDownloadLargerThanTheReceiveBufferArrives) {
    connect();
    const auto body = pattern(40'000'000);
    host->send_to_player("STEAM_1002", world_of(body));
    auto e = next(*client, std::chrono::seconds(120));
    ASSERT_TRUE(e && as<NetworkEvent::ServerMessage>(*e)) << client_lines.text();
    auto* world = std::get_if<ServerNetworkMessage::WorldDownload>(&as<NetworkEvent::ServerMessage>(*e)->message.kind);
    ASSERT_NE(world, nullptr);
    EXPECT_TRUE(world->body == body);
}

// A world larger than the download limit: the host does not send it and tells the player why;
// a client whose own limit is smaller than its host's ends the connection at the download's
// first piece, before it takes any memory for it.
TEST(WorldDownloadLimit, AWorldLargerThanTheLimitEndsTheConnectionNamingItsSize) {
    struct Case {
        const char* what;
        std::size_t host_limit, client_limit, body;
        std::string host_reason, client_line;
    };
    const std::vector<Case> cases{
        {"the host's limit", 1 << 20, 1 << 20, 1 << 20,
         "World of 1048580 bytes is too large to send to '1002': a client takes at most 1048576 bytes in a world "
         "download",
         ""},
        {"the client's limit", 4 << 20, 1 << 20, 1 << 20, "",
         "World download of 1048580 bytes is larger than the 1048576 bytes a game takes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::Printed host_lines, client_lines;
        SteamNetworkOptions host_options = test::udp_options(&host_lines), client_options = test::udp_options(&client_lines);
        host_options.world_download_limit = c.host_limit;
        client_options.world_download_limit = c.client_limit;
        auto host = test::udp_host_with(1001, host_options);
        auto client = test::udp_client_with(1002, host->bound_port(), client_options);
        std::vector<NetworkEvent> host_events, client_events;
        const auto seen = [](const std::vector<NetworkEvent>& events, auto kind) {
            return std::any_of(events.begin(), events.end(),
                               [&](const NetworkEvent& e) { return std::holds_alternative<decltype(kind)>(e.kind); });
        };
        const auto collect = [&] {
            while (auto e = host->try_dequeue_event()) host_events.push_back(std::move(*e));
            while (auto e = client->try_dequeue_event()) client_events.push_back(std::move(*e));
        };
        ASSERT_TRUE(test::pump_until({host.get(), client.get()}, [&] {
            collect();
            return seen(host_events, NetworkEvent::PlayerConnected{}) && seen(client_events, NetworkEvent::Connected{});
        }));
        host->send_to_player("STEAM_1002", world_of(pattern(c.body)));
        ASSERT_TRUE(test::pump_until({host.get(), client.get()}, [&] {
            collect();
            return seen(client_events, NetworkEvent::Disconnected{}) && seen(host_events, NetworkEvent::PlayerDisconnected{});
        }, std::chrono::seconds(60)));
        EXPECT_TRUE(std::none_of(client_events.begin(), client_events.end(), [](const NetworkEvent& e) {
            const auto* m = std::get_if<NetworkEvent::ServerMessage>(&e.kind);
            return m && std::holds_alternative<ServerNetworkMessage::WorldDownload>(m->message.kind);
        }));
        if (!c.host_reason.empty()) {
            EXPECT_TRUE(host_lines.has("Closing connection of '1002' because '" + c.host_reason + "'\n")) << host_lines.text();
            const auto ended = std::find_if(client_events.begin(), client_events.end(), [](const NetworkEvent& e) {
                return std::holds_alternative<NetworkEvent::Disconnected>(e.kind);
            });
            EXPECT_EQ(std::get<NetworkEvent::Disconnected>(ended->kind).reason, ended_by_host(c.host_reason));
        }
        if (!c.client_line.empty()) EXPECT_TRUE(client_lines.has(c.client_line)) << client_lines.text();
    }
}

// The size a download's head claims is checked before anything is taken for it, and the refusal
// names the size as claimed, also where adding the head's own bytes to it passes 2^64.
TEST(WorldDownloadLimit, AClaimedSizeOverTheLimitIsRefusedNamingTheSizeClaimed) {
    struct Case {
        std::uint64_t body;
        std::string size;  // with the head's bytes
    };
    const std::vector<Case> cases{
        {1048573, "1048577"},                   // one byte over the limit, with a head of 4 bytes
        {~0ULL - 10, "18446744073709551616"},   // 2^64, with a head of 11 bytes
        {~0ULL, "18446744073709551626"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        PieceSender host;
        test::Printed client_lines;
        SteamNetworkOptions options = test::udp_options(&client_lines);
        options.world_download_limit = 1 << 20;
        auto client = test::udp_client_with(1002, host.port(), options);
        std::vector<NetworkEvent> events;
        const auto seen = [&](auto kind) {
            while (auto e = client->try_dequeue_event()) events.push_back(std::move(*e));
            return std::any_of(events.begin(), events.end(),
                               [&](const NetworkEvent& e) { return std::holds_alternative<decltype(kind)>(e.kind); });
        };
        ASSERT_TRUE(test::pump_until({client.get()}, [&] {
            host.pump();
            return host.up() && seen(NetworkEvent::Connected{});
        }));
        const auto head = ServerNetworkMessage::download_head(c.body);
        host.send(MessagePartial{head, false});
        ASSERT_TRUE(test::pump_until({client.get()}, [&] {
            host.pump();
            return seen(NetworkEvent::Disconnected{});
        }));
        EXPECT_TRUE(client_lines.has("World download of " + c.size + " bytes is larger than the 1048576 bytes a game takes"))
            << client_lines.text();
    }
}

// A download costs the joining game what has arrived of it and at most 32 MiB more, at every point
// while it arrives: its body goes into room reserved for all of it that becomes memory only as it
// is written, and is never copied to grow (a buffer that doubles holds what arrived twice while it
// copies). Measured as the system counts it, the peak of the process's resident memory since the
// download started, against what the host has handed on by then, which is at least what arrived;
// the host's own side and the sockets' buffers are given 16 MiB more.
TEST_F(Link, ADownloadHoldsWhatHasArrivedAndAtMost32MebibytesMore) {
    connect();
    constexpr std::size_t kBody = 200'000'000;
    constexpr std::size_t kMiB = 1024 * 1024;
    const std::size_t message = ServerNetworkMessage::download_head(kBody).size() + kBody;
    test::give_back_freed();
    ASSERT_TRUE(test::reset_resident_peak()) << "the system does not let the resident peak be reset";
    const auto start = test::resident();
    ASSERT_TRUE(start);
    host->send_download("STEAM_1002", std::make_unique<PatternBody>(kBody));
    std::optional<NetworkEvent> e;
    std::size_t checked_while_arriving = 0;
    std::int64_t most_over = std::numeric_limits<std::int64_t>::min();  // held less handed on, at most
    ASSERT_TRUE(pump([&] {
        const std::size_t waiting = host->waiting_bytes("STEAM_1002").value_or(message);
        const std::size_t handed_on = message - std::min(waiting, message);
        test::give_back_freed();
        const auto now = test::resident();
        if (now) {
            const auto over = static_cast<std::int64_t>(now->peak - start->now) - static_cast<std::int64_t>(handed_on);
            most_over = std::max(most_over, over);
            if (handed_on > 0 && handed_on < message) ++checked_while_arriving;
        }
        return bool(e = client->try_dequeue_event());
    }, std::chrono::seconds(120)));
    ASSERT_TRUE(as<NetworkEvent::ServerMessage>(*e)) << client_lines.text();
    auto* world = std::get_if<ServerNetworkMessage::WorldDownload>(&as<NetworkEvent::ServerMessage>(*e)->message.kind);
    ASSERT_NE(world, nullptr);
    ASSERT_EQ(world->body.size(), kBody);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kBody; ++i) wrong += world->body.data()[i] != pattern_byte(i);
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(checked_while_arriving, 50u);
    EXPECT_LE(most_over, static_cast<std::int64_t>(48 * kMiB))
        << "MiB held over what was handed on: " << most_over / static_cast<std::int64_t>(kMiB);
}

// A player on a fast link takes what the host sends at the host's send rate, while the host ticks
// as the game's host does (a pass every 9.97 ms, with its update) and the player's game takes what
// came at every frame: a download of 30 MB arrives within 60 passes, at least 50 MB a second at the
// game's 100 passes a second, and the updates of those passes follow it in order. Passes, not
// seconds, measure it, so a slow machine that stretches the passes does not fail it; a build with
// the sanitizers, whose every thread runs a few times slower, is given 150 passes (20 MB a second,
// still three times what a window of 64 KiB a pass allows).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kPassesForThirtyMegabytes = 150;
#else
constexpr std::uint64_t kPassesForThirtyMegabytes = 60;
#endif
TEST_F(Link, APlayerOnAFastLinkTakesAStreamOfAtLeastFiftyMegabytesASecond) {
    connect();
    std::atomic<bool> stop = false;
    std::atomic<std::uint64_t> arrived_at = 0;  // the host's pass when the download arrived
    std::atomic<std::uint64_t> pass = 0;
    std::vector<std::uint64_t> updates;
    std::thread player([&] {
        while (!stop) {
            client->process(1);
            while (auto e = client->try_dequeue_event()) {
                const auto* m = as<NetworkEvent::ServerMessage>(*e);
                if (!m) continue;
                if (std::holds_alternative<ServerNetworkMessage::WorldDownload>(m->message.kind)) arrived_at = pass.load();
                if (const auto* chat = std::get_if<ServerNetworkMessage::Chat>(&m->message.kind))
                    updates.push_back(std::stoull(chat->text.substr(0, chat->text.find(' '))));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto body = pattern(30'000'000);
    const auto started = std::chrono::steady_clock::now();
    host->send_to_player("STEAM_1002", world_of(body));
    auto next_pass = std::chrono::steady_clock::now();
    constexpr std::uint64_t kPasses = 400;
    for (; pass < kPasses && arrived_at == 0; ++pass) {
        // An update's worth of a pass, numbered.
        host->broadcast(ServerNetworkMessage{ServerNetworkMessage::Chat{std::nullopt, std::to_string(pass.load()) + " " + std::string(2000, 'u')}});
        host->process(pass);
        next_pass = std::max(next_pass + std::chrono::nanoseconds(9'970'000), std::chrono::steady_clock::now());
        std::this_thread::sleep_until(next_pass);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    test::pump_for({host.get()}, std::chrono::milliseconds(300));
    stop = true;
    player.join();
    ASSERT_NE(arrived_at, 0u) << "not within " << kPasses << " passes";
    EXPECT_LE(arrived_at, kPassesForThirtyMegabytes) << seconds << " s";
    ASSERT_FALSE(updates.empty());
    for (std::size_t i = 0; i < updates.size(); ++i) EXPECT_EQ(updates[i], i);
}

TEST_F(Link, APeerThatTakesNothingIsEndedOnlyWhenMoreThan512PiecesWait) {
    connect();
    // With nothing unacknowledged, 1023 full pieces fit the send budget of 4 MiB (a host hands the
    // socket layer only as many as it holds for the player, up to all of them once its window has
    // grown, and keeps the others waiting as if handed over); more than 512 beyond them end the
    // connection (513 wait once 1023 went, more while fewer go at a time).
    const std::string reason = "Exceeded send queue buffer length for '1002', length: ";
    host->send_to_player("STEAM_1002", server_chat_of_size(1535 * 4096));
    host->process(1);
    EXPECT_FALSE(host->try_dequeue_event());
    EXPECT_FALSE(host_lines.has(reason));
    // Back-pressure only: once the client takes its data, the whole message arrives.
    auto e = next(*client, std::chrono::seconds(60));
    ASSERT_TRUE(e && as<NetworkEvent::ServerMessage>(*e));
    EXPECT_EQ(as<NetworkEvent::ServerMessage>(*e)->message.serialize().size(), 1535u * 4096);
    test::pump_for({host.get(), client.get()}, std::chrono::milliseconds(100));

    host->send_to_player("STEAM_1002", server_chat_of_size(1536 * 4096));
    host->process(1);
    auto gone = host->try_dequeue_event();
    ASSERT_TRUE(gone && as<NetworkEvent::PlayerDisconnected>(*gone));
    const std::string lines = host_lines.text();
    const std::string closing = "Closing connection of '1002' because '" + reason;
    const std::size_t at = lines.find(closing);
    ASSERT_NE(at, std::string::npos) << lines;
    const std::size_t waiting = std::stoul(lines.substr(at + closing.size()));
    EXPECT_GE(waiting, 513u);
    EXPECT_LE(waiting, 1536u);
}

TEST_F(Link, AMessageLargerThanTheHostsBufferEndsThePlayersConnection) {
    connect();
    client->send(client_chat_of_size(SteamNetwork::kHostReceiveBuffer));
    auto whole = next(*host);
    ASSERT_TRUE(whole && as<NetworkEvent::ClientMessage>(*whole));
    EXPECT_EQ(as<NetworkEvent::ClientMessage>(*whole)->message.serialize().size(), SteamNetwork::kHostReceiveBuffer);

    client->send(client_chat_of_size(SteamNetwork::kHostReceiveBuffer + 1));
    auto gone = next(*host);
    ASSERT_TRUE(gone && as<NetworkEvent::PlayerDisconnected>(*gone));
    EXPECT_TRUE(host_lines.has("Closing connection of '1002' because 'Message exceeds capacity of 2097152. Pointer: "
                               "2097152, Message Size: 1'\n"))
        << host_lines.text();
}

TEST_F(Link, AKickIsOneDisconnectionAndTheClientLearnsWhy) {
    connect();
    host->kick("STEAM_77", "nobody");
    EXPECT_FALSE(host->try_dequeue_event());
    EXPECT_TRUE(host_lines.text().ends_with("Removed player STEAM_77\n"));

    host->kick("STEAM_1002", "Kicked by host.");
    auto gone = host->try_dequeue_event();
    ASSERT_TRUE(gone && as<NetworkEvent::PlayerDisconnected>(*gone));
    EXPECT_EQ(as<NetworkEvent::PlayerDisconnected>(*gone)->player, "STEAM_1002");
    EXPECT_TRUE(host_lines.text().ends_with(
        "Removed player STEAM_1002\nClosing connection of '1002' because 'Kicked by host.'\n"));
    EXPECT_EQ(as<NetworkEvent::PlayerDisconnected>(*gone)->reason, "Kicked by host.");
    expect_kicked("Kicked by host.");
    auto ended = next(*client);
    ASSERT_TRUE(ended && as<NetworkEvent::Disconnected>(*ended));
    EXPECT_EQ(as<NetworkEvent::Disconnected>(*ended)->reason, ended_by_host("Kicked by host."));
    EXPECT_TRUE(client_lines.has("'0' closed the connection: Kicked by host.\n"));
    // Nothing more on either side: the closed connection is not reported again.
    test::pump_for({host.get(), client.get()}, std::chrono::milliseconds(300));
    EXPECT_TRUE(test::drain(*host).empty());
    EXPECT_TRUE(test::drain(*client).empty());
    // Every frame sends something: the line says once that it goes nowhere.
    for (int frame = 0; frame < 3; ++frame) client->send(ClientNetworkMessage{ClientNetworkMessage::Chat{"anyone?"}});
    const std::string lines = client_lines.text();
    EXPECT_TRUE(lines.ends_with("Failed to send message to lobby owner, player not connected.\n"));
    EXPECT_EQ(lines.find("Failed to send"), lines.rfind("Failed to send")) << lines;
}

// A player may close with words of its own, up to what a close carries: the host takes them as
// it takes any text of a player into a line, plain and cut to 64 bytes.
TEST_F(Link, APlayersOwnWordsOnLeavingAreCutLikeAnyTextOfAPlayer) {
    connect();
    const std::string words = "\x1b[2J" + std::string(251, 'w');
    client->kick("STEAM_0", words);
    auto gone = next(*host);
    ASSERT_TRUE(gone && as<NetworkEvent::PlayerDisconnected>(*gone));
    EXPECT_EQ(as<NetworkEvent::PlayerDisconnected>(*gone)->reason,
              "closed by the player: [2J" + std::string(61, 'w') + "... (254 bytes)");
    test::pump_for({host.get(), client.get()}, std::chrono::milliseconds(100));
    EXPECT_EQ(host_lines.text().find('\x1b'), std::string::npos) << host_lines.text();
    EXPECT_EQ(host_lines.text().find(std::string(62, 'w')), std::string::npos) << host_lines.text();
}

// One who claims a connected player's id again and again is refused every time, with at most one
// line a second about it; the next says how many were left out.
TEST_F(Link, RefusedClaimsOfAnIdPrintAtMostOneLineASecond) {
    connect();
    const std::string why = "a player with this id is already connected";
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> first, last;
    std::size_t refused = 0;
    for (const auto started = Clock::now(); (!first || *last - *first < std::chrono::milliseconds(2500)) &&
                                            Clock::now() - started < std::chrono::seconds(60);) {
        auto impostor = test::udp_client(1002, host->bound_port());
        std::string reason;
        ASSERT_TRUE(test::pump_until({host.get(), client.get(), impostor.get()}, [&] {
            for (auto& e : test::drain(*impostor))
                if (auto* d = as<NetworkEvent::Disconnected>(e)) reason = d->reason;
            return !reason.empty();
        }));
        if (!reason.ends_with("(" + why + ").")) continue;
        ++refused;
        last = Clock::now();
        if (!first) first = last;
    }
    ASSERT_TRUE(first);
    const double seconds = std::chrono::duration<double>(*last - *first).count();
    std::vector<std::string> lines;
    std::istringstream printed(host_lines.text());
    for (std::string line; std::getline(printed, line);)
        if (line.starts_with("Refusing connection from '1002': " + why)) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u) << refused << " refused in " << seconds << " s\n" << host_lines.text();
    EXPECT_LE(static_cast<double>(lines.size()), seconds + 1.0) << refused << " refused";
    EXPECT_NE(lines[1].find(" more refused before this one)"), std::string::npos) << lines[1];
    EXPECT_TRUE(test::drain(*host).empty());
}

// The lines printed that begin with one of `kinds`, by kind.
std::map<std::string, std::vector<std::string>> lines_by_kind(const std::string& printed,
                                                              const std::vector<std::string>& kinds) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream text(printed);
    for (std::string line; std::getline(text, line);)
        for (const std::string& kind : kinds)
            if (line.starts_with(kind)) out[kind].push_back(line);
    return out;
}

// Whether each kind has a line that counts those left out: its tries came faster than its lines.
bool each_counted(const std::string& printed, const std::vector<std::string>& kinds, std::string_view left_out) {
    const auto lines = lines_by_kind(printed, kinds);
    return std::ranges::all_of(kinds, [&](const std::string& kind) {
        const auto it = lines.find(kind);
        return it != lines.end() && std::ranges::any_of(it->second, [&](const std::string& line) {
                   return line.find(left_out) != std::string::npos;
               });
    });
}

// Each kind printed at most once a second of `seconds` (with a second to spare for where the
// window falls), the first as it is and a later one counting those left out.
void expect_once_a_second(const std::string& text, const std::vector<std::string>& kinds, double seconds,
                          std::string_view left_out) {
    const auto lines = lines_by_kind(text, kinds);
    for (const std::string& kind : kinds) {
        SCOPED_TRACE(kind);
        const auto it = lines.find(kind);
        ASSERT_NE(it, lines.end());
        const auto& printed = it->second;
        ASSERT_GE(printed.size(), 2u) << seconds << " s";
        EXPECT_LE(static_cast<double>(printed.size()), seconds + 2.0);
        EXPECT_EQ(printed[0].find(" more "), std::string::npos) << printed[0];
        EXPECT_TRUE(std::any_of(printed.begin() + 1, printed.end(),
                                [&](const std::string& line) { return line.find(left_out) != std::string::npos; }));
    }
}

// A peer that joins and leaves as fast as it can: each kind of line about its connections is
// printed at most once a second, the next counting those left out.
TEST_F(Link, LinesOfAPeerThatComesAndGoesPrintAtMostOnceASecondForEachKind) {
    connect();
    using Clock = std::chrono::steady_clock;
    const std::vector<std::string> kinds{"Accepting connection from '1003'", "'1003' connected!",
                                         "Steam connection accepted for remote '1003'"};
    const std::string_view left_out = " more before this one)";
    std::size_t joins = 0;
    const auto started = Clock::now();
    double seconds = 0;
    for (; seconds < 2.5 || joins < 8 || !each_counted(host_lines.text(), kinds, left_out);
         seconds = std::chrono::duration<double>(Clock::now() - started).count()) {
        ASSERT_LT(seconds, 60.0) << joins << " joins\n" << host_lines.text();
        auto churner = test::udp_client(1003, host->bound_port());
        bool up = false;
        std::string ended;
        ASSERT_TRUE(test::pump_until({host.get(), client.get(), churner.get()}, [&] {
            for (auto& e : test::drain(*churner)) {
                up = up || as<NetworkEvent::Connected>(e);
                if (auto* d = as<NetworkEvent::Disconnected>(e)) ended = d->reason;
            }
            return up || !ended.empty();
        })) << host_lines.text();
        // An address that asks to join this often is not always answered at once: that try is not
        // a join.
        if (!up) continue;
        ++joins;
        churner.reset();
        // Gone from the host before it comes again, or its claim of the id would be refused.
        ASSERT_TRUE(pump([&] {
            bool gone = false;
            for (auto& e : test::drain(*host)) gone = gone || as<NetworkEvent::PlayerDisconnected>(e);
            return gone;
        }));
    }
    expect_once_a_second(host_lines.text(), kinds, seconds, left_out);
}

// Connections refused before they become a player, tried again and again: the host is full (two
// addresses trying), or an address greets with more new player ids than it may. Each kind of line
// is printed at most once a second for each address, the next counting those left out.
TEST(RefusedConnections, PrintAtMostOneLineASecondForEachKindAndAddress) {
    struct Case {
        const char* what;
        std::size_t max_connections;
        bool new_ids;  // each try with an id not used before
        std::vector<std::string> kinds;  // of line, one for each address that tries
    };
    const Case cases[] = {
        {"the host is full", 1, false,
         {"Refused a connection from 127.0.0.2:", "Refused a connection from 127.0.0.3:"}},
        {"too many new ids", 64, true, {"Refused a connection: too many new player ids from one address"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::Printed printed;
        SteamNetworkOptions options = test::udp_options(&printed);
        options.socket.max_connections = c.max_connections;
        auto host = test::udp_host_with(1001, options);
        auto player = test::udp_client(1002, host->bound_port());
        ASSERT_TRUE(test::pump_until({host.get(), player.get()}, [&] {
            for (auto& e : test::drain(*host))
                if (as<NetworkEvent::PlayerConnected>(e)) return true;
            return false;
        }));
        using Clock = std::chrono::steady_clock;
        const auto started = Clock::now();
        double seconds = 0;
        std::uint64_t next_id = 5000;
        std::size_t refused = 0;
        const std::string_view left_out = " more refused before this one).";
        for (; seconds < 2.5 || refused < 16 || !each_counted(printed.text(), c.kinds, left_out);
             seconds = std::chrono::duration<double>(Clock::now() - started).count()) {
            ASSERT_LT(seconds, 60.0) << refused << " refused\n" << printed.text();
            for (std::size_t a = 0; a < c.kinds.size(); ++a) {
                SteamNetworkOptions from = test::udp_options();
                from.socket.local_ipv4 = platform::SocketAddress::kLoopback + 1 + static_cast<std::uint32_t>(a);
                auto churner = test::udp_client_with(c.new_ids ? next_id++ : 3000 + a, host->bound_port(), from);
                // Until the host has taken it as a player or it was ended: a client that seems
                // connected may still be refused at its greeting.
                bool joined = false, ended = false;
                ASSERT_TRUE(test::pump_until({host.get(), player.get(), churner.get()}, [&] {
                    for (auto& e : test::drain(*churner)) ended = ended || as<NetworkEvent::Disconnected>(e);
                    for (auto& e : test::drain(*host)) joined = joined || as<NetworkEvent::PlayerConnected>(e);
                    return joined || ended;
                }));
                if (!joined) ++refused;
                churner.reset();
            }
        }
        expect_once_a_second(printed.text(), c.kinds, seconds, left_out);
    }
}

// Connections the host ends whose peers then take nothing more, neither the reason nor the end:
// claims of a connected player's id, refused, or players taken and then kicked, each from an
// address of its own, more of them than the host has peers. They hold none for long: a new player
// from another address joins.
TEST(RefusedConnections, ThoseThatTakeNothingMoreLeaveRoomForANewPlayer) {
    using namespace std::chrono_literals;
    for (const bool kicked : {false, true}) {
        SCOPED_TRACE(kicked ? "kicked players" : "refused claims");
        test::Printed printed;
        SteamNetworkOptions options = test::udp_options(&printed);
        // Five peers: two players, two handshakes and one more.
        options.socket.max_connections = 2;
        options.socket.max_pending_handshakes = 2;
        // Peers that acknowledge nothing would otherwise be given up only after the test.
        options.socket.timeout_minimum = 60s;
        options.socket.timeout_maximum = 120s;
        auto host = test::udp_host_with(1001, options);
        auto player = test::udp_client(1002, host->bound_port());
        const auto joined = [&](const std::string& id) {
            for (auto& e : test::drain(*host))
                if (auto* c = as<NetworkEvent::PlayerConnected>(e); c && c->player == id) return true;
            return false;
        };
        ASSERT_TRUE(test::pump_until({host.get(), player.get()}, [&] { return joined("STEAM_1002"); }));

        constexpr std::size_t kEnded = 8;
        std::size_t ended = 0;
        for (std::size_t i = 0; i < kEnded; ++i) {
            const std::string from = "127.0.0." + std::to_string(10 + i);
            test::RawPeer raw(host->bound_port(), std::nullopt, from.c_str());
            if (!test::pump_until({host.get(), player.get()}, [&] {
                    raw.pump();
                    return raw.connected;
                }, 15s))
                break;
            const std::uint64_t id = kicked ? 3000 + i : 1002;
            raw.greet(id);
            // From here on it takes nothing.
            if (kicked) {
                ASSERT_TRUE(test::pump_until({host.get(), player.get()}, [&] { return joined("STEAM_" + std::to_string(id)); }));
                host->kick("STEAM_" + std::to_string(id), "Kicked by host.");
            } else {
                test::pump_for({host.get(), player.get()}, 100ms);
            }
            ++ended;
        }
        EXPECT_EQ(ended, kEnded) << printed.text();

        SteamNetworkOptions elsewhere = test::udp_options();
        elsewhere.socket.local_ipv4 = platform::SocketAddress::kLoopback + 99;
        auto newcomer = test::udp_client_with(2000, host->bound_port(), elsewhere);
        bool gave_up = false;
        const bool up = test::pump_until({host.get(), player.get(), newcomer.get()}, [&] {
            for (auto& e : test::drain(*newcomer)) gave_up = gave_up || as<NetworkEvent::Disconnected>(e);
            return joined("STEAM_2000") || gave_up;
        });
        EXPECT_TRUE(up && !gave_up) << printed.text();
    }
}

TEST_F(Link, ALeavingPlayerOrAVanishingHostIsOneDisconnection) {
    connect();
    client.reset();
    auto gone = next(*host);
    ASSERT_TRUE(gone && as<NetworkEvent::PlayerDisconnected>(*gone));
    EXPECT_EQ(as<NetworkEvent::PlayerDisconnected>(*gone)->player, "STEAM_1002");

    client = test::udp_client(1002, host->bound_port(), &client_lines);
    ASSERT_TRUE(next(*host));
    ASSERT_TRUE(next(*client));
    host.reset();
    std::vector<NetworkEvent> seen;
    test::pump_until({client.get()}, [&] {
        for (auto& e : test::drain(*client)) seen.push_back(std::move(e));
        return !seen.empty();
    });
    test::pump_for({client.get()}, std::chrono::milliseconds(200));
    for (auto& e : test::drain(*client)) seen.push_back(std::move(e));
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(as<NetworkEvent::Disconnected>(seen[0]));
    EXPECT_EQ(as<NetworkEvent::Disconnected>(seen[0])->reason, "The host closed the game.");
}

TEST_F(Link, PiecesOrMessagesThatDoNotDecodeEndTheConnection) {
    connect();
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string reason;
    };
    std::vector<std::uint8_t> oversized{0x88, 0x27};  // 5000
    oversized.resize(2 + 5000 + 1, 1);
    const std::vector<Case> cases{
        {oversized, "Message piece deserialization error: piece of 5000 bytes, more than 4096"},
        {{1, 7, 2}, "Message piece deserialization error: bad last-piece flag"},
        {{1, 9, 1}, "Client Message Deserialization error: unknown client message kind 9"},
    };
    std::uint64_t id = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // A peer that speaks the handshake but sends raw socket messages.
        ++id;
        auto service = test::platform_client(id);
        auto started = platform::SocketHost::connect_ip(
            *service, platform::SocketAddress{platform::SocketAddress::kLoopback, host->bound_port()}, {});
        auto& raw = std::get<platform::SocketHost::Outgoing>(started);
        auto connected = [&] {
            raw.host->pump();
            auto info = raw.host->info(raw.connection);
            return info && info->state == platform::ConnectionState::Connected;
        };
        ASSERT_TRUE(pump(connected));
        auto message = raw.host->allocate_message(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), message.data().begin());
        ASSERT_EQ(raw.host->send_message(raw.connection, std::move(message)), platform::Result::OK);
        raw.host->flush(raw.connection);
        const std::string player = "STEAM_" + std::to_string(id);
        std::vector<NetworkEvent> seen;
        ASSERT_TRUE(pump([&] {
            raw.host->pump();
            for (auto& e : test::drain(*host)) seen.push_back(std::move(e));
            return !seen.empty() && as<NetworkEvent::PlayerDisconnected>(seen.back());
        }));
        ASSERT_EQ(seen.size(), 2u);  // connected, then gone
        EXPECT_EQ(as<NetworkEvent::PlayerDisconnected>(seen[1])->player, player);
        EXPECT_TRUE(host_lines.has("Closing connection of '" + std::to_string(id) + "' because '" + c.reason + "'\n"))
            << host_lines.text();
        // The peer learns its connection ended.
        ASSERT_TRUE(pump([&] {
            raw.host->pump();
            return raw.host->info(raw.connection)->state == platform::ConnectionState::ClosedByPeer;
        }));
    }
}

TEST_F(Link, AHostThatGoesSilentTimesOutOnTheClient) {
    auto options = test::udp_options(&client_lines);
    options.socket.timeout_minimum = std::chrono::milliseconds(300);
    options.socket.timeout_maximum = std::chrono::milliseconds(600);
    options.socket.ping_interval = std::chrono::milliseconds(100);
    client = test::udp_client_with(1002, host->bound_port(), options);
    ASSERT_TRUE(next(*host));
    ASSERT_TRUE(next(*client));
    // The host stops pumping: it acknowledges nothing more.
    std::optional<NetworkEvent> ended;
    test::pump_until({client.get()}, [&] { return bool(ended = client->try_dequeue_event()); }, std::chrono::seconds(10));
    ASSERT_TRUE(ended && as<NetworkEvent::Disconnected>(*ended));
    EXPECT_EQ(as<NetworkEvent::Disconnected>(*ended)->reason, "Lost the connection to the host: it stopped answering.");
    EXPECT_TRUE(client_lines.has("Closing connection of '0' because 'Local connection problem with '0''\n"))
        << client_lines.text();
}

TEST(SteamNetworkClient, AddressesThatCannotBeReachedAreErrorsOrTimeOut) {
    auto service = test::platform_client(1002);
    const std::string refusal = " is not an IPv4 address with a port (IPv6 and host names are not supported)";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "Address ''" + refusal},
        {"1.2.3.4", "Address '1.2.3.4'" + refusal},
        {"x:1", "Address 'x:1'" + refusal},
        {"localhost:42202", "Address 'localhost:42202'" + refusal},
        {"[::1]:5", "Address '[::1]:5'" + refusal},
        {"127.0.0.1:99999", "Address '127.0.0.1:99999'" + refusal},
        {"256.0.0.1:5", "Address '256.0.0.1:5'" + refusal},
        {"127.0.0.1:0", "Failed to start socket connection."},
    };
    for (const auto& [address, error] : cases) {
        Printed lines;
        auto created = SteamNetwork::client_ip(address, service, test::udp_options(&lines));
        ASSERT_TRUE(std::holds_alternative<std::string>(created)) << address;
        EXPECT_EQ(std::get<std::string>(created), error);
        EXPECT_TRUE(lines.text().starts_with("Connecting to '" + address + "' via IP... This may take a moment.\n"));
    }

    // Nobody answers at this address: never connected, the handshake times out.
    auto silent = std::get<platform::DatagramSocket>(
        platform::DatagramSocket::bind(platform::SocketAddress{platform::SocketAddress::kLoopback, 0}));
    auto options = test::udp_options();
    options.socket.handshake_timeout = std::chrono::milliseconds(400);
    auto client = test::udp_client_with(1002, silent.local_port(), options);
    std::vector<NetworkEvent> seen;
    test::pump_until({client.get()}, [&] {
        for (auto& e : test::drain(*client)) seen.push_back(std::move(e));
        return !seen.empty();
    }, std::chrono::seconds(10));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(as<NetworkEvent::Disconnected>(seen[0])->reason,
              "Could not reach the host at 127.0.0.1:" + std::to_string(silent.local_port()) + ".");
}

// A joining game makes its transport, then builds the world's renderer before its first frame,
// which on a loaded machine may take longer than the handshake's time: the connection is only
// asked for once the client pumps, so it is made all the same.
TEST(SteamNetworkClient, AClientBusyLongerThanTheHandshakeBeforeItsFirstPumpStillJoins) {
    auto options = test::udp_options();
    options.socket.handshake_timeout = std::chrono::milliseconds(300);
    auto host = test::udp_host_with(1001, options);
    auto client = test::udp_client_with(1002, host->bound_port(), options);
    test::pump_for({host.get()}, std::chrono::milliseconds(900));
    std::vector<NetworkEvent> seen;
    ASSERT_TRUE(test::pump_until({host.get(), client.get()}, [&] {
        for (auto& e : test::drain(*client)) seen.push_back(std::move(e));
        return !seen.empty();
    }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(as<NetworkEvent::Connected>(seen[0]));
    std::optional<NetworkEvent> joined;
    ASSERT_TRUE(test::pump_until({host.get(), client.get()}, [&] { return bool(joined = host->try_dequeue_event()); }));
    ASSERT_TRUE(as<NetworkEvent::PlayerConnected>(*joined));
    EXPECT_EQ(as<NetworkEvent::PlayerConnected>(*joined)->player, "STEAM_1002");
}

// On a loaded machine a joining game's frames, and so its pumps, may come further apart than the
// handshake's time: the host waits for the client to acknowledge its answer to the request.
TEST(SteamNetworkClient, AClientPumpingLessOftenThanTheHandshakesTimeStillJoins) {
    auto options = test::udp_options();
    options.socket.handshake_timeout = std::chrono::milliseconds(300);
    auto host = test::udp_host_with(1001, options);
    auto client = test::udp_client_with(1002, host->bound_port(), options);
    std::vector<NetworkEvent> seen;
    for (int frame = 0; frame < 10 && seen.empty(); ++frame) {
        client->process(1);
        for (auto& e : test::drain(*client)) seen.push_back(std::move(e));
        test::pump_for({host.get()}, std::chrono::milliseconds(700));
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(as<NetworkEvent::Connected>(seen[0]));
    std::optional<NetworkEvent> joined;
    ASSERT_TRUE(test::pump_until({host.get(), client.get()}, [&] { return bool(joined = host->try_dequeue_event()); }));
    ASSERT_TRUE(as<NetworkEvent::PlayerConnected>(*joined));
}

// ---- lobbies -------------------------------------------------------------------------------------

TEST(SteamNetworkLobby, AHostsLobbyIsJoinedThroughAJoinRequestForItsId) {
    Printed host_lines, client_lines;
    auto owner = test::platform_client(1001);
    auto options = test::udp_options(&host_lines);
    options.lobby_listen_address = "127.0.0.1:0";
    auto created = SteamNetwork::host(platform::LobbyKind::FriendsOnly, 250, owner, options);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SteamNetwork>>(created)) << std::get<std::string>(created);
    auto host = std::get<std::unique_ptr<SteamNetwork>>(std::move(created));
    EXPECT_FALSE(host->joined_lobby());
    owner->run_callbacks();  // the lobby result arrives with the main thread's dispatch
    ASSERT_TRUE(host->joined_lobby());
    const std::uint64_t lobby = *host->joined_lobby();
    EXPECT_EQ(host_lines.text(), "Started game lobby " + std::to_string(lobby) + "\n");
    EXPECT_EQ(platform::decode_lobby_id(lobby),
              (platform::SocketAddress{platform::SocketAddress::kLoopback, host->bound_port()}));

    // A join request for the lobby reaches the joining player's frame loop, which joins it.
    platform::Client::Options identity;
    identity.identity = platform::PlayerIdentity{"Joiner", 1002};
    std::ostringstream steam_lines;
    auto steam = std::get<SteamClient>(SteamClient::create(identity, steam_lines));
    steam.client()->post(platform::LobbyJoinRequested{lobby, 1001});
    steam.run_callbacks();
    const auto requested = steam.take_lobby_join_request();
    ASSERT_EQ(requested, lobby);
    auto client = SteamNetwork::client(*requested, steam.client(), test::udp_options(&client_lines));
    client->process(0);
    EXPECT_FALSE(client->try_dequeue_event());  // nothing until the join result
    steam.run_callbacks();
    EXPECT_EQ(client_lines.text(), "Joined game lobby " + std::to_string(lobby) +
                                       "\nConnecting to peer... This may take a moment.\nSteam connection opened to "
                                       "remote '1001'\n");
    EXPECT_EQ(client->joined_lobby(), lobby);
    std::optional<NetworkEvent> up, joined;
    ASSERT_TRUE(test::pump_until({host.get(), client.get()}, [&] {
        if (!up) up = client->try_dequeue_event();
        if (!joined) joined = host->try_dequeue_event();
        return up && joined;
    }));
    EXPECT_TRUE(as<NetworkEvent::Connected>(*up));
    EXPECT_EQ(as<NetworkEvent::PlayerConnected>(*joined)->player, "STEAM_1002");

    // Leaving: the host's lobby is gone with its transport.
    EXPECT_EQ(platform::lobby_owner(*owner, lobby), 1001u);
    host.reset();
    EXPECT_EQ(platform::lobby_owner(*owner, lobby), 0u);
}

TEST(SteamNetworkLobby, FailuresArePrintedAndAFailedJoinReportsNothing) {
    Printed lines;
    auto service = test::platform_client(1001);
    auto options = test::udp_options(&lines);
    options.lobby_listen_address = "127.0.0.1:0";
    auto created = SteamNetwork::host(platform::LobbyKind::Public, 251, service, options);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SteamNetwork>>(created));
    service->run_callbacks();
    EXPECT_EQ(lines.text(), "Failed to start Steam lobby, error: InvalidParam\n");
    EXPECT_FALSE(std::get<std::unique_ptr<SteamNetwork>>(created)->joined_lobby());

    Printed client_lines;
    auto client = SteamNetwork::client(0x1234, service, test::udp_options(&client_lines));
    service->run_callbacks();
    EXPECT_EQ(client_lines.text(), "Failed to join Steam lobby.\n");
    test::pump_for({client.get()}, std::chrono::milliseconds(50));
    EXPECT_FALSE(client->try_dequeue_event());
}

// ---- under a flood ---------------------------------------------------------------------------------

// Eight players connected while random datagrams hit the host's port at 20,000 a second (some of
// them shaped like connect requests, a quarter of them empty, a few longer than any real one), and the host pumps only every 20 ms, as a busy host does:
// every player stays connected, gets the host's messages and gets its own through.
TEST(HostUnderFlood, EightPlayersSurviveTwentyThousandJunkDatagramsASecond) {
    auto host = test::udp_host(1);
    const std::uint16_t port = host->bound_port();
    std::vector<std::unique_ptr<SteamNetwork>> clients;
    std::set<std::string> joined;
    for (std::uint64_t id = 2; id <= 9; ++id) {
        clients.push_back(test::udp_client(id, port));
        ASSERT_TRUE(test::pump_until({host.get(), clients.back().get()}, [&] {
            while (auto e = host->try_dequeue_event())
                if (auto* c = as<NetworkEvent::PlayerConnected>(*e)) {
                    joined.insert(c->player);
                    host->send_to_player(c->player, world_of({1, 2, 3}));
                }
            return joined.size() == clients.size();
        }));
    }

    std::atomic<bool> flooding = true;
    std::atomic<std::size_t> sent = 0;
    std::thread junk([&] {
        auto socket = std::get<platform::DatagramSocket>(
            platform::DatagramSocket::bind(platform::SocketAddress{platform::SocketAddress::kLoopback, 0}));
        std::mt19937 rng(42);
        std::vector<std::uint8_t> datagram;
        auto next = std::chrono::steady_clock::now();
        while (flooding) {
            for (int i = 0; i < 200; ++i) {  // 200 every 10 ms
                datagram.resize(4 + rng() % 120);
                for (auto& b : datagram) b = static_cast<std::uint8_t>(rng());
                if (i % 4 == 0) {  // a connect request's header: peer 0xFFF, command 2
                    datagram.resize(std::max<std::size_t>(datagram.size(), 60));
                    datagram[0] = 0x8F, datagram[1] = 0xFF, datagram[4] = 0x82;
                } else if (i % 4 == 1) {
                    datagram.clear();
                } else if (i % 50 == 2) {
                    datagram.resize(5000);
                }
                socket.send_to(datagram, platform::SocketAddress{platform::SocketAddress::kLoopback, port});
                ++sent;
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });

    std::map<std::string, int> heard;  // host messages each player got
    std::map<std::string, int> got;    // messages the host got from each player
    std::set<std::string> lost;
    std::uint64_t tick = 0;
    // At least two seconds, a hundred passes and ten thousand junk datagrams: on a busy machine the
    // passes and the flood both run slower (a minute at the most).
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };
    while ((elapsed() < std::chrono::seconds(2) || tick < 100 || sent <= 10000) && elapsed() < std::chrono::seconds(60)) {
        host->broadcast(ServerNetworkMessage{ServerNetworkMessage::Chat{std::nullopt, "tick " + std::to_string(tick)}});
        host->process(++tick);
        while (auto e = host->try_dequeue_event()) {
            if (auto* d = as<NetworkEvent::PlayerDisconnected>(*e)) lost.insert(d->player + ": " + d->reason);
            if (auto* m = as<NetworkEvent::ClientMessage>(*e)) ++got[m->player];
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            clients[i]->send(ClientNetworkMessage{ClientNetworkMessage::TickAck{tick}});
            clients[i]->process(tick);
            while (auto e = clients[i]->try_dequeue_event()) {
                if (as<NetworkEvent::ServerMessage>(*e)) ++heard[std::to_string(i)];
                if (auto* d = as<NetworkEvent::Disconnected>(*e)) lost.insert(std::to_string(i) + ": " + d->reason);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    flooding = false;
    junk.join();
    EXPECT_GT(sent.load(), 10000u);
    EXPECT_TRUE(lost.empty()) << *lost.begin();
    ASSERT_EQ(heard.size(), clients.size());
    for (const auto& [player, count] : heard) EXPECT_GT(count, 20) << player;
    ASSERT_EQ(got.size(), clients.size());
    for (const auto& [player, count] : got) EXPECT_GT(count, 20) << player;
}

}  // namespace
}  // namespace kest
