#pragma once
// The first round of a connection to a listen socket, which both ends of the socket layer speak in
// front of the datagram layer's own handshake. The datagram layer opens a handshake, and holds a
// slot for it, for any connect request, whatever address the request claims; a forger who never
// sees the answers could fill those slots from made-up addresses. So a client first asks for a
// token, and the listen side lets through only connect requests that return one:
//
//   client -> listen side   request: marker, version, a nonce of the client's   (32 bytes)
//   listen side -> client   answer: marker, the nonce, the token                (23 bytes)
//   client -> listen side   the datagram layer's connect request, its connect id and data word
//                           carrying the token
//
// A token is a keyed hash of the client's address and port and of a window of time, under a secret
// the listen socket makes when it opens: the listen side keeps nothing per request and checks a
// returning token by making it again. Only whoever receives datagrams at an address can return its
// token, and a token is taken only during the window it was made in and the next. The answer is
// smaller than the request, so the listen side never sends an address more than was sent in its
// name: it answers every request, and a forger who writes a joining client's address into its
// requests cannot use up that client's answers. The nonce lets a client take only the answer to
// its own request, not one a third party made up.
//
// The marker is a datagram-layer header with the compression flag, the session bits and the
// no-peer id all set, which no end of this layer sends (it uses no compressor): the datagram layer
// itself ignores such datagrams, and the socket layer's filter takes them before it does.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

struct _ENetHost;
struct _ENetPeer;

namespace kest::platform::first_round {

using Clock = std::chrono::steady_clock;
using Token = std::array<std::uint8_t, 8>;
using Nonce = std::array<std::uint8_t, 8>;

// Of the socket layer's protocol (the first round and the greeting after the datagram layer's
// handshake): a client speaks only to a listen socket of its own version.
inline constexpr std::uint16_t kVersion = 3;

inline constexpr std::size_t kRequestBytes = 32;
inline constexpr std::size_t kAnswerBytes = 23;

// Whether a datagram is one of the first round's (by its marker).
bool is_first_round(std::span<const std::uint8_t> datagram);

std::array<std::uint8_t, kRequestBytes> request(const Nonce& nonce, std::uint16_t version);
// The nonce of a well-formed request of `version`.
std::optional<Nonce> read_request(std::span<const std::uint8_t> datagram, std::uint16_t version);
std::array<std::uint8_t, kAnswerBytes> answer(const Nonce& nonce, const Token& token);
// The token of a well-formed answer to the request that carried `nonce`.
std::optional<Token> read_answer(std::span<const std::uint8_t> datagram, const Nonce& nonce);

// A fresh random nonce; nothing when the system's random source cannot be used.
std::optional<Nonce> make_nonce();

// Starts the datagram layer's connection from `host` to `ipv4:port` (host byte order) with
// `token` in its connect request; null when the layer has no room or does not carry the token as
// asked.
_ENetPeer* connect(_ENetHost* host, std::uint32_t ipv4, std::uint16_t port, std::size_t channels, const Token& token);
// The token carried by a connect command of the datagram layer (its bytes as received).
Token carried(std::span<const std::uint8_t> connect_command);

// The tokens of one listen socket.
class TokenMint {
public:
    // A token made in one window is taken in that window and the next.
    static constexpr std::chrono::seconds kWindow{10};

    // Nothing when the system's random source cannot be used.
    static std::optional<TokenMint> open(Clock::time_point now);

    Token make(std::uint32_t ipv4, std::uint16_t port, Clock::time_point now) const;
    // Compares in constant time.
    bool takes(std::uint32_t ipv4, std::uint16_t port, const Token& token, Clock::time_point now) const;

private:
    TokenMint() = default;
    Token at(std::uint32_t ipv4, std::uint16_t port, std::uint64_t window) const;
    std::uint64_t window_of(Clock::time_point now) const;

    std::array<std::uint64_t, 2> key_{};
    Clock::time_point start_;
};

}  // namespace kest::platform::first_round
