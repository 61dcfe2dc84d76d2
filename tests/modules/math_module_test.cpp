/*
 * Checks how the math module is registered in the execution engine's API and how it behaves when
 * scripts call it through Lua. The registration tests compare the module order, each registered
 * row rendered as a string, and the doc text found by walking `math_module()` recursively against
 * `math::kMathRows`. They also check that operator overload sets collect rows from every
 * submodule. The script tests share a fixture that owns one engine. `check` runs a list of Lua
 * cases, and `call` compiles a source, calls one named function and hands back its typed result,
 * so matrices can be compared bit for bit with direct C++ calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "docs/docs.hpp"
#include "modules/math.hpp"
#include "modules/math_module.hpp"
#include "modules/mod.hpp"
#include "support/lua_cases.hpp"
#include "support/registration_rows.hpp"

namespace kest::modules {
namespace {

using test::registered;

// ---------------------------------------------------------------- registered rows

TEST(MathRegistration, EventAndMathRowsMatchTheirTables) {
    // A fresh engine per test, so the registry holds exactly the modules it registers itself.
    auto engine = create_execution_engine();
    const ApiRegistry& api = engine->api();

    std::vector<std::string> order;
    // `modules()` yields the modules in registration order, which is why the expected list is
    // ordered and `math` comes last.
    for (const auto* m : api.modules()) order.push_back(m->name);
    EXPECT_EQ(order, (std::vector<std::string>{"event", "voxel", "construct", "world", "assets", "metadata", "ui", "entity",
                                                "model", "item", "setting", "shader", "texture", "recipe", "sound",
                                                "physics", "game", "client", "math"}));

    // Each string gives the module path, the row name and signature, then either `#n`, `#-` or
    // `(no doc)`, and finally `ref` or `changes` for how the first argument is taken.
    EXPECT_EQ(registered(api, "event"), (std::vector<std::string>{
                                            "event ==(a: EventResponse, b: EventResponse) -> bool (no doc) ref",
                                            "event !=(a: EventResponse, b: EventResponse) -> bool (no doc) ref",
                                        }));

    // Listed in the same order as `kMathRows`: the doc loop below labels `kMathRows[i]` with
    // `math[i]`. Two vector division rows share index 11 with their element-wise counterparts, so
    // both resolve to one doc entry. The type names here (`float`, `unit`) differ from the table's
    // own spelling (`number`, `nil`) in the MathTable tests.
    const std::vector<std::string> math = {
        "math clamp(value: float, min: float, max: float) -> float #1",
        "math *(quaternion: Quaternion, vector: Vec3) -> Vec3 #1",
        "math *(matrix: Matrix4, quaternion: Quaternion) -> Matrix4 #1 ref",
        "math/vec2_f64 Vec2(x: float, y: float) -> Vec2 #0",
        "math/vec2_f64 get$x(value: Vec2) -> float #1",
        "math/vec2_f64 set$x(vec: Vec2, value: float) -> unit #2 changes",
        "math/vec2_f64 get$y(value: Vec2) -> float #3",
        "math/vec2_f64 set$y(vec: Vec2, value: float) -> unit #4 changes",
        "math/vec2_f64 +(a: Vec2, b: Vec2) -> Vec2 #7",
        "math/vec2_f64 -(a: Vec2, b: Vec2) -> Vec2 #8",
        "math/vec2_f64 *(a: Vec2, b: Vec2) -> Vec2 #9",
        "math/vec2_f64 *(vec: Vec2, scalar: float) -> Vec2 #10",
        "math/vec2_f64 /(a: Vec2, b: Vec2) -> Vec2 #11",
        "math/vec2_f64 /(vec: Vec2, factor: float) -> Vec2 #11",
        "math/vec2_f64 get$length(value: Vec2) -> float #12",
        "math/vec2_f64 normalize(value: Vec2) -> Vec2 #13",
        "math/vec3_f64 Vec3(x: float, y: float, z: float) -> Vec3 #0",
        "math/vec3_f64 Vec3(location: VoxelLocation) -> Vec3 #0 ref",
        "math/vec3_f64 get$x(value: Vec3) -> float #1",
        "math/vec3_f64 set$x(vec: Vec3, value: float) -> unit #2 changes",
        "math/vec3_f64 get$y(value: Vec3) -> float #3",
        "math/vec3_f64 set$y(vec: Vec3, value: float) -> unit #4 changes",
        "math/vec3_f64 get$z(value: Vec3) -> float #5",
        "math/vec3_f64 set$z(vec: Vec3, value: float) -> unit #6 changes",
        "math/vec3_f64 +(a: Vec3, b: Vec3) -> Vec3 #7",
        "math/vec3_f64 -(a: Vec3, b: Vec3) -> Vec3 #8",
        "math/vec3_f64 *(a: Vec3, b: Vec3) -> Vec3 #9",
        "math/vec3_f64 *(vec: Vec3, scalar: float) -> Vec3 #10",
        "math/vec3_f64 /(a: Vec3, b: Vec3) -> Vec3 #11",
        "math/vec3_f64 /(vec: Vec3, factor: float) -> Vec3 #11",
        "math/vec3_f64 get$length(value: Vec3) -> float #12",
        "math/vec3_f64 normalize(value: Vec3) -> Vec3 #13 ref",
        "math/vec3_f64 lerp(a: Vec3, b: Vec3, interpolation: float) -> Vec3 #13 ref",
        "math/quaternion Euler(x: float, y: float, z: float) -> Quaternion #1",
        "math/quaternion invert(value: Quaternion) -> Quaternion #2",
        "math/quaternion slerp(a: Quaternion, b: Quaternion, interpolation: float) -> Quaternion #- ref",
        "math/matrix voxel_matrix(location: VoxelLocation, rotation: VoxelRotation, scale: float) -> Matrix4 #2",
        "math/matrix translate(x: float, y: float, z: float) -> Matrix4 #5",
        "math/matrix translate(vector: Vec3) -> Matrix4 #5 ref",
        "math/matrix *(a: Matrix4, b: Matrix4) -> Matrix4 #6",
        "math/matrix rotate_x(x: integer) -> Matrix4 #7",
        "math/matrix rotate_x(x: float) -> Matrix4 #8",
        "math/matrix rotate_y(y: integer) -> Matrix4 #7",
        "math/matrix rotate_y(y: float) -> Matrix4 #8",
        "math/matrix rotate_z(z: integer) -> Matrix4 #7",
        "math/matrix rotate_z(z: float) -> Matrix4 #8",
        "math/matrix scale(scale: float) -> Matrix4 #9 ref",
        "math/matrix scale(scale_x: float, scale_y: float, scale_z: float) -> Matrix4 #10",
        "math/matrix scale(scale: Vec3) -> Matrix4 #11 ref",
        "math/aabb AABB(center: Vec3, extents: Vec3) -> AABB #1",
        "math/aabb offset(aabb: AABB, offset: Vec3) -> AABB #2",
        "math/aabb get$center(aabb: AABB) -> Vec3 (no doc) ref",
        "math/aabb get$extents(aabb: AABB) -> Vec3 (no doc) ref",
        "math/aabb get$size(aabb: AABB) -> Vec3 (no doc) ref",
        "math/aabb get$min(aabb: AABB) -> Vec3 (no doc) ref",
        "math/aabb get$max(aabb: AABB) -> Vec3 (no doc) ref",
    };
    EXPECT_EQ(registered(api, "math"), math);

    // The doc comments are the rows' own, word for word.
    std::vector<std::string> docs;
    // Depth first: a table's own functions come before its submodules, and this order must line up
    // with `kMathRows` for the index-wise comparison to mean anything.
    std::function<void(const ModuleTable&)> walk = [&](const ModuleTable& m) {
        for (const auto& f : m.functions) docs.push_back(f.doc);
        for (const auto& s : m.submodules) walk(s);
    };
    walk(math_module());
    // An ASSERT rather than an EXPECT, so the loop below never indexes past the end of either
    // sequence.
    ASSERT_EQ(docs.size(), math::kMathRows.size());
    for (std::size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(docs[i], math::kMathRows[i].doc) << math[i];
    // Only the rows carry documentation; the top-level `math` table has an empty doc.
    EXPECT_EQ(math_module().doc, "");
}

// Operators of several types share one overload set per symbol, in registration order: the
// metamethod of each type dispatches over all of them.
TEST(MathRegistration, OperatorOverloadSetsSpanTheSubModules) {
    auto engine = create_execution_engine();
    // Describes the first two parameter types of every row in the global overload set for
    // `symbol`. A missing set yields an empty list, so it fails the comparison instead of
    // dereferencing null.
    auto operands = [&](const char* symbol) {
        std::vector<std::string> out;
        const auto* set = engine->api().global_set(symbol);
        if (!set) return out;
        for (const auto* r : set->rows) out.push_back(describe(*r->params[0].type) + "," + describe(*r->params[1].type));
        return out;
    };
    // The order follows registration: the two top-level `math` rows first, then vec2, vec3 and
    // matrix. `Matrix4,Quaternion` therefore sits ahead of `Matrix4,Matrix4`.
    EXPECT_EQ(operands("*"), (std::vector<std::string>{"Quaternion,Vec3", "Matrix4,Quaternion", "Vec2,Vec2", "Vec2,float",
                                                       "Vec3,Vec3", "Vec3,float", "Matrix4,Matrix4"}));
    // Only the vector submodules register `/`, so the set has exactly their four rows.
    EXPECT_EQ(operands("/"), (std::vector<std::string>{"Vec2,Vec2", "Vec2,float", "Vec3,Vec3", "Vec3,float"}));
}

// ---------------------------------------------------------------- through Lua

using Case = test::LuaCase;

// Gives each test one engine plus two ways to drive it: whole case lists, or one typed call.
class MathScriptTest : public ::testing::Test {
protected:
    std::unique_ptr<Engine> engine = create_execution_engine();

    // Each case holds a Lua expression or chunk, the expected text, and an optional flag marking a
    // case that must fail with a script error described by that text.
    void check(const std::vector<Case>& cases) { test::check_cases(*engine, cases); }

    // Compiles `source` anew on every call and invokes `function` with the C++ arguments.
    // Compilation is assumed to succeed because `value()` is taken unchecked. A call error becomes
    // a `std::runtime_error`, so the message surfaces in the test failure.
    template <class R, class... A>
    R call(const std::string& source, const char* function, A... args) {
        auto script = make_compiled_script("math_test.lua", source);
        auto r = engine->call<R>(*script.value(), function, args...);
        if (!r) throw std::runtime_error(r.error());
        return r.value();
    }
};

TEST_F(MathScriptTest, VectorsThroughOperatorsPropertiesAndMethods) {
    // Integer literals are accepted wherever a float parameter is declared, yet no overload turns
    // an integer into a vector: `2 * Vec2` fails while `Vec3 * 2` works. Reads such as `.length`
    // and `.center` resolve to `get$` rows. Assignments go to `set$` rows, and a property with
    // only a getter is refused as not settable.
    check({
        {"(Vec2(1, 2) + Vec2(3, 4)).x", "4.0"},
        {"(Vec2(5, 7) - Vec2(1, 2)).y", "5.0"},
        {"(Vec2(2, 3) * Vec2(4, 5)).y", "15.0"},
        {"(Vec3(1, 2, 3) * 2).z", "6.0"},  // an integer where only a float is taken
        {"(Vec3(2, 4, 6) / 4).x", "0.5"},
        {"(Vec3(2, 4, 6) / Vec3(2, 2, 2)).z", "3.0"},
        {"Vec2(3, 4).length", "5.0"},
        {"Vec3(2, 3, 6).length", "7.0"},
        {"Vec2(3, 4):normalize().y", "0.8"},
        {"normalize(Vec3(0, 0, 5)).z", "1.0"},
        {"Vec3(0, 0, 0):lerp(Vec3(10, 20, 30), 0.25).y", "5.0"},
        {"math.vec3_f64.lerp(Vec3(0, 0, 0), Vec3(4, 0, 0), 1.5).x", "6.0"},
        {"local v = Vec3(1, 2, 3); v.y = 7; v.z = 0.5; return v.x + v.y + v.z", "8.5"},
        {"local v = Vec2(1, 2); local w = v + Vec2(0, 0); w.x = 9; return v.x", "1.0"},  // results are new values
        {"math.type(Vec2(1, 2).x)", "float"},
        // 64-bit components: nothing is narrowed on the way through.
        {"local v = Vec3(0.1, 1e-300, 123456789.123456789)\n"
         "return v.x == 0.1 and v.y == 1e-300 and v.z == 123456789.123456789 and (v * 1).x == 0.1",
         "true"},
        // One `math` table: Lua's own functions and the API's, qualified or plain.
        {"math.floor(2.5) + math.clamp(7, 0, 3)", "5.0"},
        {"math.vec2_f64.Vec2(1, 2).y + math.aabb.AABB(Vec3(1, 1, 1), Vec3(1, 1, 1)).max.z", "4.0"},
        {"local b = AABB(Vec3(1, 2, 3), Vec3(0.5, 1, 2)); return b.size.z .. ' ' .. b.min.y .. ' ' .. b.max.x",
         "4.0 1.0 1.5"},
        {"AABB(Vec3(0, 0, 0), Vec3(1, 1, 1)):offset(Vec3(1, 2, 3)).center.y", "2.0"},
        // What has no overload is a script error naming the kinds.
        {"2 * Vec2(1, 2)", "no overload of '*' takes (integer, Vec2)", true},
        {"Vec2(1, 2) * Vec3(1, 2, 3)", "no overload of '*' takes (Vec2, Vec3)", true},
        {"Vec2(1, 2) + 1", "no overload of '+' takes (Vec2, integer)", true},
        {"Vec3(1, 2)", "no overload of 'Vec3' takes (integer, integer)", true},
        {"local v = Vec2(1, 2); v.x = 'a'", "no overload of 'set$x' takes (Vec2, text)", true},
        {"local v = Vec2(1, 2); v.length = 3", "no settable property 'length'", true},
        {"local b = AABB(Vec3(0, 0, 0), Vec3(1, 1, 1)); b.center = Vec3(1, 1, 1)", "no settable property 'center'",
         true},
        {"math.clamp = nil", "read-only", true},
        {"math.vec2_f64.Vec2 = nil", "read-only", true},
    });
}

TEST_F(MathScriptTest, ClampResultsAndRefusedBounds) {
    // Integer bounds come back as floats (`0.0`). A NaN value passes through unchanged, while
    // reversed or NaN bounds raise an ordinary Lua error that `pcall` catches.
    check({
        {"clamp(-1, 0, 3)", "0.0"},
        {"clamp(2.5, 0, 3)", "2.5"},
        {"local r = clamp(0/0, 0, 1); return r ~= r", "true"},  // NaN stays NaN
        {"clamp(1, 3, 0)", "clamp: min must not be greater than max", true},
        {"clamp(1, 0/0, 2)", "clamp: min and max must not be NaN", true},
        // An ordinary script error: the script can catch it.
        {"local ok, e = pcall(clamp, 1, 3, 0); return tostring(ok) .. ' ' .. tostring(e:find('greater') ~= nil)",
         "false true"},
    });
}

TEST_F(MathScriptTest, QuaternionsRotateInvertAndSlerp) {
    // A 90-degree turn about y sends +x to -z. Inverting undoes a rotation to within 1e-12.
    // Halfway along the slerp from identity to 90 degrees about y equals a 45-degree turn. Slerp
    // has no two-argument overload.
    check({
        {"local v = Euler(0, 90, 0) * Vec3(1, 0, 0); return string.format('%.12f %.12f %.12f', v.x, v.y, v.z)",
         "0.000000000000 0.000000000000 -1.000000000000"},
        {"local q = Euler(30, 40, 50); local v = q:invert() * (q * Vec3(1, 2, 3)); return (v - Vec3(1, 2, 3)).length < 1e-12",
         "true"},
        {"local h = Euler(0, 0, 0):slerp(Euler(0, 90, 0), 0.5) * Vec3(1, 0, 0)\n"
         "local w = Euler(0, 45, 0) * Vec3(1, 0, 0)\n"
         "return (h - w).length < 1e-12",
         "true"},
        {"math.quaternion.slerp(Euler(0, 0, 0), Euler(0, 0, 0))", "no overload of 'slerp'", true},
    });
}

// Each matrix a script returns must equal, bit for bit, the one the same C++ functions build
// directly. This shows that the Lua binding picks the right overload and adds no conversion of its
// own.
TEST_F(MathScriptTest, MatricesComeBackBitForBit) {
    using namespace math;
    // `product` multiplies left to right, as `(translate * scale) * rotate_y`, and its literal 90
    // is an integer. `real` passes a non-integer angle, so it selects the float rotation overload.
    const std::string src =
        "function product() return translate(1, 2, 3) * scale(2) * rotate_y(90) end\n"
        "function turned() return scale(Vec3(1, 2, 3)) * Euler(10, 20, 30) end\n"
        "function whole() return rotate_z(90) end\n"
        "function real() return rotate_z(90.5) end\n"
        "function place(loc, rot) return loc:voxel_matrix(rot, 0.5) end\n"
        "function corner(loc) return Vec3(loc) end\n";

    // An integer argument from Lua must reach `matrix_rotate_y_int`, not the float overload.
    EXPECT_TRUE(call<Matrix4>(src, "product")
                    .same_bits(matrix_mul(matrix_mul(matrix_translate(1, 2, 3), matrix_scale(2)), matrix_rotate_y_int(90))));
    // Matrix times Quaternion in Lua resolves to `matrix_mul_quat`.
    EXPECT_TRUE(call<Matrix4>(src, "turned").same_bits(matrix_mul_quat(matrix_scale_vec({1, 2, 3}), quat_euler(10, 20, 30))));
    EXPECT_TRUE(call<Matrix4>(src, "whole").same_bits(matrix_rotate_z_int(90)));
    EXPECT_TRUE(call<Matrix4>(src, "real").same_bits(matrix_rotate_z(90.5)));

    // The rotation a script passes reaches the matrix as the orientation's own matrix.
    const VoxelLocation at{1, -2, 3};
    // `place` uses method syntax, so the location is the first argument of `voxel_matrix`.
    for (VoxelRotation r : {VoxelRotation::Up, VoxelRotation::North, VoxelRotation::West3}) {
        const Matrix4 got = call<Matrix4>(src, "place", at, r);
        // The expected matrix converts the rotation with `get_rotation`, then `Matrix4::from_glm`,
        // which is the conversion the binding is required to perform.
        EXPECT_TRUE(got.same_bits(voxel_matrix(at, Matrix4::from_glm(get_rotation(r)), 0.5))) << int(to_u8(r));
    }
    // Rules out a binding that ignores the rotation: two different orientations must give
    // different matrices.
    EXPECT_FALSE(call<Matrix4>(src, "place", at, VoxelRotation::Up)
                     .same_bits(call<Matrix4>(src, "place", at, VoxelRotation::North)));

    // 2^40 = 1099511627776 is exact as a double, so a 64-bit coordinate must come through without
    // truncation to 32 bits.
    EXPECT_EQ(call<Vec3>(src, "corner", VoxelLocation{-5, 7, std::int64_t{1} << 40}), Vec3(-5, 7, 1099511627776.0));
}

}  // namespace
}  // namespace kest::modules
