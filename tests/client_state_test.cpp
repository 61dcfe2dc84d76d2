// The client's per-frame follow-up without a GPU: the player's input as actions, chat typing, the
// pause and chat keys, and the host's messages.
#include <gtest/gtest.h>

#include <functional>

#include "client_state.hpp"
#include "support/client_fixture.hpp"
#include "util/utf8.hpp"

namespace kest {
namespace {

using test::ClientFixture;

std::vector<std::string> keys_of(const MetaDataContainer& m) {
    std::vector<std::string> out;
    for (const auto& [key, value] : m) out.push_back(key);
    return out;
}

TEST(ClientInput, EachFrameSendsTheBindingsToThePlayersEntity) {
    struct Row {
        const char* name;
        std::function<void(ClientFixture&)> before;  // keys, metadata and mouse of the frame
        std::vector<std::string> keys;               // the Input action's keys, sorted
        bool controlling;
    };
    const std::vector<std::string> look = {"Input:HeadLookX", "Input:HeadLookY"};
    auto with_look = [&](std::vector<std::string> keys) {
        keys.insert(keys.end(), look.begin(), look.end());
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    const std::vector<Row> rows = {
        {"nothing pressed", [](ClientFixture&) {}, with_look({}), true},
        {"held and pressed bindings",
         [](ClientFixture& f) {
             for (KeyCode k : {KeyCode::KeyW, KeyCode::Space, KeyCode::KeyJ, KeyCode::KeyE, KeyCode::F5}) f.press(k);
         },
         with_look({"Input:Forward", "Input:Jump", "Input:Primary", "Input:InventoryMenu", "Input:CameraCycle"}), true},
        {"a script window is open: pause goes to the script",
         [](ClientFixture& f) {
             f.set_player_metadata("State:OpenMenu");
             f.press(KeyCode::Escape);
         },
         with_look({"Input:PauseMenu"}), false},
        {"interacting with a voxel", [](ClientFixture& f) { f.set_player_metadata("State:Interacting"); },
         with_look({}), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClientFixture f;
        const EntityId me = f.spawn_player();
        row.before(f);
        f.update();
        const auto actions = f.actions();
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0].target, ActionTarget{me});
        EXPECT_EQ(actions[0].action, "Input");
        auto keys = keys_of(actions[0].metadata);
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, row.keys);
        EXPECT_EQ(f.client.borrow()->controlling, row.controlling);
        EXPECT_FALSE(f.client.borrow()->requested_menu);
    }
}

TEST(ClientInput, HeadLookAndQuickbarFollowTheFrame) {
    ClientFixture f;
    f.spawn_player();
    // Mouse movement counts only while the window has the focus: sensitivity 2.0 x 0.2.
    f.input.add_mouse_motion(10.0, -5.0);
    f.update();
    EXPECT_EQ(*f.last_input().get_as<double>("Input:HeadLookX"), 4.0);
    EXPECT_EQ(*f.last_input().get_as<double>("Input:HeadLookY"), -2.0);
    f.input.focused = false;
    f.input.add_mouse_motion(10.0, -5.0);
    f.update();
    EXPECT_EQ(*f.last_input().get_as<double>("Input:HeadLookX"), 0.0);
    // Two quickbar keys in one frame: the lower slot.
    f.press(KeyCode::Digit3);
    f.press(KeyCode::Digit1);
    f.update();
    EXPECT_EQ(*f.last_input().get_as<std::uint64_t>("Input:Quickbar"), 1u);
    f.update();  // still held: no new press
    EXPECT_FALSE(f.last_input().contains("Input:Quickbar"));
    // The field of view follows its setting.
    EXPECT_EQ(f.client.borrow()->camera.fov, 90.0f);
}

TEST(ClientInput, TapsBetweenTwoFramesCountOnceAtALowFrameRate) {
    // A click (bound to J here) pressed and released before a frame is sent as held in that
    // frame only; a tap of the chat key opens the line; a tap of the pause key pauses.
    ClientFixture f;
    f.spawn_player();
    f.press(KeyCode::KeyJ);
    f.release(KeyCode::KeyJ);
    f.update();
    EXPECT_TRUE(f.last_input().contains("Input:Primary"));
    f.update();
    EXPECT_FALSE(f.last_input().contains("Input:Primary"));

    testing::internal::CaptureStdout();
    f.press(KeyCode::KeyT);
    f.release(KeyCode::KeyT);
    f.update();
    ASSERT_EQ(f.client.borrow()->chat_input, std::string());
    // Typed and corrected between two frames: the line ends as it was typed.
    f.type("helo");
    f.press(KeyCode::Backspace);
    f.release(KeyCode::Backspace);
    f.type("lo");
    f.update();
    EXPECT_EQ(f.client.borrow()->chat_input, "hello");
    f.press(KeyCode::Escape);
    f.release(KeyCode::Escape);
    f.update();
    EXPECT_FALSE(f.client.borrow()->chat_input);
    f.press(KeyCode::Escape);
    f.release(KeyCode::Escape);
    f.update();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Open chat\nCancel chat message.\nOpen paused\n");
    ASSERT_TRUE(f.client.borrow()->requested_menu);
}

TEST(ClientInput, PauseOpensTheMenuAndSwallowsTheRestOfTheFrame) {
    ClientFixture f;
    f.spawn_player();
    f.press(KeyCode::KeyW);
    f.update();
    f.press(KeyCode::Escape);
    f.press(KeyCode::KeyE);
    f.input.add_mouse_motion(10.0, 10.0);
    testing::internal::CaptureStdout();
    f.update();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open paused\n");
    EXPECT_EQ(f.client.borrow()->requested_menu, SystemMenuState{SystemMenuState::Paused{}});
    // Held keys still count; the fresh press and the movement were swallowed.
    const auto keys = keys_of(f.last_input());
    EXPECT_EQ(keys, (std::vector<std::string>{"Input:Forward", "Input:HeadLookX", "Input:HeadLookY"}));
    EXPECT_EQ(*f.last_input().get_as<double>("Input:HeadLookX"), 0.0);
}

TEST(ClientInput, NothingIsSentWithoutAnEntityOrWithASystemMenuOpen) {
    ClientFixture f;
    f.client.borrow_mut()->controlling = true;
    f.press(KeyCode::Escape);
    f.update();  // no entity yet
    f.spawn_player();
    f.update(true);  // a system menu is open
    EXPECT_TRUE(f.actions().empty());
    EXPECT_FALSE(f.client.borrow()->requested_menu);
    EXPECT_TRUE(f.client.borrow()->controlling);  // left as it was
    // The transport is pumped every frame with the replica's tick.
    EXPECT_EQ(f.link->processed, (std::vector<std::uint64_t>{0, 0}));
}

TEST(ClientChat, TypingSendingAndCancelling) {
    ClientFixture f;
    f.spawn_player();
    testing::internal::CaptureStdout();
    f.press(KeyCode::KeyT);
    f.type("t");  // the key that opened the line is not typed into it
    f.update();
    ASSERT_EQ(f.client.borrow()->chat_input, std::string());
    f.release(KeyCode::KeyT);

    // Control is judged before the line opens, so it is lost from the next frame on.
    f.type("  héllo wörld ");
    f.update();
    EXPECT_FALSE(f.client.borrow()->controlling);
    f.type("x");
    for (int i = 0; i < 2; ++i) {  // the x and the space before it
        f.press(KeyCode::Backspace);
        f.release(KeyCode::Backspace);
    }
    f.update();
    EXPECT_EQ(f.client.borrow()->chat_input, "  héllo wörld");
    // While typing the Input action is sent without any key.
    EXPECT_TRUE(f.last_input().empty());

    f.press(KeyCode::Enter);
    f.update();
    EXPECT_TRUE(f.client.borrow()->chat_input.has_value());  // sent on release, not on press
    f.release(KeyCode::Enter);
    f.update();
    EXPECT_FALSE(f.client.borrow()->chat_input);
    ASSERT_EQ(f.link->sent_of<ClientNetworkMessage::Chat>().size(), 1u);
    EXPECT_EQ(f.link->sent_of<ClientNetworkMessage::Chat>()[0].text, "héllo wörld");

    // The last letters, a correction and the send key in one slow frame: the line is sent whole.
    f.press(KeyCode::KeyT);
    f.update();
    f.release(KeyCode::KeyT);
    f.update();
    f.type("last wordx");
    f.press(KeyCode::Backspace);
    f.release(KeyCode::Backspace);
    f.press(KeyCode::Enter);
    f.release(KeyCode::Enter);
    f.update();
    EXPECT_FALSE(f.client.borrow()->chat_input);
    ASSERT_EQ(f.link->sent_of<ClientNetworkMessage::Chat>().size(), 2u);
    EXPECT_EQ(f.link->sent_of<ClientNetworkMessage::Chat>()[1].text, "last word");

    // A line of white space only is not sent; the pause key cancels a line.
    for (const char* line : {"   ", "to be cancelled"}) {
        f.press(KeyCode::KeyT);
        f.update();
        f.type(line);
        f.update();
        if (line[0] == ' ') {
            f.press(KeyCode::Enter);
            f.update();
            f.release(KeyCode::Enter);
        } else {
            f.press(KeyCode::Escape);
        }
        f.update();
        EXPECT_FALSE(f.client.borrow()->chat_input) << line;
        f.release(KeyCode::KeyT);
        f.release(KeyCode::Escape);
        f.update();
    }
    EXPECT_EQ(f.link->sent_of<ClientNetworkMessage::Chat>().size(), 2u);
    EXPECT_FALSE(f.client.borrow()->requested_menu);  // cancelling did not pause
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Open chat\nSent chat message.\nOpen chat\nSent chat message.\nOpen chat\nOpen chat\n"
              "Cancel chat message.\n");
}

TEST(ClientChat, TheLineStaysWithinTheHostsLimitAndWholeCharacters) {
    struct Row {
        std::string line, edits;  // '\b' a Backspace press
        std::string expected;
    };
    const std::string three = "\xE2\x82\xAC";  // a 3-byte character
    std::string many;
    for (int i = 0; i < 200; ++i) many += three;  // 600 bytes
    const std::vector<Row> rows = {
        {"", many, many.substr(0, 510)},           // 170 whole characters, not 512 bytes
        {"ab", "c\b", "ab"},                       // in the order typed
        {"ab", "\bc", "ac"},
        {"", "hello\b\b\b\b\bhi", "hi"},
        {"a" + three, "\b", "a"},                  // a backspace takes a whole character
        {"a", "\b\b\b\b\b", ""},                    // more backspaces than characters
        {"ok", "\xC3", "ok"},                      // half a character is not typed
        {"ok", "\xFF\xFE\b", "o"},
    };
    for (const Row& row : rows) {
        std::string line = row.line;
        edit_chat_line(line, row.edits, ClientState::kMaxChatInputBytes);
        EXPECT_EQ(line, row.expected) << row.line << " + " << row.edits;
        EXPECT_TRUE(is_valid_utf8(line));
    }
}

TEST(ClientMessages, AHundredEventsAFrameAndMoreInALongFrame) {
    ClientFixture f;
    for (int i = 0; i < 150; ++i) f.link->push({ServerNetworkMessage::Chat{std::nullopt, "line " + std::to_string(i)}});
    f.update();
    EXPECT_EQ(f.link->inbox.size(), 50u);
    f.update();
    EXPECT_TRUE(f.link->inbox.empty());
    // The history keeps the last 20 lines, oldest first.
    const auto& history = f.client.borrow()->chat_history;
    ASSERT_EQ(history.size(), ClientState::kMaxChatHistory);
    EXPECT_EQ(history.front().text, "line 130");
    EXPECT_EQ(history.back().text, "line 149");

    // A frame of several seconds takes what the host sent meanwhile, and more, so that a slow
    // client catches up: 200 events a second of the frame.
    for (int i = 0; i < 1000; ++i) f.link->push({ServerNetworkMessage::Chat{std::nullopt, "later"}});
    f.update(false, 0.4);
    EXPECT_EQ(f.link->inbox.size(), 900u);
    f.update(false, 3.0);
    EXPECT_EQ(f.link->inbox.size(), 300u);
}

TEST(ClientMessages, ALostConnectionAsksForTheNoticeSayingWhatHappened) {
    struct Row {
        std::vector<NetworkEvent> events;
        std::string reason;
    };
    // The host's words when it said why; else the transport's, which tell an unreachable host
    // from one that closed its game; never a kick that did not happen.
    const std::vector<Row> rows = {
        {{NetworkEvent{NetworkEvent::ServerMessage{ServerNetworkMessage{ServerNetworkMessage::Kicked{"Too loud"}}}},
          NetworkEvent{NetworkEvent::Disconnected{"The host ended the connection: Too loud"}}},
         "Too loud"},
        {{NetworkEvent{NetworkEvent::Disconnected{"Could not reach the host at 10.0.0.7:42202."}}},
         "Could not reach the host at 10.0.0.7:42202."},
        {{NetworkEvent{NetworkEvent::Disconnected{"The host closed the game."}}}, "The host closed the game."},
        {{NetworkEvent{NetworkEvent::Disconnected{""}}}, "Disconnected from the host."},
    };
    for (const Row& row : rows) {
        ClientFixture f;
        f.client.borrow_mut()->time_sync.playing = true;
        for (const auto& e : row.events) f.link->inbox.push_back(e);
        f.update();
        const auto c = f.client.borrow();
        EXPECT_EQ(c->requested_menu, SystemMenuState{SystemMenuState::Disconnected{row.reason}});
        EXPECT_FALSE(c->kick_reason);
        EXPECT_FALSE(c->time_sync.playing);
    }
}

TEST(ClientMessages, ConnectingSendsTheLookAndAMissingDefaultPictureIsFatal) {
    ClientFixture f;
    f.link->inbox.push_back({NetworkEvent::Connected{}});
    testing::internal::CaptureStdout();
    f.update();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connected\n");
    const auto looks = f.link->sent_of<ClientNetworkMessage::Personalization>();
    ASSERT_EQ(looks.size(), 1u);
    EXPECT_EQ(looks[0].message.name, "Tester");
    EXPECT_TRUE(PersonalizationMessage::is_validate(looks[0].message));
    EXPECT_FALSE(f.client.borrow()->fatal_error);

    std::filesystem::remove_all(f.root.path / "mods");
    f.link->inbox.push_back({NetworkEvent::Connected{}});
    testing::internal::CaptureStdout();
    f.update();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(f.client.borrow()->fatal_error);
    EXPECT_NE(f.client.borrow()->fatal_error->find("DefaultPlayerPFP.png' couldn't be read?"), std::string::npos);
}

TEST(ClientMessages, HostMessagesThatDoNotFitAreSkippedWithALine) {
    ClientFixture f;
    f.link->push({ServerNetworkMessage::WorldDownload{{1, 2, 3}}});
    f.link->push({ServerNetworkMessage::Chat{"STEAM_9", std::string(10000, 'x')}});
    f.link->push({ServerNetworkMessage::Personalization{"STEAM_9", {"Nine", test::png_bytes(16, 16), test::png_bytes(64, 64)}}});
    testing::internal::CaptureStdout();
    f.update();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Received world download. Loading...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to load world download: "), std::string::npos) << out;
    EXPECT_NE(out.find("'UGC_STEAM_9_PROFILE': "), std::string::npos) << out;
    const auto c = f.client.borrow();
    EXPECT_EQ(c->replica.game_state.borrow()->world.name, "Test World");  // the empty replica stays
    EXPECT_EQ(c->chat_history.back().text.size(), ClientState::kMaxChatLineBytes);
    // The bad picture has no texture; the good one has.
    const Personalization& nine = c->personalizations.at("STEAM_9");
    EXPECT_EQ(nine.name, "Nine");
    EXPECT_FALSE(nine.pfp);
    ASSERT_TRUE(nine.skin);
    EXPECT_EQ(nine.skin->identifier, TextureIdentifier("UGC_STEAM_9_SKIN"));
    EXPECT_TRUE(f.resources->get_gui_texture(TextureIdentifier("UGC_STEAM_9_SKIN")));
}

TEST(ClientMessages, PartialWorldsAreAcknowledgedBufferedAndAppliedWhenDue) {
    ClientFixture f;
    World host = test::flat_world(f.content, "Host");
    auto loaded = World::load_bytes(host.save(), "Host", f.content.assets);
    ASSERT_TRUE(std::holds_alternative<World>(loaded));
    f.replica().borrow_mut()->world = std::get<World>(std::move(loaded));
    std::vector<PartialWorld> updates;
    for (int i = 0; i < 3; ++i) {
        ++host.tick;
        updates.push_back(PartialWorld::create_partial(host, {{"STEAM_1", 0.0f}}));
    }
    for (auto& u : updates) f.link->push({ServerNetworkMessage::PartialWorld{u}});
    const auto start = ClientState::Clock::now();
    f.update(false, 0.0, start);
    const auto acks = f.link->sent_of<ClientNetworkMessage::TickAck>();
    ASSERT_EQ(acks.size(), 3u);
    EXPECT_EQ(acks[2].tick, 3u);
    EXPECT_EQ(f.client.borrow()->online_players, (std::vector<OnlinePlayer>{{"STEAM_1", 0.0f}}));
    // Playback has not reached tick 1 yet: the clock only starts with the first arrival.
    EXPECT_EQ(f.replica().borrow()->world.tick, 0u);
    EXPECT_TRUE(f.client.borrow()->time_sync.playing);
    // Frames of 15 ms: the updates are applied one after another, in tick order.
    std::vector<std::uint64_t> ticks;
    for (int frame = 0; frame < 6; ++frame) {
        f.update(false, 0.015, start);
        ticks.push_back(f.replica().borrow()->world.tick);
    }
    EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end()));
    EXPECT_EQ(ticks.back(), 3u);
    EXPECT_EQ(ticks.front(), 1u);
}

}  // namespace
}  // namespace kest
