#include "render/chunk_renderer.hpp"

namespace kest {

std::variant<ChunkRenderer, std::string> ChunkRenderer::create(std::uint64_t capacity, unsigned threads) {
    auto ring = FaceRing::create(capacity);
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
    const auto [cx, cz] = camera_chunk_column(camera.position);
    ChunkWalk walk{cx, cz, render_distance, ring_.position(), ring_.capacity(), std::nullopt};
    walk.view_projection = camera.get_projection_matrix() * camera.world_view();
    list_.clear();
    MeshPool::Batch batch = pool_->batch();
    plan_chunk_draws(world, records, walk, [&batch](const Chunk& chunk) { batch.add(chunk); }, list_);
    batch.submit();
    return list_;
}

}  // namespace kest
