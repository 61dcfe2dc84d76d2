// The model module's play-time functions: lookup through the client state and draws recorded into
// the frame they are given.
#include <gtest/gtest.h>

#include "client_resources.hpp"
#include "client_state.hpp"
#include "game_state.hpp"
#include "modules/client_handles.hpp"
#include "modules/mod.hpp"
#include "modules/model.hpp"
#include "render/model_renderer.hpp"
#include "world.hpp"

namespace kest::modules {
namespace {

class ModelModule : public ::testing::Test {
protected:
    // Registers the model under "Robot:Test" with a single "Walk" animation in a fresh resource
    // table and hands that table to the client state, which is where get_model looks models up.
    ModelModule() {
        model->identifier = ModelIdentifier("Robot:Test");
        model->animations.push_back({"Walk", {}});
        auto loaded = std::make_shared<ClientResourceTable>();
        loaded->models[model->identifier] = model;
        // The mutable borrow is a temporary that ends with this statement; a borrow still held
        // while a script runs makes the client state unreadable, as the last test shows.
        client.borrow_mut()->resources = loaded;
    }

    // Runs `render(model, frame, client_state, skin)` of `source` with the model, a frame that
    // records into `draws` and a material override "Skin" (green, double-sided); gives the script
    // error, or "" on success.
    std::string run(const std::string& source) {
        auto script = make_compiled_script("./mods/test/render.lua", source);
        RenderFrame frame;
        // Draws pile up in the fixture's list across runs within one test, which lets the last
        // test check that its failing calls recorded nothing.
        frame.model_draws = &draws;
        FrameLease lease(frame);
        auto result = engine->call<void>(*script.value(), "render", ModelHandle(model), lease.target(),
                                         client_state_handle(client),
                                         ModelMaterial{"Skin", {0, 1, 0, 1}, nullptr, nullptr, true});
        // An empty string means the call succeeded; tests compare against "" or search the error
        // text for a phrase.
        return result ? "" : result.error();
    }

    std::shared_ptr<Model> model = std::make_shared<Model>();
    GameStateCell replica = make_game_state(World::create("Replica", 1), std::make_shared<const Assets>());
    // Members initialize in declaration order, so replica must stay declared above client, which
    // is built from it.
    ClientStateCell client = make_client_state(replica, "STEAM_5");
    std::unique_ptr<Engine> engine = create_execution_engine(EngineOptions::for_handlers());
    ModelDrawList draws;
};

TEST_F(ModelModule, GetModelFindsLoadedModelsOnly) {
    EXPECT_EQ(run(R"lua(
function render(m, frame, client_state, skin)
    assert(get_model(client_state, "Robot:Test") ~= nil)
    assert(get_model(client_state, "Nobody:Test") == nil)
end)lua"),
              "");
    // Without a resource table even the registered identifier yields nil rather than a script
    // error.
    client.borrow_mut()->resources = nullptr;
    EXPECT_EQ(run(R"lua(
function render(m, frame, client_state, skin) assert(get_model(client_state, "Robot:Test") == nil) end)lua"),
              "")
        << "no lookup yet: nothing is loaded";
}

// Every overload records one draw with its parts; array elements of other kinds are skipped.
TEST_F(ModelModule, DrawOverloadsRecordTheirPartsIntoTheFrame) {
    // Six draws, one per call: blends with overrides, draw_anim with blends, overrides only, a
    // tint, nothing extra, and two empty arrays.
    ASSERT_EQ(run(R"lua(
function render(m, frame, client_state, skin)
    local at = math.matrix.translate(1.0, 2.0, 3.0)
    local walk = AnimationBlend("Walk", 0.5, 2.0)
    draw(m, at, {walk, 5, "x"}, {skin, walk}, frame, client_state)
    draw_anim(m, at, {walk}, frame, client_state)
    draw(m, at, {skin}, frame, client_state)
    draw(m, at, tint(2.0, -1.0, 0.5, 1.0), frame, client_state)
    draw(m, at, frame, client_state)
    draw(m, at, {}, {}, frame, client_state)
end)lua"),
              "");
    ASSERT_EQ(draws.commands.size(), 6u);
    const auto& c = draws.commands;
    for (const auto& d : c) {
        EXPECT_EQ(d.model, model);
        // glm matrices are column-major, so column 3 holds the translation (1, 2, 3) set by
        // math.matrix.translate.
        EXPECT_EQ(d.matrix[3], glm::vec4(1, 2, 3, 1));
    }
    // Call 0 passes {walk, 5, "x"} and {skin, walk}: the number, the string and the blend inside
    // the override array are dropped, leaving one blend and one override. Calls without a tint
    // keep white (1, 1, 1, 1); a given tint is stored as is, negative component included.
    struct Expect {
        std::size_t blends, overrides;
        glm::vec4 tint;
    } expected[] = {{1, 1, glm::vec4(1)}, {1, 0, glm::vec4(1)}, {0, 1, glm::vec4(1)},
                    {0, 0, {2.0f, -1.0f, 0.5f, 1.0f}}, {0, 0, glm::vec4(1)}, {0, 0, glm::vec4(1)}};
    for (std::size_t i = 0; i < c.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c[i].blends.size(), expected[i].blends);
        EXPECT_EQ(c[i].overrides.size(), expected[i].overrides);
        EXPECT_EQ(c[i].tint, expected[i].tint);
    }
    EXPECT_EQ(c[0].blends[0].animation, "Walk");
    EXPECT_EQ(c[0].blends[0].progress, 0.5f);
    EXPECT_EQ(c[0].blends[0].priority, 2.0f);
    EXPECT_EQ(c[0].overrides[0].name, "Skin");
    EXPECT_TRUE(c[0].overrides[0].double_sided);
}

TEST_F(ModelModule, DrawFailsOnAMissingModelOrAChangeBorrow) {
    const std::string missing = run(R"lua(
function render(m, frame, client_state, skin)
    draw(get_model(client_state, "Nobody:Test"), math.matrix.translate(0.0, 0.0, 0.0), frame, client_state)
end)lua");
    EXPECT_NE(missing.find("draw"), std::string::npos) << missing;
    {
        // change stays borrowed until the block ends, so the script's read of the client state
        // fails while it is held.
        auto change = client.borrow_mut();
        const std::string borrowed = run(R"lua(
function render(m, frame, client_state, skin) draw(m, math.matrix.translate(0.0, 0.0, 0.0), frame, client_state) end)lua");
        EXPECT_NE(borrowed.find("cannot be read"), std::string::npos) << borrowed;
    }
    EXPECT_TRUE(draws.commands.empty());
}

}  // namespace
}  // namespace kest::modules
