#pragma once
// A plain UDP socket for the local-network announcement and its listener: bound on creation,
// closed when dropped. Failures come back as the operating system's error text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/socket_address.hpp"

namespace kest::platform {

class DatagramSocket {
public:
    static std::variant<DatagramSocket, std::string> bind(const SocketAddress& address);

    DatagramSocket(DatagramSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DatagramSocket& operator=(DatagramSocket&& other) noexcept;
    ~DatagramSocket();

    // Nothing on success, else the error text.
    std::optional<std::string> set_nonblocking();
    std::optional<std::string> allow_broadcast();
    std::optional<std::string> send_to(std::span<const std::uint8_t> bytes, const SocketAddress& target);

    struct Received {
        std::size_t length = 0;  // the datagram's whole length, also when it was cut to the buffer
        SocketAddress sender;
    };
    // One datagram into `buffer`; nothing when none is waiting or the receive failed.
    std::optional<Received> receive(std::span<std::uint8_t> buffer);

    std::uint16_t local_port() const;

private:
    explicit DatagramSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kest::platform
