// The client following a real host thread through the in-process pair: connection, world
// download, the player's input reaching the host, updates in tick order, interpolation, chat and
// the looks coming back.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>

#include "assets/entity_event.hpp"
#include "host_server_state.hpp"
#include "networking/local_network.hpp"
#include "support/client_fixture.hpp"

namespace kest {
namespace {

using namespace std::chrono_literals;

// The host's entity events, recorded: which players' actions reached their entities.
struct ActionLog {
    std::mutex mutex;
    std::vector<std::pair<std::string, MetaDataContainer>> inputs;  // (player, metadata) of "Input"

    bool any(const std::function<bool(const std::string&, const MetaDataContainer&)>& f) {
        std::lock_guard lock(mutex);
        return std::any_of(inputs.begin(), inputs.end(), [&](const auto& p) { return f(p.first, p.second); });
    }
};

class RecordingSink final : public EventSink {
public:
    explicit RecordingSink(std::shared_ptr<ActionLog> log) : log_(std::move(log)) {}
    bool voxel_event(const VoxelVariantHandle&, const VoxelLocation&, const VoxelEvent&, const GameStateCell&) override {
        return false;
    }
    bool entity_event(const std::shared_ptr<const EntityPrefab>&, const EntityCell&, const EntityEvent& event,
                      const GameStateCell&) override {
        if (const auto* a = std::get_if<EntityEvent::Action>(&event.kind); a && a->action == "Input") {
            std::lock_guard lock(log_->mutex);
            log_->inputs.emplace_back(a->player, a->metadata);
        }
        return false;
    }

private:
    std::shared_ptr<ActionLog> log_;
};

TEST(ClientFollow, ConnectsDownloadsActsFollowsTicksAndChats) {
    test::ServerContent content;
    test::add_client_settings(content.assets);
    test::TempDir root("kest_follow_"), saves("kest_follow_saves_");
    test::write_default_pictures(root.path);
    auto log = std::make_shared<ActionLog>();
    std::mutex printed_mutex;
    std::string printed;

    ServerOptions options;
    options.output = [&](std::string_view s) {
        std::lock_guard lock(printed_mutex);
        printed += s;
    };
    options.saves_dir = saves.path;
    options.make_event_sink = [log] { return std::make_unique<RecordingSink>(log); };

    // Captured to check the client's lines; a failed assertion hands it back to stderr.
    struct Captured {
        std::optional<std::string> out;
        Captured() { testing::internal::CaptureStdout(); }
        const std::string& take() { return out ? *out : *(out = testing::internal::GetCapturedStdout()); }
        ~Captured() {
            if (!out) std::cerr << testing::internal::GetCapturedStdout();
        }
    } captured;
    auto [host_half, client_half] = LocalNetwork::create_pair(test::kClientPlayer);
    std::optional<HostServerState> host;
    host.emplace(HostServerState::start_new(0xC0FFEE, "Followed", content.shared_assets(),
                                            std::make_unique<LocalNetwork>(std::move(host_half)), options));
    ClientSetup setup;
    setup.assets = content.shared_assets();
    setup.resources = std::make_shared<ClientResourceTable>();
    setup.player_id = test::kClientPlayer;
    setup.persona_name = "Follower";
    setup.transport = std::make_unique<LocalNetwork>(std::move(client_half));
    setup.world_name = "New World";
    setup.root = root.path;
    const ClientStateCell client = ClientState::create(std::move(setup));

    InputState input;
    input.focused = true;
    std::ostringstream ignored;
    auto key = [&](KeyCode k, bool down) { input.window_event({WindowEvent::KeyboardInput{k, down, false}}, ignored); };
    std::vector<std::uint64_t> ticks;
    std::vector<double> fractions;
    auto last_frame = ClientState::Clock::now();
    // Frames until `done`, as the game runs them: the update, then the input's end of frame.
    auto frames_until = [&](const std::function<bool()>& done) {
        const auto deadline = ClientState::Clock::now() + 20s;
        while (ClientState::Clock::now() < deadline) {
            std::this_thread::sleep_for(4ms);
            const auto now = ClientState::Clock::now();
            ClientState::on_update(client, input, false, std::chrono::duration<double>(now - last_frame).count(), now);
            last_frame = now;
            input.swap();
            const auto c = client.borrow();
            ticks.push_back(c->game_state().borrow()->world.tick);
            fractions.push_back(c->frame_interpolate());
            if (done()) return true;
        }
        return false;
    };
    auto world = [&]() -> const World& { return client.borrow()->game_state().borrow()->world; };

    // The world arrives and the host spawns the player's entity.
    // The player controls from the first input pass that sees the entity.
    ASSERT_TRUE(frames_until([&] { return client.borrow()->controlling; }));
    EXPECT_TRUE(client.borrow()->player_entity().has_value());
    EXPECT_FALSE(world().chunks.empty());

    // Held keys reach the host as the player's "Input".
    key(KeyCode::KeyW, true);
    ASSERT_TRUE(frames_until([&] {
        return log->any([](const std::string& player, const MetaDataContainer& m) {
            return player == test::kClientPlayer && m.contains("Input:Forward");
        });
    }));
    key(KeyCode::KeyW, false);

    // A chat line goes round the host and comes back with its sender; the look came back too.
    key(KeyCode::KeyT, true);
    ASSERT_TRUE(frames_until([&] { return client.borrow()->chat_input.has_value(); }));
    key(KeyCode::KeyT, false);
    input.window_event({WindowEvent::TextInput{"hello host"}}, ignored);
    key(KeyCode::Enter, true);
    ASSERT_TRUE(frames_until([] { return true; }));
    key(KeyCode::Enter, false);
    ASSERT_TRUE(frames_until([&] {
        for (const ChatEntry& e : client.borrow()->chat_history)
            if (e.sender == std::optional<std::string>(test::kClientPlayer) && e.text == "hello host") return true;
        return false;
    }));
    ASSERT_TRUE(frames_until([&] { return client.borrow()->personalizations.count(test::kClientPlayer) == 1; }));
    {
        const auto c = client.borrow();
        const Personalization& me = c->personalizations.at(test::kClientPlayer);
        EXPECT_EQ(me.name, "Follower");
        EXPECT_TRUE(me.pfp && me.skin);
        EXPECT_FALSE(c->online_players.empty());
    }

    // Updates were applied in tick order, and playback moved between ticks.
    const std::uint64_t reached = ticks.back();
    ASSERT_TRUE(frames_until([&] { return world().tick > reached + 20; }));
    EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end()));
    EXPECT_TRUE(std::all_of(fractions.begin(), fractions.end(), [](double f) { return f >= 0.0 && f < 1.0; }));
    std::sort(fractions.begin(), fractions.end());
    EXPECT_GT(std::unique(fractions.begin(), fractions.end()) - fractions.begin(), 10);

    host.reset();
    const std::string out = captured.take();
    EXPECT_NE(out.find("Connected\nReceived world download. Loading...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Open chat\nSent chat message.\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace kest
