/*
 * Unit tests for the math functions called directly from C++: clamp, 2D and 3D vectors,
 * quaternions, 4x4 matrices, axis-aligned boxes, and the `kMathRows` registration table. Vector
 * and quaternion results are checked bit for bit in double precision, treating any NaN as equal to
 * any NaN, or within an absolute tolerance. Matrix elements are 32-bit floats and are compared the
 * same way. The table tests render every row as a string against a golden list, check the format
 * of each doc comment, and use `for_each_math_function` with compile-time type mapping. That last
 * step confirms every row's C++ function has the declared parameter types, return type and
 * argument passing, and that rows sharing a signature are not swapped.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "modules/math.hpp"
#include "util/rng.hpp"

using namespace kest;
using namespace kest::math;

namespace {

// Special values used as inputs and as expected results in the case tables below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();

// Bit-exact double comparison that treats every NaN as equal to every NaN.
bool same(double a, double b) {
    // NaN payloads and signs vary between operations, so NaNs match only as a class. Otherwise the
    // raw bits are compared, which keeps 0.0 and -0.0 apart where `==` would not.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
// Float overload, used for the `Matrix4` elements and for `to_f32` results.
bool same(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
::testing::AssertionResult same_vec(const Vec3& got, const Vec3& want) {
    // Returning an AssertionResult lets a failure print both vectors in full instead of a bare
    // false.
    if (same(got.x, want.x) && same(got.y, want.y) && same(got.z, want.z)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.x << ", " << got.y << ", " << got.z << ") want ("
                                         << want.x << ", " << want.y << ", " << want.z << ")";
}
::testing::AssertionResult near_vec(const Vec3& got, const Vec3& want, double tol) {
    // Absolute per-component tolerance. Any NaN makes `fabs(...) <= tol` false, so a NaN result
    // never passes this check.
    if (std::fabs(got.x - want.x) <= tol && std::fabs(got.y - want.y) <= tol && std::fabs(got.z - want.z) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.x << ", " << got.y << ", " << got.z << ") want ("
                                         << want.x << ", " << want.y << ", " << want.z << ")";
}
::testing::AssertionResult same_quat(const Quaternion& got, const Quaternion& want) {
    if (same(got.x, want.x) && same(got.y, want.y) && same(got.z, want.z) && same(got.w, want.w))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.x << ", " << got.y << ", " << got.z << ", " << got.w
                                         << ") want (" << want.x << ", " << want.y << ", " << want.z << ", "
                                         << want.w << ")";
}
::testing::AssertionResult near_quat(const Quaternion& got, const Quaternion& want, double tol) {
    // If the tolerance check fails, control falls through to the exact comparison. An all-NaN
    // result still matches an all-NaN expectation, and a real miss gets the detailed message.
    if (std::fabs(got.x - want.x) <= tol && std::fabs(got.y - want.y) <= tol && std::fabs(got.z - want.z) <= tol &&
        std::fabs(got.w - want.w) <= tol)
        return ::testing::AssertionSuccess();
    return same_quat(got, want);
}
std::string dump(const Matrix4& m) {
    std::ostringstream s;
    // Nine significant digits separate any two distinct floats, so the dump shows even one-ulp
    // differences.
    s.precision(9);
    for (int r = 0; r < 4; ++r) {
        // Printed row by row through `at(r, c)`, whatever layout `e` is stored in.
        for (int c = 0; c < 4; ++c) s << m.at(r, c) << (c < 3 ? " " : "\n");
    }
    return s.str();
}
::testing::AssertionResult same_matrix(const Matrix4& got, const Matrix4& want) {
    // Walks the raw storage `e` and reports the first differing storage index along with both full
    // matrices.
    for (std::size_t i = 0; i < 16; ++i)
        if (!same(got.e[i], want.e[i]))
            return ::testing::AssertionFailure() << "element " << i << "\ngot\n" << dump(got) << "want\n" << dump(want);
    return ::testing::AssertionSuccess();
}
// The point p transformed as M·(p, 1), in 64-bit for checking only.
Vec3 apply(const Matrix4& m, Vec3 p) {
    // Only the top three rows are used and the bottom row is ignored, so the last column acts as
    // the translation. The sums run in double so the check adds no float rounding of its own.
    double out[3];
    for (int r = 0; r < 3; ++r)
        out[r] = m.at(r, 0) * p.x + m.at(r, 1) * p.y + m.at(r, 2) * p.z + m.at(r, 3);
    return {out[0], out[1], out[2]};
}
Matrix4 diag(float x, float y, float z) {
    // Identity with the three diagonal scale factors replaced.
    Matrix4 m = Matrix4::identity();
    m.at(0, 0) = x, m.at(1, 1) = y, m.at(2, 2) = z;
    return m;
}

}  // namespace

// ---------------------------------------------------------------- clamp

TEST(MathClamp, ResultsAndRefusedBounds) {
    struct Case {
        double value, min, max, want;
    };
    // Fields are value, min, max and expected result. A NaN value passes through, an infinite
    // value is clamped, and `min == max` is allowed and returns that bound.
    const Case ok[] = {
        {5.0, 0.0, 1.0, 1.0},  {-5.0, 0.0, 1.0, 0.0},      {0.5, 1.0, 1.0, 1.0},   {0.25, 0.0, 1.0, 0.25},
        {kNaN, 0.0, 1.0, kNaN}, {kInf, 0.0, 1.0, 1.0},     {-kInf, -kInf, kInf, -kInf},
        // -0.0 is inside [0, 1] (not below 0), so it comes back unchanged.
        {-0.0, 0.0, 1.0, -0.0},
    };
    for (const auto& c : ok) {
        const auto r = clamp(c.value, c.min, c.max);
        // `clamp` returns a variant holding either the double or a `MathError`; these cases must
        // never produce the error.
        ASSERT_TRUE(std::holds_alternative<double>(r)) << c.value;
        EXPECT_TRUE(same(std::get<double>(r), c.want)) << c.value << " in [" << c.min << ", " << c.max << "]";
    }

    struct Bad {
        double min, max;
        const char* message;
    };
    // Reversed bounds and any NaN bound are refused. A NaN `min` yields the NaN message rather
    // than the ordering one.
    const Bad bad[] = {
        {1.0, 0.0, "clamp: min must not be greater than max"},
        {kNaN, 1.0, "clamp: min and max must not be NaN"},
        {0.0, kNaN, "clamp: min and max must not be NaN"},
        {kNaN, kNaN, "clamp: min and max must not be NaN"},
    };
    for (const auto& b : bad) {
        const auto r = clamp(0.5, b.min, b.max);
        ASSERT_TRUE(std::holds_alternative<MathError>(r)) << b.min << ", " << b.max;
        EXPECT_EQ(std::get<MathError>(r).message, b.message);
    }
}

// ---------------------------------------------------------------- vectors

TEST(MathVectors, LengthNormalizeAndDivisionAreExact) {
    // A 3-4-5 triangle, exact in double.
    EXPECT_EQ(vec2_length(vec2_new(3.0, 4.0)), 5.0);
    // Multiplied by the reciprocal 0.2, not divided by 5: x comes out one ulp above 0.6.
    const Vec2 n2 = vec2_normalize(vec2_new(3.0, 4.0));
    EXPECT_TRUE(same(n2.x, 0.6000000000000001));
    EXPECT_TRUE(same(n2.y, 0.8));
    EXPECT_TRUE(same_vec(vec3_normalize(vec3_new(0.0, 3.0, 4.0)), {0.0, 0.6000000000000001, 0.8}));

    // Scalar division divides each component: 3 / 5 is exactly 0.6 (a reciprocal would not be).
    ASSERT_NE(3.0 * (1.0 / 5.0), 3.0 / 5.0);
    EXPECT_TRUE(same(vec2_div_scalar(vec2_new(3.0, 5.0), 5.0).x, 0.6));
    EXPECT_TRUE(same_vec(vec3_div_scalar(vec3_new(3.0, 5.0, 7.0), 5.0), {0.6, 1.0, 1.4}));
    EXPECT_TRUE(same(vec3_length(vec3_new(2.0, 3.0, 6.0)), 7.0));

    // Degenerate inputs give IEEE results, never an error.
    struct Degenerate {
        const char* what;
        Vec3 got, want;
    };
    // Traced through the reciprocal scheme: for a zero vector, 1/0 = inf and 0 * inf = NaN. For
    // (inf, 0, 0) the length is inf, 1/inf = 0, and inf * 0 = NaN while 0 * 0 = 0. Dividing by
    // -0.0 gives 1/-0 = -inf, -2/-0 = +inf and 0/-0 = NaN.
    const Degenerate cases[] = {
        {"normalize zero", vec3_normalize(vec3_new(0.0, 0.0, 0.0)), {kNaN, kNaN, kNaN}},
        {"divide by 0.0", vec3_div_scalar(vec3_new(1.0, 2.0, 3.0), 0.0), {kInf, kInf, kInf}},
        {"divide by -0.0", vec3_div_scalar(vec3_new(1.0, -2.0, 0.0), -0.0), {-kInf, kInf, kNaN}},
        {"divide by zero vector", vec3_div(vec3_new(1.0, -1.0, 0.0), vec3_new(0.0, 0.0, 0.0)), {kInf, -kInf, kNaN}},
        {"NaN propagates", vec3_add(vec3_new(kNaN, 1.0, 2.0), vec3_new(1.0, 1.0, 1.0)), {kNaN, 2.0, 3.0}},
        {"infinite length", vec3_normalize(vec3_new(kInf, 0.0, 0.0)), {kNaN, 0.0, 0.0}},
    };
    for (const auto& c : cases) EXPECT_TRUE(same_vec(c.got, c.want)) << c.what;
    // The 2D normalise follows the same zero-length rule, but only NaN-ness is checked here.
    const Vec2 z2 = vec2_normalize(vec2_new(0.0, 0.0));
    EXPECT_TRUE(std::isnan(z2.x) && std::isnan(z2.y));
}

TEST(MathVectors, LerpLocationAndSetters) {
    // Lerp is not clamped: t = 2 and t = -1 extrapolate along b - a.
    const Vec3 a = vec3_new(0.0, 0.0, 0.0), b = vec3_new(2.0, 4.0, 6.0);
    EXPECT_TRUE(same_vec(vec3_lerp(a, b, 0.5), {1.0, 2.0, 3.0}));
    EXPECT_TRUE(same_vec(vec3_lerp(a, b, 2.0), {4.0, 8.0, 12.0}));
    EXPECT_TRUE(same_vec(vec3_lerp(a, b, -1.0), {-2.0, -4.0, -6.0}));
    // The inputs are taken by value and left as they were.
    EXPECT_TRUE(same_vec(a, {0.0, 0.0, 0.0}));

    // The minimum corner, not the centre; coordinates beyond 2^53 round to the nearest double.
    EXPECT_TRUE(same_vec(vec3_from_location({1, 2, 3}), {1.0, 2.0, 3.0}));
    // 2^53 + 1 has no double, and rounding to nearest even gives 2^53.
    EXPECT_TRUE(same_vec(vec3_from_location({-1, 0, std::int64_t{1} << 53 | 1}), {-1.0, 0.0, 0x1p53}));

    Vec3 v = vec3_new(1.0, 2.0, 3.0);
    // Setters change the vector in place through a reference and touch only their own component.
    vec3_set_y(v, -7.5);
    EXPECT_TRUE(same_vec(v, {1.0, -7.5, 3.0}));
    Vec2 w = vec2_new(1.0, 2.0);
    vec2_set_x(w, 9.0);
    EXPECT_EQ(w, Vec2(9.0, 2.0));
}

// ---------------------------------------------------------------- quaternions

TEST(MathQuaternion, EulerValuesAndRotationDirections) {
    // Zero angles give the identity quaternion with w = 1.
    EXPECT_TRUE(same_quat(quat_euler(0.0, 0.0, 0.0), {0.0, 0.0, 0.0, 1.0}));
    // (sin 45, 0, 0, cos 45) for 90 degrees about x; the last digits differ because sine and
    // cosine round separately.
    EXPECT_TRUE(same_quat(quat_euler(90.0, 0.0, 0.0), {0.7071067811865475, 0.0, 0.0, 0.7071067811865476}));

    // Right-hand rule about each axis.
    struct Case {
        Quaternion q;
        Vec3 v, want;
    };
    // Each case rotates `v` by `q` and expects `want`, to within 1e-15 below.
    const Case cases[] = {
        {quat_euler(0.0, 0.0, 90.0), {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}},
        {quat_euler(90.0, 0.0, 0.0), {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}},
        {quat_euler(0.0, 90.0, 0.0), {0.0, 0.0, 1.0}, {1.0, 0.0, 0.0}},
        {quat_euler(0.0, 0.0, 0.0), {1.5, -2.0, 3.0}, {1.5, -2.0, 3.0}},
        // z first, then y, then x: (1,0,0) -z90-> (0,1,0) -y90-> (0,1,0) -x90-> (0,0,1).
        {quat_euler(90.0, 90.0, 90.0), {1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}},
    };
    for (const auto& c : cases) EXPECT_TRUE(near_vec(quat_mul_vec3(c.q, c.v), c.want, 1e-15));
}

TEST(MathQuaternion, EulerMatchesMatrixProductAndInvertUndoesRotation) {
    // A fixed seed, so the 200 random angle sets are the same on every run.
    Xoshiro256pp rng(42);
    // The top 53 bits scaled by 2^-53 give a uniform double in [0, 1), which is then mapped onto
    // [lo, hi).
    auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * (double(rng.next_u64() >> 11) * 0x1p-53); };
    for (int i = 0; i < 200; ++i) {
        const double ax = uniform(-360, 360), ay = uniform(-360, 360), az = uniform(-360, 360);
        const Quaternion q = quat_euler(ax, ay, az);
        const Vec3 v{uniform(-10, 10), uniform(-10, 10), uniform(-10, 10)};

        // The same rotation as rotate_x(x)·rotate_y(y)·rotate_z(z), and as identity · R(q).
        const Matrix4 m = matrix_mul(matrix_mul(matrix_rotate_x(ax), matrix_rotate_y(ay)), matrix_rotate_z(az));
        EXPECT_TRUE(near_vec(quat_mul_vec3(q, v), apply(m, v), 1e-4)) << ax << " " << ay << " " << az;
        EXPECT_TRUE(near_vec(apply(matrix_mul_quat(Matrix4::identity(), q), v), apply(m, v), 1e-4));

        EXPECT_TRUE(near_vec(quat_mul_vec3(quat_invert(q), quat_mul_vec3(q, v)), v, 1e-12));
    }
    // A non-unit quaternion is divided by its squared norm; a zero one gives NaN, not a crash.
    EXPECT_TRUE(same_quat(quat_invert({0.0, 0.0, 0.0, 2.0}), {-0.0, -0.0, -0.0, 0.5}));
    EXPECT_TRUE(same_quat(quat_invert({1.0, 0.0, 0.0, 1.0}), {-0.5, -0.0, -0.0, 0.5}));
    EXPECT_TRUE(same_quat(quat_invert({0.0, 0.0, 0.0, 0.0}), {kNaN, kNaN, kNaN, kNaN}));
}

TEST(MathQuaternion, SlerpBranchesAndDegenerateInputs) {
    const Quaternion id{0.0, 0.0, 0.0, 1.0};
    const Quaternion z90 = quat_euler(0.0, 0.0, 90.0);
    const Quaternion z45 = quat_euler(0.0, 0.0, 45.0);
    // The negated quaternion, which represents the same rotation as z90 with the opposite sign.
    const Quaternion neg_z90{-z90.x, -z90.y, -z90.z, -z90.w};

    struct Case {
        const char* what;
        Quaternion a, b;
        double t;
        Quaternion want;
        double tol;
    };
    // Fields are label, a, b, t, expected result and tolerance. The two t = 0 cases use zero
    // tolerance, so `a` must come back exactly, normalised when it is not unit length.
    const Case cases[] = {
        {"t=0 gives a", id, z90, 0.0, id, 0.0},
        {"t=0 normalises a", {0.0, 0.0, 0.0, 2.0}, z90, 0.0, id, 0.0},
        {"t=1 gives b", id, z90, 1.0, z90, 1e-15},
        {"t=1 with negative dot gives -b", id, neg_z90, 1.0, z90, 1e-15},
        {"midpoint", id, z90, 0.5, z45, 1e-15},
        // Off the midpoint, a linear blend would give a different angle than the arc.
        {"quarter", id, z90, 0.25, quat_euler(0.0, 0.0, 22.5), 1e-15},
        {"quarter of a small angle", id, quat_euler(0.0, 0.0, 30.0), 0.25, quat_euler(0.0, 0.0, 7.5), 1e-15},
        {"shorter arc for negative dot", id, neg_z90, 0.5, z45, 1e-15},
        {"extrapolates past 1", id, z45, 2.0, z90, 1e-15},
        {"same rotation, linear branch", z45, z45, 0.3, z45, 1e-15},
        {"same rotation, large t", z45, z45, 5.0, z45, 1e-15},
        // q and -q are the same rotation: the negation makes them equal and the result is a.
        {"opposite quaternions", z90, neg_z90, 0.5, z90, 1e-15},
    };
    for (const auto& c : cases) EXPECT_TRUE(near_quat(quat_slerp(c.a, c.b, c.t), c.want, c.tol)) << c.what;

    // Zero inputs, a NaN component or a NaN t all yield four NaNs rather than an error.
    const Quaternion nan4{kNaN, kNaN, kNaN, kNaN};
    EXPECT_TRUE(same_quat(quat_slerp({0, 0, 0, 0}, {0, 0, 0, 0}, 0.5), nan4)) << "zero quaternions";
    EXPECT_TRUE(same_quat(quat_slerp(id, {kNaN, 0, 0, 1}, 0.5), nan4)) << "NaN input";
    EXPECT_TRUE(same_quat(quat_slerp(id, z90, kNaN), nan4)) << "NaN t";
}

// ---------------------------------------------------------------- matrices

TEST(MathMatrix, TranslateScaleAndProductOrder) {
    const Matrix4 t = matrix_translate(1.0, 2.0, 3.0);
    // `from_columns` takes sixteen values column by column, so the translation (1, 2, 3) sits in
    // the fourth column.
    EXPECT_TRUE(same_matrix(t, Matrix4::from_columns({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1})));
    EXPECT_TRUE(same_matrix(matrix_translate_vec({1.0, 2.0, 3.0}), t));

    // B acts first in A·B.
    EXPECT_TRUE(same_matrix(matrix_mul(t, matrix_scale(2.0)),
                            Matrix4::from_columns({2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1})));
    EXPECT_TRUE(same_matrix(matrix_mul(matrix_scale(2.0), t),
                            Matrix4::from_columns({2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 2, 4, 6, 1})));
    EXPECT_TRUE(same_matrix(matrix_scale_xyz(1.0, 2.0, 3.0), diag(1, 2, 3)));
    EXPECT_TRUE(same_matrix(matrix_scale_vec({1.0, 2.0, 3.0}), diag(1, 2, 3)));

    // Entering a matrix rounds to 32-bit; beyond the float range an infinity, never undefined.
    struct Conv {
        double in;
        float want;
    };
    // Each double input with the float that `to_f32` must return: round to nearest, overflow to a
    // signed infinity, and underflow to zero.
    const Conv conv[] = {
        {0.1, 0.1f},
        {1e300, kInfF},
        {-1e300, -kInfF},
        {0x1.fffffefffffffp127, std::numeric_limits<float>::max()},  // just below halfway: rounds down
        {0x1.ffffffp127, kInfF},                                     // halfway above FLT_MAX: overflows
        {-0x1.ffffffp127, -kInfF},
        {kInf, kInfF},
        {1e-50, 0.0f},
    };
    for (const auto& c : conv) EXPECT_TRUE(same(to_f32(c.in), c.want)) << c.in;
    EXPECT_TRUE(std::isnan(to_f32(kNaN)));
    // Overflow in `matrix_scale` fills the diagonal with infinities and leaves the other elements
    // as in the identity.
    EXPECT_TRUE(same_matrix(matrix_scale(1e300), diag(kInfF, kInfF, kInfF)));
}

TEST(MathMatrix, RotationsUseFloatSineAndCosine) {
    constexpr float c90 = -0x1.777a5cp-25f;  // cos of 90 degrees in 32-bit floats, -4.371139e-8
    // The rotation matrices hold the exact float sine and cosine, so the cosine of 90 degrees is a
    // tiny negative number, not zero.
    const Matrix4 rx = Matrix4::from_columns({1, 0, 0, 0, 0, c90, 1, 0, 0, -1, c90, 0, 0, 0, 0, 1});
    const Matrix4 ry = Matrix4::from_columns({c90, 0, -1, 0, 0, 1, 0, 0, 1, 0, c90, 0, 0, 0, 0, 1});
    const Matrix4 rz = Matrix4::from_columns({c90, 1, 0, 0, -1, c90, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    // The integer and float overloads must agree bit for bit at the same angle.
    EXPECT_TRUE(same_matrix(matrix_rotate_x_int(90), rx));
    EXPECT_TRUE(same_matrix(matrix_rotate_x(90.0), rx));
    EXPECT_TRUE(same_matrix(matrix_rotate_y_int(90), ry));
    EXPECT_TRUE(same_matrix(matrix_rotate_y(90.0), ry));
    EXPECT_TRUE(same_matrix(matrix_rotate_z_int(90), rz));
    EXPECT_TRUE(same_matrix(matrix_rotate_z(90.0), rz));
    EXPECT_TRUE(same(matrix_rotate_z(180.0).at(1, 0), -0x1.777a5cp-24f));  // sin 180 = -8.742278e-8

    // Huge integer angles are rounded to float; an infinite angle gives NaN entries, no crash.
    EXPECT_TRUE(same_matrix(matrix_rotate_x_int(INT64_MAX), matrix_rotate_x(0x1p63)));
    // The sine and cosine of an infinite angle are NaN, and the NaN lands in the matrix.
    EXPECT_TRUE(std::isnan(matrix_rotate_y(kInf).at(0, 0)));
}

TEST(MathMatrix, VoxelMatrixPlacesScalesAndRounds) {
    const Matrix4 up = Matrix4::identity();
    const Matrix4 down = diag(-1, -1, -1);

    // At the origin with scale 1, only the move to the voxel centre (0.5, 0.5, 0.5) remains.
    EXPECT_TRUE(same_matrix(voxel_matrix({0, 0, 0}, up, 1.0), matrix_translate(0.5, 0.5, 0.5)));
    // The centre of voxel x = -1 is -0.5, and the scale 2 appears on the diagonal.
    EXPECT_TRUE(same_matrix(voxel_matrix({-1, 0, 0}, up, 2.0),
                            Matrix4::from_columns({2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, -0.5f, 0.5f, 0.5f, 1})));

    // The coordinate is rounded to a float before the half is added in float arithmetic.
    struct Round {
        std::int64_t coord;
        float want;
    };
    // 8388608 + 0.5 and 8388609 + 0.5 are float ties that round to the even neighbour, giving
    // 8388608 and 8388610. INT64_MIN rounds to -2^63, where adding 0.5 changes nothing.
    const Round rounds[] = {{8388608, 8388608.0f}, {8388609, 8388610.0f}, {-3, -2.5f}, {INT64_MIN, -0x1p63f}};
    for (const auto& r : rounds) EXPECT_TRUE(same(voxel_matrix({r.coord, 0, 0}, up, 1.0).at(0, 3), r.want)) << r.coord;

    // Scaled first, then turned, then moved to the voxel's centre.
    const Matrix4 m = voxel_matrix({1, 2, 3}, down, 2.0);
    EXPECT_TRUE(same_vec(apply(m, {1.0, 2.0, 3.0}), {1.5 - 2.0, 2.5 - 4.0, 3.5 - 6.0}));
    // A 90-degree turn about z sends (0.5, 0, 0) to roughly (0, 0.5, 0), which then moves by (0.5,
    // 0.5, 0.5). The 1e-7 tolerance absorbs the float cosine.
    const Matrix4 turned = voxel_matrix({0, 0, 0}, matrix_rotate_z(90.0), 1.0);
    EXPECT_TRUE(near_vec(apply(turned, {0.5, 0.0, 0.0}), {0.5, 1.0, 0.5}, 1e-7));
}

TEST(MathMatrix, MatrixTimesQuaternion) {
    // A transform that both scales unevenly and translates, so the order of composition shows in
    // the result.
    const Matrix4 m = matrix_mul(matrix_translate(1.0, 2.0, 3.0), matrix_scale_xyz(2.0, 3.0, 4.0));
    EXPECT_TRUE(same_matrix(matrix_mul_quat(m, quat_euler(0.0, 0.0, 0.0)), m));

    // The rotation acts first, then m.
    const Matrix4 r = matrix_mul_quat(m, quat_euler(0.0, 0.0, 90.0));
    // Traced: the turn sends (1, 0, 0) to (0, 1, 0), the scale turns it into (0, 3, 0), and the
    // translation gives (1, 5, 3).
    EXPECT_TRUE(near_vec(apply(r, {1.0, 0.0, 0.0}), {1.0, 2.0 + 3.0, 3.0}, 1e-6));

    // Not normalised: (0, 0, 0, 2) gives R = identity (w only enters off-diagonal terms with x, y, z = 0).
    EXPECT_TRUE(same_matrix(matrix_mul_quat(m, {0.0, 0.0, 0.0, 2.0}), m));
    // Out-of-range components become infinities and then NaN, without a crash.
    const Matrix4 inf = matrix_mul_quat(Matrix4::identity(), {1e300, 0.0, 0.0, 1.0});
    EXPECT_TRUE(std::isinf(inf.at(1, 1)) || std::isnan(inf.at(1, 1)));

    // Round trip through GLM's layout keeps every element in place.
    EXPECT_TRUE(same_matrix(Matrix4::from_glm(m.to_glm()), m));
    // GLM indexes by column first, so `[3][1]` is the y translation.
    EXPECT_EQ(m.to_glm()[3][1], 2.0f);
}

// ---------------------------------------------------------------- boxes

TEST(MathAabb, DerivedValuesKeepUnvalidatedExtents) {
    struct Case {
        const char* what;
        AABB box;
        Vec3 size, min, max;
    };
    // Fields are label, box, then expected size, min and max. The getters compute size = 2 ·
    // extents and min/max = centre ∓ extents with no validation. Negative extents therefore give a
    // min above the max, and a NaN centre spoils only its own axis.
    const Case cases[] = {
        {"voxel cube", aabb_new({0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}), {1, 1, 1}, {0, 0, 0}, {1, 1, 1}},
        {"negative extents stay", aabb_new({0, 0, 0}, {-1, 0, 0}), {-2, 0, 0}, {1, 0, 0}, {-1, 0, 0}},
        {"offset", aabb_offset(aabb_new({0.5, 0.5, 0.5}, {0.5, 1, 2}), {1, 2, 3}), {1, 2, 4}, {1, 1.5, 1.5}, {2, 3.5, 5.5}},
        {"NaN centre", aabb_new({kNaN, 0, 0}, {1, 1, 1}), {2, 2, 2}, {kNaN, -1, -1}, {kNaN, 1, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same_vec(aabb_get_size(c.box), c.size)) << c.what;
        EXPECT_TRUE(same_vec(aabb_get_min(c.box), c.min)) << c.what;
        EXPECT_TRUE(same_vec(aabb_get_max(c.box), c.max)) << c.what;
    }
    // `aabb_offset` moves only the centre and keeps the extents, even when they are negative.
    const AABB moved = aabb_offset(aabb_new({0, 0, 0}, {-1, 0, 0}), {1, 2, 3});
    EXPECT_TRUE(same_vec(aabb_get_center(moved), {1, 2, 3}));
    EXPECT_TRUE(same_vec(aabb_get_extents(moved), {-1, 0, 0}));
}

// ---------------------------------------------------------------- registration table

namespace {

template <class>
inline constexpr bool kUnsupported = false;

template <class T>
constexpr ScriptType script_type_of() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_void_v<U>) return ScriptType::Unit;
    else if constexpr (std::is_same_v<U, double> || std::is_same_v<U, MathResult<double>>) return ScriptType::Float;
    else if constexpr (std::is_same_v<U, std::int64_t>) return ScriptType::Integer;
    else if constexpr (std::is_same_v<U, Vec2>) return ScriptType::Vec2;
    else if constexpr (std::is_same_v<U, Vec3>) return ScriptType::Vec3;
    else if constexpr (std::is_same_v<U, Quaternion>) return ScriptType::Quaternion;
    else if constexpr (std::is_same_v<U, Matrix4>) return ScriptType::Matrix4;
    else if constexpr (std::is_same_v<U, AABB>) return ScriptType::AABB;
    else if constexpr (std::is_same_v<U, VoxelLocation>) return ScriptType::VoxelLocation;
    else static_assert(kUnsupported<T>, "type without a script counterpart");
}

template <class T>
constexpr Taken taken_of() {
    if constexpr (!std::is_reference_v<T>) return Taken::Value;
    else if constexpr (std::is_const_v<std::remove_reference_t<T>>) return Taken::Ref;
    else return Taken::Changes;
}

template <class R, class First, class... Rest>
void check_signature(const FunctionRow& row, R (*)(First, Rest...)) {
    const std::string where = row.module_path() + " " + std::string(row.name);
    const ScriptType got[] = {script_type_of<First>(), script_type_of<Rest>()...};
    ASSERT_EQ(std::size(got), row.param_count) << where;
    for (std::size_t i = 0; i < std::size(got); ++i) {
        // voxel_matrix receives the orientation's matrix; the binding converts the rotation.
        const ScriptType want =
            row.params[i].type == ScriptType::VoxelRotation ? ScriptType::Matrix4 : row.params[i].type;
        EXPECT_EQ(got[i], want) << where << " parameter " << i;
    }
    EXPECT_EQ(script_type_of<R>(), row.returns) << where;
    EXPECT_EQ(taken_of<First>(), row.taken) << where;
    // Only the first parameter may be a reference.
    EXPECT_TRUE((!std::is_reference_v<Rest> && ...)) << where;
}

// Evaluates rows whose C++ signatures coincide, so that swapped entries cannot slip through.
template <class Fn>
void check_wiring(const FunctionRow& row, Fn fn) {
    const std::string n(row.name);
    const std::string where = row.module_path() + " " + n;
    if constexpr (std::is_same_v<Fn, Vec2 (*)(Vec2, Vec2)>) {
        const Vec2 r = fn({6, 8}, {2, 4});
        const Vec2 want = n == "+" ? Vec2(8, 12) : n == "-" ? Vec2(4, 4) : n == "*" ? Vec2(12, 32) : Vec2(3, 2);
        EXPECT_EQ(r, want) << where;
    } else if constexpr (std::is_same_v<Fn, Vec2 (*)(Vec2, double)>) {
        EXPECT_EQ(fn({6, 8}, 2.0), n == "*" ? Vec2(12, 16) : Vec2(3, 4)) << where;
    } else if constexpr (std::is_same_v<Fn, Vec3 (*)(Vec3, Vec3)>) {
        const Vec3 r = fn({6, 8, 10}, {2, 4, 5});
        const Vec3 want = n == "+" ? Vec3(8, 12, 15) : n == "-" ? Vec3(4, 4, 5) : n == "*" ? Vec3(12, 32, 50) : Vec3(3, 2, 2);
        EXPECT_EQ(r, want) << where;
    } else if constexpr (std::is_same_v<Fn, Vec3 (*)(Vec3, double)>) {
        EXPECT_EQ(fn({6, 8, 10}, 2.0), n == "*" ? Vec3(12, 16, 20) : Vec3(3, 4, 5)) << where;
    } else if constexpr (std::is_same_v<Fn, double (*)(Vec2)>) {
        EXPECT_EQ(fn({6, 8}), n == "get$x" ? 6.0 : n == "get$y" ? 8.0 : 10.0) << where;
    } else if constexpr (std::is_same_v<Fn, double (*)(Vec3)>) {
        EXPECT_EQ(fn({2, 3, 6}), n == "get$x" ? 2.0 : n == "get$y" ? 3.0 : n == "get$z" ? 6.0 : 7.0) << where;
    } else if constexpr (std::is_same_v<Fn, void (*)(Vec2&, double)>) {
        Vec2 v{1, 2};
        fn(v, 9.0);
        EXPECT_EQ(v, n == "set$x" ? Vec2(9, 2) : Vec2(1, 9)) << where;
    } else if constexpr (std::is_same_v<Fn, void (*)(Vec3&, double)>) {
        Vec3 v{1, 2, 3};
        fn(v, 9.0);
        EXPECT_EQ(v, n == "set$x" ? Vec3(9, 2, 3) : n == "set$y" ? Vec3(1, 9, 3) : Vec3(1, 2, 9)) << where;
    } else if constexpr (std::is_same_v<Fn, Matrix4 (*)(double, double, double)>) {
        const Matrix4 m = fn(1.0, 2.0, 3.0);
        // `translate` puts y at row 1, column 3, while `scale_xyz` puts it on the diagonal at (1,
        // 1).
        EXPECT_EQ(n == "translate" ? m.at(1, 3) : m.at(1, 1), 2.0f) << where;
    } else if constexpr (std::is_same_v<Fn, Matrix4 (*)(std::int64_t)> || std::is_same_v<Fn, Matrix4 (*)(double)>) {
        // The entry that is sin(90) = 1 tells the axis.
        const Matrix4 m = fn(90);
        // At 90 degrees the float sine is exactly 1: at (2, 1) for x, (0, 2) for y and (1, 0) for
        // z, as in the matrices of RotationsUseFloatSineAndCosine.
        EXPECT_EQ(n == "rotate_x" ? m.at(2, 1) : n == "rotate_y" ? m.at(0, 2) : m.at(1, 0), 1.0f) << where;
    } else if constexpr (std::is_same_v<Fn, Vec3 (*)(const AABB&)>) {
        const AABB box{{1, 2, 3}, {0.5, 1, 2}};
        // Centre (1, 2, 3) with extents (0.5, 1, 2) gives size (1, 2, 4), min (0.5, 1, 1) and max
        // (1.5, 3, 5).
        const Vec3 want = n == "get$center"    ? Vec3(1, 2, 3)
                          : n == "get$extents" ? Vec3(0.5, 1, 2)
                          : n == "get$size"    ? Vec3(1, 2, 4)
                          : n == "get$min"     ? Vec3(0.5, 1, 1)
                                               : Vec3(1.5, 3, 5);
        EXPECT_EQ(fn(box), want) << where;
    }
}

std::string spell(const FunctionRow& r) {
    // Renders a row with `script_type_name` spellings: `#-` for `kNoIndex`, then `ref` or
    // `changes` for how the first argument is taken. The doc text is left out.
    std::string s = r.module_path() + " " + std::string(r.name) + "(";
    for (std::size_t i = 0; i < r.param_count; ++i) {
        if (i) s += ", ";
        s += std::string(r.params[i].name) + ": " + std::string(script_type_name(r.params[i].type));
    }
    s += ") -> " + std::string(script_type_name(r.returns));
    s += r.index == kNoIndex ? " #-" : " #" + std::to_string(r.index);
    if (r.taken == Taken::Ref) s += " ref";
    if (r.taken == Taken::Changes) s += " changes";
    return s;
}

}  // namespace

TEST(MathTable, RowsMatchTheModuleListing) {
    const std::vector<std::string> golden = {
        "math clamp(value: number, min: number, max: number) -> number #1",
        "math *(quaternion: Quaternion, vector: Vec3) -> Vec3 #1",
        "math *(matrix: Matrix4, quaternion: Quaternion) -> Matrix4 #1 ref",
        "math/vec2_f64 Vec2(x: number, y: number) -> Vec2 #0",
        "math/vec2_f64 get$x(value: Vec2) -> number #1",
        "math/vec2_f64 set$x(vec: Vec2, value: number) -> nil #2 changes",
        "math/vec2_f64 get$y(value: Vec2) -> number #3",
        "math/vec2_f64 set$y(vec: Vec2, value: number) -> nil #4 changes",
        "math/vec2_f64 +(a: Vec2, b: Vec2) -> Vec2 #7",
        "math/vec2_f64 -(a: Vec2, b: Vec2) -> Vec2 #8",
        "math/vec2_f64 *(a: Vec2, b: Vec2) -> Vec2 #9",
        "math/vec2_f64 *(vec: Vec2, scalar: number) -> Vec2 #10",
        "math/vec2_f64 /(a: Vec2, b: Vec2) -> Vec2 #11",
        "math/vec2_f64 /(vec: Vec2, factor: number) -> Vec2 #11",
        "math/vec2_f64 get$length(value: Vec2) -> number #12",
        "math/vec2_f64 normalize(value: Vec2) -> Vec2 #13",
        "math/vec3_f64 Vec3(x: number, y: number, z: number) -> Vec3 #0",
        "math/vec3_f64 Vec3(location: VoxelLocation) -> Vec3 #0 ref",
        "math/vec3_f64 get$x(value: Vec3) -> number #1",
        "math/vec3_f64 set$x(vec: Vec3, value: number) -> nil #2 changes",
        "math/vec3_f64 get$y(value: Vec3) -> number #3",
        "math/vec3_f64 set$y(vec: Vec3, value: number) -> nil #4 changes",
        "math/vec3_f64 get$z(value: Vec3) -> number #5",
        "math/vec3_f64 set$z(vec: Vec3, value: number) -> nil #6 changes",
        "math/vec3_f64 +(a: Vec3, b: Vec3) -> Vec3 #7",
        "math/vec3_f64 -(a: Vec3, b: Vec3) -> Vec3 #8",
        "math/vec3_f64 *(a: Vec3, b: Vec3) -> Vec3 #9",
        "math/vec3_f64 *(vec: Vec3, scalar: number) -> Vec3 #10",
        "math/vec3_f64 /(a: Vec3, b: Vec3) -> Vec3 #11",
        "math/vec3_f64 /(vec: Vec3, factor: number) -> Vec3 #11",
        "math/vec3_f64 get$length(value: Vec3) -> number #12",
        "math/vec3_f64 normalize(value: Vec3) -> Vec3 #13 ref",
        "math/vec3_f64 lerp(a: Vec3, b: Vec3, interpolation: number) -> Vec3 #13 ref",
        "math/quaternion Euler(x: number, y: number, z: number) -> Quaternion #1",
        "math/quaternion invert(value: Quaternion) -> Quaternion #2",
        "math/quaternion slerp(a: Quaternion, b: Quaternion, interpolation: number) -> Quaternion #- ref",
        "math/matrix voxel_matrix(location: VoxelLocation, rotation: VoxelRotation, scale: number) -> Matrix4 #2",
        "math/matrix translate(x: number, y: number, z: number) -> Matrix4 #5",
        "math/matrix translate(vector: Vec3) -> Matrix4 #5 ref",
        "math/matrix *(a: Matrix4, b: Matrix4) -> Matrix4 #6",
        "math/matrix rotate_x(x: integer) -> Matrix4 #7",
        "math/matrix rotate_x(x: number) -> Matrix4 #8",
        "math/matrix rotate_y(y: integer) -> Matrix4 #7",
        "math/matrix rotate_y(y: number) -> Matrix4 #8",
        "math/matrix rotate_z(z: integer) -> Matrix4 #7",
        "math/matrix rotate_z(z: number) -> Matrix4 #8",
        "math/matrix scale(scale: number) -> Matrix4 #9 ref",
        "math/matrix scale(scale_x: number, scale_y: number, scale_z: number) -> Matrix4 #10",
        "math/matrix scale(scale: Vec3) -> Matrix4 #11 ref",
        "math/aabb AABB(center: Vec3, extents: Vec3) -> AABB #1",
        "math/aabb offset(aabb: AABB, offset: Vec3) -> AABB #2",
        "math/aabb get$center(aabb: AABB) -> Vec3 #- ref",
        "math/aabb get$extents(aabb: AABB) -> Vec3 #- ref",
        "math/aabb get$size(aabb: AABB) -> Vec3 #- ref",
        "math/aabb get$min(aabb: AABB) -> Vec3 #- ref",
        "math/aabb get$max(aabb: AABB) -> Vec3 #- ref",
    };
    std::vector<std::string> got;
    for (const auto& r : kMathRows) got.push_back(spell(r));
    EXPECT_EQ(got, golden);
    // No math row asks for a context argument.
    for (const auto& r : kMathRows) EXPECT_FALSE(r.needs_context) << spell(r);
}

TEST(MathTable, DocCommentsCarryTheirIndexMarker) {
    std::set<std::string> undocumented, unmarked;
    // A row with an empty doc must have no index. Otherwise every line starts with `///`, there is
    // no trailing newline, and the marker appears exactly once, as the last line, with the row's
    // index. A row without an index has no marker at all.
    for (const auto& r : kMathRows) {
        const std::string doc(r.doc);
        const std::string where = spell(r);
        if (doc.empty()) {
            undocumented.insert(r.module_path() + " " + std::string(r.name));
            EXPECT_EQ(r.index, kNoIndex) << where;
            continue;
        }
        // "///" lines joined by line ends, nothing after the last line.
        std::istringstream lines(doc);
        std::string line, last;
        while (std::getline(lines, line)) {
            // `rfind` anchored at position 0 tests whether the line starts with `///`.
            EXPECT_EQ(line.rfind("///", 0), 0u) << where << ": " << line;
            last = line;
        }
        // `back()` is safe here because empty docs were skipped above.
        EXPECT_NE(doc.back(), '\n') << where;
        if (r.index == kNoIndex) {
            EXPECT_EQ(doc.find(kDocIndexMarker), std::string::npos) << where;
            unmarked.insert(r.module_path() + " " + std::string(r.name));
        } else {
            EXPECT_EQ(last, "/// " + std::string(kDocIndexMarker) + std::to_string(r.index)) << where;
            EXPECT_EQ(doc.find(kDocIndexMarker), doc.rfind(kDocIndexMarker)) << where << ": one marker only";
        }
    }
    // Exactly the five AABB getters have no documentation.
    EXPECT_EQ(undocumented, (std::set<std::string>{"math/aabb get$center", "math/aabb get$extents",
                                                   "math/aabb get$max", "math/aabb get$min", "math/aabb get$size"}));
    EXPECT_EQ(unmarked, std::set<std::string>{"math/quaternion slerp"});
}

TEST(MathTable, FunctionsMatchTheirRows) {
    std::size_t visited = 0;
    // Rows are visited in `kMathRows` order, each with its function pointer. The generic lambda
    // instantiates both checks for every distinct signature.
    for_each_math_function([&](const FunctionRow& row, auto fn) {
        EXPECT_EQ(&row, &kMathRows[visited]) << "visited out of order";
        ++visited;
        check_signature(row, fn);
        check_wiring(row, fn);
    });
    // Every row must be visited, so a row without a bound function is caught.
    EXPECT_EQ(visited, kMathRows.size());
}
