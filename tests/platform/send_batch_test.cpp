/*
 * Tests `SendBatch`, a scope that holds back datagrams sent through ENet's `enet_socket_send`.
 * While a batch is open, sends report their full size but nothing reaches the receiver until the
 * batch fills at `kMax` or the outermost batch ends. Then the held datagrams leave in order, and
 * `calls_made` counts the sends this takes. Loopback receivers record the first byte of each
 * datagram, so order and origin can be checked.
 */
#include "platform/send_batch.hpp"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/datagram_socket.hpp"

namespace kest::platform {
namespace {

struct Receiver {
    DatagramSocket socket;
    ENetAddress address{};

    // Port 0 lets the system pick a free port. The socket is nonblocking so `take` stops once the
    // queue is empty.
    static Receiver make() {
        auto bound = DatagramSocket::bind(SocketAddress{SocketAddress::kLoopback, 0});
        auto socket = std::get<DatagramSocket>(std::move(bound));
        EXPECT_FALSE(socket.set_nonblocking());
        Receiver r{std::move(socket)};
        enet_address_set_host_ip(&r.address, "127.0.0.1");
        r.address.port = r.socket.local_port();
        return r;
    }
    // The first byte of every datagram waiting, in order.
    std::vector<std::uint8_t> take() {
        std::vector<std::uint8_t> firsts;
        std::array<std::uint8_t, 2048> buffer{};
        while (auto got = socket.receive(buffer)) firsts.push_back(buffer[0]);
        return firsts;
    }
};

// Sends a datagram of two parts, `tag` and 999 bytes, as the datagram layer does: through its send.
int send(ENetSocket from, const ENetAddress& to, std::uint8_t tag) {
    // The static, zero-filled 999 bytes plus the tag make each datagram 1000 bytes, the size every
    // send is expected to return.
    static std::array<std::uint8_t, 999> rest{};
    ENetBuffer parts[2] = {{&tag, 1}, {rest.data(), rest.size()}};
    return enet_socket_send(from, &to, parts, 2);
}

struct SendBatchTest : ::testing::Test {
    void SetUp() override {
        // ENet must be initialized before a socket is created.
        ASSERT_EQ(enet_initialize(), 0);
        socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
        ASSERT_NE(socket, ENET_SOCKET_NULL);
    }
    void TearDown() override { enet_socket_destroy(socket); }
    ENetSocket socket = ENET_SOCKET_NULL;
};

TEST_F(SendBatchTest, DatagramsLeaveAtTheBatchsEndInOrderInFewCalls) {
    Receiver a = Receiver::make(), b = Receiver::make();
    const std::size_t calls = SendBatch::calls_made();
    {
        SendBatch batch;
        for (int i = 0; i < 100; ++i) EXPECT_EQ(send(socket, a.address, static_cast<std::uint8_t>(i)), 1000);
        {
            SendBatch inner;  // nested: the outer one decides
        }
        // `kMax` is 64: the first 64 of the 100 left when the batch filled.
        EXPECT_EQ(a.take().size(), SendBatch::kMax) << "a full batch goes out";
        EXPECT_EQ(send(socket, b.address, 200), 1000);
        EXPECT_TRUE(b.take().empty());
    }
    std::vector<std::uint8_t> all;
    // The 36 still held for `a` are tags 64 to 99. With `b`'s one datagram they make the 37 that
    // leave when the outer batch ends.
    for (int i = SendBatch::kMax; i < 100; ++i) all.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(a.take(), all);
    EXPECT_EQ(b.take(), std::vector<std::uint8_t>{200});
    EXPECT_EQ(SendBatch::calls_made() - calls, 2u) << "64 datagrams, then 37 to two addresses of one socket";
}

TEST_F(SendBatchTest, OutsideABatchADatagramLeavesAtOnce) {
    Receiver a = Receiver::make();
    EXPECT_EQ(send(socket, a.address, 7), 1000);
    EXPECT_EQ(a.take(), std::vector<std::uint8_t>{7});
}

}  // namespace
}  // namespace kest::platform
