#pragma once
// A link of a given length between one client and a listen socket on 127.0.0.1: a UDP relay on a
// thread of its own that forwards each datagram after a fixed delay each way, dropping a share of
// them at random when asked. The client connects to `port()`; the relay answers from there for the
// listen socket. It stops forwarding after `lasting`, and when dropped. Asked to pause, it forwards
// nothing either way for `pause_for` of every `pause_every`, then what came meanwhile: a peer that
// reads in bursts, as the listen side sees it. Given a `rate`, the way to the client is a
// bottleneck: it passes at most that many bytes a second, what waits for it is queued, and what
// would overflow `queue` bytes is dropped (`overflowed`), as a congested router does. Relays of
// several clients given one `shared` bottleneck pass towards them through it: what queued for any of
// them is ahead of what comes next for each, and the queue is one for all (each such relay keeps a
// core busy). Given a `withhold_for`, the first piece of data towards the client `withhold_after`
// the relay began is lost for that long, or until `withhold_until_passed` bytes (when not 0) were
// sent after it: every datagram that carries it is dropped meanwhile (`withheld`), while what the
// host sends after it passes (`passed_while_withheld`, in bytes).
//
//   test::DelayRelay link(listen->bound_port(), {.delay = 75ms, .loss = 0.01});
//   test::DelayRelay narrow(listen->bound_port(), {.rate = 4'000'000, .queue = 256 * 1024});
//   test::DelayRelay::SharedBottleneck one;  // outlives both relays
//   test::DelayRelay a(port, {.rate = 4'000'000, .shared = &one}), b(port, {.rate = 4'000'000, .shared = &one});
//   auto client = SocketHost::connect_ip(..., SocketAddress{SocketAddress::kLoopback, link.port()}, ...);
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include <enet/enet.h>

namespace kest::test {

class DelayRelay {
public:
    // One bottleneck for the relays of several clients, each on a thread of its own (they should
    // share `rate` and `queue` too): when it has passed all that queued.
    struct SharedBottleneck {
        std::mutex mutex;
        std::chrono::steady_clock::time_point free{};
    };
    struct Options {
        std::chrono::microseconds delay{0};  // each way
        double loss = 0.0;                   // of the datagrams each way, dropped at random
        std::chrono::seconds lasting{300};
        std::uint32_t seed = 7;
        std::chrono::milliseconds pause_every{0}, pause_for{0};
        std::size_t rate = 0;  // bytes a second towards the client; 0: no bottleneck
        std::size_t queue = 256 * 1024;
        std::chrono::milliseconds withhold_after{0}, withhold_for{0};
        std::size_t withhold_until_passed = 0;
        SharedBottleneck* shared = nullptr;  // outlives the relay
    };

    DelayRelay(std::uint16_t listen_port, Options options) : options_(options), draw_(options.seed) {
        to_client_ = open_socket();
        to_listen_ = open_socket();
        listen_.sin_family = AF_INET;
        listen_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listen_.sin_port = htons(listen_port);
        thread_ = std::thread([this] { run(); });
    }
    ~DelayRelay() {
        stop_ = true;
        thread_.join();
        ::close(to_client_);
        ::close(to_listen_);
    }
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    std::uint16_t port() const {
        sockaddr_in at{};
        socklen_t length = sizeof at;
        ::getsockname(to_client_, reinterpret_cast<sockaddr*>(&at), &length);
        return ntohs(at.sin_port);
    }
    std::size_t forwarded() const { return forwarded_; }
    // Forwards nothing either way from now for `length`, then what came meanwhile: a game stopped
    // for a moment, as the listen side sees it.
    void pause(std::chrono::milliseconds length) { paused_until_ = (Clock::now() + length).time_since_epoch().count(); }
    // Dropped at random, and (towards the client) for overflowing the bottleneck's queue.
    std::size_t dropped() const { return dropped_; }
    std::size_t overflowed() const { return overflowed_; }
    // Datagrams that came to the relay towards the client.
    std::size_t towards_client() const { return towards_client_; }
    std::size_t withheld() const { return withheld_; }
    // Whether the piece is being withheld now.
    bool withholding() const { return withholding_; }
    std::size_t passed_while_withheld() const { return passed_while_withheld_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        bool to_listen = false;
        std::vector<std::uint8_t> bytes;
    };

    static int open_socket() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0) throw std::runtime_error("the relay has no socket");
        // A far peer's window arrives at once: it waits here, not in a full socket buffer.
        const int bytes = 16 * 1024 * 1024;
        for (int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE})
            if (::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) != 0)
                ::setsockopt(fd, SOL_SOCKET, option == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &bytes, sizeof bytes);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("the relay cannot bind");
        return fd;
    }

    // Takes what waits on `fd` into the queue, each datagram due after the delay.
    void take(int fd, bool to_listen, std::vector<std::uint8_t>& buffer) {
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) return;
            if (to_listen) client_ = from;
            else ++towards_client_;
            if (!to_listen && withholding(std::span(buffer.data(), static_cast<std::size_t>(got)))) continue;
            if (options_.loss > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(draw_) < options_.loss) {
                ++dropped_;
                continue;
            }
            auto due = std::max(Clock::now() + options_.delay, pause_ends());
            if (!to_listen && options_.rate > 0) {
                // Through the bottleneck: after what queued before it, at the rate.
                std::unique_lock<std::mutex> lock;
                if (options_.shared) lock = std::unique_lock(options_.shared->mutex);
                Clock::time_point& free = options_.shared ? options_.shared->free : bottleneck_free_;
                const auto now = Clock::now();
                const auto start = std::max(now, free);
                const double queued = std::chrono::duration<double>(start - now).count() * static_cast<double>(options_.rate);
                if (queued + static_cast<double>(got) > static_cast<double>(options_.queue)) {
                    ++overflowed_;
                    continue;
                }
                free = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(got) / static_cast<double>(options_.rate)));
                due = std::max(due, free + options_.delay);
            }
            held_[to_listen].push_back(Held{due, to_listen, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got)});
        }
    }

    // Whether a datagram towards the client is dropped as one that carries the withheld piece.
    bool withholding(std::span<const std::uint8_t> datagram) {
        if (options_.withhold_for.count() <= 0) return false;
        const auto now = Clock::now();
        if (now < started_ + options_.withhold_after) return false;
        const auto pieces = reliable_pieces(datagram);
        if (!piece_) {
            if (pieces.empty()) return false;
            piece_ = pieces.front();
            withhold_until_ = now + options_.withhold_for;
        }
        if (options_.withhold_until_passed > 0 && passed_while_withheld_ >= options_.withhold_until_passed) withhold_until_ = now;
        withholding_ = now < withhold_until_;
        if (!withholding_) return false;
        if (std::find(pieces.begin(), pieces.end(), *piece_) != pieces.end()) {
            ++withheld_;
            return true;
        }
        passed_while_withheld_ += datagram.size();
        return false;
    }
    // The reliable pieces a datagram of the datagram layer carries: channel and sequence number.
    static std::vector<std::uint32_t> reliable_pieces(std::span<const std::uint8_t> datagram) {
        std::vector<std::uint32_t> pieces;
        if (datagram.size() < 2) return pieces;
        const std::uint16_t word = static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]);
        std::size_t at = (word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? 4 : 2;
        while (at + sizeof(ENetProtocolCommandHeader) <= datagram.size()) {
            ENetProtocol command{};
            std::memcpy(&command, datagram.data() + at, std::min(sizeof command, datagram.size() - at));
            const enet_uint8 number = command.header.command & ENET_PROTOCOL_COMMAND_MASK;
            if (number >= ENET_PROTOCOL_COMMAND_COUNT) break;
            std::size_t size = enet_protocol_command_size(number);
            if (size == 0) break;
            if (number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE || number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT) {
                if (at + size > datagram.size()) break;
                size += ENET_NET_TO_HOST_16(number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE ? command.sendReliable.dataLength
                                                                                          : command.sendFragment.dataLength);
                pieces.push_back(std::uint32_t{command.header.channelID} << 16 |
                                 ENET_NET_TO_HOST_16(command.header.reliableSequenceNumber));
            } else if (number == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE || number == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED ||
                       number == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT) {
                break;  // not sent by the game's sockets
            }
            at += size;
        }
        return pieces;
    }

    // When the pause under way ends; a time past when there is none.
    Clock::time_point pause_ends() const {
        const auto now = Clock::now();
        const Clock::time_point once{Clock::duration(paused_until_.load())};
        if (once > now) return once;
        if (options_.pause_every.count() <= 0) return now;
        const auto phase = (now - started_) % options_.pause_every;
        return phase < options_.pause_every - options_.pause_for ? now : now + (options_.pause_every - phase);
    }

    void run() {
        std::vector<std::uint8_t> buffer(65536);
        const auto until = Clock::now() + options_.lasting;
        while (!stop_ && Clock::now() < until) {
            const auto now = Clock::now();
            // Each way, what came first is due first.
            int wait_ms = 5;
            for (std::deque<Held>& way : held_) {
                while (!way.empty() && way.front().due <= now) {
                    const Held& h = way.front();
                    if (h.to_listen) {
                        ::sendto(to_listen_, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&listen_), sizeof listen_);
                    } else if (client_) {
                        ::sendto(to_client_, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&*client_), sizeof *client_);
                    }
                    ++forwarded_;
                    way.pop_front();
                }
                if (!way.empty()) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(way.front().due - Clock::now());
                    wait_ms = std::min(wait_ms, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 5)));
                }
            }
            // Relays that share a bottleneck never sleep, so that a datagram enters the queue when
            // it comes, as at a router. Asleep, a relay often woke to find the queue filled by the
            // other, awake forwarding to the client that took more: the client that took less lost
            // several times the share of its datagrams and fell further behind.
            pollfd fds[2] = {{to_client_, POLLIN, 0}, {to_listen_, POLLIN, 0}};
            ::poll(fds, 2, options_.shared ? 0 : wait_ms);
            take(to_client_, true, buffer);
            take(to_listen_, false, buffer);
        }
    }

    Options options_;
    std::mt19937 draw_;
    int to_client_ = -1, to_listen_ = -1;
    sockaddr_in listen_{};
    std::optional<sockaddr_in> client_;
    std::deque<Held> held_[2];  // towards the client, towards the listen socket
    Clock::time_point bottleneck_free_{};  // when the bottleneck has passed all that queued
    const Clock::time_point started_ = Clock::now();
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<Clock::rep> paused_until_ = 0;
    std::atomic<std::size_t> forwarded_ = 0, dropped_ = 0, overflowed_ = 0, towards_client_ = 0;
    std::optional<std::uint32_t> piece_;  // the withheld one, once chosen
    Clock::time_point withhold_until_{};
    std::atomic<std::size_t> withheld_ = 0, passed_while_withheld_ = 0;
    std::atomic<bool> withholding_ = false;
};

}  // namespace kest::test
