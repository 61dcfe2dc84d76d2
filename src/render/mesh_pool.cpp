#include "render/mesh_pool.hpp"

namespace kest {

MeshPool::MeshPool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

MeshPool::~MeshPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    jobs_ready_.notify_all();
    for (auto& w : workers_) w.join();
}

void MeshPool::submit(Chunk chunk) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(chunk));
    }
    jobs_ready_.notify_one();
}

std::optional<MeshResult> MeshPool::try_receive() {
    std::lock_guard lock(mutex_);
    if (results_.empty()) return std::nullopt;
    MeshResult r = std::move(results_.front());
    results_.pop_front();
    return r;
}

std::optional<MeshResult> MeshPool::receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!results_ready_.wait_for(lock, timeout, [this] { return !results_.empty(); })) return std::nullopt;
    MeshResult r = std::move(results_.front());
    results_.pop_front();
    return r;
}

bool MeshPool::wait_for_results(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return results_ready_.wait_for(lock, timeout, [&] { return results_.size() >= n; });
}

void MeshPool::work() {
    ChunkMesher mesher;
    for (;;) {
        std::unique_lock lock(mutex_);
        jobs_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        Chunk chunk = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        const auto faces = mesher.collect_vertices(chunk);
        MeshResult result{chunk.location, std::vector<VoxelFace>(faces.begin(), faces.end())};
        lock.lock();
        results_.push_back(std::move(result));
        lock.unlock();
        results_ready_.notify_all();
    }
}

}  // namespace kest
