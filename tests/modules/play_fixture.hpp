#pragma once
// A small in-memory world for the play-time script API: voxel and entity types whose scripts are
// written into a temporary mods folder, a few loaded chunks, the thread's event dispatch running
// those scripts, and an engine in which test snippets run as a handler's code would. Everything
// that scripts print (handler logs, the dispatcher's failure lines, filter errors) lands in `out`,
// in order.
//
//   class MyTest : public PlayWorld {};
//   TEST_F(MyTest, X) {
//       auto lamp = add_voxel("Lamp:Test", "function on_break(v, l, o, e, gs) print('lamp') return event.CANCEL end");
//       place(VoxelLocation{1, 2, 3}, lamp->get_variant());
//       check({{"break_voxel(VoxelLocation(1, 2, 3), nil, game_state) == event.CANCEL", "true"}});
//   }
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assets/construct.hpp"
#include "assets/item.hpp"
#include "assets/recipe.hpp"
#include "chunk.hpp"
#include "dispatch.hpp"
#include "game_state.hpp"
#include "modules/handles.hpp"
#include "modules/mod.hpp"
#include "support/lua_cases.hpp"
#include "support/script_fixture.hpp"

namespace kest::test {

// Natives that tests need inside handlers: dropping a loaded chunk, as the world may between two
// events.
inline void unload_chunk(modules::GameStateHandle game_state, VoxelLocation location) {
    game_state.write()->world.chunks.erase(ChunkLocation::containing(location));
}
inline const modules::ModuleTable& play_probe_module() {
    static const modules::ModuleTable table = [] {
        modules::ModuleBuilder m("probe");
        m.fn<&unload_chunk>("unload_chunk", {"game_state", "location"});
        return m.build();
    }();
    return table;
}
inline std::shared_ptr<const modules::ApiRegistry> play_api() {
    static const auto api = standard_api_with(play_probe_module());
    return api;
}

class PlayWorld : public ScriptFixture {
protected:
    PlayWorld() : ScriptFixture("kest_play_") {}

    void SetUp() override {
        ScriptFixture::SetUp();
        air = add_voxel("Air:Kestrunia", "", [](VoxelPrefab& p) {
            p.no_clip = true;
            p.colliders.clear();
            p.lighting = LIGHT_TRANSPARENT;
        });
        auto world = World::create("Play", 1);
        for (std::int64_t x = -1; x <= 0; ++x)
            for (std::int64_t y = -1; y <= 0; ++y)
                for (std::int64_t z = -1; z <= 0; ++z) {
                    const ChunkLocation at{x, y, z};
                    world.chunks.insert_or_assign(at, Chunk(at, air->get_variant()));
                }
        game = make_game_state(std::move(world), assets);
        vars.set("game_state", modules::game_state_handle(game));
        sink = std::make_unique<ScriptEventSink>(options());
        installed = std::make_unique<ScopedEventSink>(*sink);
        modules::EngineOptions o;
        o.output = [this](std::string_view s) { out += s; };
        engine = modules::create_engine(play_api(), o);
    }
    void TearDown() override {
        installed.reset();
        sink.reset();
        ScriptFixture::TearDown();
    }

    virtual DispatchOptions options() { return options_for(play_api()); }

    // A voxel type whose script is `source`, registered in the game's content; `tweak` sets its
    // flags and colliders before it is shared.
    template <class Tweak = void (*)(VoxelPrefab&)>
    std::shared_ptr<const VoxelPrefab> add_voxel(const std::string& identifier, const std::string& source,
                                                 Tweak tweak = [](VoxelPrefab&) {}) {
        auto p = VoxelPrefab::create(Reloader::unwatched(write(file_name(identifier), source)));
        p->identifier = VoxelIdentifier(identifier);
        p->name = identifier.substr(0, identifier.find(':'));
        p->default_variant = WeakVoxelVariant{VoxelIdentifier(identifier)};
        p->colliders = {AABB{{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}}};
        tweak(*p);
        std::shared_ptr<const VoxelPrefab> shared = p;
        assets->voxel_prefabs.insert_or_assign(shared->identifier, shared);
        return shared;
    }
    std::shared_ptr<const EntityPrefab> add_entity_type(const std::string& identifier, const std::string& source) {
        auto p = std::make_shared<const EntityPrefab>(EntityIdentifier(identifier), identifier,
                                                      Reloader::unwatched(write(file_name(identifier), source)));
        assets->entity_prefabs.insert_or_assign(p->identifier, p);
        return p;
    }
    std::shared_ptr<const ItemPrefab> add_item(const std::string& identifier, std::uint32_t stack_size = 64) {
        auto item = std::make_shared<ItemPrefab>();
        item->identifier = ItemIdentifier(identifier);
        item->name = identifier.substr(0, identifier.find(':'));
        item->stack_size = stack_size;
        assets->items.insert_or_assign(item->identifier, item);
        return item;
    }
    // Files the recipe under each of its stations again, in crafting order.
    void add_recipe(Recipe recipe) {
        auto shared = std::make_shared<const Recipe>(std::move(recipe));
        assets->recipes.insert_or_assign(shared->identifier, shared);
        index_station_recipes(*assets);
    }

    void set(const VoxelLocation& at, const VoxelVariantHandle& v) { game.borrow_mut()->world.set_voxel(at, v); }
    VoxelVariantHandle at(const VoxelLocation& l) const {
        auto v = game.borrow()->world.get_voxel(l);
        return v ? *v : nullptr;
    }
    std::string name_at(const VoxelLocation& l) const {
        auto v = at(l);
        return v ? v->prefab->identifier.identifier() : "unloaded";
    }
    EntityCell spawn(const std::shared_ptr<const EntityPrefab>& prefab, glm::dvec3 position, MetaDataContainer m = {}) {
        Entity e;
        e.prefab = prefab;
        e.position = position;
        e.metadata = std::move(m);
        auto gs = game.borrow_mut();
        return gs->world.get_entity(gs->world.spawn_entity(std::move(e)));
    }

    void check(const std::vector<LuaCase>& cases) { check_cases(*engine, cases, vars); }
    modules::Outcome<std::string> run(const std::string& code) { return eval_in(*engine, code, vars); }
    // Runs the snippet, which must succeed, and gives what was printed meanwhile.
    std::string printed_by(const std::string& code) {
        out.clear();
        auto r = run(code);
        EXPECT_TRUE(r) << code << ": " << r.error();
        return out;
    }

    std::shared_ptr<Assets> assets = std::make_shared<Assets>();
    std::shared_ptr<const VoxelPrefab> air;
    GameStateCell game;
    ScopeVars vars;
    std::unique_ptr<modules::Engine> engine;

private:
    static std::string file_name(std::string identifier) {
        for (char& c : identifier)
            if (c == ':') c = '_';
        return identifier + ".lua";
    }
    std::unique_ptr<ScriptEventSink> sink;
    std::unique_ptr<ScopedEventSink> installed;
};

inline ItemStack stack(const std::shared_ptr<const ItemPrefab>& item, std::uint32_t quantity, MetaDataContainer m = {}) {
    return ItemStack{item, quantity, std::move(m)};
}

}  // namespace kest::test
