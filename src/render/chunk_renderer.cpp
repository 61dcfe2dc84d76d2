/*
 * Owns the face ring, the voxel pass built on it and the meshing thread pool, and runs a frame's
 * planning. It grows the ring when the render distance wants more, walks the chunks with the
 * camera's view-projection, and submits the collected meshing jobs in one batch. The draw list is
 * a member, reused each frame and returned by reference.
 */
#include "render/chunk_renderer.hpp"

#include <iostream>

namespace kest {

std::variant<ChunkRenderer, std::string> ChunkRenderer::create(std::uint64_t capacity, unsigned threads) {
    auto ring = FaceRing::create(capacity);
    // The first error is returned; the ring is made first because the pass is built from it.
    if (auto* error = std::get_if<std::string>(&ring)) return *error;
    ChunkRenderer r;
    r.ring_ = std::move(std::get<FaceRing>(ring));
    auto pass = VoxelPass::create(r.ring_);
    if (auto* error = std::get_if<std::string>(&pass)) return *error;
    r.pass_ = std::move(std::get<VoxelPass>(pass));
    r.pool_ = std::make_unique<MeshPool>(threads);
    return r;
}

const ChunkDrawList& ChunkRenderer::plan(const World& world, ChunkRenderRecords& records, const Camera& camera,
                                         std::int64_t render_distance) {
    // The ring only grows and never shrinks back.
    if (const std::uint64_t wanted = face_ring_capacity(render_distance); wanted > ring_.capacity()) grow_ring(wanted);
    const auto [cx, cz] = camera_chunk_column(camera.position);
    ChunkWalk walk{cx, cz, render_distance, ring_.position(), ring_.capacity(), std::nullopt};
    walk.view_projection = camera.get_projection_matrix() * camera.world_view();
    list_.clear();
    MeshPool::Batch batch = pool_->batch();
    // Jobs are gathered in the batch during the walk and submitted once after it.
    plan_chunk_draws(world, records, walk, [&batch](const Chunk& chunk) { batch.add(chunk); }, list_);
    batch.submit();
    return list_;
}

void ChunkRenderer::grow_ring(std::uint64_t capacity) {
    // A capacity that failed once is not retried each frame; a different wanted capacity tries
    // again.
    if (capacity == refused_capacity_) return;
    auto ring = FaceRing::create(capacity);
    std::variant<VoxelPass, std::string> pass = std::string();
    if (auto* made = std::get_if<FaceRing>(&ring)) pass = VoxelPass::create(*made);
    else pass = std::get<std::string>(ring);
    if (auto* error = std::get_if<std::string>(&pass)) {
        std::cout << "The face ring stays at " << ring_.capacity() << " faces: " << *error << "\n";
        refused_capacity_ = capacity;
        return;
    }
    // A whole lap of the new ring past the old cursor: no old range is drawn, each is meshed again.
    const std::uint64_t position = ring_.position() + capacity + 1;
    ring_ = std::move(std::get<FaceRing>(ring));
    ring_.cursor().position = position;
    pass_ = std::move(std::get<VoxelPass>(pass));
}

}  // namespace kest
