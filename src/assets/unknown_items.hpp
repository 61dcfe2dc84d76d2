#pragma once
// While an `UnknownItemCount` is open on this thread, the items `WeakItemStack::into_slot` cannot
// find are counted in it instead of printed a line each: for data from a peer, whose refusal is
// printed once.
#include <cstddef>

namespace kest {

class UnknownItemCount {
public:
    UnknownItemCount();
    ~UnknownItemCount();
    UnknownItemCount(const UnknownItemCount&) = delete;
    UnknownItemCount& operator=(const UnknownItemCount&) = delete;
    std::size_t count() const { return count_; }
    // Counts one in the open count; false when none is open.
    static bool note();

private:
    UnknownItemCount* outer_;
    std::size_t count_ = 0;
};

}  // namespace kest
