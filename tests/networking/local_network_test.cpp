// The in-process pair: the shared transport cases, and what only the pair promises.
#include "networking/local_network.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "networking/transport_contract.hpp"

namespace kest {
namespace test {

// Builds the pair the shared contract cases run on. The name passed to create_pair is returned
// beside the halves so the cases know which player the client half stands for, so the two strings
// must stay equal.
TransportPair local_pair() {
    auto [host, client] = LocalNetwork::create_pair("STEAM_76561197960287930");
    return {std::make_unique<LocalNetwork>(std::move(host)), std::make_unique<LocalNetwork>(std::move(client)),
            "STEAM_76561197960287930"};
}

// Runs every shared contract case once for the in-process pair; the naming lambda turns the
// factory's name into the case suffix "Local".
INSTANTIATE_TEST_SUITE_P(Local, TransportContract, ::testing::Values(TransportFactory{"Local", local_pair}),
                         [](const auto& info) { return info.param.name; });

}  // namespace test

namespace {

// A new pair already holds one connection event per side, PlayerConnected for "P" on the host and
// Connected on the client, and the kicks and process calls made before reading must queue nothing
// more.
TEST(LocalNetwork, FreshPairHoldsExactlyOneEventPerSideAndKicksChangeNothing) {
    auto [host, client] = LocalNetwork::create_pair("P");
    host.kick("P", "go away");
    client.kick("P", "go away");
    host.process(1);
    client.process(1);
    auto first = host.try_dequeue_event();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<NetworkEvent::PlayerConnected>(first->kind).player, "P");
    EXPECT_FALSE(host.try_dequeue_event());
    auto connected = client.try_dequeue_event();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(std::holds_alternative<NetworkEvent::Connected>(connected->kind));
    EXPECT_FALSE(client.try_dequeue_event());
}

TEST(LocalNetwork, HalvesOnTwoThreadsSeeEachOthersEventsInOrder) {
    auto [host, client] = LocalNetwork::create_pair("P");
    // The two connection events are taken first, so the loops below see only messages.
    ASSERT_TRUE(host.try_dequeue_event());
    ASSERT_TRUE(client.try_dequeue_event());
    constexpr std::uint64_t kCount = 20000;
    // The host half is written from this thread while the main thread sends acks on the client
    // half, so both directions are used concurrently.
    std::thread sender([&host = host] {
        for (std::uint64_t i = 0; i < kCount; ++i)
            host.broadcast(ServerNetworkMessage{ServerNetworkMessage::Chat{std::nullopt, std::to_string(i)}});
    });
    for (std::uint64_t i = 0; i < kCount; ++i) client.send(ClientNetworkMessage{ClientNetworkMessage::TickAck{i}});
    std::uint64_t expected = 0;
    // Busy-polls because broadcasts arrive while the sender still runs; ASSERT stops at the first
    // chat out of order.
    while (expected < kCount) {
        auto e = client.try_dequeue_event();
        if (!e) continue;
        const auto& chat = std::get<ServerNetworkMessage::Chat>(std::get<NetworkEvent::ServerMessage>(e->kind).message.kind);
        ASSERT_EQ(chat.text, std::to_string(expected));
        ++expected;
    }
    sender.join();
    // After join every ack was already sent before the loop, so each must be queued, in order,
    // without polling.
    for (std::uint64_t i = 0; i < kCount; ++i) {
        auto e = host.try_dequeue_event();
        ASSERT_TRUE(e);
        const auto& m = std::get<NetworkEvent::ClientMessage>(e->kind);
        EXPECT_EQ(std::get<ClientNetworkMessage::TickAck>(m.message.kind).tick, i);
    }
}

}  // namespace
}  // namespace kest
