/*
 * Builds the camera's projection and view matrices from its fields. world_view translates by the
 * whole position, while relative_view translates only by its fractional part, keeping float
 * precision far from the origin. Both share the same normalised rotation.
 */
#include "render/camera.hpp"

#include <cmath>
#include <glm/gtc/matrix_transform.hpp>

namespace kest {

glm::mat4 Camera::get_projection_matrix() const {
    const float a = std::fmax(aspect, 0.01f);
    // 0.017453292 turns degrees into radians; fov 70 at near 0.01 gives top of about 0.0070.
    const float top = near * std::tan(fov * 0.017453292f * 0.5f);
    const float right = a * top;
    return glm::frustum(-right, right, -top, top, near, far);
}

glm::mat4 Camera::rotation_matrix() const {
    const float length = glm::length(rotation);
    if (!(length > 0.0f) || !std::isfinite(length)) return glm::mat4(1.0f);
    return glm::mat4_cast(rotation / length);
}

glm::vec3 Camera::fractional_position() const {
    return glm::vec3(static_cast<float>(position.x - std::trunc(position.x)),
                     static_cast<float>(position.y - std::trunc(position.y)),
                     static_cast<float>(position.z - std::trunc(position.z)));
}

glm::mat4 Camera::relative_view() const { return glm::translate(rotation_matrix(), -fractional_position()); }

glm::mat4 Camera::world_view() const { return glm::translate(rotation_matrix(), -glm::vec3(position)); }

}  // namespace kest
