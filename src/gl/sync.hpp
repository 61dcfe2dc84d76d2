#pragma once
// GPU fences (has the GPU finished the commands issued before this point?) and timer queries.
#include <cstdint>
#include <optional>

#include "gl/gl.hpp"

namespace kest::gl {

class Fence {
public:
    Fence() = default;
    // A fence after every command issued so far.
    static Fence insert();
    ~Fence();
    Fence(Fence&& o) noexcept : sync_(o.sync_) { o.sync_ = nullptr; }
    Fence& operator=(Fence&& o) noexcept;
    Fence(const Fence&) = delete;
    Fence& operator=(const Fence&) = delete;

    explicit operator bool() const { return sync_ != nullptr; }
    // True when the GPU has passed the fence (an empty fence counts as passed).
    bool signalled() const;
    // Waits up to `timeout_ns` (flushing first); true when passed. Empty fences pass at once.
    bool wait(std::uint64_t timeout_ns) const;

private:
    GLsync sync_ = nullptr;
};

// GPU time between begin() and end(), read once the GPU is done.
class TimerQuery {
public:
    static TimerQuery create();
    void begin() const;
    void end() const;
    // Nanoseconds; waits for the result.
    std::uint64_t nanoseconds() const;

private:
    Object<destroy_query> object_;
};

}  // namespace kest::gl
