#pragma once
// Chunk meshing on worker threads. A job owns a copy of its chunk; results come back over a queue
// that the main thread drains without waiting. Each worker keeps its own mesher, so steady-state
// meshing allocates only the result lists.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "chunk.hpp"
#include "chunk_mesh.hpp"

namespace kest {

struct MeshResult {
    ChunkLocation location;
    std::vector<VoxelFace> faces;
};

class MeshPool {
public:
    // `threads` workers; 0 means one per processor.
    explicit MeshPool(unsigned threads = 0);
    // Jobs not yet started are dropped; running ones finish (each is short), then the workers end.
    ~MeshPool();
    MeshPool(const MeshPool&) = delete;
    MeshPool& operator=(const MeshPool&) = delete;

    unsigned threads() const { return static_cast<unsigned>(workers_.size()); }
    void submit(Chunk chunk);
    // A finished mesh, in completion order, or nothing when none is ready.
    std::optional<MeshResult> try_receive();
    // The same, waiting up to `timeout` for one.
    std::optional<MeshResult> receive_for(std::chrono::milliseconds timeout);
    // Waits up to `timeout` until at least `n` results are ready (taking none); false on time-out.
    bool wait_for_results(std::size_t n, std::chrono::milliseconds timeout);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable jobs_ready_;
    std::condition_variable results_ready_;
    std::deque<Chunk> jobs_;
    std::deque<MeshResult> results_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace kest
