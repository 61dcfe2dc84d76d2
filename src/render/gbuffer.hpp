#pragma once
// The in-game render targets: a multisampled G-buffer (colour, normals, depth) that the world is
// drawn into, and the light and blurred-light images at three-quarter resolution. Re-created
// whole when the window's size changes.
#include <cstdint>
#include <string>
#include <variant>

#include <glm/glm.hpp>

#include "gl/framebuffer.hpp"
#include "gl/texture.hpp"

namespace kest {

class GBuffer {
public:
    static constexpr std::uint32_t kSamples = 2;  // asked for; the driver may give more

    // Size of the light images for a frame: (width / 4) x 3 by (height / 4) x 3 (integer
    // divisions), at least 1 x 1 so that a window a few pixels wide still works.
    static glm::uvec2 lighting_size(glm::uvec2 frame);

    // The size the world is drawn at for a frame: the frame's own, or half of it (at least 1 x 1)
    // on a software driver, which shades every pixel on the processor; composition scales it up.
    static glm::uvec2 world_size(glm::uvec2 frame, bool software_driver);

    // Creates the textures in the order color, normals, lighting, blur, depth, and the three
    // framebuffers, each checked for completeness. The error names what failed.
    static std::variant<GBuffer, std::string> create(glm::uvec2 frame);

    glm::uvec2 size{0};
    gl::Texture color;    // multisampled R11F_G11F_B10F
    gl::Texture normals;  // multisampled R11F_G11F_B10F, n * 0.5 + 0.5 (the format has no negatives)
    gl::Texture lighting; // R11F_G11F_B10F, three-quarter resolution
    gl::Texture blur;     // as lighting
    gl::Texture depth;    // multisampled 32-bit float depth

    // Outputs "color" (location 0) and "normals" (location 1) with the depth attachment.
    gl::Framebuffer geometry;
    gl::Framebuffer lighting_target;
    gl::Framebuffer blur_target;

    // Binds the geometry framebuffer for drawing (viewport over it) and clears both colour outputs
    // to (0, 0, 0, 0) and depth to 1.0.
    void begin_geometry() const;
};

}  // namespace kest
