#pragma once
// Voxels into the G-buffer: every visible chunk's faces from the face ring with one indirect
// multi-draw, and single voxels (construct previews) from their own few face words. Both draw
// points that the voxel programs expand into faces. The caller binds the G-buffer first.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <glm/glm.hpp>

#include "gl/draw.hpp"
#include "gl/program.hpp"
#include "gl/texture.hpp"
#include "render/chunk_meshes.hpp"
#include "render/face_ring.hpp"
#include "render/mesh_pool.hpp"

namespace kest {

// The layout the chunk program's "RenderData" block must have: int chunk_x[2048] at 0,
// chunk_y[2048] at 8,192, chunk_z[2048] at 16,384, 4 bytes apart; 24,576 bytes.
gl::BlockLayout chunk_render_data_layout();

// Takes up to `limit` finished meshes from the pool (without waiting) into the ring: each goes
// where the cursor places it and its chunk's record points there. Meshes of chunks without a
// record are dropped. Gives how many were taken.
std::size_t collect_meshes(MeshPool& pool, ChunkRenderRecords& records, FaceRing& ring, std::size_t limit = 100);

struct VoxelPassInputs {
    glm::mat4 projection{1.0f};
    glm::mat4 view{1.0f};  // R x T(-camera position)
    const gl::Texture* voxel_textures = nullptr;
    const gl::Texture* lighting_map = nullptr;  // the light volume's output
    // VoxelTextureArray::cutout_layers(). With it the chunk pass draws the faces of opaque layers
    // first without alpha to coverage, then those of cut-out layers with it: a software
    // rasteriser tests depth before shading only without it. Without it, every face with it.
    const gl::Buffer* cutout_layers = nullptr;
    glm::vec3 sun_light{0.0f};
    glm::ivec3 light_offset{0};  // the light volume's origin in voxels
};

struct SingleVoxelInputs {
    glm::ivec3 world_position{0};
    glm::vec4 tint{1.0f};
    float scale = 1.0f;
    glm::vec3 fog_color{0.0f};
    float fog_start = 0.0f;
    float fog_end = 0.0f;
};

class VoxelPass {
public:
    static std::variant<VoxelPass, std::string> create(const FaceRing& ring);

    // The chunk pass: depth less-than with writes, back faces culled, no blending, alpha to
    // coverage (the program writes alpha 0 where a texel is cut out, 1 elsewhere); "tint" white,
    // "scale" 1. Refuses (with the reason, nothing drawn) a program whose "RenderData" block
    // differs from chunk_render_data_layout() or whose "data" input is not at location 0; a
    // program is checked on its first draw. Fences the ring after the draws.
    std::optional<std::string> draw_chunks(const gl::Program& program, FaceRing& ring, const ChunkDrawList& list,
                                           const VoxelPassInputs& in);

    // One voxel's faces (single_voxel_faces) at its world position, with the chunk pass's state.
    std::optional<std::string> draw_voxel(const gl::Program& program, std::span<const VoxelFace> faces,
                                          const VoxelPassInputs& in, const SingleVoxelInputs& voxel);

private:
    void set_common(const gl::Program& program, const VoxelPassInputs& in) const;

    gl::VertexArray ring_array_;
    gl::VertexArray voxel_array_;
    gl::Sampler voxel_sampler_;
    GLuint checked_program_ = 0;
};

}  // namespace kest
