/*
 * Moves finished chunk meshes into the face ring and draws voxels into the G-buffer as points.
 * collect_meshes places each received mesh at the ring's cursor and records its start, so that
 * draw_chunks can later cover every listed chunk with indirect multi-draws over the ring and then
 * fence it. draw_voxel instead uploads one voxel's face words into a buffer of its own. Both share
 * the uniforms that set_common sets and the geometry state with alpha to coverage.
 */
#include "render/voxel_pass.hpp"

#include "gl/buffer.hpp"

namespace kest {

gl::BlockLayout chunk_render_data_layout() {
    // Each field is an int array of n entries, 4 bytes apart, at the offset it has in
    // ChunkRenderData, so that struct and the shader block must agree entry for entry.
    constexpr auto n = static_cast<std::uint32_t>(kMaxChunkDraws);
    return {"RenderData",
            static_cast<std::uint32_t>(sizeof(ChunkRenderData)),
            {{"chunk_x", GL_INT, n, static_cast<std::uint32_t>(offsetof(ChunkRenderData, chunk_x)), 4},
             {"chunk_y", GL_INT, n, static_cast<std::uint32_t>(offsetof(ChunkRenderData, chunk_y)), 4},
             {"chunk_z", GL_INT, n, static_cast<std::uint32_t>(offsetof(ChunkRenderData, chunk_z)), 4}}};
}

// A mesh whose record is missing still counts as taken, and its faces go back to the pool either
// way. With limit 100 and three meshes ready, the loop returns 3.
std::size_t collect_meshes(MeshPool& pool, ChunkRenderRecords& records, FaceRing& ring, std::size_t limit) {
    std::size_t taken = 0;
    for (; taken < limit; ++taken) {
        auto result = pool.try_receive();
        if (!result) break;
        if (auto start = accept_mesh(records, result->location, result->faces.size(), ring.cursor()))
            ring.write(*start, result->faces);
        pool.recycle(std::move(result->faces));
    }
    return taken;
}

namespace {
// The geometry state with cut-outs by coverage: the voxel programs write alpha 0 or 1.
gl::DrawState voxel_state() {
    gl::DrawState s = gl::DrawState::geometry();
    s.alpha_to_coverage = true;
    return s;
}
}  // namespace

std::variant<VoxelPass, std::string> VoxelPass::create(const FaceRing& ring) {
    VoxelPass p;
    p.ring_array_ = gl::VertexArray::create();
    // Attribute 0 reads the ring's face words, the location that draw_chunks requires for the
    // "data" input.
    p.ring_array_.attribute(0, ring.buffer(), 0, sizeof(VoxelFace), 1, GL_UNSIGNED_INT);
    p.voxel_array_ = gl::VertexArray::create();
    p.voxel_sampler_ = gl::Sampler::create({GL_NEAREST, GL_NEAREST_MIPMAP_LINEAR, GL_MIRRORED_REPEAT, 1.0f});
    return p;
}

void VoxelPass::set_common(const gl::Program& program, const VoxelPassInputs& in) const {
    program.set("projection", in.projection);
    program.set("view", in.view);
    if (in.voxel_textures) program.set_texture("voxelTextures", *in.voxel_textures, &voxel_sampler_);
    if (in.lighting_map) program.set_image("lighting_map", *in.lighting_map, GL_READ_ONLY);
    program.set("sun_light", in.sun_light);
    program.set("light_offset", in.light_offset);
}

std::optional<std::string> VoxelPass::draw_chunks(const gl::Program& program, FaceRing& ring,
                                                  const ChunkDrawList& list, const VoxelPassInputs& in) {
    // Only the last program to pass is remembered, so alternating between two programs checks each
    // of them again. A failed check leaves the remembered id unchanged.
    if (checked_program_ != program.id()) {
        if (auto error = program.check_block_layout(chunk_render_data_layout())) return error;
        if (program.input_location("data") != 0)
            return "program '" + program.label() + "' has no vertex input \"data\" at location 0";
        checked_program_ = program.id();
    }
    // An empty list issues no draw and leaves the ring unfenced.
    if (list.commands.empty()) return std::nullopt;
    auto commands = gl::Buffer::from(std::span(list.commands));
    if (auto* error = std::get_if<std::string>(&commands)) return *error;
    auto data = gl::Buffer::create(sizeof(ChunkRenderData), 0, list.data.get());
    if (auto* error = std::get_if<std::string>(&data)) return *error;

    set_common(program, in);
    program.set("tint", glm::vec4(1.0f));
    program.set("scale", 1.0f);
    program.bind_uniform_block("RenderData", std::get<gl::Buffer>(data), 0);
    // The split applies only when the storage block actually binds; otherwise the loop below runs
    // a single pass.
    const bool split = in.cutout_layers && program.bind_storage_block("CutoutLayers", *in.cutout_layers, 1, 0,
                                                                      in.cutout_layers->size());
    program.use();
    ring_array_.bind();
    KEST_GL(glBindBuffer(GL_DRAW_INDIRECT_BUFFER, std::get<gl::Buffer>(commands).id()));
    // "layer_pass": -1 every face; 0 the faces of opaque layers; 1 those of layers with cut-outs.
    for (int pass = split ? 0 : -1; pass <= (split ? 1 : -1); ++pass) {
        gl::DrawState state = voxel_state();
        // Only pass 0, the opaque layers, draws without alpha to coverage.
        state.alpha_to_coverage = pass != 0;
        state.apply();
        program.set("layer_pass", static_cast<std::int32_t>(pass));
        KEST_GL(glMultiDrawArraysIndirect(GL_POINTS, nullptr, static_cast<GLsizei>(list.commands.size()), 0));
    }
    // Unbinding keeps later indirect draws from reading this call's command buffer.
    KEST_GL(glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0));
    ring.fence_draws();
    return std::nullopt;
}

std::optional<std::string> VoxelPass::draw_voxel(const gl::Program& program, std::span<const VoxelFace> faces,
                                                 const VoxelPassInputs& in, const SingleVoxelInputs& voxel) {
    // No faces means no draw and no error.
    if (faces.empty()) return std::nullopt;
    auto words = gl::Buffer::from(faces);
    if (auto* error = std::get_if<std::string>(&words)) return *error;
    voxel_state().apply();
    set_common(program, in);
    program.set("tint", voxel.tint);
    program.set("scale", voxel.scale);
    // With -1 every face is drawn, and voxel_state keeps alpha to coverage on for all of them.
    program.set("layer_pass", std::int32_t{-1});
    program.set("world_position", voxel.world_position);
    program.set("fog_color", voxel.fog_color);
    program.set("fog_start", voxel.fog_start);
    program.set("fog_end", voxel.fog_end);
    program.use();
    // The vertex array is pointed at this call's new buffer each time.
    voxel_array_.attribute(0, std::get<gl::Buffer>(words), 0, sizeof(VoxelFace), 1, GL_UNSIGNED_INT);
    voxel_array_.bind();
    KEST_GL(glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(faces.size())));
    return std::nullopt;
}

}  // namespace kest
