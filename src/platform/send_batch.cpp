#include "platform/send_batch.hpp"

#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kest::platform {
namespace {

// The largest datagram the layer sends.
constexpr std::size_t kMaxDatagram = ENET_PROTOCOL_MAXIMUM_MTU;

struct Pending {
    int depth = 0;  // batches open on this thread
    int socket = -1;
    std::size_t count = 0;
    std::array<std::array<std::uint8_t, kMaxDatagram>, SendBatch::kMax> bytes;
    std::array<sockaddr_in, SendBatch::kMax> to;
    std::array<iovec, SendBatch::kMax> iov;
    std::array<mmsghdr, SendBatch::kMax> messages;
};

thread_local std::unique_ptr<Pending> pending;
std::atomic<std::size_t> calls{0};

void send_pending(Pending& p) {
    std::size_t sent = 0;
    while (sent < p.count) {
        const int n = sendmmsg(p.socket, p.messages.data() + sent, static_cast<unsigned>(p.count - sent), MSG_NOSIGNAL);
        calls.fetch_add(1, std::memory_order_relaxed);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The kernel refused the first datagram left (its buffer is full, or that datagram's
        // address or size): that one is lost, and the rest are tried.
        ++sent;
    }
    p.count = 0;
}

sockaddr_in address_of(const ENetAddress& address) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = ENET_HOST_TO_NET_16(address.port);
    sin.sin_addr.s_addr = address.host;
    return sin;
}

}  // namespace

SendBatch::SendBatch() {
    if (!pending) pending = std::make_unique<Pending>();
    ++pending->depth;
}

SendBatch::~SendBatch() {
    if (--pending->depth == 0 && pending->count > 0) send_pending(*pending);
}

std::size_t SendBatch::calls_made() { return calls.load(std::memory_order_relaxed); }

}  // namespace kest::platform

// The datagram layer's own send, which it calls for every datagram: the same outside a batch,
// gathered inside one.
extern "C" int enet_socket_send(ENetSocket socket, const ENetAddress* address, const ENetBuffer* buffers,
                                std::size_t count) {
    using namespace kest::platform;
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length += buffers[i].dataLength;
    Pending* p = pending.get();
    if (p && p->depth > 0 && address && length <= kMaxDatagram) {
        if (p->count > 0 && (p->socket != socket || p->count == SendBatch::kMax)) send_pending(*p);
        const std::size_t k = p->count++;
        p->socket = socket;
        std::uint8_t* at = p->bytes[k].data();
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(at, buffers[i].data, buffers[i].dataLength);
            at += buffers[i].dataLength;
        }
        p->to[k] = address_of(*address);
        p->iov[k] = iovec{p->bytes[k].data(), length};
        p->messages[k] = mmsghdr{};
        p->messages[k].msg_hdr.msg_name = &p->to[k];
        p->messages[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        p->messages[k].msg_hdr.msg_iov = &p->iov[k];
        p->messages[k].msg_hdr.msg_iovlen = 1;
        return static_cast<int>(length);
    }
    // Anything gathered goes first, so that datagrams leave in the order they were sent.
    if (p && p->count > 0) send_pending(*p);
    msghdr message{};
    sockaddr_in sin{};
    if (address) {
        sin = address_of(*address);
        message.msg_name = &sin;
        message.msg_namelen = sizeof sin;
    }
    // The layer's buffers are laid out as the system's.
    message.msg_iov = reinterpret_cast<iovec*>(const_cast<ENetBuffer*>(buffers));
    message.msg_iovlen = count;
    const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    calls.fetch_add(1, std::memory_order_relaxed);
    if (sent < 0) return errno == EWOULDBLOCK ? 0 : -1;
    return static_cast<int>(sent);
}
