#include <gtest/gtest.h>

#include <sstream>

#include "modules/fixture_module.hpp"
#include "support/lua_cases.hpp"

namespace kest::testprop {

struct TPoint {
    double z = 0;
};

}  // namespace kest::testprop

KEST_SCRIPT_TYPE(kest::testprop::TPoint, "TPoint")

namespace kest::testprop {

inline TPoint make_point(double z) { return {z}; }
inline std::string any_label(modules::AnyValue) { return "any"; }
inline double point_label(const TPoint&) { return -1; }
inline double point_z(const TPoint& p) { return p.z; }
inline double point_broken(const TPoint&) { throw modules::ScriptError("no reading of this"); }

// Properties whose getter set holds a row for any value before the type's own one (the resolution
// picks that row), and properties of the type alone.
const modules::ModuleTable& tprop() {
    static const modules::ModuleTable t = [] {
        modules::ModuleBuilder m("tprop");
        m.type<TPoint>();
        m.fn<&make_point>("TPoint", {"z"});
        m.fn<&any_label>("get$label", {"value"});
        m.fn<&point_label>("get$label", {"point"});
        m.fn<&point_z>("get$z", {"point"});
        m.fn<&point_broken>("get$broken", {"point"});
        return m.build();
    }();
    return t;
}

}  // namespace kest::testprop

namespace kest::modules {
namespace {

using Case = test::LuaCase;

class BindingTest : public ::testing::Test {
protected:
    std::unique_ptr<Engine> engine = create_engine(testmod::test_api());

    void check(const std::vector<Case>& cases) { check_on(*engine, cases); }
    void check_on(Engine& e, const std::vector<Case>& cases) { test::check_cases(e, cases); }
};

TEST_F(BindingTest, OverloadResolution) {
    check({
        {"pick(1)", "int"},
        {"pick(1.5)", "float"},
        {"pick(2^53)", "float"},  // a float with an integral value stays a float
        {"pick('a')", "text"},
        {"pick(1, 2)", "int,int"},
        {"pick(TVec(1, 2))", "vec"},
        {"half(3)", "1.5"},  // integer accepted where only a float overload exists
        {"whole(2.0)", "no overload of 'whole' takes (float)", true},  // never float -> integer
        {"pick(true)", "no overload of 'pick' takes (bool)", true},
        {"pick(1, 2, 3)", "no overload of 'pick' takes (integer, integer, integer)", true},
        {"pick(TVec(1, 2), 'x')", "takes (TVec, text)", true},
        {"pick()", "candidates:\n    pick(a: integer)", true},
        {"TVec('1', 2)", "no overload of 'TVec' takes (text, integer)", true},
        {"pick('\\xff')", "UTF-8", true},
        {"tmod.pick(1.5)", "float"},
        {"tmod(5)", "50"},  // module that is also a function name
        {"tmod.tmod(5)", "50"},
    });
}

// Each call tries the row the call before picked first; whatever ran before, the pick is the one
// of the full resolution. Every line runs its calls in one loop so that they follow each other.
TEST_F(BindingTest, OverloadChoiceHoldsWhenCallsAlternate) {
    check({
        {"local r = {} for i = 1, 3 do r[#r + 1] = pick(1) r[#r + 1] = pick(1.5) r[#r + 1] = pick('a') "
         "r[#r + 1] = pick(TVec(1, 2)) r[#r + 1] = pick(1, 2) end return table.concat(r, ' ')",
         "int float text vec int,int int float text vec int,int int float text vec int,int"},
        // nil fits both rows of `opt`: the first wins even right after the second was picked.
        {"local r = {} for i = 1, 2 do r[#r + 1] = opt(5) r[#r + 1] = opt(nil) r[#r + 1] = opt(TVec(1, 2)) "
         "r[#r + 1] = opt(nil) end return table.concat(r, ' ')",
         "int? vec? vec? vec? int? vec? vec? vec?"},
        // An integer takes the integer row, not the float row picked just before by widening.
        {"local r = {} for i = 1, 2 do r[#r + 1] = order(1.5) r[#r + 1] = order(1) end return table.concat(r, ' ')",
         "float int float int"},
        {"local r = {} for i = 1, 2 do r[#r + 1] = arity(1) r[#r + 1] = arity(1, 3) r[#r + 1] = arity(1, 3.5) end "
         "return table.concat(r, ' ')",
         "one two two one two two"},
        {"local r = {} for i = 1, 2 do r[#r + 1] = half(3) r[#r + 1] = half(3.0) end return table.concat(r, ' ')",
         "1.5 1.5 1.5 1.5"},
        // After good calls, bad ones still fail with the resolution's own text.
        {"for i = 1, 3 do arity(1, 1) end return arity(1, TVec(1, 2))",
         "no overload of 'arity' takes (integer, TVec); candidates:\n    arity(n: integer)\n    arity(n: integer, k: float)",
         true},
        {"for i = 1, 3 do half(1) end return half('1')", "eval:1: no overload of 'half' takes (text)", true},
        {"for i = 1, 3 do order(1) end return order(true)", "no overload of 'order' takes (bool)", true},
        {"local v = TVec(1, 2) for i = 1, 3 do v.x = i end tmod.ORIGIN.x = 1",
         "'set$x' would change a constant TVec", true},
        {"local v = TVec(1, 2) for i = 1, 3 do v.x = i end return v.x", "3.0"},
    });
}

// Methods are found per type: TVec has properties (a function looks names up), Counter and
// Holder have none (a table does); both give the same answers and the same errors.
TEST_F(BindingTest, MethodsResolvePerType) {
    check({
        {"local h, v, c = Holder('ab'), TVec(3, 4), Counter() c:bump() "
         "return h:text() .. ' ' .. v:length() .. ' ' .. c:read()",
         "ab 5.0 1"},
        {"Holder('ab'):length()", "eval:1: Holder has no property or method 'length'", true},
        {"TVec(3, 4):text()", "eval:1: TVec has no property or method 'text'", true},
        {"Counter().x", "eval:1: Counter has no property or method 'x'", true},
        {"Counter()[1]", "eval:1: Counter has no property or method '1'", true},
        {"TVec(1, 2)[true]", "eval:1: TVec has no property or method 'true'", true},
        {"local c = Counter() return c.bump == Counter().bump and type(c.bump)", "function"},
        {"Counter().read(TVec(1, 2))", "no overload of 'read' takes (TVec)", true},
        {"getmetatable(Counter())", "Counter"},
        {"local c = Counter() c.read = 1", "Counter has no settable property 'read'", true},
    });
}

TEST_F(BindingTest, CustomTypesPropertiesOperatorsMethods) {
    check({
        {"TVec(1, 2) + TVec(3, 4)", "TVec(4, 6)"},
        {"TVec(1, 2) * 2", "TVec(2, 4)"},
        {"3 * TVec(1, 2)", "TVec(3, 6)"},
        {"TVec(1, 2) == TVec(1, 2)", "true"},
        {"TVec(1, 2) ~= TVec(1, 3)", "true"},
        {"TVec(0, 0) == event.ACCEPT", "false"},  // no comparison between the types: unequal
        {"TVec(3, 4):length()", "5.0"},
        {"TVec(3, 4).x", "3.0"},
        {"local v = TVec(1, 2); v.x = 7; return v.x", "7.0"},        // setter changes the variable
        {"local v = TVec(1, 2); v.w = 1", "TVec has no settable property 'w'", true},
        {"tmod.ORIGIN.x = 1", "would change a constant TVec", true},
        {"tmod.ORIGIN.x", "0.0"},
        {"tmod.ANSWER", "42"},
        {"Holder('abc'):text()", "abc"},
        {"getmetatable(TVec(1, 2))", "TVec"},  // metatables are hidden
        {"tostring(TVec(1, 2))", "TVec(1, 2)"},
    });
}

// A property read gives what the getter set's resolution picks, however the read reaches the getter.
TEST(BindingProperties, ReadsGiveTheResolutionsPickItsValueAndItsErrors) {
    auto engine = create_engine(std::make_shared<const ApiRegistry>(std::vector<const ModuleTable*>{&event_module(), &testprop::tprop()}));
    test::check_cases(*engine, {
        {"TPoint(2).z", "2.0"},
        {"local p, s = TPoint(1), 0 for i = 1, 3 do s = s + p.z end return s", "3.0"},
        {"TPoint(2).label", "any"},
        {"TPoint(2).broken", "no reading of this", true},
        {"local ok, e = pcall(function() return TPoint(2).broken end) return tostring(ok) .. ' ' .. e", "false no reading of this"},
        {"TPoint(2).nothing", "TPoint has no property or method 'nothing'", true},
    });
}

TEST_F(BindingTest, ValuesAndErrors) {
    check({
        {"fail()", "boom from native", true},
        {"local s = slots(); return tostring(s[2]) .. ' ' .. #s", "false 3"},  // empty slot is false
        {"sum({1, 2, 3})", "6"},
        {"sum({1, 2.5})", "array element 2 is float, expected integer", true},
        {"sum({1, false, 3})", "array element 2 is empty", true},
        {"u64max()", "-1"},          // same 64 bits
        {"tostring(maybe(0)) .. maybe(1) .. maybe(2).x", "nil71.0"},
        {"kind_of(1) .. kind_of('a')", "integertext"},
        {"kind_of(1.5)", "one of the accepted kinds", true},
        {"narrow(-5)", "-5"},
        {"narrow(1 << 31)", "out of range", true},
        {"small_unsigned(-1)", "out of range", true},
        {"small_unsigned(65535)", "65535"},
        {"is_u64max(-1)", "true"},
        {"apply(function(x) return x * 2 end, 21)", "42"},
        {"apply(function() error('bad callback') end, 1)", "callback failed: eval:1: bad callback"},  // reported, not propagated
        {"math.clamp(5, 0, 3)", "3.0"},
        {"clamp(5, 0, 3)", "3.0"},
        {"math.floor(2.5)", "2"},  // Lua's own math stays
        {"event.ACCEPT == event.ACCEPT", "true"},
        {"event.ACCEPT ~= event.CANCEL", "true"},
        {"event.CANCEL == event.ACCEPT", "false"},
        {"type(event.ACCEPT)", "userdata"},
        {"math.type(world.TICK_RATE)", "integer"},
        {"world.TICK_RATE", "100"},
        {"world.TICK_TIME", "0.01"},
        {"ACCEPT", "()"},  // constants are reached through their module only
    });
}

TEST_F(BindingTest, ValuesCrossEnginesAsCopies) {
    ASSERT_TRUE(engine->eval("stash({a = 1, s = 'x', f = 1.5, b = {TVec(1, 2)}, [true] = false})"));
    auto other = create_engine(testmod::test_api());
    engine.reset();  // nothing of the first engine is needed any more
    auto r = other->eval("local t = unstash() return t.a .. t.s .. t.b[1].x .. math.type(t.f) .. tostring(t[true])");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), "1x1.0floatfalse");
    check_on(*other, {
        {"stash(function() end)", "contains a function, which cannot be copied", true},
        {"stash({1, {2, print}})", "contains a function, which cannot be copied", true},
        {"local t = {} t.self = t stash(t)", "contains itself", true},
        {"local t = {} t[{t}] = 1 stash(t)", "contains itself", true},  // through a key
        {"stash(coroutine.create(print))", "contains a coroutine, which cannot be copied", true},
        {"local t = {} for i = 1, 40 do t = {t} end stash(t)", "nested deeper than 32 tables", true},
        // One table listed twice at every level would copy into 2^30 tables: refused by count.
        {"local t = {} for i = 1, 30 do t = {t, t} end stash(t)", "holds more than 65536 values", true},
        {"local s = string.rep('x', 1 << 20) local t = {} for i = 1, 17 do t[i] = s end stash(t)",
         "holds more than 16 MiB of text", true},
        // The same table twice, not inside itself, is copied twice.
        {"local s = {1} stash({s, s}) return #unstash()", "2"},
    });
    testmod::stash_slot() = {};
}

TEST_F(BindingTest, GarbageCollectedValuesAreDestroyed) {
    long before = testmod::holder_alive().use_count();
    ASSERT_TRUE(engine->eval("for i = 1, 100 do Holder('x') end"));
    engine.reset();
    EXPECT_EQ(testmod::holder_alive().use_count(), before);
}

TEST_F(BindingTest, SharedHandleConflicts) {
    auto r = engine->eval("local c = Counter(); return with_write(c, function() return c:read() end)");
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r.value().find("Counter is being changed"), std::string::npos) << r.value();
    // A Lua error raised while the native holds change access unwinds the guard.
    r = engine->eval("local c = Counter(); pcall(write_then_raise, c); c:bump(); return c:read()");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), "1");
}

// The registered rows are the single source of the docs: name, parameters, return, doc, taken.
std::string dump(const ModuleTable& m) {
    std::string s = "module " + m.name + " doc=" + m.doc + "\n";
    for (const auto& t : m.types) s += "  type " + std::string(t.key->name) + "\n";
    for (const auto& f : m.functions) {
        s += "  fn " + f.name + "(";
        for (std::size_t i = 0; i < f.params.size(); ++i)
            s += (i ? ", " : "") + f.params[i].name + ": " + describe(*f.params[i].type);
        const char* taken[] = {"value", "ref", "changes"};
        s += ") -> " + describe(*f.returns) + " taken=" + taken[static_cast<int>(f.taken)] +
             (f.needs_context ? " context" : "") + " doc=[" + f.doc + "]\n";
    }
    for (const auto& c : m.constants) s += "  const " + c.name + ": " + describe(*c.type) + "\n";
    return s;
}

TEST(RegistrationRows, EventAndWorldGolden) {
    EXPECT_EQ(dump(event_module()),
              "module event doc=/// Event handling\n"
              "  type EventResponse\n"
              "  fn ==(a: EventResponse, b: EventResponse) -> bool taken=ref doc=[]\n"
              "  fn !=(a: EventResponse, b: EventResponse) -> bool taken=ref doc=[]\n"
              "  const ACCEPT: EventResponse\n"
              "  const CANCEL: EventResponse\n");
    // The world's types and constants; its function rows are compared with their table elsewhere.
    std::string world;
    std::istringstream lines(dump(world_module()));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  fn ", 0) != 0 && line.rfind("///", 0) != 0) world += line + "\n";
    EXPECT_EQ(world,
              "module world doc=/// World\n"
              "  type VoxelVariant\n"
              "  type Entity\n"
              "  type GameState\n"
              "  type ItemStack\n"
              "  type VoxelDirection\n"
              "  type MetaDataContainer\n"
              "  type ClientState\n"
              "  type GuiContext\n"
              "  type FrameTarget\n"
              "  type FakeRender\n"
              "  const TICK_RATE: integer\n"
              "  const TICK_TIME: float\n");
    EXPECT_EQ(standard_modules().front(), &event_module());
}

TEST(RegistrationRows, TakenAndContextComeFromTheSignature) {
    std::string d = dump(testmod::tmod());
    EXPECT_NE(d.find("fn set$x(v: TVec, val: float) -> unit taken=changes"), std::string::npos) << d;
    EXPECT_NE(d.find("fn length(v: TVec) -> float taken=ref"), std::string::npos) << d;
    EXPECT_NE(d.find("fn apply(callback: callback, value: integer) -> text taken=value context"), std::string::npos) << d;
    EXPECT_NE(d.find("fn slots() -> integer?[]"), std::string::npos) << d;
    EXPECT_NE(d.find("doc=[/// Makes a vector\n/// # index:1]"), std::string::npos) << d;

    auto names = [](const std::vector<const FunctionRow*>& rows) {
        std::string s;
        for (const auto* r : rows) s += r->name + " ";
        return s;
    };
    auto m = members_of({&testmod::tmod()}, &type_key<testmod::TVec>);
    EXPECT_EQ(names(m.getters), "get$x ");
    EXPECT_EQ(names(m.setters), "set$x ");
    EXPECT_EQ(names(m.operators), "+ * == ");  // `k * v` has a float receiver
    EXPECT_EQ(names(m.methods), "length to_string pick ");
}

}  // namespace
}  // namespace kest::modules
