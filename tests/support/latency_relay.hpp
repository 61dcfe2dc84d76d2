#pragma once
// A UDP relay on 127.0.0.1 that holds every datagram a fixed time each way, for tests and benches
// of a link to a faraway host: a client sends to the relay's port, and the relay sends on to the
// target's port from a socket of its own (so the target sees one peer, the relay), and what the
// target answers goes back to the client as late. It serves one client, the last address that
// sent to it; it runs on a thread of its own and loses nothing (its sockets' buffers are large).
//
//   test::LatencyRelay relay(host->bound_port(), std::chrono::milliseconds(75));  // 150 ms round trip
//   auto client = test::udp_client(1002, relay.port());
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kest::test {

class LatencyRelay {
public:
    using Clock = std::chrono::steady_clock;

    LatencyRelay(std::uint16_t target_port, Clock::duration each_way) : each_way_(each_way) {
        target_.sin_family = AF_INET;
        target_.sin_port = htons(target_port);
        target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        from_client_ = open_socket();
        to_target_ = open_socket();
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(from_client_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LatencyRelay() {
        stop_ = true;
        thread_.join();
        close(from_client_);
        close(to_target_);
    }
    LatencyRelay(const LatencyRelay&) = delete;
    LatencyRelay& operator=(const LatencyRelay&) = delete;

    // Where the client sends.
    std::uint16_t port() const { return port_; }
    // Datagrams passed on, each way together.
    std::uint64_t relayed() const { return relayed_; }

private:
    struct Held {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };

    static int open_socket() {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0) throw std::runtime_error("relay: no socket");
        // Several round trips of a fast link, so that a busy machine that leaves the relay's thread
        // waiting loses nothing.
        const int buffer = 16 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            close(fd);
            throw std::runtime_error("relay: cannot bind");
        }
        return fd;
    }

    // Everything waiting on `fd`, held until `each_way_` from now; the sender of the last one kept.
    void take(int fd, std::deque<Held>& into, bool from_client) {
        for (;;) {
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            const ssize_t n = recvfrom(fd, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
            if (n < 0) return;
            if (from_client) {
                client_ = sender;
                has_client_ = true;
            }
            into.push_back(Held{Clock::now() + each_way_, std::vector<std::uint8_t>(buffer_.begin(), buffer_.begin() + n)});
        }
    }

    void pass_on(int fd, std::deque<Held>& held, const sockaddr_in& to) {
        const auto now = Clock::now();
        while (!held.empty() && held.front().due <= now) {
            const auto& bytes = held.front().bytes;
            sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            held.pop_front();
            ++relayed_;
        }
    }

    void run() {
        std::deque<Held> upstream, downstream;
        while (!stop_) {
            // Wake for the next datagram due, or at least every 5 ms to notice the end.
            auto wait = std::chrono::milliseconds(5);
            const auto now = Clock::now();
            for (const auto* held : {&upstream, &downstream})
                if (!held->empty())
                    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(held->front().due - now, Clock::duration::zero())));
            pollfd fds[2] = {{from_client_, POLLIN, 0}, {to_target_, POLLIN, 0}};
            poll(fds, 2, static_cast<int>(wait.count()));
            take(from_client_, upstream, true);
            take(to_target_, downstream, false);
            pass_on(to_target_, upstream, target_);
            if (has_client_) pass_on(from_client_, downstream, client_);
        }
    }

    Clock::duration each_way_;
    int from_client_ = -1, to_target_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_in target_{}, client_{};
    bool has_client_ = false;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
    std::atomic<bool> stop_ = false;
    std::atomic<std::uint64_t> relayed_ = 0;
    std::thread thread_;
};

}  // namespace kest::test
