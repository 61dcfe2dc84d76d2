/*
 * Builds the in-game render targets for one frame size and starts the geometry pass on them. The
 * two size helpers are plain integer arithmetic. create makes the colour target first and gives
 * its actual sample count to the normals and depth targets. It then makes the two single-sample
 * light images and wraps everything in three framebuffers, stopping at the first failure with a
 * text that names the target. begin_geometry binds and clears the geometry framebuffer before the
 * world is drawn.
 */
#include "render/gbuffer.hpp"

#include <algorithm>

namespace kest {

namespace {

// Moves a made object into `into`, or on failure writes "G-buffer <what>: <reason>" into `error`
// and returns false, so the chained calls in create stop at the first failure and keep its
// message.
template <typename T>
bool take(std::variant<T, std::string>&& made, T& into, std::string& error, const char* what) {
    if (auto* e = std::get_if<std::string>(&made)) {
        error = std::string("G-buffer ") + what + ": " + *e;
        return false;
    }
    into = std::move(std::get<T>(made));
    return true;
}

}  // namespace

glm::uvec2 GBuffer::world_size(glm::uvec2 frame, bool software_driver) {
    // Integer halving: a 1 x 1 frame on a software driver gives 0 x 0, which the next line raises
    // to 1 x 1.
    const glm::uvec2 size = software_driver ? frame / 2u : frame;
    return glm::max(size, glm::uvec2(1));
}

glm::uvec2 GBuffer::lighting_size(glm::uvec2 frame) {
    // Dividing before multiplying makes each side three quarters of the largest multiple of four
    // not above it: 1000 x 7 gives 750 x 3, and 3 x 3 gives 0 x 0, raised to 1 x 1.
    return {std::max(frame.x / 4 * 3, 1u), std::max(frame.y / 4 * 3, 1u)};
}

std::variant<GBuffer, std::string> GBuffer::create(glm::uvec2 frame) {
    if (frame.x == 0 || frame.y == 0) return std::string("G-buffer: the frame has no pixels");
    GBuffer g;
    g.size = frame;
    const glm::uvec2 light = lighting_size(frame);
    using gl::TextureFormat, gl::TextureKind;
    const gl::TextureDesc light_desc{TextureKind::Tex2D, TextureFormat::R11fG11fB10f, light.x, light.y, 1, 1, 0};
    std::string error;
    if (!take(gl::Texture::create({TextureKind::Tex2DMultisample, TextureFormat::R11fG11fB10f, frame.x, frame.y, 1, 1,
                                   kSamples}),
              g.color, error, "color"))
        return error;
    // The other multisampled targets ask for the count the colour target got: a framebuffer is
    // complete only when all its attachments have one count, and a driver may round each format's
    // request differently.
    const gl::TextureDesc ms{TextureKind::Tex2DMultisample, TextureFormat::R11fG11fB10f, frame.x, frame.y, 1, 1,
                             g.color.samples()};
    gl::TextureDesc depth_desc = ms;
    depth_desc.format = TextureFormat::Depth32f;
    if (!take(gl::Texture::create(ms), g.normals, error, "normals") ||
        !take(gl::Texture::create(light_desc), g.lighting, error, "lighting") ||
        !take(gl::Texture::create(light_desc), g.blur, error, "blur") ||
        !take(gl::Texture::create(depth_desc), g.depth, error, "depth"))
        return error;
    const gl::Texture* geometry_colors[] = {&g.color, &g.normals};
    const gl::Texture* lighting_colors[] = {&g.lighting};
    const gl::Texture* blur_colors[] = {&g.blur};
    if (!take(gl::Framebuffer::create(geometry_colors, &g.depth), g.geometry, error, "geometry target") ||
        !take(gl::Framebuffer::create(lighting_colors, nullptr), g.lighting_target, error, "lighting target") ||
        !take(gl::Framebuffer::create(blur_colors, nullptr), g.blur_target, error, "blur target"))
        return error;
    return g;
}

void GBuffer::begin_geometry() const {
    geometry.target().bind();
    // Draw-buffer indices 0 and 1 follow the order of geometry_colors in create: colour first,
    // then normals.
    geometry.clear_color(0, 0.0f, 0.0f, 0.0f, 0.0f);
    geometry.clear_color(1, 0.0f, 0.0f, 0.0f, 0.0f);
    geometry.clear_depth(1.0f);
}

}  // namespace kest
