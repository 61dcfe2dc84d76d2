#pragma once
// The datagram layer sends every datagram with a system call of its own, and on these machines a
// system call costs more than the kernel's work for a small datagram. While a `SendBatch` lives
// on a thread, what the layer sends from that thread is gathered (copied, as the layer reuses its
// buffers) and goes out together, one call for up to `kMax` datagrams, when the batch ends, fills
// or moves to another socket. A datagram the kernel then refuses is lost, as the layer expects of
// datagrams. Outside a batch every datagram is sent at once, as before.
//
//   {
//       SendBatch batch;
//       enet_host_service(host, &event, 0);  // its datagrams leave here, at the batch's end
//   }
#include <cstddef>

namespace kest::platform {

class SendBatch {
public:
    static constexpr std::size_t kMax = 64;

    SendBatch();
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    // The system calls that sent datagrams since the process started.
    static std::size_t calls_made();
};

}  // namespace kest::platform
