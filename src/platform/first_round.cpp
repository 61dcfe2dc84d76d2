#include "platform/first_round.hpp"

#include <enet/enet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>

#include "util/siphash.hpp"

namespace kest::platform::first_round {

namespace {

constexpr std::array<std::uint8_t, 6> kMarker{0x7F, 0xFF, 'K', 'S', 'T', '1'};
enum Kind : std::uint8_t { kRequest = 1, kAnswer = 2 };
// A forged request must never make the listen side send more than it received.
static_assert(kAnswerBytes <= kRequestBytes);

// Random words from the system's source; nothing when it cannot be used.
template <std::size_t N>
std::optional<std::array<std::uint64_t, N>> random_words() {
    try {
        std::random_device device;
        std::array<std::uint64_t, N> words;
        for (auto& w : words) w = (std::uint64_t{device()} << 32) | device();
        return words;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::uint64_t keyed_hash(std::span<const std::uint8_t> bytes, const std::array<std::uint64_t, 2>& key) {
    return siphash13(bytes, key[0], key[1]);
}

}  // namespace

bool is_first_round(std::span<const std::uint8_t> datagram) {
    return datagram.size() >= kMarker.size() && std::equal(kMarker.begin(), kMarker.end(), datagram.begin());
}

std::array<std::uint8_t, kRequestBytes> request(const Nonce& nonce, std::uint16_t version) {
    std::array<std::uint8_t, kRequestBytes> out{};  // what follows the nonce stays zero
    std::copy(kMarker.begin(), kMarker.end(), out.begin());
    out[6] = kRequest;
    out[7] = static_cast<std::uint8_t>(version);
    out[8] = static_cast<std::uint8_t>(version >> 8);
    std::copy(nonce.begin(), nonce.end(), out.begin() + 9);
    return out;
}

std::optional<Nonce> read_request(std::span<const std::uint8_t> datagram, std::uint16_t version) {
    if (datagram.size() != kRequestBytes || !is_first_round(datagram) || datagram[6] != kRequest) return std::nullopt;
    if ((datagram[7] | (datagram[8] << 8)) != version) return std::nullopt;
    Nonce nonce;
    std::copy_n(datagram.begin() + 9, nonce.size(), nonce.begin());
    return nonce;
}

std::array<std::uint8_t, kAnswerBytes> answer(const Nonce& nonce, const Token& token) {
    std::array<std::uint8_t, kAnswerBytes> out{};
    std::copy(kMarker.begin(), kMarker.end(), out.begin());
    out[6] = kAnswer;
    std::copy(nonce.begin(), nonce.end(), out.begin() + 7);
    std::copy(token.begin(), token.end(), out.begin() + 15);
    return out;
}

std::optional<Token> read_answer(std::span<const std::uint8_t> datagram, const Nonce& nonce) {
    if (datagram.size() != kAnswerBytes || !is_first_round(datagram) || datagram[6] != kAnswer) return std::nullopt;
    if (!std::equal(nonce.begin(), nonce.end(), datagram.begin() + 7)) return std::nullopt;
    Token token;
    std::copy_n(datagram.begin() + 15, token.size(), token.begin());
    return token;
}

std::optional<Nonce> make_nonce() {
    const auto words = random_words<1>();
    if (!words) return std::nullopt;
    Nonce nonce;
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>((*words)[0] >> (8 * i));
    return nonce;
}

// The token's first four bytes travel as the connect id, which the datagram layer sends as it holds
// it in memory, the last four as the data word, which it sends in network order.
ENetPeer* connect(ENetHost* host, std::uint32_t ipv4, std::uint16_t port, std::size_t channels, const Token& token) {
    ENetAddress address{};
    address.host = ENET_HOST_TO_NET_32(ipv4);
    address.port = port;
    enet_uint32 id = 0, word = 0;
    std::memcpy(&id, token.data(), sizeof id);
    std::memcpy(&word, token.data() + sizeof id, sizeof word);
    // The layer numbers a new connection with its host's random seed, advanced by one.
    host->randomSeed = id - 1;
    ENetPeer* peer = enet_host_connect(host, &address, channels, ENET_NET_TO_HOST_32(word));
    if (peer && peer->connectID != id) {
        enet_peer_reset(peer);
        return nullptr;
    }
    return peer;
}

Token carried(std::span<const std::uint8_t> connect_command) {
    Token token{};
    if (connect_command.size() < sizeof(ENetProtocolConnect)) return token;
    std::memcpy(token.data(), connect_command.data() + offsetof(ENetProtocolConnect, connectID), 4);
    std::memcpy(token.data() + 4, connect_command.data() + offsetof(ENetProtocolConnect, data), 4);
    return token;
}

// ---- tokens ---------------------------------------------------------------------------------------

std::optional<TokenMint> TokenMint::open(Clock::time_point now) {
    const auto key = random_words<2>();
    if (!key) return std::nullopt;
    TokenMint mint;
    mint.key_ = *key;
    mint.start_ = now;
    return mint;
}

std::uint64_t TokenMint::window_of(Clock::time_point now) const {
    return static_cast<std::uint64_t>(std::max(now - start_, Clock::duration::zero()) / kWindow);
}

Token TokenMint::at(std::uint32_t ipv4, std::uint16_t port, std::uint64_t window) const {
    std::array<std::uint8_t, 14> in{};
    for (int i = 0; i < 4; ++i) in[i] = static_cast<std::uint8_t>(ipv4 >> (8 * i));
    in[4] = static_cast<std::uint8_t>(port);
    in[5] = static_cast<std::uint8_t>(port >> 8);
    for (int i = 0; i < 8; ++i) in[6 + i] = static_cast<std::uint8_t>(window >> (8 * i));
    const std::uint64_t hash = keyed_hash(in, key_);
    Token token;
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(hash >> (8 * i));
    return token;
}

Token TokenMint::make(std::uint32_t ipv4, std::uint16_t port, Clock::time_point now) const {
    return at(ipv4, port, window_of(now));
}

bool TokenMint::takes(std::uint32_t ipv4, std::uint16_t port, const Token& token, Clock::time_point now) const {
    const std::uint64_t window = window_of(now);
    const Token current = at(ipv4, port, window);
    // Window 0 has no earlier one: compare with the current token twice, so the work is the same.
    const Token earlier = at(ipv4, port, window > 0 ? window - 1 : window);
    // Every byte is compared whatever the first difference, so the time taken tells a forger nothing.
    std::uint8_t now_differs = 0, earlier_differs = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        now_differs |= static_cast<std::uint8_t>(current[i] ^ token[i]);
        earlier_differs |= static_cast<std::uint8_t>(earlier[i] ^ token[i]);
    }
    return (now_differs == 0) | (earlier_differs == 0);
}

}  // namespace kest::platform::first_round
