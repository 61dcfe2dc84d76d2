// Client-side handler dispatch with real Lua scripts in a temporary mods folder, and the client's
// script steps of a frame.
#include "support/script_fixture.hpp"
#include "client_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "dispatch.hpp"
#include "modules/client_handles.hpp"
#include "modules/handles.hpp"
#include "support/test_content.hpp"

namespace kest {
namespace {

namespace fs = std::filesystem;
using modules::ClientStateHandle;
using modules::EntityHandle;

// Joins the three coordinates with commas and no spaces, so {-1, 2, -33} prints as "-1,2,-33"; the
// expected outputs below are written in this form.
std::string loc_text(VoxelLocation l) {
    return std::to_string(l.x) + "," + std::to_string(l.y) + "," + std::to_string(l.z);
}
// Reads the identifier of the variant's prefab, so every rotation of one prefab prints the same
// name, for example "Lamp:Test" for the East variant.
std::string variant_name(const VoxelVariantHandle& v) { return v->prefab->identifier.identifier(); }
// Widens the raw entity id to a signed 64-bit integer so scripts receive it as a Lua integer;
// entity 42 prints as "42".
std::int64_t entity_id(const EntityHandle& e) { return static_cast<std::int64_t>(e.read()->id.value); }
std::string player_of(const ClientStateHandle& cs) { return cs.read()->local_player; }
// Follows the client state to the game-state cell it refers to and reads the world name through a
// fresh GameStateHandle; with the fixture's replica this gives "Replica".
std::string replica_name(const ClientStateHandle& cs) {
    const GameStateCell replica = cs.read()->game_state();
    return modules::GameStateHandle::make("GameState", replica).read()->world.name;
}
// Writes through the same cell the client state holds, so the new name shows in the test's own
// replica cell; the entity test checks for "Seen" afterwards.
void rename_replica(const ClientStateHandle& cs, std::string name) {
    const GameStateCell replica = cs.read()->game_state();
    modules::GameStateHandle::make("GameState", replica).write()->world.name = std::move(name);
}
// Reads the int stored behind the GUI's opaque context pointer, or returns -1 when there is no
// context; the fixture stores 77.
std::int64_t gui_tag(const GuiContext& gui) { return gui.context ? *static_cast<const int*>(gui.context.get()) : -1; }
// What a draw into the frame does first: reach the frame through the lent handle.
std::int64_t frame_id(const FrameTarget& frame) { return frame.frame_or_throw().framebuffer; }
// Each tint channel goes through std::to_string, which gives six decimals, and is cut to four
// characters: 0.25 becomes "0.250000" and then "0.25", and 1.0 becomes "1.00". The rotation
// follows as its integer value.
std::string fake_text(const FakeRender& f) {
    std::string s;
    for (float c : f.tint) s += std::to_string(c).substr(0, 4) + " ";
    return s + std::to_string(static_cast<int>(f.rotation));
}

// The probe functions are registered once, in a function-local static, and each one lists the
// parameter names the binding builds with.
const modules::ModuleTable& probe_module() {
    static const modules::ModuleTable table = [] {
        modules::ModuleBuilder m("probe");
        m.fn<&loc_text>("loc_text", {"location"});
        m.fn<&variant_name>("variant_name", {"voxel"});
        m.fn<&entity_id>("entity_id", {"entity"});
        m.fn<&player_of>("player_of", {"client_state"});
        m.fn<&replica_name>("replica_name", {"client_state"});
        m.fn<&rename_replica>("rename_replica", {"client_state", "name"});
        m.fn<&gui_tag>("gui_tag", {"gui"});
        m.fn<&frame_id>("frame_id", {"frame"});
        m.fn<&fake_text>("fake_text", {"render"});
        return m.build();
    }();
    return table;
}

// The standard API plus the probe module, built once and then shared by every script context these
// tests create.
std::shared_ptr<const modules::ApiRegistry> probe_api() {
    static const auto api = kest::test::standard_api_with(probe_module());
    return api;
}

// The exact text a failing client handler prints: the fixed head, the error text, then the script
// path on an indented line with a trailing newline.
std::string client_failure(const std::string& text, const std::string& path) {
    return "Error executing on_client_event script: " + text + "\n    at " + path + "\n";
}

class ClientEvents : public kest::test::ScriptFixture {
protected:
    // Every script this fixture runs lives in a temporary folder made under the given name prefix;
    // write() puts each Lua file there and returns its path.
    ClientEvents() : ScriptFixture("kest_client_events_") {}
    // The GUI tag 77 and framebuffer 5 set here are the values that gui_tag and frame_id print in
    // the expected outputs.
    void SetUp() override {
        ScriptFixture::SetUp();
        gui.context = std::make_shared<int>(77);
        frame.framebuffer = 5;
    }

    // Dispatch options with the probe API, and the engine's mods root pointed at the fixture's
    // temporary folder.
    DispatchOptions options() {
        DispatchOptions o = options_for(probe_api());
        o.engine.mods_root = dir;
        return o;
    }

    // The prefab is kept in the fixture's prefabs list so it stays alive for the whole test; the
    // handle returned is the variant for the requested rotation.
    VoxelVariantHandle voxel(const std::string& identifier, const std::string& path,
                             VoxelRotation rotation = VoxelRotation::Up) {
        auto prefab = voxel_prefab(identifier, Reloader::unwatched(path), true);
        prefabs.push_back(prefab);
        return prefab->get_variant(rotation);
    }

    GuiContext gui;
    RenderFrame frame;
    // The client's replica world, named "Replica", which replica_name reads and which ClientFrame
    // fills with chunks.
    GameStateCell replica = make_game_state(World::create("Replica", 1), std::make_shared<const Assets>());
    // The client state the events receive, with local player "STEAM_5" and refering to the replica
    // cell above.
    ClientStateCell client = make_client_state(replica, "STEAM_5");
};

TEST_F(ClientEvents, EntityHandlersReceiveTheirArgumentsInOrder) {
    const std::string path = write("mob.lua", R"lua(
function on_render(e, cs, frame, gui) print("render", entity_id(e), player_of(cs), frame_id(frame), gui_tag(gui)) return event.CANCEL end
function on_observe(e, cs, gui) print("observe", entity_id(e), replica_name(cs), gui_tag(gui)) rename_replica(cs, "Seen") return event.ACCEPT end
)lua");
    // One dispatcher serves both calls, so the script is loaded from the temporary folder through
    // options().
    ScriptEventSink sink(options());
    const auto prefab = entity_prefab(path);
    const EntityCell mob = entity(prefab, 42);

    // on_render returns CANCEL, so the call returns true. The printed fields are tab-separated in
    // argument order: entity, client state, frame and gui.
    EXPECT_TRUE(sink.entity_client_event(prefab, mob, EntityClientEvent::Render{frame, gui}, client));
    EXPECT_EQ(out, "render\t42\tSTEAM_5\t5\t77\n");
    out.clear();
    // on_observe returns ACCEPT, so the call returns false; the call passes three arguments and
    // there is no frame.
    EXPECT_FALSE(sink.entity_client_event(prefab, mob, EntityClientEvent::Observe{gui}, client));
    EXPECT_EQ(out, "observe\t42\tReplica\t77\n");
    // The handler got the client's own cell, borrowed nothing across the call, and changed the replica.
    EXPECT_EQ(replica.borrow()->world.name, "Seen");
    // Taking a mutable borrow of the client cell after the call shows that no borrow of it was
    // left open.
    EXPECT_TRUE(client.try_borrow_mut().ok());
}

TEST_F(ClientEvents, VoxelHandlersReceiveTheirArgumentsInOrder) {
    const std::string path = write("lamp.lua", R"lua(
function on_render(v, l, fake, frame, cs)
  print("render", variant_name(v), loc_text(l), fake == nil and "()" or fake_text(fake), frame_id(frame), player_of(cs))
  return event.ACCEPT
end
function on_interacting(v, l, e, gui, cs) print("interacting", loc_text(l), entity_id(e), gui_tag(gui), player_of(cs)) return event.CANCEL end
)lua");
    ScriptEventSink sink(options());
    // The East variant checks that the variant handle a script receives still reports its prefab's
    // identifier.
    const auto v = voxel("Lamp:Test", path, VoxelRotation::East);
    // Negative coordinates check that signs reach loc_text unchanged.
    const VoxelLocation at{-1, 2, -33};

    // With no fake render, the script receives nil and prints "()"; it returns ACCEPT, so the call
    // returns false.
    EXPECT_FALSE(sink.voxel_client_event(v, at, VoxelClientEvent::Render{std::nullopt, frame}, client));
    EXPECT_FALSE(sink.voxel_client_event(
        v, at, VoxelClientEvent::Render{FakeRender{{0.5f, 0.25f, 1.0f, 0.75f}, VoxelRotation::East}, frame}, client));
    // The interacting entity is made from the same script file with id 9; that handler returns
    // CANCEL, so this call alone returns true.
    EXPECT_TRUE(sink.voxel_client_event(v, at, VoxelClientEvent::Interacting{entity(entity_prefab(path), 9), gui},
                                        client));
    EXPECT_EQ(out,
              "render\tLamp:Test\t-1,2,-33\t()\t5\tSTEAM_5\n"
              "render\tLamp:Test\t-1,2,-33\t0.50 0.25 1.00 0.75 " +
                  std::to_string(static_cast<int>(VoxelRotation::East)) +
                  "\t5\tSTEAM_5\n"
                  "interacting\t-1,2,-33\t9\t77\tSTEAM_5\n");
}

TEST_F(ClientEvents, FailuresArePrintedUnderTheClientPrefix) {
    struct Row {
        bool voxel;  // else entity
        bool render;  // else Interacting / Observe
        // The Lua source written to the row's own file.
        const char* source;
        std::string printed;  // "" = nothing; "@" replaced by the script path
    };
    // A missing handler name is skipped silently, but a handler with that name and the wrong
    // parameter count is reported; nil or non-EventResponse returns, runtime errors and syntax
    // errors are each printed under the entity or voxel head.
    const std::vector<Row> rows = {
        // No handler of that name: not called, nothing printed.
        {false, false, "function on_render(e, cs, frame, gui) return event.CANCEL end\n", ""},
        {true, false, "function on_render(v, l, f, frame, cs) return event.CANCEL end\n", ""},
        {false, true, "function on_render(e, cs, frame, gui) end\n",
         "Entity Render Call error: function 'on_render' returned nil, expected EventResponse"},
        {false, false, "function on_observe(e, cs) return event.CANCEL end\n",
         "Entity Observe Call error: Function not found: on_observe with 3 parameters"},
        // The entity's four-argument on_render is not the voxel's five-argument one.
        {true, true, "function on_render(e, cs, frame, gui) return event.CANCEL end\n",
         "Voxel Render Call error: Function not found: on_render with 5 parameters"},
        {true, false, "function on_interacting(v, l, e, gui, cs) error('no window') end\n",
         "Voxel Interacting Call error: @:1: no window"},
        {true, true, "function on_render(v, l, f, frame, cs) return 1 end\n",
         "Voxel Render Call error: function 'on_render' returned integer, expected EventResponse"},
        {false, true, "function on_render(e, cs, frame, gui\n", "Entity Script Compilation Error: 'Compilation error: "},
    };
    ScriptEventSink sink(options());
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.source);
        // Each row writes its own numbered file, s0.lua, s1.lua and so on, so no row can pick up a
        // script another row compiled.
        const std::string path = write("s" + std::to_string(n++) + ".lua", row.source);
        out.clear();
        // Starting from true means a row passes only if the dispatch call itself returns false.
        bool cancelled = true;
        if (row.voxel) {
            const auto v = voxel("V:Test", path);
            // Voxel rows use the default location; an interacting row passes an entity with id 1
            // built from the same script.
            cancelled = row.render ? sink.voxel_client_event(v, {}, VoxelClientEvent::Render{std::nullopt, frame}, client)
                                   : sink.voxel_client_event(v, {}, VoxelClientEvent::Interacting{entity(entity_prefab(path), 1), gui},
                                                             client);
        } else {
            const auto prefab = entity_prefab(path);
            cancelled = row.render ? sink.entity_client_event(prefab, entity(prefab, 1), EntityClientEvent::Render{frame, gui}, client)
                                   : sink.entity_client_event(prefab, entity(prefab, 1), EntityClientEvent::Observe{gui}, client);
        }
        // Every row, whether the handler is missing or failing, counts as not cancelled.
        EXPECT_FALSE(cancelled);
        std::string expected = row.printed;
        // Only the first '@' is replaced: "@:1: no window" becomes the script path followed by
        // ":1: no window".
        if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, path);
        if (expected.starts_with("Entity Script Compilation Error")) {
            // The engine's text sits between the head and the path line.
            EXPECT_EQ(out.rfind("Error executing on_client_event script: " + expected, 0), 0u) << out;
            EXPECT_TRUE(out.ends_with("'\n    at " + path + "\n")) << out;
        } else {
            EXPECT_EQ(out, expected.empty() ? "" : client_failure(expected, path));
        }
    }
}

TEST_F(ClientEvents, AFrameTargetKeptPastItsCallIsDead) {
    // keep.lua returns one table, and the mob script stores the frame in it through import, so the
    // stored frame carries over from one render call to the next.
    write("keep.lua", "return {}\n");
    const std::string path = write("mob.lua", R"lua(
local store = import("keep")
function on_render(e, cs, frame, gui)
  if store.frame ~= nil then print("old", frame_id(store.frame)) end
  store.frame = frame
  print("new", frame_id(frame))
  return event.ACCEPT
end
)lua");
    ScriptEventSink sink(options());
    const auto prefab = entity_prefab(path);
    const EntityCell mob = entity(prefab, 1);
    {
        // The first frame lives only in this block, and its render call ends before the second
        // call begins.
        RenderFrame first{11, 0, 0};
        EXPECT_FALSE(sink.entity_client_event(prefab, mob, EntityClientEvent::Render{first, gui}, client));
        EXPECT_EQ(out, "new\t11\n");
    }
    out.clear();
    RenderFrame second{12, 0, 0};
    EXPECT_FALSE(sink.entity_client_event(prefab, mob, EntityClientEvent::Render{second, gui}, client));
    EXPECT_EQ(out, client_failure("Entity Render Call error: " + path +
                                      ":4: frame target used outside its render call",
                                  path));
}

TEST_F(ClientEvents, ClientAndServerEventsShareTheThreadsContexts) {
    // Each script holds one server handler and one client handler, and every handler returns
    // CANCEL, so each dispatch below returns true.
    const std::string lamp = write("lamp.lua", R"lua(
function on_tick(v, l, gs) return event.CANCEL end
function on_render(v, l, f, frame, cs) return event.CANCEL end
)lua");
    const std::string mob = write("mob.lua", R"lua(
function on_tick(e, gs) return event.CANCEL end
function on_observe(e, cs, gui) return event.CANCEL end
)lua");
    ScriptEventSink sink(options());
    const auto v = voxel("Lamp:Test", lamp);
    const auto prefab = entity_prefab(mob);
    const auto m = entity(prefab, 1);
    EXPECT_TRUE(sink.voxel_event(v, {}, VoxelEvent::Tick{}, replica));
    EXPECT_TRUE(sink.voxel_client_event(v, {}, VoxelClientEvent::Render{std::nullopt, frame}, client));
    EXPECT_TRUE(sink.entity_client_event(prefab, m, EntityClientEvent::Observe{gui}, client));
    EXPECT_TRUE(sink.entity_event(prefab, m, EntityEvent::Tick{}, replica));
    // One compilation per context after four calls shows that the server tick and the client event
    // for the same script share one compiled script.
    EXPECT_EQ(sink.voxel_context().compilations(), 1u);
    EXPECT_EQ(sink.entity_context().compilations(), 1u);

    // A watcher change seen by a client event empties the voxel cache for both sides; the entity
    // cache stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A second prefab made from the same lamp file, after the pause, is what the voxel side sees
    // as a change.
    const auto late = voxel("Late:Test", lamp);
    EXPECT_TRUE(sink.voxel_client_event(late, {}, VoxelClientEvent::Render{std::nullopt, frame}, client));
    // After the flush, the client render compiled the script again and this server tick reused it,
    // which leaves the count at 2, not 3.
    EXPECT_TRUE(sink.voxel_event(v, {}, VoxelEvent::Tick{}, replica));
    EXPECT_EQ(sink.voxel_context().flushes(), 1u);
    EXPECT_EQ(sink.voxel_context().compilations(), 2u);
    EXPECT_EQ(sink.entity_context().flushes(), 0u);
    // No call in this test printed anything, so every lookup found its handler.
    EXPECT_EQ(out, "");

    // The static entry points run through the thread's own dispatcher, server and client alike.
    ScriptEventSink& mine = thread_script_events();
    // The thread's dispatcher may already hold compilations from earlier calls, so the count is
    // taken relative to this starting value.
    const auto before = mine.voxel_context().compilations();
    EXPECT_TRUE(VoxelVariant::on_event(v, {}, VoxelEvent::Tick{}, replica));
    EXPECT_TRUE(VoxelVariant::on_client_event(v, {}, VoxelClientEvent::Render{std::nullopt, frame}, client));
    EXPECT_TRUE(EntityPrefab::on_client_event(prefab, m, EntityClientEvent::Observe{gui}, client));
    // Only one new compilation is counted: the voxel tick and the voxel render share one, and the
    // entity observe is counted in the entity context.
    EXPECT_EQ(mine.voxel_context().compilations(), before + 1);
}

// ---- the frame's script steps ------------------------------------------------------------------

// Records what a pass sends, and checks that nothing is borrowed while it is sent.
struct RecordingSink : ClientEventSink {
    // One record per event: the handler name, with the variant name added for voxels, plus the
    // location, the fake render and the entity id.
    struct Sent {
        std::string what;
        VoxelLocation location;
        std::optional<FakeRender> fake;
        std::uint64_t entity = 0;
    };
    std::vector<Sent> sent;
    // Set by the fixture so that check() can also probe the replica's borrow.
    GameStateCell replica;
    // The value every event returns; true plays the part of a handler that cancelled.
    bool answer = false;
    // Once any event sees a borrow, this stays false.
    bool borrows_free = true;

    // A successful mutable try on the client and replica cells is the probe that nothing is
    // borrowed at that moment.
    void check(const ClientStateCell& client) {
        borrows_free = borrows_free && client.try_borrow_mut().ok() && replica.try_borrow_mut().ok();
    }
    // A Render event copies its fake render, and an Interacting event copies its entity id; voxel
    // records are named like "on_render Lamp:Test".
    bool voxel_client_event(const VoxelVariantHandle& voxel, const VoxelLocation& location,
                            const VoxelClientEvent& event, const ClientStateCell& client) override {
        check(client);
        Sent s{std::string(event.handler()) + " " + variant_name(voxel), location, std::nullopt, 0};
        if (const auto* r = std::get_if<VoxelClientEvent::Render>(&event.kind)) s.fake = r->fake;
        if (const auto* i = std::get_if<VoxelClientEvent::Interacting>(&event.kind)) s.entity = i->entity.borrow()->id.value;
        sent.push_back(std::move(s));
        return answer;
    }
    // Entity records keep only the handler name and the entity id, and the location stays at its
    // default.
    bool entity_client_event(const std::shared_ptr<const EntityPrefab>&, const EntityCell& entity,
                             const EntityClientEvent& event, const ClientStateCell& client) override {
        check(client);
        sent.push_back({std::string(event.handler()), {}, std::nullopt, entity.borrow()->id.value});
        return answer;
    }
};

class ClientFrame : public ClientEvents {
protected:
    // The lamp renders and the stone does not. Two air-filled chunks are loaded; a location
    // outside them, such as {0, 1000, 0}, has no chunk.
    void SetUp() override {
        ClientEvents::SetUp();
        // The recorder probes the same replica cell that the pass reads.
        recorder.replica = replica;
        lamp = content.add_voxel(test::voxel_builder("Lamp:Test").with_render());
        stone = content.add_voxel("Stone:Test");
        // The mutable borrow of the replica is held only until SetUp returns.
        auto g = replica.borrow_mut();
        for (const ChunkLocation at : {ChunkLocation{0, 0, 0}, ChunkLocation{-1, 0, 2}})
            g->world.chunks.emplace(at, Chunk(at, content.air_variant()));
    }
    // Writes into the replica's world, so the location must lie in one of the chunks loaded in
    // SetUp.
    void set(VoxelLocation at, const VoxelVariantHandle& v) { replica.borrow_mut()->world.set_voxel(at, v); }
    // The world assigns the id, and the test compares it with what the events carry.
    EntityId spawn(const std::shared_ptr<const EntityPrefab>& prefab) {
        Entity e;
        e.prefab = prefab;
        return replica.borrow_mut()->world.spawn_entity(std::move(e));
    }

    test::TestContent content;
    std::shared_ptr<const VoxelPrefab> lamp, stone;
    RecordingSink recorder;
};

TEST_F(ClientFrame, RenderPassReachesVoxelsEntitiesAndCommandsInThatOrder) {
    // The recorder never runs scripts, so this path need not exist.
    const auto mob = entity_prefab("./mods/mob.lua");
    const EntityId a = spawn(mob);
    const EntityId b = spawn(mob);
    set({3, 4, 5}, lamp->get_variant());
    set({-32, 31, 64}, lamp->get_variant(VoxelRotation::North));
    set({7, 7, 7}, stone->get_variant());  // does not render, but the pass is told to reach it
    // Each command holds a variant, a location, a tint and a further number. The fake render that
    // a handler sees combines the tint with the variant's rotation.
    client.borrow_mut()->render_commands = {
        {lamp->get_variant(VoxelRotation::West), {100, 0, 0}, {0.1f, 0.2f, 0.3f, 0.4f}, 2.0f},
        {stone->get_variant(), {101, 0, 0}, {1, 1, 1, 1}, 1.0f},  // its prefab does not render: no event
        {nullptr, {102, 0, 0}, {1, 1, 1, 1}, 1.0f},
    };
    // The stone is reached even though it does not render, while {0, 1000, 0} is skipped because
    // no chunk is loaded there. That gives three voxel events.
    const std::vector<VoxelLocation> drawn = {{3, 4, 5}, {-32, 31, 64}, {7, 7, 7}, {0, 1000, 0}};  // the last: no chunk

    ScopedClientEventSink installed(recorder);
    const RenderPass pass = send_render_events(client, frame, gui, drawn);
    // The counts come out as 3 voxels, 2 entities and 1 command: the stone command and the null
    // command send nothing, yet the pass still takes all three.
    EXPECT_EQ(pass.sent.voxels, 3u);
    EXPECT_EQ(pass.sent.entities, 2u);
    EXPECT_EQ(pass.sent.commands, 1u);
    EXPECT_EQ(pass.commands.size(), 3u) << "every command is taken, to be drawn";
    EXPECT_TRUE(recorder.borrows_free);
    EXPECT_TRUE(client.borrow()->render_commands.empty());

    // Entity events are collapsed to "entity" because only their set of ids is checked, not their
    // order relative to each other.
    std::vector<std::string> order;
    std::set<std::uint64_t> entities;
    for (const auto& s : recorder.sent) {
        if (s.what == "on_render") {
            entities.insert(s.entity);
            order.push_back("entity");
        } else {
            order.push_back(s.what + " " + loc_text(s.location) + (s.fake ? " fake" : ""));
        }
    }
    EXPECT_EQ(entities, (std::set<std::uint64_t>{a.value, b.value}));
    EXPECT_EQ(order, (std::vector<std::string>{"on_render Lamp:Test 3,4,5", "on_render Lamp:Test -32,31,64",
                                               "on_render Stone:Test 7,7,7", "entity", "entity",
                                               "on_render Lamp:Test 100,0,0 fake"}));
    // The tint and the West rotation come from the first command, and the first record, a world
    // voxel, has no fake.
    const FakeRender preview{{0.1f, 0.2f, 0.3f, 0.4f}, VoxelRotation::West};
    EXPECT_EQ(recorder.sent.back().fake, preview);
    EXPECT_EQ(recorder.sent.front().fake, std::nullopt);

    // The commands were taken: the next pass draws only the world.
    recorder.sent.clear();
    // The queue was emptied by the first pass, so this pass takes no commands.
    EXPECT_EQ(send_render_events(client, frame, gui, drawn).commands.size(), 0u);
}

// What the world's voxels and entities queue while the pass runs is drawn in that same pass; what
// the queued voxels' own handlers queue waits for the next.
TEST_F(ClientFrame, CommandsQueuedByRenderHandlersAreTakenInTheSamePass) {
    // Each voxel event queues one more command: a world voxel queues one at y+1, and a preview
    // queues one at y+2. The lamp at 3,4,5 queues 3,5,5, which is taken in the same pass; that
    // preview then queues 3,7,5, which is left for the next pass.
    struct Queueing : RecordingSink {
        ClientStateCell client;
        VoxelVariantHandle voxel;
        bool voxel_client_event(const VoxelVariantHandle& v, const VoxelLocation& at, const VoxelClientEvent& event,
                                const ClientStateCell& c) override {
            // std::get assumes that only Render events reach this sink here.
            const bool preview = std::get<VoxelClientEvent::Render>(event.kind).fake.has_value();
            // Writes into the client's own command queue while the pass is running.
            client.borrow_mut()->render_commands.push_back({voxel, {at.x, at.y + (preview ? 2 : 1), at.z}, {1, 1, 1, 1}, 1});
            return RecordingSink::voxel_client_event(v, at, event, c);
        }
    } queueing;
    queueing.replica = replica;
    queueing.client = client;
    queueing.voxel = lamp->get_variant();
    set({3, 4, 5}, lamp->get_variant());
    const std::vector<VoxelLocation> drawn = {{3, 4, 5}};

    ScopedClientEventSink installed(queueing);
    const RenderPass pass = send_render_events(client, frame, gui, drawn);
    // Only the command queued by the world voxel's handler was taken in this pass.
    ASSERT_EQ(pass.commands.size(), 1u);
    EXPECT_EQ(loc_text(pass.commands[0].location), "3,5,5");
    // The command queued by the preview's handler is still waiting in the client state.
    ASSERT_EQ(client.borrow()->render_commands.size(), 1u);
    EXPECT_EQ(loc_text(client.borrow()->render_commands[0].location), "3,7,5");
}

TEST_F(ClientFrame, PassWaitsWhileTheReplicaIsInUse) {
    set({3, 4, 5}, lamp->get_variant());
    client.borrow_mut()->render_commands.push_back({lamp->get_variant(), {0, 0, 0}, {1, 1, 1, 1}, 1.0f});
    const std::vector<VoxelLocation> drawn = {{3, 4, 5}};
    ScopedClientEventSink installed(recorder);
    {
        // Holding the replica mutably plays the part of an update in progress, and the pass must
        // send nothing while it is held.
        auto applying = replica.borrow_mut();  // an update being applied
        const RenderPass pass = send_render_events(client, frame, gui, drawn);
        EXPECT_EQ(pass.sent.voxels + pass.sent.entities + pass.sent.commands, 0u);
        // No commands are taken while the replica is busy, so none are lost.
        EXPECT_TRUE(pass.commands.empty());
    }
    EXPECT_EQ(client.borrow()->render_commands.size(), 1u);  // kept for the next pass
    // Once the borrow is released, the next pass sends the command it kept.
    EXPECT_EQ(send_render_events(client, frame, gui, drawn).sent.commands, 1u);
}

TEST_F(ClientFrame, ObserveGoesToTheLocalPlayersEntityOnly) {
    const auto mob = entity_prefab("./mods/mob.lua");
    const EntityId mine = spawn(mob);
    const EntityId other = spawn(mob);
    ScopedClientEventSink installed(recorder);

    struct Row {
        const char* name;
        std::function<void(World&)> players;
        std::optional<std::uint64_t> observed;
    };
    // send_observe returns true only when "STEAM_5" maps to an entity present in the replica. The
    // rows cover an absent key, a mapping to no entity, and an id that was never spawned (12345).
    const std::vector<Row> rows = {
        {"mapped", [&](World& w) { w.players = {{"STEAM_5", mine}, {"STEAM_6", other}}; }, mine.value},
        {"not in the mapping", [&](World& w) { w.players = {{"STEAM_6", other}}; }, std::nullopt},
        {"mapped to no entity", [&](World& w) { w.players = {{"STEAM_5", std::nullopt}}; }, std::nullopt},
        {"entity gone", [&](World& w) { w.players = {{"STEAM_5", EntityId{12345}}}; }, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The mutable borrow of the replica ends with this statement, before send_observe reads
        // it.
        row.players(replica.borrow_mut()->world);
        recorder.sent.clear();
        EXPECT_EQ(send_observe(client, gui), row.observed.has_value());
        if (row.observed) {
            ASSERT_EQ(recorder.sent.size(), 1u);
            EXPECT_EQ(recorder.sent[0].what, "on_observe");
            EXPECT_EQ(recorder.sent[0].entity, *row.observed);
        } else {
            EXPECT_TRUE(recorder.sent.empty());
        }
    }
    EXPECT_TRUE(recorder.borrows_free);
}

TEST_F(ClientFrame, InteractingAnswersForTheReplicasVoxel) {
    set({3, 4, 5}, lamp->get_variant());
    ScopedClientEventSink installed(recorder);
    // The interacting player is entity 8, and the recorder records that id.
    const auto player = EntityHandle::make("Entity", entity(entity_prefab("./mods/mob.lua"), 8));
    const auto cs = modules::client_state_handle(client);

    // A sink answer of true maps to Cancel, and false maps to Accept.
    recorder.answer = true;
    EXPECT_EQ(modules::interacting({3, 4, 5}, player, gui, cs), EventResponse::Cancel);
    ASSERT_EQ(recorder.sent.size(), 1u);
    EXPECT_EQ(recorder.sent[0].what, "on_interacting Lamp:Test");
    EXPECT_EQ(recorder.sent[0].entity, 8u);
    EXPECT_TRUE(recorder.borrows_free);
    recorder.answer = false;
    EXPECT_EQ(modules::interacting({3, 4, 5}, player, gui, cs), EventResponse::Accept);

    // No chunk loaded there: ACCEPT without any script.
    recorder.sent.clear();
    recorder.answer = true;
    // With no chunk at this location there is no voxel, so the answer is Accept and no event is
    // sent.
    EXPECT_EQ(modules::interacting({0, 1000, 0}, player, gui, cs), EventResponse::Accept);
    EXPECT_TRUE(recorder.sent.empty());
}

TEST_F(ClientFrame, WorldVoxelsGetUnitAndPreviewsAFakeRender) {
    // A real script runs through the whole pass: the world voxel gets nil for its fake, and the
    // queued command gets its tint together with the variant's South rotation.
    const std::string path = write("lamp.lua", R"lua(
function on_render(v, l, fake, frame, cs)
  print(loc_text(l), fake == nil and "()" or fake_text(fake), frame_id(frame))
  return event.CANCEL
end
)lua");
    const auto scripted = voxel("Lamp:Scripted", path, VoxelRotation::South);
    set({1, 1, 1}, scripted);
    client.borrow_mut()->render_commands.push_back({scripted, {9, 9, 9}, {1.0f, 0.5f, 0.5f, 0.5f}, 1.0f});
    ScriptEventSink sink(options());
    ScopedClientEventSink installed(sink);
    // World voxels are sent before commands, so "1,1,1" is printed before "9,9,9"; both calls
    // print frame 5.
    send_render_events(client, frame, gui, std::vector<VoxelLocation>{{1, 1, 1}});
    EXPECT_EQ(out, "1,1,1\t()\t5\n9,9,9\t1.00 0.50 0.50 0.50 " +
                       std::to_string(static_cast<int>(VoxelRotation::South)) + "\t5\n");
}

}  // namespace
}  // namespace kest
