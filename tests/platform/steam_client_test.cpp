/*
 * Tests the Steam-backed client and the platform client under it, using a recording output stream.
 * Creation either reads a ready identity from the options or builds one from the identity file and
 * its source. Notifications posted to the shared platform client wait in a queue until
 * run_callbacks dispatches them in posting order. Dispatch logs to the stream and stores join
 * requests for take_lobby_join_request. Registrations returned by the on_ methods keep their
 * handlers alive only while they are held.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/steam_client.hpp"
#include "support/temp_dir.hpp"

using namespace kest;

namespace {

// Options carrying a ready identity named tester with the given id, for tests that need a started
// client but not the identity file.
platform::Client::Options given_identity(std::uint64_t id) {
    platform::Client::Options options;
    options.identity = platform::PlayerIdentity{"tester", id};
    return options;
}

}  // namespace

// Only an identity file path and a source are given: creation writes the file, the source's values
// (zoe, 99) become persona and id, and authentication reads Current straight after create without
// any dispatch.
TEST(SteamClient, StartsWithTheIdentityFileAndAuthenticatesAtOnce) {
    test::TempDir dir;
    platform::Client::Options options;
    options.identity_file = dir.path / "player_identity.toml";
    options.identity_source = {[] { return std::string("zoe"); }, [] { return std::uint64_t{99}; }};
    std::ostringstream out;
    auto started = SteamClient::create(options, out);
    // create returns a variant; stopping here on failure keeps the std::get below from throwing.
    ASSERT_TRUE(std::holds_alternative<SteamClient>(started));
    auto& steam = std::get<SteamClient>(started);
    EXPECT_EQ(steam.steam_id(), 99u);
    EXPECT_EQ(steam.persona_name(), "zoe");
    EXPECT_TRUE(std::filesystem::exists(options.identity_file));
    EXPECT_EQ(steam.client()->authentication_status(), platform::Availability::Current);
}

// The two join requests and the relay update in between are logged in posting order by one
// run_callbacks. Each take then pops the oldest stored lobby id until none is left.
TEST(SteamClient, JoinRequestsOfOneDispatchQueueInOrderAndLeaveOnePerTake) {
    std::ostringstream out;
    auto steam = std::get<SteamClient>(SteamClient::create(given_identity(1), out));
    // The first field is what take returns (111) and the second is what the log names (7).
    steam.client()->post(platform::LobbyJoinRequested{111, 7});
    steam.client()->post(platform::RelayStatusChanged{"relay ok"});
    steam.client()->post(platform::LobbyJoinRequested{222, 8});
    // Nothing arrives before the dispatch.
    EXPECT_FALSE(steam.take_lobby_join_request());
    EXPECT_EQ(out.str(), "");
    steam.run_callbacks();
    EXPECT_EQ(out.str(),
              "Received join request from '7'\nRelay status update: relay ok\nReceived join request from '8'\n");
    EXPECT_EQ(steam.take_lobby_join_request(), 111u);
    EXPECT_EQ(steam.take_lobby_join_request(), 222u);
    EXPECT_FALSE(steam.take_lobby_join_request());
}

// Four threads post 50 requests each through the shared client; after joining them, one dispatch
// must yield all 4 × 50 = 200, so no concurrent post is lost.
TEST(SteamClient, NotificationsPostedFromOtherThreadsWaitForTheDispatch) {
    std::ostringstream out;
    auto steam = std::get<SteamClient>(SteamClient::create(given_identity(1), out));
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 4; ++t) {
        // Each thread holds its own copy of the shared client pointer. The ids t*1000+i stay
        // distinct, from 0 up to 3049.
        threads.emplace_back([client = steam.client(), t] {
            for (std::uint64_t i = 0; i < 50; ++i) client->post(platform::LobbyJoinRequested{t * 1000 + i, t});
        });
    }
    for (auto& t : threads) t.join();
    steam.run_callbacks();
    int taken = 0;
    while (steam.take_lobby_join_request()) ++taken;
    EXPECT_EQ(taken, 200);
}

TEST(PlatformClient, ReleasedRegistrationsStopHandling) {
    std::ostringstream out;
    auto client = std::get<std::shared_ptr<platform::Client>>(platform::Client::init(given_identity(5), out));
    int calls = 0;
    auto registration = client->on_relay_status([&](const platform::RelayStatusChanged&) { ++calls; });
    client->post(platform::RelayStatusChanged{"a"});
    client->run_callbacks();
    // Dropping the handle unregisters the handler: "b" is still posted and dispatched, yet calls
    // stays at 1.
    registration.reset();
    client->post(platform::RelayStatusChanged{"b"});
    client->run_callbacks();
    EXPECT_EQ(calls, 1);
    // A handler may post during the dispatch; that notification waits for the next one.
    auto chained = client->on_relay_status([&](const platform::RelayStatusChanged& e) {
        ++calls;
        if (e.debug_message == "first") client->post(platform::RelayStatusChanged{"second"});
    });
    client->post(platform::RelayStatusChanged{"first"});
    client->run_callbacks();
    // The first handler was released, so only chained counts: "first" brings calls to 2, and the
    // queued "second" is handled on the following dispatch, making 3.
    EXPECT_EQ(calls, 2);
    client->run_callbacks();
    EXPECT_EQ(calls, 3);
}
