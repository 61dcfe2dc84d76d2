#pragma once
// Chunk meshing on worker threads. A job holds what the mesher reads of its chunk as it was handed
// over: the voxel array, shared with the world's chunk until that chunk is written again (so
// handing a chunk over copies no voxels), and the palette entries that draw something. Chunks with
// nothing to draw get their empty result at once. Results come back in completion order over a
// list that the main thread drains without waiting. Each worker keeps its own mesher, and result
// lists given back through `recycle` are filled again, so steady-state meshing allocates nothing
// but the jobs' palette lists. Lists come in power-of-two sizes and a result takes one that fits
// it; enough of them are kept for a world load's meshes (tens of MiB), so that a batch of thousands
// of chunks costs per chunk what a frame's few do, not fresh memory for each.
//
//   MeshPool::Batch batch = pool.batch();   // jobs of one frame
//   batch.add(chunk);  ...
//   batch.submit();                          // also done on destruction
//
// A batch hands its jobs over in a few steps while it is gathered (after 1, 2, 4, 8, ... jobs), so
// workers start early, and wakes at most one sleeping worker; a worker that takes a job while more
// are waiting wakes up to two others. The submitting thread so pays for one wake-up per batch, not
// one per worker. Jobs start in the order they were added. A worker out of jobs keeps looking for
// a fraction of a millisecond, yielding the processor, before it sleeps: while meshing is busy the
// next jobs usually come that soon, and waking a sleeping thread costs more than a small job. For
// the same reason threads try the pool's locks for a moment before they sleep on them.
#include <array>
#include <atomic>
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
    // What a job reads of its chunk, as handed over: the voxel array, shared with the chunk until
    // the chunk is written again, and the palette entries that draw something (the others null).
    // The array is never null: only a moved-from volume has none, and with no palette either it
    // draws nothing and gets no job.
    struct Job {
        ChunkLocation location;
        std::shared_ptr<const VoxelVolume::VoxelArray> voxels;
        std::vector<VoxelVariantHandle> palette;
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
        void hand_over_jobs();

        MeshPool* pool_;
        std::size_t handed_ = 0;  // jobs of this batch handed over so far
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
    // Looks for them for a fraction of a millisecond, yielding the processor, before it sleeps.
    bool wait_for_results(std::size_t n, std::chrono::milliseconds timeout);
    // Gives a received result's face list back once its faces are used, so that a worker fills it
    // again instead of allocating one (lists up to a bounded total size are kept, the rest freed).
    // Receiving thread only.
    void recycle(std::vector<VoxelFace>&& faces);

private:
    void work();
    // The next job; waits for one (looking for a while, then sleeping) and gives nothing once the
    // pool stops.
    std::optional<Job> take_job();
    // Claims one of the queued jobs that no worker has claimed yet.
    bool reserve_job();
    std::size_t results_taken() const { return taken_.size() - next_taken_; }

    // Job side: the submitting thread and the workers.
    std::mutex jobs_mutex_;
    std::condition_variable jobs_ready_;
    std::deque<Job> jobs_;
    unsigned sleeping_ = 0;  // workers waiting on `jobs_ready_`
    bool waking_ = false;    // one of them was woken by a hand-over and has not yet woken up
    // Jobs in `jobs_` that no worker has claimed yet: raised under the lock, claimed without it.
    std::atomic<std::size_t> queued_ = 0;
    std::atomic<bool> stopping_ = false;

    // Result side: the workers hand in here, on cache lines of its own so that handing in does not
    // slow down taking jobs.
    alignas(64) std::mutex results_mutex_;
    std::condition_variable results_ready_;
    std::vector<MeshResult> results_;  // oldest first
    // Palettes of finished jobs, let go of on the receiving thread, as a rule the thread that copied
    // them: they hold counted references to variants that many chunks share, and counting those
    // down on the workers while the submitting thread counts them up makes both wait on the same
    // cache lines.
    std::vector<std::vector<VoxelVariantHandle>> spent_;
    // Results the receiving thread waits for (0: it does not wait): workers wake it only then,
    // not once per result.
    std::size_t awaited_ = 0;
    // results_.size(), for a waiting thread to look at without the lock.
    std::atomic<std::size_t> handed_in_ = 0;

    // The receiving thread's own: results taken over from `results_` in one swap, handed out from
    // `next_taken_` on without a lock.
    alignas(64) std::vector<MeshResult> taken_;
    std::size_t next_taken_ = 0;
    std::vector<std::vector<VoxelVariantHandle>> spent_taken_;  // swapped with `spent_`, then cleared

    // Emptied face lists for the workers to fill, by size: class k holds lists of capacity 2^k
    // faces (up to the most one chunk can have), so that a result takes a list that fits it. A lock
    // of their own, taken by a worker between meshing and handing in, and by the receiving thread
    // for each list it gives back.
    static constexpr std::size_t kListClasses = 19;
    alignas(64) std::mutex spare_mutex_;
    std::array<std::vector<std::vector<VoxelFace>>, kListClasses> spare_;
    std::size_t spare_bytes_ = 0;  // capacity of all lists in `spare_`
    // A list of capacity 2^k for `faces` faces, spare if there is one.
    std::vector<VoxelFace> list_for(std::size_t faces);

    std::vector<std::thread> workers_;
};

}  // namespace kest
