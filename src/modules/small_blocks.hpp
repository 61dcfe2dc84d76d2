#pragma once
// Small blocks for one script engine. Scripts make and drop many small objects every tick
// (vectors, strings, tables, closures): handing them out from free lists per size class, carved
// from slabs kept for the engine's life, spares the system allocator's locking, binning and
// consolidation on each of them. Larger blocks go to the system allocator.
//
// Not thread-safe: an engine runs on one thread at a time.
#include <array>
#include <cstddef>
#include <vector>

namespace kest::modules {

class SmallBlocks {
public:
    static constexpr std::size_t kGrain = 16;  // also the blocks' alignment
    static constexpr std::size_t kLargest = 256;
    static constexpr std::size_t kSlab = 64 * 1024;

    SmallBlocks() = default;
    SmallBlocks(const SmallBlocks&) = delete;
    SmallBlocks& operator=(const SmallBlocks&) = delete;
    ~SmallBlocks();

    // Whether a block of `n` bytes comes from here (0 never does).
    static bool holds(std::size_t n) { return n != 0 && n <= kLargest; }
    // Whether a block of `a` bytes also fits `b` bytes exactly as well (the same class).
    static bool same_class(std::size_t a, std::size_t b) { return class_of(a) == class_of(b); }

    // A block of `n` bytes (holds(n)), or null when no slab can be had.
    void* take(std::size_t n);
    // Takes back a block from take(n), with the same `n` or one of the same class.
    void give(void* block, std::size_t n);

    std::size_t slabs() const { return slabs_.size(); }

private:
    static std::size_t class_of(std::size_t n) { return (n - 1) / kGrain; }
    struct Free {
        Free* next;
    };
    std::array<Free*, kLargest / kGrain> free_{};
    std::vector<void*> slabs_;
    char* next_ = nullptr;  // the unused rest of the newest slab
    std::size_t left_ = 0;
};

}  // namespace kest::modules
