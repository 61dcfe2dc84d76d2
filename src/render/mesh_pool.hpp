#pragma once
// Chunk meshing on worker threads. A job holds a read-only snapshot of its chunk's volume, which
// shares the voxel array with the world's chunk until that chunk is written again, so handing a
// chunk over copies no voxels. Chunks with nothing to draw get their empty result at once. Results
// come back over a queue that the main thread drains without waiting. Each worker keeps its own
// mesher, so steady-state meshing allocates only the result lists.
//
//   MeshPool::Batch batch = pool.batch();   // jobs of one frame, handed over together
//   batch.add(chunk);  ...
//   batch.submit();                          // one lock and one wake-up (also done on destruction)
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
    struct Job {
        ChunkLocation location;
        VoxelVolume volume;  // a snapshot: never written
    };

public:
    // `threads` workers; 0 means one per processor.
    explicit MeshPool(unsigned threads = 0);
    // Jobs not yet started are dropped; running ones finish (each is short), then the workers end.
    ~MeshPool();
    MeshPool(const MeshPool&) = delete;
    MeshPool& operator=(const MeshPool&) = delete;

    unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

    // Jobs gathered on the submitting thread and handed to the workers together.
    class Batch {
    public:
        explicit Batch(MeshPool& pool) : pool_(&pool) {}
        ~Batch() { submit(); }
        Batch(Batch&&) noexcept = default;
        Batch& operator=(Batch&&) = delete;
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        void add(const Chunk& chunk);
        void submit();

    private:
        MeshPool* pool_;
        std::vector<Job> jobs_;
        std::vector<MeshResult> empty_;  // chunks with nothing to draw
    };
    Batch batch() { return Batch(*this); }

    // One job on its own.
    void submit(const Chunk& chunk);
    // Results are taken by one thread.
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
    std::deque<Job> jobs_;
    std::deque<MeshResult> results_;
    // Results the receiving thread waits for (0: it does not wait): workers wake it only then,
    // not once per result.
    std::size_t awaited_ = 0;
    unsigned idle_ = 0;  // workers waiting for jobs
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace kest
