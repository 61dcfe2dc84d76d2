/*
 * Holds the frame's screen-space passes and the small GL objects they share. PassResources::create
 * builds an attribute-less vertex array for fullscreen draws, a sky mesh, and a clamped linear
 * sampler. The lighting pass reads the G-buffer's normals and depth into the lighting target; the
 * blur pass reads that into the blur target; the final pass combines colour, depth and the blurred
 * lighting, with fog, into the frame. FrameMatrices gathers the camera matrices these passes need.
 */
#include "render/passes.hpp"

#include <array>
#include <cstdint>

namespace kest {

std::variant<PassResources, std::string> PassResources::create() {
    PassResources r;
    r.empty = gl::VertexArray::create();
    // Six vertices of three floats each, drawn as two triangles by the six indices below.
    static constexpr std::array<float, 18> kSkyVertices = {0, 1, 0, 0, -1, 0, 2, 0, 0, 0, 0, 2, -2, 0, 0, 0, 0, -2};
    static constexpr std::array<std::uint32_t, 6> kSkyIndices = {0, 2, 3, 2, 3, 1};
    auto vertices = gl::Buffer::from(std::span<const float>(kSkyVertices));
    if (auto* e = std::get_if<std::string>(&vertices)) return "sky mesh: " + *e;
    auto indices = gl::Buffer::from(std::span<const std::uint32_t>(kSkyIndices));
    if (auto* e = std::get_if<std::string>(&indices)) return "sky mesh: " + *e;
    r.sky_vertices = std::move(std::get<gl::Buffer>(vertices));
    r.sky_indices = std::move(std::get<gl::Buffer>(indices));
    r.sky = gl::VertexArray::create();
    r.sky.attribute(0, r.sky_vertices, 0, 3 * sizeof(float), 3, GL_FLOAT);
    r.sky.indices(r.sky_indices);
    r.light_sampler = gl::Sampler::create({GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, 1.0f});
    return r;
}

FrameMatrices FrameMatrices::of(const Camera& camera) {
    FrameMatrices m;
    m.projection = camera.get_projection_matrix();
    m.rotation = camera.rotation_matrix();
    m.world_view = camera.world_view();
    // The inverses are computed once per frame here, so that the passes do not each invert them.
    m.inverse_projection = glm::inverse(m.projection);
    m.inverse_relative_view = glm::inverse(camera.relative_view());
    return m;
}

namespace {

void fullscreen(const PassResources& r, const gl::Program& program, const gl::RenderTarget& target) {
    target.bind();
    gl::DrawState::fullscreen().apply();
    program.use();
    r.empty.bind();
    // No attributes are bound, so the vertex shader must build the four corners from the vertex
    // index alone.
    KEST_GL(glDrawArrays(GL_TRIANGLE_FAN, 0, 4));
}

}  // namespace

void sky_pass(const PassResources& r, const gl::Program& skybox, const SkyInputs& in, const gl::RenderTarget& frame) {
    frame.bind();
    gl::DrawState{true, GL_LEQUAL, false, gl::Cull::None, false}.apply();
    skybox.set("projection", in.projection);
    skybox.set("view", in.view);
    skybox.set("horizon", in.horizon);
    skybox.set("zenith", in.zenith);
    // The nadir is half the horizon colour, so a horizon of (0.6, 0.8, 1.0) gives (0.3, 0.4, 0.5).
    skybox.set("nadir", in.horizon * 0.5f);
    skybox.use();
    r.sky.bind();
    KEST_GL(glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr));
}

void lighting_pass(const PassResources& r, const gl::Program& program, const LightingInputs& in, const GBuffer& g) {
    // Read-only here, while model draws bind the same map read-write.
    if (in.lighting_map) program.set_image("lighting_map", *in.lighting_map, GL_READ_ONLY);
    program.set("sun_light", in.sun_light);
    program.set("inverse_view", in.inverse_view);
    program.set("inverse_projection", in.inverse_projection);
    program.set_texture("normals", g.normals);
    program.set_texture("depth", g.depth);
    fullscreen(r, program, g.lighting_target.target());
}

void blur_pass(const PassResources& r, const gl::Program& program, const GBuffer& g) {
    program.set_texture("albedo", g.lighting);
    fullscreen(r, program, g.blur_target.target());
}

void final_pass(const PassResources& r, const gl::Program& program, const GBuffer& g, const CompositionInputs& in,
                const gl::RenderTarget& frame) {
    program.set_texture("albedo", g.color);
    program.set_texture("depth", g.depth);
    // The blurred lighting is sampled through the linear, edge-clamped sampler, while colour and
    // depth use the textures' own sampling.
    program.set_texture("lighting", g.blur, &r.light_sampler);
    program.set("inverse_projection", in.inverse_projection);
    program.set("inverse_view", in.inverse_view);
    program.set("sky_color", in.sky_color);
    program.set("fog_color", in.fog_color);
    program.set("fog_start", in.fog_start);
    program.set("fog_end", in.fog_end);
    fullscreen(r, program, frame);
}

}  // namespace kest
