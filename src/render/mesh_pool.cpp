#include "render/mesh_pool.hpp"

#include <algorithm>
#include <bit>

namespace kest {

namespace {

// How long a worker out of jobs keeps looking before it sleeps: longer than the usual gap between
// the end of one batch and the start of the next while meshing is busy. A chunk takes 5 to 50 µs.
constexpr auto kLookForJobs = std::chrono::microseconds(250);

// Face lists kept for reuse, given back and waiting for the workers, together at most this large:
// what the meshes of a world load at a large render distance take, so that such a batch finds its
// lists as a frame's few results do.
constexpr std::size_t kSpareBytes = std::size_t{64} << 20;

// The size class of a list for `faces` faces: capacity 2^k, the least that holds them.
std::size_t list_class(std::size_t faces) { return static_cast<std::size_t>(std::bit_width(faces - 1)); }

// Takes `m`, trying for a moment before waiting on it. The pool's locks are held for a few moves
// at a time, and a thread that goes to sleep on one must be woken through the kernel by the thread
// letting it go: a system call on the way of every job, and a long one on a virtual machine.
void lock_soon(std::mutex& m) {
    for (int tries = 0; tries < 64; ++tries) {
        if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    m.lock();
}

// A held lock on `m`, taken as above.
std::unique_lock<std::mutex> hold(std::mutex& m) {
    lock_soon(m);
    return std::unique_lock<std::mutex>(m, std::adopt_lock);
}

}  // namespace

MeshPool::MeshPool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

MeshPool::~MeshPool() {
    {
        std::lock_guard lock(jobs_mutex_);
        stopping_ = true;
        jobs_.clear();
        queued_ = 0;
    }
    jobs_ready_.notify_all();
    for (auto& w : workers_) w.join();
}

void MeshPool::Batch::add(const Chunk& chunk) {
    Job& job = jobs_.emplace_back();
    if (!drawable_palette(chunk.volume, job.palette)) {
        jobs_.pop_back();
        empty_.push_back(MeshResult{chunk.location, {}});
        return;
    }
    job.location = chunk.location;
    job.voxels = chunk.volume.shared_voxels();
    // Handed over when the batch has doubled (1, 2, 4, 8, ... jobs): workers start on the first
    // jobs while the rest are gathered, for a few locks per batch.
    if (jobs_.size() >= std::max<std::size_t>(handed_, 1)) hand_over_jobs();
}

void MeshPool::Batch::hand_over_jobs() {
    if (jobs_.empty()) return;
    MeshPool& pool = *pool_;
    bool wake = false;
    {
        const auto lock = hold(pool.jobs_mutex_);
        for (Job& job : jobs_) pool.jobs_.push_back(std::move(job));
        pool.queued_.fetch_add(jobs_.size(), std::memory_order_release);
        // Wake one worker only when none is awake and none is waking: the one woken wakes more
        // while jobs are left (see take_job), so waking many threads costs this thread one call.
        wake = pool.sleeping_ == pool.threads() && !pool.waking_;
        if (wake) pool.waking_ = true;
    }
    if (wake) pool.jobs_ready_.notify_one();
    handed_ += jobs_.size();
    jobs_.clear();
}

void MeshPool::Batch::submit() {
    hand_over_jobs();
    handed_ = 0;
    if (!empty_.empty()) {
        MeshPool& pool = *pool_;
        bool wake = false;
        {
            const auto lock = hold(pool.results_mutex_);
            for (MeshResult& result : empty_) pool.results_.push_back(std::move(result));
            pool.handed_in_.store(pool.results_.size(), std::memory_order_relaxed);
            wake = pool.awaited_ != 0 && pool.results_.size() >= pool.awaited_;
        }
        if (wake) pool.results_ready_.notify_all();
        empty_.clear();
    }
}

void MeshPool::submit(const Chunk& chunk) {
    Batch b(*this);
    b.add(chunk);
}

std::optional<MeshResult> MeshPool::try_receive() {
    if (results_taken() == 0) {
        // Swapping keeps both lists' storage: no allocation once they have grown.
        taken_.clear();
        next_taken_ = 0;
        {
            const auto lock = hold(results_mutex_);
            std::swap(taken_, results_);
            handed_in_.store(0, std::memory_order_relaxed);
            std::swap(spent_taken_, spent_);
        }
        spent_taken_.clear();
    }
    if (results_taken() == 0) return std::nullopt;
    return std::move(taken_[next_taken_++]);
}

void MeshPool::recycle(std::vector<VoxelFace>&& faces) {
    // Straight back to the workers: a batch handed over next finds every list given back before.
    const std::size_t capacity = faces.capacity();
    if (!std::has_single_bit(capacity) || list_class(capacity) >= kListClasses) return;
    const std::size_t bytes = capacity * sizeof(VoxelFace);
    faces.clear();
    const auto lock = hold(spare_mutex_);
    if (spare_bytes_ + bytes > kSpareBytes) return;  // the caller frees it, outside the lock
    spare_bytes_ += bytes;
    spare_[list_class(capacity)].push_back(std::move(faces));
}

std::vector<VoxelFace> MeshPool::list_for(std::size_t faces) {
    std::vector<VoxelFace> list;
    if (faces == 0) return list;
    const std::size_t k = list_class(faces);
    {
        const auto lock = hold(spare_mutex_);
        if (!spare_[k].empty()) {
            list = std::move(spare_[k].back());
            spare_[k].pop_back();
            spare_bytes_ -= list.capacity() * sizeof(VoxelFace);
            return list;
        }
    }
    list.reserve(std::size_t{1} << k);
    return list;
}

std::optional<MeshResult> MeshPool::receive_for(std::chrono::milliseconds timeout) {
    if (results_taken() == 0 && !wait_for_results(1, timeout)) return std::nullopt;
    return try_receive();
}

bool MeshPool::wait_for_results(std::size_t n, std::chrono::milliseconds timeout) {
    if (results_taken() >= n) return true;
    // Looks for a while first, as a worker looks for jobs: results usually come that soon, and
    // being woken costs more (tens of microseconds here).
    const std::size_t wanted = n - results_taken();
    const auto now = std::chrono::steady_clock::now();
    for (const auto give_up = now + std::min<std::chrono::steady_clock::duration>(kLookForJobs, timeout);
         handed_in_.load(std::memory_order_relaxed) < wanted && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::yield();
    std::unique_lock lock(results_mutex_);
    awaited_ = wanted;
    const bool ready = results_ready_.wait_until(lock, now + timeout, [&] { return results_.size() >= awaited_; });
    awaited_ = 0;
    return ready;
}

bool MeshPool::reserve_job() {
    std::size_t n = queued_.load(std::memory_order_relaxed);
    while (n != 0)
        if (queued_.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    return false;
}

std::optional<MeshPool::Job> MeshPool::take_job() {
    // A worker claims a job on the counter before it takes the lock, so that workers looking for
    // jobs do not crowd the lock that the thread handing them over needs. Looking yields the
    // processor rather than spinning on it, as that thread (or any other) may need it.
    const auto give_up = std::chrono::steady_clock::now() + kLookForJobs;
    std::unique_lock lock(jobs_mutex_, std::defer_lock);
    for (;;) {
        if (stopping_.load(std::memory_order_relaxed)) return std::nullopt;
        if (reserve_job()) {
            lock_soon(jobs_mutex_);
            lock = std::unique_lock(jobs_mutex_, std::adopt_lock);
            break;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            lock.lock();
            ++sleeping_;
            while (!stopping_ && !reserve_job()) {
                jobs_ready_.wait(lock);
                waking_ = false;  // whoever wakes, a hand-over may wake the next one
            }
            --sleeping_;
            break;
        }
        std::this_thread::yield();
    }
    // A claimed job is in the queue unless the pool stopped and dropped it.
    if (stopping_) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Pass the wake-up on while there are jobs for more workers, two at a time, so that all of them
    // are running after a few steps.
    const unsigned wake = static_cast<unsigned>(
        std::min<std::size_t>({queued_.load(std::memory_order_relaxed), sleeping_, 2}));
    lock.unlock();
    for (unsigned i = 0; i < wake; ++i) jobs_ready_.notify_one();
    return job;
}

void MeshPool::work() {
    ChunkMesher mesher;
    while (auto job = take_job()) {
        const auto faces = mesher.collect_vertices(MeshSource{*job->voxels, job->palette, {}});
        // Let go of the voxels here, so that the chunk, written again, need not copy them.
        job->voxels.reset();
        std::vector<VoxelFace> list = list_for(faces.size());
        list.assign(faces.begin(), faces.end());
        bool wake = false;
        {
            const auto lock = hold(results_mutex_);
            results_.push_back(MeshResult{job->location, std::move(list)});
            handed_in_.store(results_.size(), std::memory_order_relaxed);
            spent_.push_back(std::move(job->palette));
            wake = awaited_ != 0 && results_.size() >= awaited_;
        }
        if (wake) results_ready_.notify_all();
    }
}

}  // namespace kest
