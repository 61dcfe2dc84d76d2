#pragma once
// Measures the heap memory one piece of code really takes on this thread, whoever allocates it
// (our code, the standard library, or a C library such as libjpeg), so that a test can hold a
// decoder to its memory limit by measurement rather than by the decoder's own account.
#include <cstddef>
#include <cstdint>

namespace kest::test {

class AllocationMeter {
public:
    AllocationMeter();  // starts counting on this thread (meters do not nest)
    ~AllocationMeter();
    AllocationMeter(const AllocationMeter&) = delete;
    AllocationMeter& operator=(const AllocationMeter&) = delete;

    // The most bytes held at once since the meter started, beyond what was held before it.
    std::size_t peak() const { return peak_ > 0 ? static_cast<std::size_t>(peak_) : 0; }

    void taken(std::size_t bytes) {
        held_ += static_cast<std::int64_t>(bytes);
        if (held_ > peak_) peak_ = held_;
    }
    void given_back(std::size_t bytes) { held_ -= static_cast<std::int64_t>(bytes); }

private:
    std::int64_t held_ = 0, peak_ = 0;
};

}  // namespace kest::test
