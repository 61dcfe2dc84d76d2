// Client and host messages in the compact encoding: golden bytes, refusals, and arbitrary input.
#include "networking/messages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins byte pieces in order, used to build an expected encoding from separate fields or around
// another message's encoding.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Shorthand for a client Action; target, name and metadata are moved into the message.
ClientNetworkMessage action(ActionTarget target, std::string name, Bytes metadata) {
    return {ClientNetworkMessage::Action{std::move(target), std::move(name), std::move(metadata)}};
}

// The picture bytes need not form an image: the golden rows show the codec carries them as they
// are, and an empty skin is encoded as a zero length.
PersonalizationMessage look() { return PersonalizationMessage{"Ann", {1, 2, 3}, {}}; }

// Sets every field of a PartialWorld, including a player without an entity and a negative chunk
// coordinate, so one encoding exercises each part of it.
kest::PartialWorld small_update() {
    kest::PartialWorld p;
    p.tick = 7;
    p.metadata = {0, 0, 0, 0, 0, 0, 0, 0};
    p.players = {{"P", EntityId{5}}, {"Q", std::nullopt}};
    p.chunks.push_back({ChunkLocation{-1, 0, 2}, {9, 8, 7}, true});
    p.entities.push_back({EntityId{5}, {1, 2}});
    p.removed_entities = {EntityId{300}};
    p.online_players = {{"P", 0.0f}};
    return p;
}

// Each row is checked both ways: serialize must produce exactly the bytes, and decoding those
// bytes must give back an equal message.
TEST(ClientMessages, GoldenBytesBothWays) {
    const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    struct Row {
        const char* what;
        ClientNetworkMessage message;
        Bytes bytes;
    };
    const std::vector<Row> rows = {
        {"tick ack 300", {ClientNetworkMessage::TickAck{300}}, {0x01, 0xAC, 0x02}},
        {"tick ack max",
         {ClientNetworkMessage::TickAck{std::numeric_limits<std::uint64_t>::max()}},
         {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"chat hi", {ClientNetworkMessage::Chat{"hi"}}, {0x02, 0x02, 0x68, 0x69}},
        {"empty chat", {ClientNetworkMessage::Chat{""}}, {0x02, 0x00}},
        {"action to voxel",
         action(ActionTarget{VoxelLocation{-1, 0, 2}}, "Input", {0x00}),
         {0x00, 0x02, 0x01, 0x00, 0x04, 0x05, 0x49, 0x6E, 0x70, 0x75, 0x74, 0x01, 0x00}},
        {"action with empty metadata bytes", action(ActionTarget{ActionTarget::World{}}, "A", {}),
         {0x00, 0x00, 0x01, 0x41, 0x00}},
        {"action to entity", action(ActionTarget{EntityId{300}}, "", {}), {0x00, 0x01, 0xAC, 0x02, 0x00, 0x00}},
        {"action to the corners of the range", action(ActionTarget{VoxelLocation{lo, hi, -1}}, "", {}),
         concat({{0x00, 0x02},
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                 {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                 {0x01, 0x00, 0x00}})},
        {"personalization", {ClientNetworkMessage::Personalization{look()}},
         {0x03, 0x03, 'A', 'n', 'n', 0x03, 1, 2, 3, 0x00}},
    };
    // SCOPED_TRACE names the failing row; a refused decode prints the decoder's error string.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.message.serialize(), row.bytes);
        auto decoded = ClientNetworkMessage::deserialize(row.bytes);
        ASSERT_TRUE(std::holds_alternative<ClientNetworkMessage>(decoded)) << std::get<std::string>(decoded);
        EXPECT_EQ(std::get<ClientNetworkMessage>(decoded), row.message);
    }
}

TEST(ServerMessages, GoldenBytesBothWays) {
    // The server row embeds this encoding after its kind byte, so that row checks only the
    // framing, not how a partial world is laid out.
    const Bytes update = small_update().serialize();
    struct Row {
        const char* what;
        ServerNetworkMessage message;
        Bytes bytes;
    };
    const std::vector<Row> rows = {
        {"chat without sender", {ServerNetworkMessage::Chat{std::nullopt, "ok"}}, {0x04, 0x00, 0x02, 0x6F, 0x6B}},
        {"chat from P", {ServerNetworkMessage::Chat{"P", "hi"}}, {0x04, 0x01, 0x01, 0x50, 0x02, 0x68, 0x69}},
        {"paused", {ServerNetworkMessage::Paused{}}, {0x02}},
        {"kicked", {ServerNetworkMessage::Kicked{"bye"}}, {0x03, 0x03, 'b', 'y', 'e'}},
        {"world download", {ServerNetworkMessage::WorldDownload{{0xAA, 0xBB}}}, {0x00, 0x02, 0xAA, 0xBB}},
        {"personalization", {ServerNetworkMessage::Personalization{"P", look()}},
         {0x05, 0x01, 'P', 0x03, 'A', 'n', 'n', 0x03, 1, 2, 3, 0x00}},
        {"partial world", {ServerNetworkMessage::PartialWorld{small_update()}}, concat({{0x01}, update})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.message.serialize(), row.bytes);
        auto decoded = ServerNetworkMessage::deserialize(row.bytes);
        ASSERT_TRUE(std::holds_alternative<ServerNetworkMessage>(decoded)) << std::get<std::string>(decoded);
        // The decoded message is compared through its re-encoding rather than with ==.
        EXPECT_EQ(std::get<ServerNetworkMessage>(decoded).serialize(), row.bytes);
    }
}

// Each row must be refused, and with a non-empty error string, so a decoder that fails silently
// also fails here.
TEST(Messages, RejectTable) {
    struct Row {
        const char* what;
        Bytes bytes;
        bool client;  // which decoder
    };
    // Rows cover empty input, unknown kinds, varints that run too long or overflow, lengths past
    // the end of the input, invalid UTF-8, missing fields and leftover bytes, several for each
    // decoder.
    const std::vector<Row> rows = {
        {"empty input", {}, true},
        {"empty input", {}, false},
        {"client kind 4", {0x04}, true},
        {"server kind 6", {0x06}, false},
        {"kind past 32 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, true},
        {"kind varint of six bytes", {0x82, 0x80, 0x80, 0x80, 0x80, 0x00}, true},
        {"kind varint of six bytes", {0x82, 0x80, 0x80, 0x80, 0x80, 0x00}, false},
        {"tick cut short", {0x01, 0xAC}, true},
        {"tick past 64 bits", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, true},
        {"tick varint of eleven bytes", {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true},
        {"text longer than the input", {0x02, 0x05, 0x68, 0x69}, true},
        {"huge text length", {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true},
        {"invalid UTF-8", {0x02, 0x02, 0xC3, 0x28}, true},
        {"encoded surrogate", {0x02, 0x03, 0xED, 0xA0, 0x80}, true},
        {"bytes left over", {0x02, 0x00, 0x00}, true},
        {"action target 3", {0x00, 0x03, 0x00, 0x00}, true},
        {"action target varint of six bytes", {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00}, true},
        {"action without metadata", {0x00, 0x00, 0x01, 0x41}, true},
        {"voxel target cut short", {0x00, 0x02, 0x01, 0x00}, true},
        {"personalization without skin", {0x03, 0x00, 0x00}, true},
        {"paused with bytes left over", {0x02, 0x00}, false},
        {"chat option byte 2", {0x04, 0x02, 0x01, 0x50, 0x02, 0x68, 0x69}, false},
        {"chat sender cut short", {0x04, 0x01, 0x05, 0x50}, false},
        {"world download longer than the input", {0x00, 0x03, 0xAA}, false},
        {"partial world cut short", {0x01, 0x07}, false},
        {"partial world with a huge chunk count", {0x01, 0x07, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false},
        {"kicked with invalid UTF-8", {0x03, 0x01, 0xFF}, false},
        {"personalization with invalid player", {0x05, 0x01, 0x80, 0x00, 0x00, 0x00}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.client) {
            auto r = ClientNetworkMessage::deserialize(row.bytes);
            ASSERT_TRUE(std::holds_alternative<std::string>(r));
            // An empty message would still be a string alternative, so emptiness is checked
            // separately.
            EXPECT_FALSE(std::get<std::string>(r).empty());
        } else {
            auto r = ServerNetworkMessage::deserialize(row.bytes);
            ASSERT_TRUE(std::holds_alternative<std::string>(r));
            EXPECT_FALSE(std::get<std::string>(r).empty());
        }
    }
}

// Decoding twice gives the same result: what decodes re-encodes to bytes that decode to it again.
template <class Message>
void expect_stable(const Bytes& input) {
    // A refused input passes at once: only what a decoder accepts must be stable.
    auto first = Message::deserialize(input);
    if (!std::holds_alternative<Message>(first)) return;
    const Bytes again = std::get<Message>(first).serialize();
    auto second = Message::deserialize(again);
    ASSERT_TRUE(std::holds_alternative<Message>(second));
    // Comparing the second re-encoding with the first catches a decoder that accepts its own
    // output but reads it as a different message.
    EXPECT_EQ(std::get<Message>(second).serialize(), again);
}

TEST(Messages, RandomAndCutInputNeverBreaksTheDecoders) {
    // A fixed seed makes every run draw the same inputs, so a failure reproduces.
    std::mt19937_64 rng(0x5EED);
    const std::vector<Bytes> client_seeds = {
        action(ActionTarget{VoxelLocation{-1, 0, 2}}, "Input", {0x00}).serialize(),
        ClientNetworkMessage{ClientNetworkMessage::Personalization{look()}}.serialize(),
        ClientNetworkMessage{ClientNetworkMessage::TickAck{1u << 20}}.serialize(),
    };
    const std::vector<Bytes> server_seeds = {
        ServerNetworkMessage{ServerNetworkMessage::PartialWorld{small_update()}}.serialize(),
        ServerNetworkMessage{ServerNetworkMessage::Chat{"P", "hi"}}.serialize(),
        ServerNetworkMessage{ServerNetworkMessage::Personalization{"P", look()}}.serialize(),
    };
    // Every strict prefix of a valid message is refused by its decoder.
    for (const Bytes& whole : client_seeds)
        for (std::size_t n = 0; n < whole.size(); ++n)
            EXPECT_TRUE(std::holds_alternative<std::string>(
                ClientNetworkMessage::deserialize(std::span(whole).first(n))))
                << n;
    // The same prefix check for the server seeds, including the embedded partial world.
    for (const Bytes& whole : server_seeds)
        for (std::size_t n = 0; n < whole.size(); ++n)
            EXPECT_TRUE(std::holds_alternative<std::string>(
                ServerNetworkMessage::deserialize(std::span(whole).first(n))))
                << n;
    // Both seed lists are merged, so client bytes also reach the server decoder and the reverse.
    std::vector<Bytes> seeds = client_seeds;
    seeds.insert(seeds.end(), server_seeds.begin(), server_seeds.end());
    // Mutated messages and random bytes: each decoder answers, and what it accepts is stable.
    for (int round = 0; round < 20000; ++round) {
        Bytes input;
        // Even rounds overwrite one to four random bytes of a valid message, and in a quarter of
        // them cut it to a random length from 0 to its full size.
        if (round % 2 == 0) {
            input = seeds[rng() % seeds.size()];
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
            // The modulus of size plus one lets the cut keep the whole message or leave it empty.
            if (rng() % 4 == 0) input.resize(rng() % (input.size() + 1));
        } else {
            // Odd rounds use 0 to 47 random bytes; about a quarter of them are 0 to 7, so small
            // kinds and lengths come up often enough to reach fields past the first.
            input.resize(rng() % 48);
            for (auto& b : input) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 8 : rng());
        }
        // Every input goes to both decoders, whichever side it came from.
        expect_stable<ClientNetworkMessage>(input);
        expect_stable<ServerNetworkMessage>(input);
    }
}

}  // namespace
}  // namespace kest
