#pragma once
// Script math module: clamping, 64-bit vectors and quaternions, 32-bit matrices for drawing and
// axis-aligned boxes. Every function is pure and never fails except `clamp` with unusable bounds.
// `kMathRows` describes what scripts see (names, parameters, docs); `for_each_math_function` pairs
// each row with the C++ function that implements it, for the binding layer's typed thunks.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "assets/voxel_location.hpp"
#include "modules/math_types.hpp"

namespace kest::math {

struct MathError {
    std::string message;
    friend bool operator==(const MathError&, const MathError&) = default;
};
template <class T>
using MathResult = std::variant<T, MathError>;

// ---- module math ----
// `value` held in [min, max]; NaN value stays NaN. Error when min > max or a bound is NaN.
MathResult<double> clamp(double value, double min, double max);
// Quaternion * Vec3: the vector rotated by the quaternion (exact for unit quaternions).
Vec3 quat_mul_vec3(Quaternion q, Vec3 v);
// Matrix4 * Quaternion: m · R(q), in 32-bit floats; q is not normalised.
Matrix4 matrix_mul_quat(const Matrix4& m, Quaternion q);

// ---- vec2_f64 ----
Vec2 vec2_new(double x, double y);
double vec2_get_x(Vec2 v);
void vec2_set_x(Vec2& v, double value);
double vec2_get_y(Vec2 v);
void vec2_set_y(Vec2& v, double value);
Vec2 vec2_add(Vec2 a, Vec2 b);
Vec2 vec2_sub(Vec2 a, Vec2 b);
Vec2 vec2_mul(Vec2 a, Vec2 b);
Vec2 vec2_mul_scalar(Vec2 v, double scalar);
Vec2 vec2_div(Vec2 a, Vec2 b);
Vec2 vec2_div_scalar(Vec2 v, double factor);  // divides each component, no reciprocal
double vec2_length(Vec2 v);
Vec2 vec2_normalize(Vec2 v);  // multiplies by 1/length; a zero vector gives NaN

// ---- vec3_f64 ----
Vec3 vec3_new(double x, double y, double z);
Vec3 vec3_from_location(const VoxelLocation& location);  // the minimum corner, not the centre
double vec3_get_x(Vec3 v);
void vec3_set_x(Vec3& v, double value);
double vec3_get_y(Vec3 v);
void vec3_set_y(Vec3& v, double value);
double vec3_get_z(Vec3 v);
void vec3_set_z(Vec3& v, double value);
Vec3 vec3_add(Vec3 a, Vec3 b);
Vec3 vec3_sub(Vec3 a, Vec3 b);
Vec3 vec3_mul(Vec3 a, Vec3 b);
Vec3 vec3_mul_scalar(Vec3 v, double scalar);
Vec3 vec3_div(Vec3 a, Vec3 b);
Vec3 vec3_div_scalar(Vec3 v, double factor);
double vec3_length(Vec3 v);
Vec3 vec3_normalize(const Vec3& v);
Vec3 vec3_lerp(const Vec3& a, Vec3 b, double t);  // t is not bounded: outside [0, 1] extrapolates

// ---- quaternion ----
Quaternion quat_euler(double x_deg, double y_deg, double z_deg);  // qx·qy·qz
Quaternion quat_invert(Quaternion q);                             // conjugate / squared norm
Quaternion quat_slerp(const Quaternion& a, Quaternion b, double t);

// ---- matrix ----
// Exact conversion of a script float into a matrix entry: out-of-range values become infinities
// (a plain cast would be undefined there).
float to_f32(double v);
// `rotation` is the orientation's matrix (the rotation's get_rotation()); the binding passes it.
Matrix4 voxel_matrix(VoxelLocation location, Matrix4 rotation, double scale);
Matrix4 matrix_translate(double x, double y, double z);
Matrix4 matrix_translate_vec(const Vec3& v);
Matrix4 matrix_mul(Matrix4 a, Matrix4 b);  // a·b: b acts first
Matrix4 matrix_rotate_x_int(std::int64_t degrees);
Matrix4 matrix_rotate_x(double degrees);
Matrix4 matrix_rotate_y_int(std::int64_t degrees);
Matrix4 matrix_rotate_y(double degrees);
Matrix4 matrix_rotate_z_int(std::int64_t degrees);
Matrix4 matrix_rotate_z(double degrees);
Matrix4 matrix_scale(const double& scale);
Matrix4 matrix_scale_xyz(double x, double y, double z);
Matrix4 matrix_scale_vec(const Vec3& scale);

// ---- aabb ----
AABB aabb_new(Vec3 center, Vec3 extents);
AABB aabb_offset(AABB box, Vec3 offset);
Vec3 aabb_get_center(const AABB& box);
Vec3 aabb_get_extents(const AABB& box);
Vec3 aabb_get_size(const AABB& box);
Vec3 aabb_get_min(const AABB& box);
Vec3 aabb_get_max(const AABB& box);

// ================= Registration table (data only) =================

// Script-visible kinds of parameters and results.
enum class ScriptType : std::uint8_t {
    Unit,
    Integer,
    Float,
    Vec2,
    Vec3,
    Quaternion,
    Matrix4,
    AABB,
    VoxelLocation,
    VoxelRotation,
};

// Spelling in parameter descriptions and the definitions file. A float parameter also takes a
// script integer, so it is spelled "number".
constexpr std::string_view script_type_name(ScriptType t) {
    switch (t) {
        case ScriptType::Unit: return "nil";
        case ScriptType::Integer: return "integer";
        case ScriptType::Float: return "number";
        case ScriptType::Vec2: return "Vec2";
        case ScriptType::Vec3: return "Vec3";
        case ScriptType::Quaternion: return "Quaternion";
        case ScriptType::Matrix4: return "Matrix4";
        case ScriptType::AABB: return "AABB";
        case ScriptType::VoxelLocation: return "VoxelLocation";
        case ScriptType::VoxelRotation: return "VoxelRotation";
    }
    return "?";
}

// How the first argument is taken: Value copies everything; Ref reaches the caller's value and
// leaves it unchanged (method form); Changes may change it (refused on a constant).
enum class Taken : std::uint8_t { Value, Ref, Changes };

struct ParamSpec {
    std::string_view name;
    ScriptType type = ScriptType::Unit;
};

inline constexpr std::string_view kDocIndexMarker = "# index:";
inline constexpr int kNoIndex = -1;

struct FunctionRow {
    std::string_view module;      // "math"
    std::string_view sub_module;  // "" for math itself, else "vec2_f64", "vec3_f64", ...
    std::string_view name;        // identifier, operator symbol, or get$x / set$x property accessor
    std::array<ParamSpec, 3> params{};
    std::uint8_t param_count = 0;
    ScriptType returns = ScriptType::Unit;
    std::string_view doc;  // "///" lines joined by '\n', no trailing line end; empty = no doc comment
    int index = kNoIndex;  // the number after kDocIndexMarker in `doc`; kNoIndex = left off the page
    Taken taken = Taken::Value;
    bool needs_context = false;  // none in this module

    constexpr std::span<const ParamSpec> parameters() const { return {params.data(), param_count}; }
    // "math", "math/vec2_f64": the documentation namespace below "global".
    std::string module_path() const {
        return sub_module.empty() ? std::string(module) : std::string(module) + "/" + std::string(sub_module);
    }
};

namespace detail {
constexpr FunctionRow row(std::string_view sub, std::string_view name, std::initializer_list<ParamSpec> ps,
                          ScriptType ret, int index, Taken taken, std::string_view doc) {
    FunctionRow r{"math", sub, name, {}, 0, ret, doc, index, taken, false};
    for (const ParamSpec& p : ps) r.params[r.param_count++] = p;
    return r;
}
using T = ScriptType;
using K = Taken;
constexpr ParamSpec F(std::string_view n) { return {n, T::Float}; }
}  // namespace detail

// In registration order: math's own three, then vec2_f64, vec3_f64, quaternion, matrix, aabb.
inline constexpr std::array<FunctionRow, 56> kMathRows = [] {
    using namespace detail;
    return std::array<FunctionRow, 56>{
        // math
        row("", "clamp", {F("value"), F("min"), F("max")}, T::Float, 1, K::Value,
            "/// Holds `value` within `min` to `max`; a NaN value stays NaN.\n"
            "/// An error when `min` is above `max` or a bound is NaN.\n/// # index:1"),
        row("", "*", {{"quaternion", T::Quaternion}, {"vector", T::Vec3}}, T::Vec3, 1, K::Value,
            "/// `vector` rotated by `quaternion`.\n/// # index:1"),
        row("", "*", {{"matrix", T::Matrix4}, {"quaternion", T::Quaternion}}, T::Matrix4, 1, K::Ref,
            "/// `matrix` turned by `quaternion`: the rotation acts first, then `matrix`.\n/// # index:1"),
        // vec2_f64
        row("vec2_f64", "Vec2", {F("x"), F("y")}, T::Vec2, 0, K::Value, "/// A 2-D vector (x, y).\n/// # index:0"),
        row("vec2_f64", "get$x", {{"value", T::Vec2}}, T::Float, 1, K::Value, "/// The x component.\n/// # index:1"),
        row("vec2_f64", "set$x", {{"vec", T::Vec2}, F("value")}, T::Unit, 2, K::Changes,
            "/// Replaces the x component.\n/// # index:2"),
        row("vec2_f64", "get$y", {{"value", T::Vec2}}, T::Float, 3, K::Value, "/// The y component.\n/// # index:3"),
        row("vec2_f64", "set$y", {{"vec", T::Vec2}, F("value")}, T::Unit, 4, K::Changes,
            "/// Replaces the y component.\n/// # index:4"),
        row("vec2_f64", "+", {{"a", T::Vec2}, {"b", T::Vec2}}, T::Vec2, 7, K::Value,
            "/// Component-wise sum.\n/// # index:7"),
        row("vec2_f64", "-", {{"a", T::Vec2}, {"b", T::Vec2}}, T::Vec2, 8, K::Value,
            "/// Component-wise difference.\n/// # index:8"),
        row("vec2_f64", "*", {{"a", T::Vec2}, {"b", T::Vec2}}, T::Vec2, 9, K::Value,
            "/// Component-wise product.\n/// # index:9"),
        row("vec2_f64", "*", {{"vec", T::Vec2}, F("scalar")}, T::Vec2, 10, K::Value,
            "/// Each component times `scalar` (the vector on the left only).\n/// # index:10"),
        row("vec2_f64", "/", {{"a", T::Vec2}, {"b", T::Vec2}}, T::Vec2, 11, K::Value,
            "/// Component-wise quotient; dividing by zero gives infinities or NaN.\n/// # index:11"),
        row("vec2_f64", "/", {{"vec", T::Vec2}, F("factor")}, T::Vec2, 11, K::Value,
            "/// Each component divided by `factor`.\n/// # index:11"),
        row("vec2_f64", "get$length", {{"value", T::Vec2}}, T::Float, 12, K::Value,
            "/// The length, sqrt(x^2 + y^2).\n/// # index:12"),
        row("vec2_f64", "normalize", {{"value", T::Vec2}}, T::Vec2, 13, K::Value,
            "/// The vector scaled to length 1; a zero vector gives NaN components.\n/// # index:13"),
        // vec3_f64
        row("vec3_f64", "Vec3", {F("x"), F("y"), F("z")}, T::Vec3, 0, K::Value,
            "/// A 3-D vector (x, y, z).\n/// # index:0"),
        row("vec3_f64", "Vec3", {{"location", T::VoxelLocation}}, T::Vec3, 0, K::Ref,
            "/// The voxel's minimum corner as a vector (not its centre).\n/// # index:0"),
        row("vec3_f64", "get$x", {{"value", T::Vec3}}, T::Float, 1, K::Value, "/// The x component.\n/// # index:1"),
        row("vec3_f64", "set$x", {{"vec", T::Vec3}, F("value")}, T::Unit, 2, K::Changes,
            "/// Replaces the x component.\n/// # index:2"),
        row("vec3_f64", "get$y", {{"value", T::Vec3}}, T::Float, 3, K::Value, "/// The y component.\n/// # index:3"),
        row("vec3_f64", "set$y", {{"vec", T::Vec3}, F("value")}, T::Unit, 4, K::Changes,
            "/// Replaces the y component.\n/// # index:4"),
        row("vec3_f64", "get$z", {{"value", T::Vec3}}, T::Float, 5, K::Value, "/// The z component.\n/// # index:5"),
        row("vec3_f64", "set$z", {{"vec", T::Vec3}, F("value")}, T::Unit, 6, K::Changes,
            "/// Replaces the z component.\n/// # index:6"),
        row("vec3_f64", "+", {{"a", T::Vec3}, {"b", T::Vec3}}, T::Vec3, 7, K::Value,
            "/// Component-wise sum.\n/// # index:7"),
        row("vec3_f64", "-", {{"a", T::Vec3}, {"b", T::Vec3}}, T::Vec3, 8, K::Value,
            "/// Component-wise difference.\n/// # index:8"),
        row("vec3_f64", "*", {{"a", T::Vec3}, {"b", T::Vec3}}, T::Vec3, 9, K::Value,
            "/// Component-wise product.\n/// # index:9"),
        row("vec3_f64", "*", {{"vec", T::Vec3}, F("scalar")}, T::Vec3, 10, K::Value,
            "/// Each component times `scalar` (the vector on the left only).\n/// # index:10"),
        row("vec3_f64", "/", {{"a", T::Vec3}, {"b", T::Vec3}}, T::Vec3, 11, K::Value,
            "/// Component-wise quotient; dividing by zero gives infinities or NaN.\n/// # index:11"),
        row("vec3_f64", "/", {{"vec", T::Vec3}, F("factor")}, T::Vec3, 11, K::Value,
            "/// Each component divided by `factor`.\n/// # index:11"),
        row("vec3_f64", "get$length", {{"value", T::Vec3}}, T::Float, 12, K::Value,
            "/// The length, sqrt(x^2 + y^2 + z^2).\n/// # index:12"),
        row("vec3_f64", "normalize", {{"value", T::Vec3}}, T::Vec3, 13, K::Ref,
            "/// The vector scaled to length 1; a zero vector gives NaN components.\n/// # index:13"),
        row("vec3_f64", "lerp", {{"a", T::Vec3}, {"b", T::Vec3}, F("interpolation")}, T::Vec3, 13, K::Ref,
            "/// a + (b - a) * interpolation; values outside 0 to 1 extrapolate.\n/// # index:13"),
        // quaternion
        row("quaternion", "Euler", {F("x"), F("y"), F("z")}, T::Quaternion, 1, K::Value,
            "/// The rotation by the angles x, y and z in degrees: about z first, then y, then x.\n"
            "/// # index:1"),
        row("quaternion", "invert", {{"value", T::Quaternion}}, T::Quaternion, 2, K::Value,
            "/// The inverse; for a unit quaternion the opposite rotation.\n/// # index:2"),
        row("quaternion", "slerp", {{"a", T::Quaternion}, {"b", T::Quaternion}, F("interpolation")}, T::Quaternion,
            kNoIndex, K::Ref, "/// Spherical interpolation from `a` to `b` along the shorter arc."),
        // matrix
        row("matrix", "voxel_matrix", {{"location", T::VoxelLocation}, {"rotation", T::VoxelRotation}, F("scale")},
            T::Matrix4, 2, K::Value,
            "/// Places a model centred on the origin in the centre of the voxel at `location`,\n"
            "/// turned to `rotation` and scaled by `scale`.\n/// # index:2"),
        row("matrix", "translate", {F("x"), F("y"), F("z")}, T::Matrix4, 5, K::Value,
            "/// The translation by (x, y, z).\n/// # index:5"),
        row("matrix", "translate", {{"vector", T::Vec3}}, T::Matrix4, 5, K::Ref,
            "/// The translation by `vector`.\n/// # index:5"),
        row("matrix", "*", {{"a", T::Matrix4}, {"b", T::Matrix4}}, T::Matrix4, 6, K::Value,
            "/// The product a * b: `b` acts first.\n/// # index:6"),
        row("matrix", "rotate_x", {{"x", T::Integer}}, T::Matrix4, 7, K::Value,
            "/// The rotation about the x axis by `x` degrees.\n/// # index:7"),
        row("matrix", "rotate_x", {F("x")}, T::Matrix4, 8, K::Value,
            "/// The rotation about the x axis by `x` degrees.\n/// # index:8"),
        row("matrix", "rotate_y", {{"y", T::Integer}}, T::Matrix4, 7, K::Value,
            "/// The rotation about the y axis by `y` degrees.\n/// # index:7"),
        row("matrix", "rotate_y", {F("y")}, T::Matrix4, 8, K::Value,
            "/// The rotation about the y axis by `y` degrees.\n/// # index:8"),
        row("matrix", "rotate_z", {{"z", T::Integer}}, T::Matrix4, 7, K::Value,
            "/// The rotation about the z axis by `z` degrees.\n/// # index:7"),
        row("matrix", "rotate_z", {F("z")}, T::Matrix4, 8, K::Value,
            "/// The rotation about the z axis by `z` degrees.\n/// # index:8"),
        row("matrix", "scale", {F("scale")}, T::Matrix4, 9, K::Ref, "/// The uniform scale by `scale`.\n/// # index:9"),
        row("matrix", "scale", {F("scale_x"), F("scale_y"), F("scale_z")}, T::Matrix4, 10, K::Value,
            "/// The scale by `scale_x`, `scale_y` and `scale_z` along the axes.\n/// # index:10"),
        row("matrix", "scale", {{"scale", T::Vec3}}, T::Matrix4, 11, K::Ref,
            "/// The scale by the components of `scale` along the axes.\n/// # index:11"),
        // aabb
        row("aabb", "AABB", {{"center", T::Vec3}, {"extents", T::Vec3}}, T::AABB, 1, K::Value,
            "/// The box with this centre and these half sizes.\n/// # index:1"),
        row("aabb", "offset", {{"aabb", T::AABB}, {"offset", T::Vec3}}, T::AABB, 2, K::Value,
            "/// The box moved by `offset`.\n/// # index:2"),
        row("aabb", "get$center", {{"aabb", T::AABB}}, T::Vec3, kNoIndex, K::Ref, ""),
        row("aabb", "get$extents", {{"aabb", T::AABB}}, T::Vec3, kNoIndex, K::Ref, ""),
        row("aabb", "get$size", {{"aabb", T::AABB}}, T::Vec3, kNoIndex, K::Ref, ""),
        row("aabb", "get$min", {{"aabb", T::AABB}}, T::Vec3, kNoIndex, K::Ref, ""),
        row("aabb", "get$max", {{"aabb", T::AABB}}, T::Vec3, kNoIndex, K::Ref, ""),
    };
}();

// Calls f(row, &function) for every row of kMathRows, in order. The function's parameters mirror
// the row: by value for Value, `const T&` first parameter for Ref, `T&` for Changes. One exception:
// voxel_matrix takes the orientation's Matrix4 where scripts pass a VoxelRotation; the binding
// converts with the rotation's get_rotation().
template <class F>
void for_each_math_function(F&& f) {
    std::size_t i = 0;
    auto visit = [&](auto fn) { f(kMathRows[i++], fn); };
    visit(&clamp);
    visit(&quat_mul_vec3);
    visit(&matrix_mul_quat);

    visit(&vec2_new);
    visit(&vec2_get_x);
    visit(&vec2_set_x);
    visit(&vec2_get_y);
    visit(&vec2_set_y);
    visit(&vec2_add);
    visit(&vec2_sub);
    visit(&vec2_mul);
    visit(&vec2_mul_scalar);
    visit(&vec2_div);
    visit(&vec2_div_scalar);
    visit(&vec2_length);
    visit(&vec2_normalize);

    visit(&vec3_new);
    visit(&vec3_from_location);
    visit(&vec3_get_x);
    visit(&vec3_set_x);
    visit(&vec3_get_y);
    visit(&vec3_set_y);
    visit(&vec3_get_z);
    visit(&vec3_set_z);
    visit(&vec3_add);
    visit(&vec3_sub);
    visit(&vec3_mul);
    visit(&vec3_mul_scalar);
    visit(&vec3_div);
    visit(&vec3_div_scalar);
    visit(&vec3_length);
    visit(&vec3_normalize);
    visit(&vec3_lerp);

    visit(&quat_euler);
    visit(&quat_invert);
    visit(&quat_slerp);

    visit(&voxel_matrix);
    visit(&matrix_translate);
    visit(&matrix_translate_vec);
    visit(&matrix_mul);
    visit(&matrix_rotate_x_int);
    visit(&matrix_rotate_x);
    visit(&matrix_rotate_y_int);
    visit(&matrix_rotate_y);
    visit(&matrix_rotate_z_int);
    visit(&matrix_rotate_z);
    visit(&matrix_scale);
    visit(&matrix_scale_xyz);
    visit(&matrix_scale_vec);

    visit(&aabb_new);
    visit(&aabb_offset);
    visit(&aabb_get_center);
    visit(&aabb_get_extents);
    visit(&aabb_get_size);
    visit(&aabb_get_min);
    visit(&aabb_get_max);
}

}  // namespace kest::math
