// Handler dispatch with real Lua scripts in a temporary mods folder.
#include "support/script_fixture.hpp"
#include "dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "modules/event.hpp"
#include "modules/handles.hpp"
#include "modules/world.hpp"
#include "physics_world.hpp"
#include "support/generation_fixture.hpp"
#include "support/jumping_cpu_clock.hpp"
#include "support/long_walks.hpp"
#include "util/thread_cpu_clock.hpp"

namespace kest {
namespace {

namespace fs = std::filesystem;
using modules::EntityHandle;
using modules::GameStateHandle;

// How often `part` stands in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Voxels that the test native `message_voxel` can reach, by x coordinate.
std::map<std::int64_t, VoxelVariantHandle>& reachable_voxels() {
    static std::map<std::int64_t, VoxelVariantHandle> voxels;
    return voxels;
}

std::string loc_text(VoxelLocation l) {
    return std::to_string(l.x) + "," + std::to_string(l.y) + "," + std::to_string(l.z);
}
std::string variant_name(const VoxelVariantHandle& v) { return v->prefab->identifier.identifier(); }
std::int64_t entity_id(const EntityHandle& e) { return static_cast<std::int64_t>(e.read()->id.value); }
void move_entity(const EntityHandle& e, double x) { e.write()->position.x = x; }
std::string world_name(const GameStateHandle& gs) { return gs.read()->world.name; }
void rename_world(const GameStateHandle& gs, std::string name) { gs.write()->world.name = std::move(name); }
std::int64_t side_index(VoxelDirection d) { return static_cast<std::int64_t>(d); }
std::int64_t quantity(const ItemStack& s) { return s.quantity; }
void set_quantity(ItemStack& s, std::int64_t q) { s.quantity = static_cast<std::uint32_t>(q); }
std::int64_t meta_size(const MetaDataContainer& m) { return static_cast<std::int64_t>(m.size()); }
std::int64_t depth() { return event_depth(); }
// Waits without using the processor, as a thread of a busy machine waits for its turn.
void wait_ms(std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
// As a shared virtual machine's host takes the processor away at times: the thread waits, and its
// CPU clock (a test::JumpingCpuClock) jumps twice as far meanwhile.
void stall_ms(std::int64_t ms) {
    test::JumpingCpuClock::jump(std::chrono::milliseconds(2 * ms));
    wait_ms(ms);
}

// Work in C that a run is charged one call for: spins the thread until its CPU clock has advanced
// `us` microseconds. The work of all calls is added up in spun(); a jump of the clock only ends a
// spin sooner, so that figure is never more than the thread really ran.
std::chrono::microseconds& spun() {
    thread_local std::chrono::microseconds total{};
    return total;
}
void spin_us(std::int64_t us) {
    const auto until = thread_cpu_time() + std::chrono::microseconds(us);
    while (thread_cpu_time() < until) {
    }
    spun() += std::chrono::microseconds(us);
}

// The entity a test moves with `physics`, and the calls of a walk that ran to their end.
EntityCell& walker_cell() {
    static EntityCell cell;
    return cell;
}
EntityHandle walker(const GameStateHandle&) { return modules::entity_handle(walker_cell()); }
int& walks_done() {
    thread_local int n = 0;
    return n;
}
void walked() { ++walks_done(); }

// Sends a Message to a reachable voxel through the thread's sink, as the voxel module will.
bool message_voxel(const GameStateHandle& gs, std::int64_t x, std::string type, modules::ScriptValue message) {
    auto it = reachable_voxels().find(x);
    if (it == reachable_voxels().end()) throw modules::ScriptError("no voxel there");
    const VoxelVariantHandle voxel = it->second;
    return send_voxel_event(voxel, VoxelLocation{x, 0, 0}, VoxelEvent::Message{std::move(message), std::move(type)},
                            gs.cell);
}

// Sends Tick to an entity; the entity's borrow is released before the handler runs.
bool tick_entity(const GameStateHandle& gs, const EntityHandle& e) {
    std::shared_ptr<const EntityPrefab> prefab = e.read()->prefab;
    return send_entity_event(prefab, e.cell, EntityEvent::Tick{}, gs.cell);
}

const modules::ModuleTable& probe_module() {
    static const modules::ModuleTable table = [] {
        modules::ModuleBuilder m("probe");
        m.fn<&loc_text>("loc_text", {"location"});
        m.fn<&variant_name>("variant_name", {"voxel"});
        m.fn<&entity_id>("entity_id", {"entity"});
        m.fn<&move_entity>("move_entity", {"entity", "x"});
        m.fn<&world_name>("world_name", {"game_state"});
        m.fn<&rename_world>("rename_world", {"game_state", "name"});
        m.fn<&side_index>("side_index", {"side"});
        m.fn<&quantity>("quantity", {"stack"});
        m.fn<&set_quantity>("set_quantity", {"stack", "q"});
        m.fn<&meta_size>("meta_size", {"metadata"});
        m.fn<&depth>("depth", {});
        m.fn<&wait_ms>("wait", {"ms"});
        m.fn<&stall_ms>("stall", {"ms"});
        m.fn<&spin_us>("spin", {"us"});
        m.fn<&walker>("walker", {"game_state"});
        m.fn<&walked>("walked", {});
        m.fn<&message_voxel>("message_voxel", {"game_state", "x", "type", "message"});
        m.fn<&tick_entity>("tick_entity", {"game_state", "entity"});
        return m.build();
    }();
    return table;
}

std::shared_ptr<const modules::ApiRegistry> probe_api() {
    static const auto api = kest::test::standard_api_with(probe_module());
    return api;
}

class Dispatch : public kest::test::ScriptFixture {
protected:
    Dispatch() : ScriptFixture("kest_dispatch_") {}
    void SetUp() override {
        ScriptFixture::SetUp();
        reachable_voxels().clear();
    }
    void TearDown() override {
        reachable_voxels().clear();
        ScriptFixture::TearDown();
    }

    DispatchOptions options(int max_depth = kMaxEventDepth) {
        DispatchOptions o = options_for(probe_api());
        o.max_depth = max_depth;
        return o;
    }
    // The same under the game's own limits of a run and of a tick.
    DispatchOptions options_with_game_limits() {
        const DispatchOptions game;
        DispatchOptions o = options();
        o.engine.time_limit = game.engine.time_limit;
        o.engine.instruction_budget = game.engine.instruction_budget;
        o.tick_script_budget = game.tick_script_budget;
        return o;
    }
    // Runs `body` as the tick handler of voxel `name` (compiled before the tick, from `file`) at
    // three places in one tick under `o`, from a cleared output and spin count.
    void three_runs_in_a_tick(const std::string& file, const std::string& name, const std::string& body,
                              const DispatchOptions& o) {
        const std::string path = write(file, "function on_tick(v, l, gs)\n" + body + "\nreturn event.ACCEPT\nend\n");
        ScriptEventSink sink(o);
        const auto handler = voxel(name, path);
        EXPECT_TRUE(sink.voxel_receives(*handler->prefab, VoxelEvent::Tick{}));
        out.clear();
        spun() = {};
        sink.tick_started();
        for (std::int64_t x = 0; x < 3; ++x) EXPECT_FALSE(sink.voxel_event(handler, {x, 0, 0}, VoxelEvent::Tick{}, game));
        sink.tick_finished();
    }

    VoxelVariantHandle voxel(const std::string& identifier, const std::string& path) {
        auto prefab = voxel_prefab(identifier, Reloader::unwatched(path));
        prefabs.push_back(prefab);
        return prefab->get_variant();
    }

    GameStateCell game = make_game_state(World::create("Overworld", 1), std::make_shared<const Assets>());
};

// Fills the chunk at the origin of `world` with a new voxel type that ticks, with the script at `path`.
std::shared_ptr<const VoxelPrefab> fill_chunk(const GameStateCell& world, const std::string& identifier,
                                              const std::string& path) {
    auto prefab = VoxelPrefab::create(Reloader::unwatched(path));
    prefab->identifier = VoxelIdentifier(identifier);
    prefab->default_variant = WeakVoxelVariant{prefab->identifier};
    prefab->does_tick = true;
    auto g = world.borrow_mut();
    g->world.chunks.insert_or_assign(ChunkLocation{}, Chunk(ChunkLocation{}, prefab->get_variant()))
        .first->second.rebuild_sets();
    return prefab;
}

std::string failure(const std::string& text, const std::string& path) {
    return "Error executing on_event script: " + text + "\n    at " + path + "\n";
}

TEST_F(Dispatch, HandlerAnswersAndFailuresTable) {
    struct Row {
        const char* source;
        bool cancelled;
        std::string printed;  // "" = nothing; "@" replaced by the script path
    };
    const std::vector<Row> rows = {
        {"local x = 1\n", false, ""},
        {"function on_break(v, l, o, e, gs) return event.CANCEL end\n", false, ""},  // no on_tick: not called
        {"function on_tick(v, l, gs) return event.CANCEL end\n", true, ""},
        {"function on_tick(v, l, gs) return event.ACCEPT end\n", false, ""},
        {"function on_tick(v, l, gs) end\n", false,
         "Voxel Tick Call error: function 'on_tick' returned nil, expected EventResponse"},
        {"function on_tick(v, l, gs) return 1 end\n", false,
         "Voxel Tick Call error: function 'on_tick' returned integer, expected EventResponse"},
        {"function on_tick(v, l) return event.CANCEL end\n", false,
         "Voxel Tick Call error: Function not found: on_tick with 3 parameters"},
        {"function on_tick(v, l, gs) error('boom') end\n", false, "Voxel Tick Call error: @:1: boom"},
        {"error('top')\nfunction on_tick(v, l, gs) return event.CANCEL end\n", false,
         "Voxel Tick Call error: @:1: top"},
        // Definitions the handler scan finds but the top level, when it runs, does not make.
        {"goto skip\nfunction on_tick(v, l, gs) return event.CANCEL end\n::skip::\n", false,
         "Voxel Tick Call error: Function not found: on_tick with 3 parameters"},
        {"local _ENV = {event = event}\nfunction on_tick(v, l, gs) return event.CANCEL end\n", false,
         "Voxel Tick Call error: Function not found: on_tick with 3 parameters"},
        {"function on_tick(v, l, gs) return event.CANCEL end\non_tick = nil\n", false,
         "Voxel Tick Call error: Function not found: on_tick with 3 parameters"},
    };
    ScriptEventSink sink(options());
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.source);
        const std::string path = write("v" + std::to_string(n++) + ".lua", row.source);
        out.clear();
        EXPECT_EQ(sink.voxel_event(voxel("Lamp:Test", path), {1, 2, 3}, VoxelEvent::Tick{}, game), row.cancelled);
        std::string expected = row.printed;
        if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, path);
        EXPECT_EQ(out, expected.empty() ? "" : failure(expected, path));
    }
}

// Each run of a tick gets the game state it was sent, also when a tick sees two, and the engines
// hold on to none after the runs, so one the world lets go is gone.
TEST_F(Dispatch, EveryRunOfATickGetsItsOwnGameStateAndNoneOutlivesTheTick) {
    const std::string path = write("name.lua", "function on_tick(v, l, gs) print(world_name(gs)) return event.ACCEPT end\n");
    const std::string entity_path = write("mob.lua", "function on_tick(e, gs) print(world_name(gs)) return event.ACCEPT end\n");
    GameStateCell other = make_game_state(World::create("Other", 2), std::make_shared<const Assets>());
    const auto lamp = voxel("Lamp:Test", path);
    const auto prefab = entity_prefab(entity_path);
    const auto mob = entity(prefab, 1);
    // What is looked at is which game state each run gets, not the tick's script time: the engines
    // and scripts are made before the ticks, and the ticks' budget is far beyond what a busy
    // machine's clock can charge these runs.
    DispatchOptions o = options();
    o.tick_script_budget = std::chrono::seconds(10);
    ScriptEventSink sink(o);
    EXPECT_FALSE(sink.voxel_event(lamp, {1, 2, 3}, VoxelEvent::Tick{}, game));
    EXPECT_FALSE(sink.entity_event(prefab, mob, EntityEvent::Tick{}, game));
    for (int tick = 0; tick < 2; ++tick) {
        out.clear();
        sink.tick_started();
        for (const GameStateCell* g : {&game, &other, &game}) {
            EXPECT_FALSE(sink.voxel_event(lamp, {1, 2, 3}, VoxelEvent::Tick{}, *g));
            EXPECT_FALSE(sink.entity_event(prefab, mob, EntityEvent::Tick{}, *g));
        }
        sink.tick_finished();
        EXPECT_EQ(out, "Overworld\nOverworld\nOther\nOther\nOverworld\nOverworld\n");
    }
    const auto gone = game.downgrade(), other_gone = other.downgrade();
    game = {};
    other = {};
    lua_gc(sink.voxel_context().engine().state(), LUA_GCCOLLECT, 0);
    lua_gc(sink.entity_context().engine().state(), LUA_GCCOLLECT, 0);
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(other_gone.expired());
}

TEST_F(Dispatch, CompilationFailuresAreReportedOnEveryEvent) {
    ScriptEventSink sink(options());
    const std::string broken = write("broken.lua", "function on_tick(v, l, gs\n");
    const std::string missing = (dir / "missing.lua").string();
    for (const auto& path : {broken, missing}) {
        SCOPED_TRACE(path);
        auto v = voxel("Lamp:Test", path);
        for (int i = 0; i < 2; ++i) {
            out.clear();
            EXPECT_FALSE(sink.voxel_event(v, {}, VoxelEvent::Tick{}, game));
            const std::string head = "Error executing on_event script: Voxel Script Compilation Error: 'Compilation error: ";
            EXPECT_EQ(out.rfind(head, 0), 0u) << out;
            EXPECT_NE(out.find("'\n    at " + path + "\n"), std::string::npos) << out;
        }
    }
    EXPECT_EQ(sink.voxel_context().cached_scripts(), 0u);  // failures are never cached
    EXPECT_EQ(sink.voxel_context().compilations(), 4u);

    const auto prefab = entity_prefab(broken);
    out.clear();
    EXPECT_FALSE(sink.entity_event(prefab, entity(prefab, 1), EntityEvent::Tick{}, game));
    EXPECT_EQ(out.rfind("Error executing on_event script: Entity Script Compilation Error: 'Compilation error: ", 0), 0u)
        << out;
}

TEST_F(Dispatch, VoxelHandlersReceiveTheirArgumentsInOrder) {
    const std::string path = write("record.lua", R"lua(
function on_break(v, l, o, e, gs) print("break", variant_name(v), loc_text(l), loc_text(o), e and entity_id(e) or "()", world_name(gs)) return event.CANCEL end
function on_place(v, l, o, e, gs) print("place", loc_text(l), loc_text(o), e and entity_id(e) or "()", world_name(gs)) end
function on_random(v, l, gs) print("random", loc_text(l), world_name(gs)) return event.ACCEPT end
function on_tick(v, l, gs) print("tick", loc_text(l), world_name(gs)) return event.ACCEPT end
function on_interact(v, l, e, gs) print("interact", entity_id(e)) return event.CANCEL end
function on_insert(v, l, slot, stack, side, gs) print("insert", math.type(slot), slot, quantity(stack), side and side_index(side) or "()") set_quantity(stack, 1) return event.CANCEL end
function on_extract(v, l, slot, stack, side, gs) print("extract", slot, quantity(stack), side and side_index(side) or "()") return event.ACCEPT end
function on_message(v, l, t, m, gs) print("message", t, m.a, m[1], #m) return event.CANCEL end
function on_action(v, l, p, a, md, gs) print("action", p, a, meta_size(md)) return event.ACCEPT end
)lua");
    ScriptEventSink sink(options());
    const auto v = voxel("Lamp:Test", path);
    const EntityCell mob = entity(entity_prefab(path), 42);
    ItemStack stack;
    stack.quantity = 7;
    MetaDataContainer md;
    md.set("Text", MetaData::string("hi"));
    modules::ScriptValue::Table message;
    message.push_back({modules::ScriptValue{std::string("a")}, modules::ScriptValue{std::int64_t{5}}});
    message.push_back({modules::ScriptValue{std::int64_t{1}}, modules::ScriptValue{std::string("first")}});

    struct Row {
        VoxelEvent event;
        bool cancelled;
        std::string printed;
    };
    const VoxelLocation at{1, -2, 3};
    std::vector<Row> rows;
    rows.push_back({VoxelEvent::Break{at, mob}, true, "break\tLamp:Test\t1,-2,3\t1,-2,3\t42\tOverworld\n"});
    rows.push_back({VoxelEvent::Break{{1, -1, 3}, std::nullopt}, true, "break\tLamp:Test\t1,-2,3\t1,-1,3\t()\tOverworld\n"});
    rows.push_back({VoxelEvent::Place{{0, -2, 3}, std::nullopt}, false,
                    failure("Voxel Place Call error: function 'on_place' returned nil, expected EventResponse", path)});
    rows.back().printed = "place\t1,-2,3\t0,-2,3\t()\tOverworld\n" + rows.back().printed;
    rows.push_back({VoxelEvent::Random{}, false, "random\t1,-2,3\tOverworld\n"});
    rows.push_back({VoxelEvent::Tick{}, false, "tick\t1,-2,3\tOverworld\n"});
    rows.push_back({VoxelEvent::Interact{mob}, true, "interact\t42\n"});
    rows.push_back({VoxelEvent::InsertPossible{stack, 3, VoxelDirection::Top}, true, "insert\tinteger\t3\t7\t4\n"});
    rows.push_back({VoxelEvent::InsertPossible{stack, 0, std::nullopt}, true, "insert\tinteger\t0\t7\t()\n"});
    rows.push_back({VoxelEvent::ExtractPossible{stack, 1, VoxelDirection::Front}, false, "extract\t1\t7\t0\n"});
    rows.push_back({VoxelEvent::Message{modules::ScriptValue{message}, "greeting"}, true, "message\tgreeting\t5\tfirst\t1\n"});
    rows.push_back({VoxelEvent::Action{"STEAM_7", "open", md}, false, "action\tSTEAM_7\topen\t1\n"});

    for (const auto& row : rows) {
        SCOPED_TRACE(row.event.handler());
        out.clear();
        EXPECT_EQ(sink.voxel_event(v, at, row.event, game), row.cancelled);
        EXPECT_EQ(out, row.printed);
    }
    EXPECT_EQ(stack.quantity, 7u);  // the handler changed its own copy only
    EXPECT_EQ(sink.voxel_context().compilations(), 1u);
}

TEST_F(Dispatch, EntityHandlersActOnTheLiveEntity) {
    const std::string path = write("mob.lua", R"lua(
function on_tick(e, gs) move_entity(e, 2.5) rename_world(gs, "Changed") return event.ACCEPT end
function on_insert(e, slot, stack, gs) print("insert", slot, quantity(stack)) set_quantity(stack, 0) return event.CANCEL end
function on_action(e, p, a, gs) return event.CANCEL end
)lua");
    ScriptEventSink sink(options());
    const auto prefab = entity_prefab(path);
    const EntityCell mob = entity(prefab, 9);

    EXPECT_FALSE(sink.entity_event(prefab, mob, EntityEvent::Tick{}, game));
    EXPECT_EQ(mob.borrow()->position.x, 2.5);
    EXPECT_EQ(game.borrow()->world.name, "Changed");
    EXPECT_EQ(out, "");

    ItemStack stack;
    stack.quantity = 3;
    EXPECT_TRUE(sink.entity_event(prefab, mob, EntityEvent::InsertPossible{stack, 2}, game));
    EXPECT_EQ(out, "insert\t2\t3\n");
    EXPECT_EQ(stack.quantity, 3u);

    out.clear();
    EXPECT_FALSE(sink.entity_event(prefab, mob, EntityEvent::Action{"STEAM_1", "poke", {}}, game));
    EXPECT_EQ(out, failure("Entity Action Call error: Function not found: on_action with 5 parameters", path));
}

// Every run acts on its own entity, and the engine holds on to no entity once its runs are over.
TEST_F(Dispatch, NoEntityOutlivesTheRunsItWasSentTo) {
    const std::string path = write("mob.lua", "function on_tick(e, gs) move_entity(e, entity_id(e)) return event.ACCEPT end\n");
    ScriptEventSink sink(options());
    const auto prefab = entity_prefab(path);
    for (std::uint64_t id = 1; id <= 3; ++id) {
        EntityCell mob = entity(prefab, id);
        for (int run = 0; run < 2; ++run) {
            mob.borrow_mut()->position.x = 0.0;
            EXPECT_FALSE(sink.entity_event(prefab, mob, EntityEvent::Tick{}, game));
            ASSERT_EQ(mob.borrow()->position.x, static_cast<double>(id)) << run;
        }
        const WeakCell<Entity> gone = mob.downgrade();
        mob = {};
        lua_gc(sink.entity_context().engine().state(), LUA_GCCOLLECT, 0);
        EXPECT_TRUE(gone.expired()) << id;
    }
    EXPECT_EQ(out, "");
}

// Handler runs through the sink inside world ticks, with an imported module as the memory that
// outlives a run: every run of a script gets that module's one table from the engine's import cache.
class FreshRuns : public Dispatch {
protected:
    void SetUp() override {
        Dispatch::SetUp();
        write("shared.lua", "return {}\n");
    }
    DispatchOptions run_options() {
        DispatchOptions o = options();
        o.engine.mods_root = dir;
        o.tick_script_budget = std::chrono::seconds(10);  // no run is skipped on a slow machine
        return o;
    }
    // One tick of `sink` in which the entity `id`, of the prefab with the script at `path`, ticks.
    void tick(ScriptEventSink& sink, const std::string& path, std::uint64_t id = 1) {
        sink.tick_started();
        EXPECT_FALSE(sink.entity_event(prefab_for(path), mob(path, id), EntityEvent::Tick{}, game));
        sink.tick_finished();
    }
    std::shared_ptr<const EntityPrefab> prefab_for(const std::string& path) {
        auto& p = entity_prefabs[path];
        if (!p) p = entity_prefab(path);
        return p;
    }
    const EntityCell& mob(const std::string& path, std::uint64_t id) {
        auto it = mobs.find(id);
        if (it == mobs.end()) it = mobs.emplace(id, entity(prefab_for(path), id)).first;
        return it->second;
    }
    std::map<std::string, std::shared_ptr<const EntityPrefab>> entity_prefabs;
    std::map<std::uint64_t, EntityCell> mobs;
};

// Whatever a script's top level or handler looks like, a run starts from its own scope: what an
// earlier run left in its scope, through locals of the top level or the scope itself, is not there.
// The top levels hide their state inside strings as Lua reads them: a backslash before a line break
// (CR LF included) and `\z` carry a string over the line break.
TEST_F(FreshRuns, ARunSeesNothingAnEarlierRunLeftInItsScope) {
    const std::string handler = "function on_tick(e, gs)\n"
                                "  counter = counter + 1\n"
                                "  print(counter)\n"
                                "  return event.ACCEPT\n"
                                "end\n";
    const std::string hidden_scope = "function on_tick(e, gs)\n"
                                     "  print(rawget(scope, 'left'))\n"
                                     "  rawset(scope, 'left', 'yes')\n"
                                     "  return event.ACCEPT\n"
                                     "end\n";
    const std::pair<std::string, std::string> cases[] = {
        {"local NOTE <const> = \"\\z\nlocal LINE <const> = \"; local counter = 0\n" + handler, "1\n1\n1\n"},
        {"local NOTE <const> = \"\\\r\nlocal LINE <const> = \"; local counter = 0\r\n" + handler, "1\n1\n1\n"},
        {"local NOTE <const> = '\\z\n  \r\nlocal LINE <const> = '; local scope = _ENV\n" + hidden_scope,
         "nil\nnil\nnil\n"},
        {"counter = 0\n" + handler, "1\n1\n1\n"},
    };
    int n = 0;
    for (const auto& [source, printed] : cases) {
        SCOPED_TRACE(source);
        ScriptEventSink sink(run_options());
        const std::string path = write("case" + std::to_string(n++) + ".lua", source);
        out.clear();
        for (int run = 0; run < 3; ++run) tick(sink, path);
        EXPECT_EQ(out, printed);
    }
}

// A run's closures and coroutines act on that run's scope only: another script that calls a
// function or resumes a coroutine a run left behind changes nothing a later run of the first one
// sees, and so does the first script when it uses them itself.
TEST_F(FreshRuns, ClosuresAndCoroutinesOfARunReachNoLaterRun) {
    const std::string first = write("first.lua",
                                    "function on_tick(e, gs)\n"
                                    "  local shared = import('shared')\n"
                                    "  print(tostring(set_by_closure) .. ' ' .. tostring(set_by_coroutine))\n"
                                    "  if shared.set then shared.set('again') coroutine.resume(shared.co) end\n"
                                    "  shared.set = function(v) set_by_closure = v end\n"
                                    "  shared.co = coroutine.create(function()\n"
                                    "    while true do set_by_coroutine = true coroutine.yield() end\n"
                                    "  end)\n"
                                    "  return event.ACCEPT\n"
                                    "end\n");
    const std::string second = write("second.lua",
                                     "function on_tick(e, gs)\n"
                                     "  local shared = import('shared')\n"
                                     "  shared.set('left')\n"
                                     "  coroutine.resume(shared.co)\n"
                                     "  return event.ACCEPT\n"
                                     "end\n");
    ScriptEventSink sink(run_options());
    for (int round = 0; round < 3; ++round) {
        tick(sink, first, 1);
        tick(sink, second, 2);
    }
    EXPECT_EQ(out, "nil nil\nnil nil\nnil nil\n");
}

// A script's functions and the objects its handler receives are made for each dispatch: those of
// an earlier one, kept in the shared module, are other objects (so a table keyed by the entity
// object never finds it again), whether the dispatches fall in one tick or in two. The entity
// object an earlier run kept still stands for its entity.
TEST_F(FreshRuns, HandlerFunctionsAndArgumentObjectsAreNewAtEveryDispatch) {
    const std::string path = write("seen.lua",
                                   "function same(a, b) return tostring(rawequal(a, b)) end\n"
                                   "function on_tick(e, gs)\n"
                                   "  local seen = import('shared')\n"
                                   "  if seen.handler then\n"
                                   "    print(same(seen.handler, on_tick) .. ' ' .. tostring(seen.text == tostring(on_tick))\n"
                                   "          .. ' ' .. same(seen.entity, e) .. ' ' .. same(seen.game_state, gs)\n"
                                   "          .. ' ' .. tostring(seen.by_entity[e]) .. ' ' .. entity_id(seen.entity))\n"
                                   "  end\n"
                                   "  seen.handler, seen.text, seen.entity, seen.game_state = on_tick, tostring(on_tick), e, gs\n"
                                   "  seen.by_entity = seen.by_entity or {}\n"
                                   "  seen.by_entity[e] = true\n"
                                   "  return event.ACCEPT\n"
                                   "end\n");
    ScriptEventSink sink(run_options());
    sink.tick_started();
    for (int run = 0; run < 2; ++run) EXPECT_FALSE(sink.entity_event(prefab_for(path), mob(path, 7), EntityEvent::Tick{}, game));
    sink.tick_finished();
    tick(sink, path, 7);
    EXPECT_FALSE(sink.entity_event(prefab_for(path), mob(path, 7), EntityEvent::Tick{}, game));  // outside a tick
    EXPECT_EQ(out, "false false false false nil 7\nfalse false false false nil 7\nfalse false false false nil 7\n");
}

// Lua ends a line at CR, LF, CR LF and LF CR alike: a script saved with any of them, whose first
// line is a comment, has its handlers found and called.
TEST_F(Dispatch, AScriptWithAnyLineBreaksAndALeadingCommentHasItsHandlersCalled) {
    ScriptEventSink sink(options());
    int n = 0;
    for (const char* eol : {"\r", "\n", "\r\n", "\n\r"}) {
        const std::string e = eol;
        const std::string path = write("eol" + std::to_string(n++) + ".lua",
                                       "-- A lamp that cancels its ticks." + e + "function on_tick(v, l, gs)" + e +
                                           "  return event.CANCEL" + e + "end" + e);
        out.clear();
        EXPECT_TRUE(sink.voxel_event(voxel("Lamp:Test", path), {1, 2, 3}, VoxelEvent::Tick{}, game)) << n;
        EXPECT_EQ(out, "");
    }
}

// Lua's own file loader skips a leading byte-order mark and a first line that begins with '#': a
// script file that begins so has its handlers found and called, and its errors name the lines of
// the file.
TEST_F(Dispatch, AScriptThatBeginsWithAShebangOrAByteOrderMarkHasItsHandlersCalled) {
    struct Case {
        const char* what;
        std::string head;
        int handler_line;  // the line of the file that raises the error
    };
    const Case cases[] = {
        {"shebang", "#!/usr/bin/env lua\n", 3},
        {"shebang with CR LF", "#!/usr/bin/lua -W\r\n", 3},
        {"comment line", "# function on_tick(v, l, gs) return event.ACCEPT end\n", 3},
        {"byte-order mark", "\xEF\xBB\xBF", 2},
        {"byte-order mark and shebang", "\xEF\xBB\xBF#!/usr/bin/lua\n", 3},
        {"byte-order mark, shebang, blank line", "\xEF\xBB\xBF#!lua\n\n", 4},
    };
    ScriptEventSink sink(options());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write("head" + std::to_string(n++) + ".lua",
                                       c.head + "function on_tick(v, l, gs) return event.CANCEL end\n"
                                                "function on_random(v, l, gs) error('boom') end\n");
        const auto lamp = voxel("Lamp:Test", path);
        out.clear();
        EXPECT_TRUE(sink.voxel_event(lamp, {1, 2, 3}, VoxelEvent::Tick{}, game));
        EXPECT_EQ(out, "");
        EXPECT_FALSE(sink.voxel_event(lamp, {1, 2, 3}, VoxelEvent::Random{}, game));
        EXPECT_EQ(out, failure("Voxel Random Call error: " + path + ":" + std::to_string(c.handler_line) + ": boom", path));
    }
}

TEST_F(Dispatch, SharedPathCompilesOnceAndFlushesStayWithinTheirKind) {
    const std::string shared = write("shared.lua", "function on_tick(v, l, gs) return event.CANCEL end\n");
    const std::string mob_path = write("mob.lua", "function on_tick(e, gs) return event.CANCEL end\n");
    ScriptEventSink sink(options());
    const auto a = voxel("A:Test", shared);
    const auto b = voxel("B:Test", shared);
    const auto prefab = entity_prefab(mob_path);
    const auto mob = entity(prefab, 1);
    EXPECT_TRUE(sink.voxel_event(a, {}, VoxelEvent::Tick{}, game));
    EXPECT_TRUE(sink.voxel_event(b, {}, VoxelEvent::Tick{}, game));
    EXPECT_TRUE(sink.entity_event(prefab, mob, EntityEvent::Tick{}, game));
    EXPECT_EQ(sink.voxel_context().compilations(), 1u);
    EXPECT_EQ(sink.voxel_context().cached_scripts(), 1u);

    // A prefab whose watcher was created after the context reports a later change: the voxel
    // cache is emptied once, the entity cache is left alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto late = voxel("Late:Test", shared);
    EXPECT_TRUE(sink.voxel_event(late, {}, VoxelEvent::Tick{}, game));
    EXPECT_TRUE(sink.voxel_event(a, {}, VoxelEvent::Tick{}, game));
    EXPECT_EQ(sink.voxel_context().flushes(), 1u);
    EXPECT_EQ(sink.voxel_context().compilations(), 2u);
    EXPECT_TRUE(sink.entity_event(prefab, mob, EntityEvent::Tick{}, game));
    EXPECT_EQ(sink.entity_context().flushes(), 0u);
    EXPECT_EQ(sink.entity_context().compilations(), 1u);
    EXPECT_EQ(out, "");
}

// Waits until the watcher has seen the file change.
bool wait_for_change(const Reloader& r, Reloader::Instant before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (r.last_change() > before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(Dispatch, EditedScriptIsPickedUpThroughTheWatcher) {
    const std::string path = write("lamp.lua", "function on_tick(v, l, gs) return event.CANCEL end\n");
    auto prefab = voxel_prefab("Lamp:Test", Reloader(path, std::chrono::milliseconds(2)));
    const auto v = prefab->get_variant();
    ScriptEventSink sink(options());
    EXPECT_TRUE(sink.voxel_event(v, {}, VoxelEvent::Tick{}, game));

    auto edit = [&](const std::string& source) {
        const auto before = prefab->reloader.last_change();
        write("lamp.lua", source);
        ASSERT_TRUE(wait_for_change(prefab->reloader, before));
    };
    edit("function on_tick(v, l, gs) return event.ACCEPT end\n");
    EXPECT_FALSE(sink.voxel_event(v, {}, VoxelEvent::Tick{}, game));
    EXPECT_EQ(out, "");

    edit("function on_tick(v, l, gs\n");  // broken: reported, ACCEPT
    EXPECT_FALSE(sink.voxel_event(v, {}, VoxelEvent::Tick{}, game));
    EXPECT_NE(out.find("Voxel Script Compilation Error: 'Compilation error: "), std::string::npos) << out;

    // Repaired: the next event compiles again even before the watcher reports it.
    write("lamp.lua", "function on_tick(v, l, gs) return event.CANCEL end\n");
    EXPECT_TRUE(sink.voxel_event(v, {}, VoxelEvent::Tick{}, game));
}

TEST_F(Dispatch, NestedEventsRunInsideTheOuterHandler) {
    // A asks B; B cancels; A passes B's answer on and then still runs.
    const std::string a = write("a.lua", R"lua(
function on_message(v, l, t, m, gs)
  local answer = message_voxel(gs, 2, "ask", m)
  print("A got", answer, depth())
  if answer then return event.CANCEL end
  return event.ACCEPT
end
)lua");
    const std::string b = write("b.lua", R"lua(
function on_message(v, l, t, m, gs) print("B", t, m, depth()) return event.CANCEL end
)lua");
    ScriptEventSink sink(options());
    ScopedEventSink installed(sink);
    reachable_voxels()[1] = voxel("A:Test", a);
    reachable_voxels()[2] = voxel("B:Test", b);
    EXPECT_TRUE(sink.voxel_event(reachable_voxels()[1], {1, 0, 0}, VoxelEvent::Message{modules::ScriptValue{std::string("hi")}, "t"}, game));
    EXPECT_EQ(out, "B\task\thi\t2\nA got\ttrue\t1\n");
    EXPECT_EQ(event_depth(), 0);
}

TEST_F(Dispatch, NestingPastTheLimitCountsAsAccept) {
    const std::string path = write("echo.lua", R"lua(
function on_message(v, l, t, m, gs)
  print(depth())
  print("r", message_voxel(gs, 1, t, m))
  return event.CANCEL
end
)lua");
    ScriptEventSink sink(options(5));
    ScopedEventSink installed(sink);
    reachable_voxels()[1] = voxel("Echo:Test", path);
    EXPECT_TRUE(sink.voxel_event(reachable_voxels()[1], {1, 0, 0}, VoxelEvent::Message{{}, "t"}, game));
    std::string expected = "1\n2\n3\n4\n5\n" + failure("Voxel Message Call error: events nested deeper than 5", path) +
                           "r\tfalse\n";
    for (int i = 0; i < 4; ++i) expected += "r\ttrue\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(event_depth(), 0);
}

TEST_F(Dispatch, VoxelAndEntityEventsShareTheThreadsDepth) {
    const std::string v_path = write("ping.lua", R"lua(
function on_message(v, l, t, e, gs) print("v", depth()) tick_entity(gs, e) return event.CANCEL end
)lua");
    const std::string e_path = write("pong.lua", R"lua(
function on_tick(e, gs) print("e", depth()) message_voxel(gs, 1, "ping", e) return event.ACCEPT end
)lua");
    ScriptEventSink sink(options(5));
    ScopedEventSink installed(sink);
    reachable_voxels()[1] = voxel("Ping:Test", v_path);
    const auto prefab = entity_prefab(e_path);
    EXPECT_FALSE(sink.entity_event(prefab, entity(prefab, 1), EntityEvent::Tick{}, game));
    EXPECT_EQ(out, "e\t1\nv\t2\ne\t3\nv\t4\ne\t5\n" +
                       failure("Voxel Message Call error: events nested deeper than 5", v_path));
}

TEST_F(Dispatch, RunawayRecursionEndsCleanly) {
    const std::string path = write("loop.lua", R"lua(
function on_message(v, l, t, m, gs) message_voxel(gs, 1, t, m) return event.CANCEL end
function on_tick(v, l, gs) return event.CANCEL end
)lua");
    ScriptEventSink sink(options());
    ScopedEventSink installed(sink);
    reachable_voxels()[1] = voxel("Loop:Test", path);
    sink.voxel_event(reachable_voxels()[1], {1, 0, 0}, VoxelEvent::Message{{}, "t"}, game);
    EXPECT_NE(out.find("Error executing on_event script: Voxel Message Call error: "), std::string::npos) << out;
    EXPECT_EQ(event_depth(), 0);
    EXPECT_TRUE(sink.voxel_event(reachable_voxels()[1], {1, 0, 0}, VoxelEvent::Tick{}, game));
    EXPECT_TRUE(game.try_borrow_mut().ok());
}

// A nested event stopped by a limit is printed and counts as ACCEPT, but the stop is the whole
// run's: the handler that sent the event does not go on.
TEST_F(Dispatch, StopInANestedEventEndsTheOuterHandlerToo) {
    const std::string outer = write("outer.lua", R"lua(
function on_message(v, l, t, m, gs)
  local answer = message_voxel(gs, 2, "spin", m)
  print("outer went on", answer)
  return event.CANCEL
end
)lua");
    const std::string inner = write("inner.lua", R"lua(
function on_message(v, l, t, m, gs) while true do end end
)lua");
    DispatchOptions o = options();
    o.engine.instruction_budget = 200'000;
    ScriptEventSink sink(o);
    ScopedEventSink installed(sink);
    reachable_voxels()[1] = voxel("Outer:Test", outer);
    reachable_voxels()[2] = voxel("Inner:Test", inner);
    EXPECT_FALSE(sink.voxel_event(reachable_voxels()[1], {1, 0, 0}, VoxelEvent::Message{{}, "t"}, game));
    EXPECT_EQ(out.find("outer went on"), std::string::npos) << out;
    const std::string stop = "Voxel Message Call error: script stopped: instruction budget exhausted";
    EXPECT_EQ(out, failure(stop, inner) + failure(stop, outer));
    // The next event has a fresh run.
    out.clear();
    reachable_voxels()[2] = voxel("Quiet:Test", write("quiet.lua", "function on_message(v, l, t, m, gs) end\n"));
    EXPECT_TRUE(sink.voxel_event(reachable_voxels()[1], {1, 0, 0}, VoxelEvent::Message{{}, "t"}, game));
    EXPECT_NE(out.find("outer went on\tfalse"), std::string::npos) << out;
}

TEST_F(Dispatch, ConflictingBorrowIsAScriptError) {
    const std::string path = write("reader.lua", R"lua(
function on_tick(v, l, gs) print(world_name(gs)) return event.CANCEL end
)lua");
    ScriptEventSink sink(options());
    const auto v = voxel("Reader:Test", path);
    {
        auto held = game.borrow_mut();  // a sender that forgot to release its borrow
        EXPECT_FALSE(sink.voxel_event(v, {}, VoxelEvent::Tick{}, game));
    }
    EXPECT_EQ(out, failure("Voxel Tick Call error: " + path + ":2: GameState is being changed and cannot be read now", path));
    out.clear();
    EXPECT_TRUE(sink.voxel_event(v, {}, VoxelEvent::Tick{}, game));
    EXPECT_EQ(out, "Overworld\n");
}

TEST_F(Dispatch, EngineThatCannotBeBuiltFailsOnlyTheEvent) {
    const std::string path = write("t.lua", "function on_tick(v, l, gs) return event.CANCEL end\n");
    DispatchOptions o = options();
    bool fail = true;
    o.make_engine = [&](const modules::EngineOptions& e) -> std::unique_ptr<modules::Engine> {
        if (fail) throw std::runtime_error("no memory for an engine");
        return modules::create_engine(probe_api(), e);
    };
    ScriptEventSink sink(std::move(o));
    const auto v = voxel("T:Test", path);
    EXPECT_FALSE(sink.voxel_event(v, {}, VoxelEvent::Tick{}, game));
    EXPECT_EQ(out, failure("Voxel Tick Call error: no memory for an engine", path));
    fail = false;
    EXPECT_TRUE(sink.voxel_event(v, {}, VoxelEvent::Tick{}, game));
}

TEST_F(Dispatch, ProductionCompileSeamsUseTheRealCompiler) {
    const std::string good = write("good.lua", "function on_tick(e, gs) return event.ACCEPT end\n");
    const std::string bad = write("bad.lua", "function on_tick(e, gs\n");
    EXPECT_EQ(voxel_script_compiler()(good), std::nullopt);
    EXPECT_EQ(entity_script_validator()(good), std::nullopt);
    for (const auto& err : {voxel_script_compiler()(bad), entity_script_validator()(bad)}) {
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->rfind("Compilation error: ", 0), 0u) << *err;
    }
}

TEST_F(Dispatch, OnEventRunsThroughTheThreadsOwnEngines) {
    const std::string path = write("t.lua", "function on_tick(v, l, gs) return event.CANCEL end\n");
    auto prefab = voxel_prefab("T:Test", Reloader::unwatched(path));
    const auto v = prefab->get_variant();
    EXPECT_TRUE(VoxelVariant::on_event(v, {}, VoxelEvent::Tick{}, game));
    const auto* main_sink = &thread_script_events();
    bool other_thread = false;
    const ScriptEventSink* seen = nullptr;
    std::thread([&] {
        seen = &thread_script_events();
        other_thread = VoxelVariant::on_event(v, {}, VoxelEvent::Tick{}, game);
    }).join();
    EXPECT_TRUE(other_thread);
    EXPECT_NE(seen, main_sink);
}

// A chunk full of voxels whose tick handler never returns: every tick ends soon after its script
// budget, the world keeps ticking, and the voxels take turns instead of the first one starving
// all the others.
TEST_F(Dispatch, RunawayTickHandlersCannotStallTheWorld) {
    const std::string spin = write("spin.lua", R"lua(
function on_tick(v, l, gs) print("ran " .. loc_text(l)) while true do end end
)lua");
    test::GenerationContent content(-1, 0);  // makes no terrain
    auto world = content.game_state(3);
    const auto prefab = fill_chunk(world, "Spin:Test", spin);
    ASSERT_EQ(world.borrow()->world.chunks.at(ChunkLocation{}).ticking_voxels.size(), kChunkVoxels);
    DispatchOptions o = options();
    o.engine.time_limit = std::chrono::milliseconds(20);
    o.tick_script_budget = std::chrono::milliseconds(30);
    ScriptEventSink sink(o);
    ScopedEventSink installed(sink);

    // Measured on the thread's CPU clock, which a busy machine does not stretch: a stalled tick
    // runs its handlers for minutes, one that ends costs its budget and the skipped events.
    constexpr int kTicks = 4;
    for (int t = 0; t < kTicks; ++t) {
        const auto start = thread_cpu_time();
        GameState::tick(world);
        // Budget, plus one handler check late, plus the skipped events: generous for sanitizers.
        EXPECT_LT(thread_cpu_time() - start, o.tick_script_budget + std::chrono::seconds(2)) << t;
    }
    EXPECT_EQ(world.borrow()->world.tick, static_cast<std::uint64_t>(kTicks));

    std::vector<std::string> ran;
    for (std::size_t at = out.find("ran "); at != std::string::npos; at = out.find("ran ", at + 1))
        ran.push_back(out.substr(at + 4, out.find('\n', at) - at - 4));
    // The first run of a tick has its own limits, and so has the second, started with 10 ms of the
    // tick's 30 ms left: each ends at its 20 ms or its instructions, whichever comes first. Each
    // later tick goes on with voxels that have not run yet.
    EXPECT_GE(ran.size(), static_cast<std::size_t>(kTicks)) << out;
    EXPECT_EQ(std::set<std::string>(ran.begin(), ran.end()).size(), ran.size()) << out;
    EXPECT_EQ(occurrences(out, "script stopped: "), ran.size()) << out;
    const std::string skipped = "Script time of this tick (30 ms) spent: ";
    EXPECT_EQ(occurrences(out, skipped), static_cast<std::size_t>(kTicks));

    // Outside a tick a handler has only its own limit.
    out.clear();
    const auto start = thread_cpu_time();
    EXPECT_FALSE(sink.voxel_event(prefab->get_variant(), {1, 2, 3}, VoxelEvent::Tick{}, world));
    EXPECT_LT(thread_cpu_time() - start, std::chrono::seconds(2));
    EXPECT_EQ(out.rfind("ran 1,2,3\n", 0), 0u) << out;
}

// Handlers whose thread waits are charged only what they ran: in a tick whose wall time is many
// times its script time and each handler's own limit, every handler finishes and none is skipped.
// Each handler waits longer than its limit and two of them longer than the tick's budget, but runs
// for a few milliseconds: a virtual machine's CPU clock, which can jump 12 ms between two
// readings, stays far within both.
TEST_F(Dispatch, WaitingIsChargedToNoHandler) {
    const std::string path = write("patient.lua", R"lua(
function on_tick(v, l, gs)
    local n = 0
    for i = 1, 3 do wait(40) for k = 1, 3000 do n = n + 1 end end
    print("done " .. loc_text(l))
    return event.ACCEPT
end
)lua");
    DispatchOptions o = options();
    o.engine.time_limit = std::chrono::milliseconds(100);
    o.tick_script_budget = std::chrono::milliseconds(200);
    ScriptEventSink sink(o);
    const auto patient = voxel("Patient:Test", path);
    // The engine is made and the script compiled before the tick: a sanitizer build can take the
    // tick's whole budget for that alone.
    EXPECT_FALSE(sink.voxel_event(patient, {-1, 0, 0}, VoxelEvent::Tick{}, game));
    out.clear();
    sink.tick_started();
    for (std::int64_t x = 0; x < 4; ++x) EXPECT_FALSE(sink.voxel_event(patient, {x, 0, 0}, VoxelEvent::Tick{}, game));
    sink.tick_finished();
    EXPECT_EQ(out, "done 0,0,0\ndone 1,0,0\ndone 2,0,0\ndone 3,0,0\n");
}

// A tick full of honest handlers, each far within its own limits: once their runs together have
// used the tick's script time no further run starts, and the next tick goes on with the ones that
// did not run. A run takes a few milliseconds of the 100 (more with the sanitizers): several runs
// fit even when a virtual machine's CPU clock jumps 12 ms between two readings.
TEST_F(Dispatch, HonestHandlersShareTheTicksScriptTime) {
    const std::string path = write("busy.lua", R"lua(
function on_tick(v, l, gs)
    local n = 0
    for i = 1, 200000 do n = n + i end
    print("ran " .. loc_text(l))
    return event.ACCEPT
end
)lua");
    test::GenerationContent content(-1, 0);  // makes no terrain
    auto world = content.game_state(3);
    const auto prefab = fill_chunk(world, "Busy:Test", path);
    DispatchOptions o = options();
    o.tick_script_budget = std::chrono::milliseconds(100);
    ScriptEventSink sink(o);
    ScopedEventSink installed(sink);
    ASSERT_FALSE(sink.voxel_event(prefab->get_variant(), {-1, 0, 0}, VoxelEvent::Tick{}, world));  // compiled
    out.clear();

    constexpr int kTicks = 3;
    std::set<std::string> ran;
    for (int t = 0; t < kTicks; ++t) {
        out.clear();
        const auto cpu = thread_cpu_time();
        GameState::tick(world);
        const auto used = thread_cpu_time() - cpu;
        const std::size_t runs = occurrences(out, "ran ");
        // Each run takes a small part of the budget, so several share it, and the voxels left over
        // wait for the next tick.
        EXPECT_GE(runs, 2u) << t;
        EXPECT_EQ(occurrences(out, "Script time of this tick (100 ms) spent: "), 1u) << t << ": " << out;
        // The run that was going when the budget ran out finishes too.
        EXPECT_EQ(occurrences(out, "time limit exceeded"), 0u) << t << ": " << out;
        EXPECT_LT(used, o.tick_script_budget + std::chrono::milliseconds(400)) << t;
        for (std::size_t at = out.find("ran "); at != std::string::npos; at = out.find("ran ", at + 1))
            EXPECT_TRUE(ran.insert(out.substr(at + 4, out.find('\n', at) - at - 4)).second) << "ran twice, tick " << t;
    }
}

// The first handler of a tick sees the thread's CPU clock jump 50 ms while it waits 25 ms in a
// call, which is longer than its own time and the tick's (made larger than this machine's own
// jumps): no run is stopped for it, whether work follows the wait or the run ends right after it.
// The tick cannot tell such a call from one that did that much work, so the runs after it may wait
// for the next tick, but no later.
TEST_F(Dispatch, AJumpOfTheCpuClockStopsNoRun) {
    test::JumpingCpuClock clock;
    for (const int work : {3000, 0}) {
        SCOPED_TRACE(work);
        const std::string path = write("jump" + std::to_string(work) + ".lua", R"lua(
function on_tick(v, l, gs)
    print("ran " .. loc_text(l))
    if loc_text(l) == "0,0,0" then stall(25) end
    local n = 0
    for i = 1, )lua" + std::to_string(work) + R"lua( do n = n + i end
    return n >= 0 and event.ACCEPT or event.CANCEL
end
)lua");
        DispatchOptions o = options();
        o.engine.time_limit = std::chrono::milliseconds(40);
        o.tick_script_budget = std::chrono::milliseconds(40);
        ScriptEventSink sink(o);
        const auto handler = voxel("Jump:Test", path);
        EXPECT_FALSE(sink.voxel_event(handler, {-1, 0, 0}, VoxelEvent::Tick{}, game));  // compiled before the tick
        out.clear();
        for (int tick = 0; tick < 2; ++tick) {
            sink.tick_started();
            for (std::int64_t x = 0; x < 3; ++x) EXPECT_FALSE(sink.voxel_event(handler, {x, 0, 0}, VoxelEvent::Tick{}, game));
            sink.tick_finished();
        }
        EXPECT_EQ(out.find("script stopped"), std::string::npos) << out;
        for (const char* ran : {"ran 0,0,0\n", "ran 1,0,0\n", "ran 2,0,0\n"})
            EXPECT_NE(out.find(ran), std::string::npos) << ran << out;
    }
}

// Work that costs a run more than it is charged: output that takes 20 us a line, and natives that
// keep the thread busy 0.5 ms and 3 ms a call, each charged as one call. Under the game's limits
// (10 ms a run, 8 ms of a tick) a handler looping on it is stopped within twice its limit, and the
// tick starts no run after it: what a run counted against its own limit counts for the tick too.
// The work is what the calls spun, which no jump of the thread's clock makes larger.
TEST_F(Dispatch, WorkThatCostsMoreThanItsChargeKeepsTheRunsAndTheTicksLimits) {
    const DispatchOptions limits;  // the game's own
    const struct {
        const char* what;
        const char* body;
    } rows[] = {
        {"printing", "while true do print('x') end"},
        {"0.5 ms a call", "while true do spin(500) end"},
        {"3 ms a call", "while true do spin(3000) end"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DispatchOptions o = options_with_game_limits();
        o.engine.output = [](std::string_view) { spin_us(20); };
        three_runs_in_a_tick("costly.lua", "Costly:Test", row.body, o);
        EXPECT_EQ(occurrences(out, "script stopped: time limit exceeded"), 1u) << out;
        EXPECT_TRUE(out.ends_with("Script time of this tick (8 ms) spent: 2 handler runs skipped\n")) << out;
        EXPECT_LE(spun(), 2 * limits.engine.time_limit);
    }
}

// Calls of one function that are quick and then slow: a handler alternating spin(1) and spin(5000)
// calls, and one that makes 16 quick calls, then one of 12 ms, and ends. A call slower than the
// function's calls before is left out of the run's time only once in a run, as a jump of the clock
// could be, and for no more than ClockJumps::kMostForgivenInCalls in all; so under the game's limits
// (10 ms a run, 8 ms of a tick) the first handler is stopped within 20 ms of what it spun, and after
// either of them the tick starts no other run: what their calls took beyond what was trusted counts
// for the tick. The work is what the calls spun, which no jump of the thread's clock makes larger.
TEST_F(Dispatch, CallsThatWereQuickAndThenSlowKeepTheRunsAndTheTicksLimits) {
    const DispatchOptions limits;  // the game's own
    const struct {
        const char* what;
        const char* body;
        bool endless;
    } rows[] = {
        {"quick and 5 ms calls, alternating", "while true do spin(1) spin(5000) end", true},
        {"16 quick calls, then one of 12 ms", "for i = 1, 16 do spin(1) end spin(12000)", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        three_runs_in_a_tick("slow_after_quick.lua", "SlowAfterQuick:Test", row.body, options_with_game_limits());
        if (row.endless) EXPECT_EQ(occurrences(out, "script stopped: time limit exceeded"), 1u) << out;
        EXPECT_TRUE(out.ends_with("Script time of this tick (8 ms) spent: 2 handler runs skipped\n")) << out;
        EXPECT_LE(spun(), 2 * limits.engine.time_limit);
    }
}

// Rays and movement steps whose walks cross many cells, under the game's limits (10 ms a run, 8 ms
// of a tick): one ray of the 1,048,576 cells a ray may cross, one step of an entity whose box holds
// a million cells, and loops of such calls and of steps through a box 60 voxels a side, after 16
// quick calls of the same function. Each handler is stopped (or ends, when one walk takes less than
// its time), and the tick starts no run after it.
// The work a run did is counted as the walks it finished, each priced at the least CPU time one
// took on its own, so that no jump of the thread's clock makes it larger.
TEST_F(Dispatch, WalksOfManyCellsKeepTheRunsAndTheTicksLimits) {
    auto prefab = voxel_prefab("Void:Test", Reloader::unwatched(""));
    prefabs.push_back(prefab);
    walker_cell() = test::lay_out_long_walks(game, prefab);
    const glm::dvec3 origin{0.5, 0.5, 0.5}, along{1, 0, 0};
    const glm::dvec3 million{99, 99, 99}, sixty{60, 60, 60};
    // The least CPU time of one such call, outside any run.
    auto least = [](const auto& call) {
        auto best = std::chrono::steady_clock::duration::max();
        for (int i = 0; i < 2; ++i) {
            const auto start = system_thread_cpu_time();
            call();
            best = std::min(best, system_thread_cpu_time() - start);
        }
        return best;
    };
    const auto ray = least([&] { EXPECT_FALSE(physics::raycast(game.borrow()->world, origin, along, true, 2e6)); });
    auto step = [&](glm::dvec3 size) {
        return least([&] { physics::entity_physics(*walker_cell().borrow_mut(), size, {}, game.borrow_mut()->world); });
    };
    const auto million_step = step(million), sixty_step = step(sixty);

    const std::string cast = "raycast(gs, Vec3(0.5, 0.5, 0.5), Vec3(1, 0, 0), ";
    const std::string move = "physics(walker(gs), Vec3(";
    const struct {
        const char* what;
        std::string body;
        std::chrono::steady_clock::duration each;
    } rows[] = {
        {"one ray of a million cells", cast + "2e6) walked()", ray},
        {"one step through a million cells", move + "99, 99, 99), Vec3(0, 0, 0), gs) walked()", million_step},
        {"short rays, then rays of a million cells",
         "for i = 1, 16 do " + cast + "4) end while true do " + cast + "2e6) walked() end", ray},
        {"short steps, then steps through a million cells",
         "for i = 1, 16 do " + move + "1, 1, 1), Vec3(0, 0, 0), gs) end while true do " + move +
             "99, 99, 99), Vec3(0, 0, 0), gs) walked() end",
         million_step},
        {"short steps, then steps through a box 60 a side",
         "for i = 1, 16 do " + move + "1, 1, 1), Vec3(0, 0, 0), gs) end while true do " + move +
             "60, 60, 60), Vec3(0, 0, 0), gs) walked() end",
         sixty_step},
    };
    const DispatchOptions limits;  // the game's own
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path =
            write("walk.lua", "function on_tick(v, l, gs)\n" + row.body + "\nreturn event.ACCEPT\nend\n");
        DispatchOptions o = options_with_game_limits();
        ScriptEventSink sink(o);
        const auto handler = voxel("Walk:Test", path);
        EXPECT_TRUE(sink.voxel_receives(*handler->prefab, VoxelEvent::Tick{}));  // compiled before the tick
        out.clear();
        walks_done() = 0;
        sink.tick_started();
        for (std::int64_t x = 0; x < 3; ++x) EXPECT_FALSE(sink.voxel_event(handler, {x, 0, 0}, VoxelEvent::Tick{}, game));
        sink.tick_finished();
        // Stopped, unless a single walk ends within the run's time on a fast machine.
        EXPECT_LE(occurrences(out, "script stopped: "), 1u) << out;
        EXPECT_TRUE(out.ends_with("Script time of this tick (8 ms) spent: 2 handler runs skipped\n")) << out;
        EXPECT_LE(walks_done() * row.each, 2 * limits.engine.time_limit) << walks_done() << " walks";
    }
    walker_cell() = {};
}

// The tick's script time decides only whether a run starts. A run that starts with next to none
// of it left (a budget of 1 us) is bounded by its own limits alone: an honest handler finishes, a
// runaway goes on until its own time or instructions are used up; the run after it in that tick is
// skipped. The honest run is far within its limits and the runaway's time is measured on the clock
// that stops it, so a jump of that clock cannot change the outcome.
TEST_F(Dispatch, ARunThatStartsIsBoundedByItsOwnLimitsOnly) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        const char* body;
        milliseconds time_limit;
        std::uint64_t instructions;
        const char* stop;  // null: the run finishes
    } cases[] = {
        {"honest", "local n = 0 for i = 1, 300000 do n = n + i end", milliseconds(10'000), 5'000'000, nullptr},
        {"out of time", "while true do end", milliseconds(60), UINT64_MAX, "script stopped: time limit exceeded"},
        {"out of instructions", "while true do end", milliseconds(10'000), 2'000'000,
         "script stopped: instruction budget exhausted"},
    };
    for (const Case& c : cases) {
        const std::string path = write("run.lua", std::string("function on_tick(v, l, gs)\n") + c.body +
                                                      "\nprint('done ' .. loc_text(l))\nreturn event.ACCEPT\nend\n");
        DispatchOptions o = options();
        o.engine.time_limit = c.time_limit;
        o.engine.instruction_budget = c.instructions;
        o.tick_script_budget = std::chrono::microseconds(1);
        ScriptEventSink sink(o);
        const auto handler = voxel("Run:Test", path);
        out.clear();
        sink.tick_started();
        const auto cpu = thread_cpu_time();
        EXPECT_FALSE(sink.voxel_event(handler, {0, 0, 0}, VoxelEvent::Tick{}, game)) << c.what;
        const auto used = thread_cpu_time() - cpu;
        EXPECT_FALSE(sink.voxel_event(handler, {1, 0, 0}, VoxelEvent::Tick{}, game)) << c.what;
        sink.tick_finished();
        const std::string skipped = "Script time of this tick (0.001 ms) spent: 1 handler runs skipped\n";
        if (!c.stop) {
            EXPECT_EQ(out, "done 0,0,0\n" + skipped) << c.what;
            continue;
        }
        EXPECT_EQ(occurrences(out, "Error executing on_event script: Voxel Tick Call error: "), 1u) << out;
        EXPECT_NE(out.find(c.stop), std::string::npos) << out;
        EXPECT_EQ(out.find("done "), std::string::npos) << out;
        EXPECT_TRUE(out.ends_with(skipped)) << out;
        if (c.time_limit < milliseconds(1000)) {
            EXPECT_GE(used, c.time_limit) << c.what;
            EXPECT_LT(used, c.time_limit + std::chrono::seconds(5)) << c.what;
        }
    }
}

TEST_F(Dispatch, RandomIsAskedForOnlyWhereAScriptHandlesIt) {
    ScriptEventSink sink(options());
    const std::string quiet = write("quiet.lua", "function on_break(v, l, o, e, gs) return event.ACCEPT end\n");
    const std::string grow = write("grow.lua", "function on_random(v, l, gs) print('random ' .. loc_text(l)) return event.ACCEPT end\n");
    const std::string broken = write("broken.lua", "function on_random(v, l, gs\n");
    const std::string missing = (dir / "missing.lua").string();
    const std::vector<std::pair<std::string, bool>> answers = {{quiet, false}, {grow, true}, {broken, true}, {missing, true}};
    for (const auto& [path, receives] : answers)
        EXPECT_EQ(sink.voxel_receives(*voxel("Any:Test", path)->prefab, VoxelEvent::Random{}), receives) << path;
    EXPECT_TRUE(sink.voxel_receives(*voxel("Any:Test", quiet)->prefab, VoxelEvent::Break{{}, std::nullopt}));
    EXPECT_EQ(out, "");  // a compilation failure is printed by the events themselves

    // Three chunks, each full of one type: only the growing one and the broken one get events.
    test::GenerationContent content(-1, 0);
    auto world = content.game_state(3);
    {
        auto g = world.borrow_mut();
        const std::pair<std::string, std::int64_t> fills[] = {{quiet, 0}, {grow, 1}, {broken, 2}};
        for (const auto& [path, x] : fills)
            g->world.chunks.insert_or_assign(ChunkLocation{x, 0, 0}, Chunk(ChunkLocation{x, 0, 0}, voxel("Fill:Test", path)));
    }
    ScopedEventSink installed(sink);
    const std::uint64_t compiled = sink.voxel_context().compilations();
    for (int t = 0; t < 2; ++t) {
        out.clear();
        World::update_chunks(world);
        EXPECT_EQ(occurrences(out, "random "), 5u) << out;
        EXPECT_EQ(occurrences(out, "Voxel Script Compilation Error"), 5u) << out;
    }
    // The filling types' reloaders are newer than the cache, which is emptied once: the quiet and
    // the growing script compile once more. The broken one is tried once per tick when asked, and
    // again by each of its events as before.
    EXPECT_EQ(sink.voxel_context().compilations() - compiled, 2u + 2u * (1 + 5));
}

}  // namespace
}  // namespace kest
