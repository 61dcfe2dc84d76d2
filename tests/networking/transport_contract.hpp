#pragma once
// What every transport must do for a host and one connected client, as one table of cases that
// any transport runs through (the cases are in transport_contract_test.cpp): instantiate
// `TransportContract` with a factory of connected pairs in the transport's own test file.
//
//   namespace kest::test {
//   INSTANTIATE_TEST_SUITE_P(Udp, TransportContract, ::testing::Values(TransportFactory{"Udp", make_udp_pair}),
//                            [](const auto& info) { return info.param.name; });
//   }
//
// Events may arrive asynchronously: every wait pumps both ends (`process`) until the event comes
// or the timeout passes. That something is NOT delivered is shown by sending a marker afterwards
// through a path that must deliver: the next event has to be the marker.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>

#include "networking/transport.hpp"

namespace kest::test {

struct TransportPair {
    std::unique_ptr<NetworkTransport> host;
    std::unique_ptr<NetworkTransport> client;
    std::string player;  // the id by which the host knows the client
};

struct TransportFactory {
    std::string name;
    std::function<TransportPair()> make;
};
inline void PrintTo(const TransportFactory& factory, std::ostream* os) { *os << factory.name; }

class TransportContract : public ::testing::TestWithParam<TransportFactory> {
protected:
    static constexpr std::chrono::milliseconds kTimeout{30000};  // only a failing case waits it out

    void SetUp() override { pair = GetParam().make(); }

    // The next event of `side`, pumping both ends, or nothing after the timeout.
    std::optional<NetworkEvent> next(NetworkTransport& side) {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        for (;;) {
            pair.host->process(tick);
            pair.client->process(tick);
            if (auto e = side.try_dequeue_event()) return e;
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    template <class Kind>
    Kind next_of(NetworkTransport& side) {
        auto e = next(side);
        if (!e) ADD_FAILURE() << "no event";
        else if (auto* k = std::get_if<Kind>(&e->kind)) return std::move(*k);
        else ADD_FAILURE() << "unexpected event kind " << e->kind.index();
        return Kind{};
    }

    // Connection events first, on both ends; then the host answers with the world, as the host
    // server does (a network transport broadcasts to a player only after its world download).
    void connect() {
        EXPECT_EQ(next_of<NetworkEvent::PlayerConnected>(*pair.host).player, pair.player);
        next_of<NetworkEvent::Connected>(*pair.client);
        pair.host->send_to_player(pair.player, ServerNetworkMessage{ServerNetworkMessage::WorldDownload{{1, 2, 3}}});
        auto m = next_of<NetworkEvent::ServerMessage>(*pair.client).message;
        EXPECT_TRUE(std::holds_alternative<ServerNetworkMessage::WorldDownload>(m.kind));
    }

    static ServerNetworkMessage chat_to_client(std::string text) {
        return ServerNetworkMessage{ServerNetworkMessage::Chat{std::nullopt, std::move(text)}};
    }
    static ClientNetworkMessage chat_to_host(std::string text) {
        return ClientNetworkMessage{ClientNetworkMessage::Chat{std::move(text)}};
    }
    // The text of the next event of the client, which must be a host chat line.
    std::string next_client_chat() {
        auto m = next_of<NetworkEvent::ServerMessage>(*pair.client).message;
        if (auto* c = std::get_if<ServerNetworkMessage::Chat>(&m.kind)) return c->text;
        ADD_FAILURE() << "not a chat line";
        return "";
    }
    std::string next_host_chat() {
        auto e = next_of<NetworkEvent::ClientMessage>(*pair.host);
        EXPECT_EQ(e.player, pair.player);
        if (auto* c = std::get_if<ClientNetworkMessage::Chat>(&e.message.kind)) return c->text;
        ADD_FAILURE() << "not a chat line";
        return "";
    }

    TransportPair pair;
    std::uint64_t tick = 0;
};

}  // namespace kest::test
