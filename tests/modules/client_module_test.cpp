// The client's script functions on a headless client state: the replica, actions, the camera,
// interpolation, skins, and the sound, shader and texture lookups with their playing.
#include <gtest/gtest.h>

#include "modules/client_handles.hpp"
#include "modules/handles.hpp"
#include "modules/entity.hpp"
#include "modules/mod.hpp"
#include "modules/texture.hpp"
#include "support/client_fixture.hpp"
#include "support/fake_audio_engine.hpp"
#include "support/lua_cases.hpp"

namespace kest {
namespace {

using modules::ClientStateHandle;
using test::check_cases;

// A fresh fixture per test: a headless client, a script engine, the variables scripts see, and a
// fake audio engine whose tracks record every play made through `player`.
struct ClientModulesTest : ::testing::Test {
    test::ClientFixture f;
    std::unique_ptr<modules::Engine> engine = modules::create_execution_engine();
    test::ScopeVars vars;
    std::shared_ptr<test::FakeAudioEngine> audio = std::make_shared<test::FakeAudioEngine>();
    AudioPlayerCell player = AudioPlayerCell::make(audio);
    std::shared_ptr<const Sound> chime;

    // Registers a 100-sample mono sound at 22050 Hz as Chime:Test, two one-pixel textures (the
    // default skin and Skin:Nine), and a personalization mapping STEAM_9 to Skin:Nine, then binds
    // `cs` to the client.
    ClientModulesTest() {
        auto data = std::make_shared<StaticSoundData>();
        data->sample_rate = 22050;
        data->channels = 1;
        data->samples.assign(100, 0);
        chime = std::make_shared<const Sound>(Sound{data, SoundIdentifier("Chime:Test"), "Chime", player});
        f.resources->sounds[chime->identifier] = chime;
        // The tests compare texture handles, never pixels, so one white pixel is enough.
        const RgbaImage pixel{1, 1, {255, 255, 255, 255}};
        f.resources->create_replace_runtime_texture(TextureIdentifier("DefaultSkin:Kestrunia"), pixel);
        f.resources->create_replace_runtime_texture(TextureIdentifier("Skin:Nine"), pixel);
        f.client.borrow_mut()->personalizations["STEAM_9"] =
            Personalization{"Nine", nullptr, f.resources->get_texture(TextureIdentifier("Skin:Nine"))};
        // The handle wraps `f.client` itself, so writes the tests make through `f.client` are what
        // the scripts read.
        vars.set("cs", modules::client_state_handle(f.client));
    }
    // Builds a free-standing player-prefab entity with the given id and position, not added to any
    // world; LookupsAndPlaying uses two of them as sound sources.
    modules::EntityHandle entity(std::uint64_t id, glm::dvec3 position) {
        Entity e;
        e.prefab = f.content.player;
        e.id = EntityId{id};
        e.position = position;
        return modules::entity_handle(EntityCell::make(std::move(e)));
    }
};

TEST_F(ClientModulesTest, ReplicaControlCameraAndInterpolation) {
    // The client's player slot exists but holds no entity, so `is_controlling` against EntityId 0
    // must not count as a match.
    f.replica().borrow_mut()->world.players[test::kClientPlayer] = std::nullopt;
    vars.set("none", EntityId{0}).set("other", EntityId{999}).set("rot", math::Quaternion{0.1, 0, 0, 1});
    check_cases(*engine, {{"is_controlling(cs, none)", "false"}}, vars);  // mapped, but no entity yet
    const EntityId mine = f.spawn_player();
    vars.set("mine", mine);
    check_cases(*engine, {
        {"is_controlling(cs, mine)", "true"},
        {"is_controlling(cs, other)", "false"},
        {"set_camera(cs, Vec3(1.25, 2.0000000001, -3), rot)", "()"},
    }, vars);
    // The replica itself, not a copy.
    f.client.borrow_mut()->game_state().borrow_mut()->world.tick = 31;
    EXPECT_EQ(test::value_of<modules::GameStateHandle>(*engine, "return cs.game_state", vars).read()->world.tick, 31u);
    const Camera& camera = f.client.borrow()->camera;
    EXPECT_EQ(camera.position, glm::dvec3(1.25, 2.0000000001, -3));
    // The quaternion is stored in single precision, hence the comparison with 0.1f, while the
    // position keeps the full double, down to the 2.0000000001.
    EXPECT_EQ(camera.rotation.x, 0.1f);
    EXPECT_EQ(camera.rotation.w, 1.0f);

    // Halfway between ticks whenever playback is 5 ms past the jitter, whatever the tick; always
    // within [0, 1), also when playback lags the jitter.
    struct Row {
        std::uint64_t tick;
        double offset, delay;
        const char* expect;
    };
    // Rows 1 and 2 have offset 5 ms above delay at ticks 0 and 123456, and both expect 0.5. Row 3
    // has offset 0 against a delay of 37.5 ms, so playback lags, and it must still stay inside [0,
    // 1).
    for (const Row& row : {Row{0, 0.015, 0.01, "true"}, Row{123456, 0.105, 0.1, "true"}, Row{7, 0.0, 0.0375, "false"}}) {
        f.replica().borrow_mut()->world.tick = row.tick;
        f.client.borrow_mut()->time_sync.offset = row.offset;
        f.client.borrow_mut()->time_sync.delay = row.delay;
        check_cases(*engine, {
            {"math.abs(cs.frame_interpolate - 0.5) < 1e-9", row.expect},
            {"cs.frame_interpolate >= 0 and cs.frame_interpolate < 1", "true"},
        }, vars);
    }
}

// With no target an action goes to the world; an EntityId or a VoxelLocation becomes the target.
// `f.actions()` returns them in the order they were sent, and the metadata travels with them.
TEST_F(ClientModulesTest, ActionsGoToTheHostWithTheirTargets) {
    vars.set("four", EntityId{4});
    check_cases(*engine, {
        {"action(cs, 'Wave', MetaData())", "()"},
        {"action(cs, four, 'Poke', MetaData())", "()"},
        {"local m = MetaData() m:set_i64('Power', 3) action(cs, VoxelLocation(1, -2, 3), 'Flip', m)", "()"},
    }, vars);
    const auto sent = f.actions();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, ActionTarget{ActionTarget::World{}});
    EXPECT_EQ(sent[0].action, "Wave");
    EXPECT_EQ(sent[1].target, ActionTarget{EntityId{4}});
    EXPECT_EQ(sent[2].target, (ActionTarget{VoxelLocation{1, -2, 3}}));
    // Guards the dereference on the next line.
    ASSERT_NE(sent[2].metadata.get_as<std::int64_t>("Power"), nullptr);
    EXPECT_EQ(*sent[2].metadata.get_as<std::int64_t>("Power"), 3);
}

TEST_F(ClientModulesTest, SkinsFallBackToTheDefaultAndItsAbsenceIsAnError) {
    auto texture = [&](const std::string& call) {
        return test::value_of<modules::TextureHandle>(*engine, "return " + call, vars);
    };
    EXPECT_EQ(texture("get_player_skin(cs, 'STEAM_9')"), f.resources->get_texture(TextureIdentifier("Skin:Nine")));
    const auto fallback = f.resources->get_texture(TextureIdentifier("DefaultSkin:Kestrunia"));
    // A nil id, a number and an id with no personalization all resolve to DefaultSkin:Kestrunia.
    for (const char* player : {"nil", "9", "'STEAM_1'"})
        EXPECT_EQ(texture("get_player_skin(cs, " + std::string(player) + ")"), fallback) << player;
    // Clearing the textures also removes the fallback, so the lookup must fail with an error (the
    // trailing `true` marks an expected error) rather than return nothing.
    f.resources->textures.clear();
    check_cases(*engine, {{"get_player_skin(cs, 'STEAM_1')", "Default skin missing?", true}}, vars);
}

TEST_F(ClientModulesTest, LookupsAndPlaying) {
    vars.set("near", entity(1, {1, 2, 3})).set("other", entity(2, {0, 0, 0}));
    // Unknown ids give an empty result for sounds, shaders and textures. `play` twice on the same
    // sound plays twice. A 3D one-shot from an entity that is already playing it returns false,
    // while the other entity still returns true.
    check_cases(*engine, {
        {"get(cs, SoundIdentifier('Nothing:Test'))", "()"},
        {"get_shader(cs, 'Nothing:Test')", "()"},
        {"get_texture(cs, 'Nothing:Test')", "()"},
        {"local s = get(cs, SoundIdentifier('Chime:Test')) play(s, 'Effects:Test') play(s, 'Effects:Test')", "()"},
        {"local s = get(cs, SoundIdentifier('Chime:Test'))\n"
         "return tostring(play_oneshot_3d(s, 'Effects:Test', near, 1, 10)) .. tostring(play_oneshot_3d(s, 'Effects:Test', near, 1, 10))\n"
         "  .. tostring(play_oneshot_3d(s, 'Effects:Test', other, 1, 10))",
         "truefalsetrue"},
    }, vars);
    const auto nine = f.resources->get_texture(TextureIdentifier("Skin:Nine"));
    // `get_texture` accepts a plain string as well as a TextureIdentifier, and both give the same
    // texture.
    EXPECT_EQ(test::value_of<modules::TextureHandle>(*engine, "return get_texture(cs, 'Skin:Nine')", vars), nine);
    EXPECT_EQ(test::value_of<modules::TextureHandle>(*engine, "return get_texture(cs, TextureIdentifier('Skin:Nine'))", vars),
              nine);
    // Tallies every recorded play on the fake engine: plays with a placement came from
    // play_oneshot_3d, plays without one came from `play`.
    std::size_t flat = 0, placed = 0;
    for (const auto& [id, track] : audio->tracks)
        for (const auto& play : track.plays) (play.placement ? placed : flat) += 1;
    EXPECT_EQ(flat, 2u);  // not deduplicated
    EXPECT_EQ(placed, 2u);  // once per entity
}

}  // namespace
}  // namespace kest
