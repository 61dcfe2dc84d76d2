/*
 * Owns a POSIX IPv4 UDP descriptor: bind creates and binds it, a move hands the descriptor over
 * and leaves -1 behind, and the destructor closes any non-negative one. Addresses are kept in host
 * order and converted to network order by to_sockaddr, and back again in receive and local_port.
 */
#include "platform/datagram_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kest::platform {

namespace {

// Must run right after the failing call, before anything else can change errno.
std::string error_text() { return std::strerror(errno); }

sockaddr_in to_sockaddr(const SocketAddress& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(address.port);
    a.sin_addr.s_addr = htonl(address.ipv4);
    return a;
}

}  // namespace

std::variant<DatagramSocket, std::string> DatagramSocket::bind(const SocketAddress& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error_text();
    // The descriptor is wrapped before bind so that an early return closes it. The return value,
    // error_text included, is built before socket's destructor runs, so errno still holds bind's
    // error.
    DatagramSocket socket(fd);
    const sockaddr_in a = to_sockaddr(address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return error_text();
    return socket;
}

DatagramSocket& DatagramSocket::operator=(DatagramSocket&& other) noexcept {
    if (this != &other) {
        // The self-move check keeps this from closing the descriptor it is about to keep.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

DatagramSocket::~DatagramSocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> DatagramSocket::set_nonblocking() {
    const int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return error_text();
    return std::nullopt;
}

std::optional<std::string> DatagramSocket::allow_broadcast() {
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return error_text();
    return std::nullopt;
}

std::optional<std::string> DatagramSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& target) {
    const sockaddr_in a = to_sockaddr(target);
    // MSG_NOSIGNAL stops the send from raising a signal; a failure shows up only as the error
    // text.
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a),
                                  sizeof a);
    if (sent < 0) return error_text();
    return std::nullopt;
}

std::optional<DatagramSocket::Received> DatagramSocket::receive(std::span<std::uint8_t> buffer) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    // MSG_TRUNC: the result is the datagram's real length even when the buffer is shorter.
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    // MSG_DONTWAIT keeps the call from blocking even without set_nonblocking, and a datagram that
    // is not from an IPv4 sender is discarded.
    if (n < 0 || from.sin_family != AF_INET) return std::nullopt;
    // length can exceed buffer.size(): a 1500-byte datagram into a 512-byte buffer reports 1500
    // but writes only 512 bytes, so callers must compare before reading.
    return Received{static_cast<std::size_t>(n), SocketAddress{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
}

std::uint16_t DatagramSocket::local_port() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    // After binding to port 0 this reads the port the system chose; 0 here means the query failed.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

}  // namespace kest::platform
