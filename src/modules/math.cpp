/*
 * Implements the script math module's pure functions: clamping, vector and quaternion arithmetic
 * in doubles, 4x4 matrices in 32-bit floats, and axis-aligned boxes. Helpers in the anonymous
 * namespace (cross product, quaternion dot, scale, sum and normalise, and the rotation, diagonal
 * and translation builders) are shared by the public functions. Each matrix starts from the
 * identity and is composed with matrix_mul. Script doubles pass through to_f32 before they become
 * matrix entries. Only clamp reports an error, as a MathError in its variant result.
 */
#include "modules/math.hpp"

#include <cmath>
#include <limits>

namespace kest::math {

namespace {

// Exact comparisons instead of std::clamp: std::clamp is undefined for min > max, and fmax would
// turn a NaN value into `min`.
double clamp_unchecked(double value, double min, double max) {
    if (std::isnan(value)) return value;
    // For example, clamp_unchecked(5, 0, 3) returns 3 here and clamp_unchecked(-1, 0, 3) returns 0
    // one line above.
    if (value < min) return min;
    if (value > max) return max;
    return value;
}

Vec3 cross(Vec3 a, Vec3 b) {
    // Right-handed cross product: cross((1,0,0), (0,1,0)) gives (0,0,1).
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double dot(const Quaternion& a, const Quaternion& b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

Quaternion scaled(const Quaternion& q, double s) { return {q.x * s, q.y * s, q.z * s, q.w * s}; }
Quaternion sum(const Quaternion& a, const Quaternion& b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
// A zero quaternion gives 1/0 = infinity, and 0 times infinity makes every component NaN.
Quaternion normalized(const Quaternion& q) { return scaled(q, 1.0 / std::sqrt(dot(q, q))); }

// Degrees times pi/180, so 180 degrees becomes pi.
constexpr double kDegToRad = 0.017453292519943295;
constexpr float kDegToRadF = 0.017453292f;

enum class Axis { X, Y, Z };

// Sine and cosine in 32-bit floats: a quarter turn leaves -4.371139e-8 where 0 is meant.
Matrix4 rotation(Axis axis, float degrees) {
    const float rad = degrees * kDegToRadF;
    const float s = std::sin(rad);
    const float c = std::cos(rad);
    Matrix4 m = Matrix4::identity();
    switch (axis) {
        case Axis::X:
            // m.at(row, column), as matrix_mul reads it: column 1, the image of the y axis,
            // becomes (0, c, s), so 90 degrees about X turns y towards z.
            m.at(1, 1) = c, m.at(2, 1) = s;
            m.at(1, 2) = -s, m.at(2, 2) = c;
            break;
        case Axis::Y:
            // The x axis maps to (c, 0, -s), so 90 degrees about Y sends x towards -z.
            m.at(0, 0) = c, m.at(2, 0) = -s;
            m.at(0, 2) = s, m.at(2, 2) = c;
            break;
        case Axis::Z:
            // The x axis maps to (c, s, 0), so 90 degrees about Z sends x towards y.
            m.at(0, 0) = c, m.at(1, 0) = s;
            m.at(0, 1) = -s, m.at(1, 1) = c;
            break;
    }
    return m;
}

Matrix4 diagonal(float x, float y, float z) {
    Matrix4 m = Matrix4::identity();
    m.at(0, 0) = x;
    m.at(1, 1) = y;
    m.at(2, 2) = z;
    return m;
}

Matrix4 translation(float x, float y, float z) {
    Matrix4 m = Matrix4::identity();
    // The offset sits in column 3, so a point with w = 1 moves and a direction with w = 0 does
    // not.
    m.at(0, 3) = x;
    m.at(1, 3) = y;
    m.at(2, 3) = z;
    return m;
}

}  // namespace

// ---- module math ----

MathResult<double> clamp(double value, double min, double max) {
    // NaN bounds are tested first because every comparison with NaN is false, so the min > max
    // test alone would let them through.
    if (std::isnan(min) || std::isnan(max)) return MathError{"clamp: min and max must not be NaN"};
    if (min > max) return MathError{"clamp: min must not be greater than max"};
    return clamp_unchecked(value, min, max);
}

// Computes v + 2·u×(u×v + w·v). Example: q = (0, 0, 0.7071, 0.7071), a quarter turn about z, and v
// = (1,0,0) give c = (0, 0.7071, 0), t = (0.7071, 0.7071, 0), d = (-0.5, 0.5, 0) and the result
// (0, 1, 0).
Vec3 quat_mul_vec3(Quaternion q, Vec3 v) {
    const Vec3 u{q.x, q.y, q.z};
    const Vec3 c = cross(u, v);
    const Vec3 t{c.x + v.x * q.w, c.y + v.y * q.w, c.z + v.z * q.w};
    const Vec3 d = cross(u, t);
    return {v.x + 2.0 * d.x, v.y + 2.0 * d.y, v.z + 2.0 * d.z};
}

Matrix4 matrix_mul_quat(const Matrix4& m, Quaternion q) {
    // The rotation matrix uses x2 = 2x and the other doubled components, so a quaternion of length
    // k also scales the matrix by k². The identity quaternion (0,0,0,1) leaves m unchanged.
    const float x = to_f32(q.x), y = to_f32(q.y), z = to_f32(q.z), w = to_f32(q.w);
    const float x2 = x + x, y2 = y + y, z2 = z + z;
    const Matrix4 r = Matrix4::from_columns({
        1.0f - y * y2 - z * z2, x2 * y + z2 * w, x2 * z - y2 * w, 0.0f,  //
        x2 * y - z2 * w, 1.0f - x * x2 - z * z2, y2 * z + x2 * w, 0.0f,  //
        x2 * z + y2 * w, y2 * z - x2 * w, 1.0f - x * x2 - y * y2, 0.0f,  //
        0.0f, 0.0f, 0.0f, 1.0f,
    });
    // m·r: the quaternion's rotation acts first, then m.
    return matrix_mul(m, r);
}

// ---- vec2_f64 ----

Vec2 vec2_new(double x, double y) { return {x, y}; }
double vec2_get_x(Vec2 v) { return v.x; }
void vec2_set_x(Vec2& v, double value) { v.x = value; }
double vec2_get_y(Vec2 v) { return v.y; }
void vec2_set_y(Vec2& v, double value) { v.y = value; }
Vec2 vec2_add(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 vec2_sub(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 vec2_mul(Vec2 a, Vec2 b) { return {a.x * b.x, a.y * b.y}; }
Vec2 vec2_mul_scalar(Vec2 v, double scalar) { return {v.x * scalar, v.y * scalar}; }
Vec2 vec2_div(Vec2 a, Vec2 b) { return {a.x / b.x, a.y / b.y}; }
Vec2 vec2_div_scalar(Vec2 v, double factor) { return {v.x / factor, v.y / factor}; }
double vec2_length(Vec2 v) { return std::sqrt(v.x * v.x + v.y * v.y); }
Vec2 vec2_normalize(Vec2 v) {
    // Example: (3, 4) has length 5 and becomes (0.6, 0.8).
    const double r = 1.0 / vec2_length(v);
    return {v.x * r, v.y * r};
}

// ---- vec3_f64 ----

Vec3 vec3_new(double x, double y, double z) { return {x, y, z}; }
Vec3 vec3_from_location(const VoxelLocation& l) {
    return {static_cast<double>(l.x), static_cast<double>(l.y), static_cast<double>(l.z)};
}
double vec3_get_x(Vec3 v) { return v.x; }
void vec3_set_x(Vec3& v, double value) { v.x = value; }
double vec3_get_y(Vec3 v) { return v.y; }
void vec3_set_y(Vec3& v, double value) { v.y = value; }
double vec3_get_z(Vec3 v) { return v.z; }
void vec3_set_z(Vec3& v, double value) { v.z = value; }
Vec3 vec3_add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 vec3_sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 vec3_mul(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
Vec3 vec3_mul_scalar(Vec3 v, double scalar) { return {v.x * scalar, v.y * scalar, v.z * scalar}; }
Vec3 vec3_div(Vec3 a, Vec3 b) { return {a.x / b.x, a.y / b.y, a.z / b.z}; }
Vec3 vec3_div_scalar(Vec3 v, double factor) { return {v.x / factor, v.y / factor, v.z / factor}; }
double vec3_length(Vec3 v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
Vec3 vec3_normalize(const Vec3& v) {
    const double r = 1.0 / vec3_length(v);
    return {v.x * r, v.y * r, v.z * r};
}
Vec3 vec3_lerp(const Vec3& a, Vec3 b, double t) {
    // t = 0.5 gives the midpoint; t = 2 goes as far past b as b is from a.
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
}

// ---- quaternion ----

Quaternion quat_euler(double x_deg, double y_deg, double z_deg) {
    // Half angles, because a quaternion holds the sine and cosine of half the turn. quat_euler(0,
    // 0, 90) gives (0, 0, 0.7071, 0.7071).
    const double hx = x_deg * kDegToRad * 0.5;
    const double hy = y_deg * kDegToRad * 0.5;
    const double hz = z_deg * kDegToRad * 0.5;
    const double sx = std::sin(hx), cx = std::cos(hx);
    const double sy = std::sin(hy), cy = std::cos(hy);
    const double sz = std::sin(hz), cz = std::cos(hz);
    return {
        sx * cy * cz + cx * sy * sz,
        cx * sy * cz - sx * cy * sz,
        cx * cy * sz + sx * sy * cz,
        cx * cy * cz - sx * sy * sz,
    };
}

Quaternion quat_invert(Quaternion q) {
    const double n = dot(q, q);
    // Example: (0, 0, 0, 2) has squared norm 4 and inverts to (0, 0, 0, 0.5).
    return {-q.x / n, -q.y / n, -q.z / n, q.w / n};
}

Quaternion quat_slerp(const Quaternion& a, Quaternion b, double t) {
    double d = dot(a, b);
    if (d < 0.0) {  // take the shorter arc: -b is the same rotation
        b = scaled(b, -1.0);
        d = -d;
    }
    // When a and b nearly coincide, sin(theta) is close to zero, so a normalised linear blend is
    // used in place of the sine weights.
    if (d > 0.9995) return normalized(sum(scaled(a, 1.0 - t), scaled(b, t)));
    // Comparisons keep a NaN dot product NaN (fmin/fmax would replace it by a bound).
    if (d > 1.0) d = 1.0;
    if (d < -1.0) d = -1.0;
    const double theta = std::acos(d);
    // The textbook slerp divides both weights by sin(theta). Normalising the sum gives the same
    // unit result for unit inputs.
    return normalized(sum(scaled(a, std::sin((1.0 - t) * theta)), scaled(b, std::sin(t * theta))));
}

// ---- matrix ----

float to_f32(double v) {
    // Round-to-nearest reaches infinity from 2^128 - 2^103 (halfway above FLT_MAX) upwards.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    // For example, 1e39 becomes +infinity, while FLT_MAX itself converts exactly.
    if (v >= kOverflow) return std::numeric_limits<float>::infinity();
    if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

Matrix4 voxel_matrix(VoxelLocation location, Matrix4 rotation_matrix, double scale) {
    // The +0.5 moves the voxel's corner to its centre: location (2, 0, -1) gives the translation
    // (2.5, 0.5, -0.5). The product t·rotation·scale scales first, then turns about the origin,
    // then moves.
    const Matrix4 t = translation(static_cast<float>(location.x) + 0.5f, static_cast<float>(location.y) + 0.5f,
                                  static_cast<float>(location.z) + 0.5f);
    const float s = to_f32(scale);
    return matrix_mul(matrix_mul(t, rotation_matrix), diagonal(s, s, s));
}

Matrix4 matrix_translate(double x, double y, double z) { return translation(to_f32(x), to_f32(y), to_f32(z)); }
Matrix4 matrix_translate_vec(const Vec3& v) { return matrix_translate(v.x, v.y, v.z); }

Matrix4 matrix_mul(Matrix4 a, Matrix4 b) {
    Matrix4 r;
    // Entry (i, j) is row i of a times column j of b.
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            r.at(i, j) = a.at(i, 0) * b.at(0, j) + a.at(i, 1) * b.at(1, j) + a.at(i, 2) * b.at(2, j) +
                         a.at(i, 3) * b.at(3, j);
    return r;
}

// Integer degrees above 2^24 in magnitude round to the nearest float.
Matrix4 matrix_rotate_x_int(std::int64_t degrees) { return rotation(Axis::X, static_cast<float>(degrees)); }
Matrix4 matrix_rotate_x(double degrees) { return rotation(Axis::X, to_f32(degrees)); }
Matrix4 matrix_rotate_y_int(std::int64_t degrees) { return rotation(Axis::Y, static_cast<float>(degrees)); }
Matrix4 matrix_rotate_y(double degrees) { return rotation(Axis::Y, to_f32(degrees)); }
Matrix4 matrix_rotate_z_int(std::int64_t degrees) { return rotation(Axis::Z, static_cast<float>(degrees)); }
Matrix4 matrix_rotate_z(double degrees) { return rotation(Axis::Z, to_f32(degrees)); }

Matrix4 matrix_scale(const double& scale) {
    const float s = to_f32(scale);
    return diagonal(s, s, s);
}
Matrix4 matrix_scale_xyz(double x, double y, double z) { return diagonal(to_f32(x), to_f32(y), to_f32(z)); }
Matrix4 matrix_scale_vec(const Vec3& v) { return matrix_scale_xyz(v.x, v.y, v.z); }

// ---- aabb ----

AABB aabb_new(Vec3 center, Vec3 extents) { return {center, extents}; }
// Only the centre moves; the extents are kept.
AABB aabb_offset(AABB box, Vec3 offset) { return {vec3_add(box.center, offset), box.extents}; }
Vec3 aabb_get_center(const AABB& box) { return box.center; }
Vec3 aabb_get_extents(const AABB& box) { return box.extents; }
// Full size is twice the half sizes: extents (1, 2, 3) give (2, 4, 6).
Vec3 aabb_get_size(const AABB& box) { return vec3_add(box.extents, box.extents); }
Vec3 aabb_get_min(const AABB& box) { return vec3_sub(box.center, box.extents); }
Vec3 aabb_get_max(const AABB& box) { return vec3_add(box.center, box.extents); }

}  // namespace kest::math
