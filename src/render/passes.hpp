#pragma once
// The frame's full-screen and sky passes, each a function of its named inputs and its target. A
// pass sets all the draw state it depends on first, so passes run in any context state (after the
// GUI painter, say). The G-buffer fill sits between sky and lighting (chunk_pass.hpp).
//
//   sky_pass(resources, skybox, {projection, rotation, horizon, zenith}, frame);
//   gbuffer.begin_geometry();  ... chunks, voxels, models ...
//   lighting_pass(resources, lighting, {&light_volume, sun_light, inverse_view, inverse_projection}, gbuffer);
//   blur_pass(resources, blur, gbuffer);
//   final_pass(resources, final_blit, gbuffer, {...fog...}, frame);
#include <string>
#include <variant>

#include <glm/glm.hpp>

#include "gl/buffer.hpp"
#include "gl/draw.hpp"
#include "gl/framebuffer.hpp"
#include "gl/program.hpp"
#include "render/camera.hpp"
#include "render/gbuffer.hpp"

namespace kest {

// GPU objects the passes share, made once: the empty vertex array of the attribute-less passes
// and the sky mesh (attribute "position", 3 floats; six vertices, indices 0 2 3 2 3 1).
struct PassResources {
    gl::VertexArray empty;
    gl::VertexArray sky;
    gl::Buffer sky_vertices;
    gl::Buffer sky_indices;
    // The blurred light is a third smaller than the frame: filtered, and never wrapped round.
    gl::Sampler light_sampler;

    static std::variant<PassResources, std::string> create();
};

// The camera's matrices for one frame.
struct FrameMatrices {
    glm::mat4 projection{1.0f};
    glm::mat4 rotation{1.0f};            // R
    glm::mat4 world_view{1.0f};          // R x T(-position)
    glm::mat4 inverse_projection{1.0f};
    glm::mat4 inverse_relative_view{1.0f};  // inverse of R x T(-fractional position)

    static FrameMatrices of(const Camera& camera);
};

struct SkyInputs {
    glm::mat4 projection{1.0f};
    glm::mat4 view{1.0f};  // the rotation alone
    glm::vec3 horizon{0.0f};
    glm::vec3 zenith{0.0f};  // the nadir is half the horizon
};
// Onto the frame: depth less-or-equal without writes, no blending, no culling.
void sky_pass(const PassResources& r, const gl::Program& skybox, const SkyInputs& in, const gl::RenderTarget& frame);

struct LightingInputs {
    const gl::Texture* lighting_map = nullptr;  // the light volume's output, bound as an image
    glm::vec3 sun_light{0.0f};
    glm::mat4 inverse_view{1.0f};  // of the camera-relative view
    glm::mat4 inverse_projection{1.0f};
};
// G-buffer normals and depth -> gbuffer.lighting.
void lighting_pass(const PassResources& r, const gl::Program& program, const LightingInputs& in, const GBuffer& g);

// gbuffer.lighting -> gbuffer.blur.
void blur_pass(const PassResources& r, const gl::Program& program, const GBuffer& g);

struct CompositionInputs {
    glm::mat4 inverse_projection{1.0f};
    glm::mat4 inverse_view{1.0f};
    glm::vec3 sky_color{0.0f};
    glm::vec3 fog_color{0.0f};
    float fog_start = 0.0f;
    float fog_end = 0.0f;
};
// G-buffer colour and depth with gbuffer.blur -> the frame.
void final_pass(const PassResources& r, const gl::Program& program, const GBuffer& g, const CompositionInputs& in,
                const gl::RenderTarget& frame);

}  // namespace kest
