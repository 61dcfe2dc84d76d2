#include "modules/small_blocks.hpp"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A block on a free list is out of bounds to everything but the list, so that a use after a free
// is still caught in checked builds.
#define KEST_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KEST_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KEST_POISON(p, n) ((void)(p), (void)(n))
#define KEST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kest::modules {

SmallBlocks::~SmallBlocks() {
    for (void* slab : slabs_) {
        KEST_UNPOISON(slab, kSlab);
        std::free(slab);
    }
}

void* SmallBlocks::take(std::size_t n) {
    const std::size_t c = class_of(n);
    const std::size_t size = (c + 1) * kGrain;
    if (Free* f = free_[c]) {
        KEST_UNPOISON(f, size);
        free_[c] = f->next;
        // Freed blocks lie scattered, and after a pause out of the caches: ask for the next one now,
        // so that its load overlaps the script's work until then instead of stalling that take.
        __builtin_prefetch(free_[c], 1);
        return f;
    }
    if (left_ < size) {
        // The few bytes left in the old slab are not worth a list of their own.
        void* slab = std::aligned_alloc(kGrain, kSlab);
        if (!slab) return nullptr;
        try {
            slabs_.push_back(slab);
        } catch (...) {
            std::free(slab);
            return nullptr;
        }
        KEST_POISON(slab, kSlab);
        next_ = static_cast<char*>(slab);
        left_ = kSlab;
    }
    void* block = next_;
    next_ += size;
    left_ -= size;
    KEST_UNPOISON(block, size);
    return block;
}

void SmallBlocks::give(void* block, std::size_t n) {
    const std::size_t c = class_of(n);
    Free* f = static_cast<Free*>(block);
    f->next = free_[c];
    free_[c] = f;
    KEST_POISON(block, (c + 1) * kGrain);
}

}  // namespace kest::modules
