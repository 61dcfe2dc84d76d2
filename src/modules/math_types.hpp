#pragma once
// Value types of the script math module. Vectors and quaternions are 64-bit floats; matrices are
// 32-bit floats because they go straight to drawing.
#include <array>
#include <cstring>

#include "physics.hpp"
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace kest::math {

// The same vector types the rest of the engine stores (entity positions, binary records), so a
// script value needs no conversion on its way in or out.
using Vec2 = glm::dvec2;
using Vec3 = glm::dvec3;

// Stored vector part first, scalar last. Identity rotation is (0, 0, 0, 1). Never normalised
// implicitly.
struct Quaternion {
    double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
    friend bool operator==(const Quaternion&, const Quaternion&) = default;
};

// Column-major: element (row r, column c) is e[4 * c + r]; translation in e[12..14].
struct Matrix4 {
    std::array<float, 16> e{};

    float at(int row, int col) const { return e[static_cast<std::size_t>(4 * col + row)]; }
    float& at(int row, int col) { return e[static_cast<std::size_t>(4 * col + row)]; }

    static constexpr Matrix4 identity() {
        Matrix4 m;
        m.e[0] = m.e[5] = m.e[10] = m.e[15] = 1.0f;
        return m;
    }
    static constexpr Matrix4 from_columns(std::array<float, 16> column_major) { return Matrix4{column_major}; }

    // glm::mat4 uses the same column-major layout, so both conversions are plain copies.
    glm::mat4 to_glm() const {
        glm::mat4 g;
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) g[c][r] = at(r, c);
        return g;
    }
    static Matrix4 from_glm(const glm::mat4& g) {
        Matrix4 m;
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) m.at(r, c) = g[c][r];
        return m;
    }

    // Bitwise: NaN entries compare equal to themselves and -0.0 differs from 0.0.
    bool same_bits(const Matrix4& o) const { return std::memcmp(e.data(), o.e.data(), sizeof e) == 0; }
    friend bool operator==(const Matrix4&, const Matrix4&) = default;
};

// The collision box of the physics code is the script-visible box too. Extents are not
// validated: negative or zero ones stay.
using AABB = kest::AABB;

}  // namespace kest::math
