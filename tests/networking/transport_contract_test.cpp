// The cases every transport passes; each transport's test file instantiates them.
#include "networking/transport_contract.hpp"

namespace kest::test {

TEST_P(TransportContract, BothEndsLearnOfTheConnectionFirst) {
    connect();
    // Nothing else was pending: the next events are what is sent now.
    pair.client->send(chat_to_host("marker"));
    EXPECT_EQ(next_host_chat(), "marker");
    pair.host->broadcast(chat_to_client("marker"));
    EXPECT_EQ(next_client_chat(), "marker");
}

TEST_P(TransportContract, MessagesArriveWholeAndInOrderBothWays) {
    connect();
    const ClientNetworkMessage action{ClientNetworkMessage::Action{ActionTarget{VoxelLocation{-1, 0, 2}}, "Input",
                                                                   {0x01, 0x02, 0x03}}};
    pair.client->send(action);
    for (int i = 0; i < 50; ++i) pair.client->send(chat_to_host(std::to_string(i)));
    auto first = next_of<NetworkEvent::ClientMessage>(*pair.host);
    EXPECT_EQ(first.player, pair.player);
    EXPECT_EQ(first.message, action);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(next_host_chat(), std::to_string(i));

    // A broadcast then a message to the player: in that order.
    pair.host->broadcast(chat_to_client("broadcast"));
    pair.host->send_to_player(pair.player, chat_to_client("to you"));
    EXPECT_EQ(next_client_chat(), "broadcast");
    EXPECT_EQ(next_client_chat(), "to you");
}

TEST_P(TransportContract, LargeWorldDownloadArrivesIntact) {
    connect();
    std::vector<std::uint8_t> body(1 << 20);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    pair.host->send_to_player(pair.player, ServerNetworkMessage{ServerNetworkMessage::WorldDownload{body}});
    auto m = next_of<NetworkEvent::ServerMessage>(*pair.client).message;
    auto* download = std::get_if<ServerNetworkMessage::WorldDownload>(&m.kind);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->body, body);
}

TEST_P(TransportContract, MisaddressedAndWrongSideMessagesGoNowhere) {
    connect();
    // To another player, and host-side operations on the client: the client gets only the marker.
    pair.host->send_to_player(pair.player + "0", chat_to_client("not for you"));
    pair.host->send_to_player("", chat_to_client("not for you"));
    pair.client->broadcast(chat_to_client("client broadcast"));
    pair.client->send_to_player(pair.player, chat_to_client("client to player"));
    pair.host->send_to_player(pair.player, chat_to_client("marker"));
    EXPECT_EQ(next_client_chat(), "marker");
    // The host's client-side send: the host gets only the marker.
    pair.host->send(chat_to_host("host send"));
    pair.client->send(chat_to_host("marker"));
    EXPECT_EQ(next_host_chat(), "marker");
}

}  // namespace kest::test
