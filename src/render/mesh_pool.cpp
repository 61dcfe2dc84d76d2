#include "render/mesh_pool.hpp"

#include <algorithm>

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

void MeshPool::Batch::add(const Chunk& chunk) {
    if (!has_drawable_voxels(chunk.volume))
        empty_.push_back(MeshResult{chunk.location, {}});
    else
        jobs_.push_back(Job{chunk.location, chunk.volume});
}

void MeshPool::Batch::submit() {
    if (jobs_.empty() && empty_.empty()) return;
    MeshPool& pool = *pool_;
    unsigned wake = 0;
    {
        std::lock_guard lock(pool.mutex_);
        for (Job& job : jobs_) pool.jobs_.push_back(std::move(job));
        for (MeshResult& result : empty_) pool.results_.push_back(std::move(result));
        wake = static_cast<unsigned>(std::min<std::size_t>(pool.idle_, jobs_.size()));
    }
    // Only as many workers as there are jobs for; a busy worker takes the next job on its own.
    if (wake == pool.threads())
        pool.jobs_ready_.notify_all();
    else
        for (unsigned i = 0; i < wake; ++i) pool.jobs_ready_.notify_one();
    if (!empty_.empty()) pool.results_ready_.notify_all();  // rare: no need to check for a waiter
    jobs_.clear();
    empty_.clear();
}

void MeshPool::submit(const Chunk& chunk) {
    Batch b(*this);
    b.add(chunk);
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
    awaited_ = 1;
    const bool ready = results_ready_.wait_for(lock, timeout, [this] { return !results_.empty(); });
    awaited_ = 0;
    if (!ready) return std::nullopt;
    MeshResult r = std::move(results_.front());
    results_.pop_front();
    return r;
}

bool MeshPool::wait_for_results(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    awaited_ = n;
    const bool ready = results_ready_.wait_for(lock, timeout, [&] { return results_.size() >= n; });
    awaited_ = 0;
    return ready;
}

void MeshPool::work() {
    ChunkMesher mesher;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty() && !stopping_) {
            ++idle_;
            jobs_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
        }
        if (stopping_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        const auto faces = mesher.collect_vertices(job.volume);
        MeshResult result{job.location, std::vector<VoxelFace>(faces.begin(), faces.end())};
        { VoxelVolume done = std::move(job.volume); }  // let go of the snapshot before taking the lock
        lock.lock();
        results_.push_back(std::move(result));
        if (awaited_ != 0 && results_.size() >= awaited_) results_ready_.notify_all();
    }
}

}  // namespace kest
