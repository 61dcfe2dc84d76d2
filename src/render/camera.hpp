#pragma once
// The view camera and the matrices the world passes draw with (OpenGL conventions: column-major,
// right-handed, clip depth -1..1).
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace kest {

struct Camera {
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // (w, x, y, z): no rotation
    glm::dvec3 position{0.0};                      // world coordinates in voxels
    float fov = 70.0f;                             // vertical, degrees
    float aspect = 1.0f;                           // width / height
    float near = 0.01f;
    float far = 2000.0f;

    // The perspective frustum of fov and aspect (raised to at least 0.01).
    glm::mat4 get_projection_matrix() const;
    // R: the rotation alone. A rotation that is not of unit length is normalised first; a zero
    // (or not-a-number) rotation counts as none.
    glm::mat4 rotation_matrix() const;
    // Each position coordinate minus its value truncated toward zero, as 32-bit floats
    // (1,000,000.7 gives 0.7; -3.5 gives -0.5).
    glm::vec3 fractional_position() const;
    // R x T(-fractional position): positions relative to the camera's whole-voxel position.
    glm::mat4 relative_view() const;
    // R x T(-position), the position in 32-bit floats: what the G-buffer passes draw with.
    glm::mat4 world_view() const;
};

}  // namespace kest
