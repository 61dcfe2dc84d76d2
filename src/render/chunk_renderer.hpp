#pragma once
// The chunk half of the world's G-buffer fill in one owner: the face ring, the meshing workers,
// the frame's draw list and the voxel pass. The client wires it into its frame:
//
//   renderer.collect(records);                                  // finished meshes into the ring
//   const ChunkDrawList& list = renderer.plan(world, records, camera, render_distance);
//   for (const VoxelLocation& at : list.render_voxels) ...      // the voxels' Render events
//   renderer.draw(chunk_program, inputs);                       // one multi-draw into the G-buffer
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "render/camera.hpp"
#include "render/chunk_meshes.hpp"
#include "render/face_ring.hpp"
#include "render/mesh_pool.hpp"
#include "render/voxel_pass.hpp"

namespace kest {

class ChunkRenderer {
public:
    // A ring of `capacity` faces (face_ring_capacity of the render distance in the game) and
    // `threads` meshing workers (0: one per processor).
    static std::variant<ChunkRenderer, std::string> create(std::uint64_t capacity, unsigned threads = 0);

    // Up to 100 finished meshes into the ring (at most that many uploads a frame).
    std::size_t collect(ChunkRenderRecords& records) { return collect_meshes(*pool_, records, ring_); }

    // The frame's walk round the camera (plan_chunk_draws), culled to the camera's view; chunks
    // that need a mesh go to the workers as copies. A render distance that needs a larger face
    // ring than the one there gets it first (every chunk is then meshed again).
    const ChunkDrawList& plan(const World& world, ChunkRenderRecords& records, const Camera& camera,
                              std::int64_t render_distance);

    // The planned chunks into the bound G-buffer.
    std::optional<std::string> draw(const gl::Program& program, const VoxelPassInputs& in) {
        return pass_.draw_chunks(program, ring_, list_, in);
    }
    // One voxel of its own (a construct preview and the like) into the bound G-buffer.
    std::optional<std::string> draw_voxel(const gl::Program& program, const VoxelVariant& voxel,
                                          const VoxelPassInputs& in, const SingleVoxelInputs& at) {
        return pass_.draw_voxel(program, single_voxel_faces(voxel), in, at);
    }

    const FaceRing& ring() const { return ring_; }
    const ChunkDrawList& list() const { return list_; }

private:
    // Replaces the ring by one of `capacity` faces, in which every range of the old one counts as
    // overwritten. Keeps the old ring when the new one cannot be made (printed once).
    void grow_ring(std::uint64_t capacity);

    FaceRing ring_;
    std::uint64_t refused_capacity_ = 0;
    std::unique_ptr<MeshPool> pool_;
    VoxelPass pass_;
    ChunkDrawList list_;
};

}  // namespace kest
