#pragma once
// The process's resident memory as the system counts it, now and at most since the peak was last
// reset, for tests and benchmarks that hold code to the memory it really takes (reserved address
// space that was never written does not count).
//
//   test::reset_resident_peak();
//   const auto before = test::resident();
//   ...                                   // test::give_back_freed() now and then
//   EXPECT_LE(test::resident()->peak - before->now, bound);
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

namespace kest::test {

struct Resident {
    std::size_t now = 0, peak = 0;  // bytes
};

// From /proc/self/status; nothing where it cannot be read.
inline std::optional<Resident> resident() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return std::nullopt;
    Resident r;
    int found = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long kib = 0;
        if (std::sscanf(line, "VmRSS: %lu kB", &kib) == 1) r.now = kib * 1024, ++found;
        if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) r.peak = kib * 1024, ++found;
    }
    std::fclose(f);
    if (found != 2) return std::nullopt;
    return r;
}

// Starts the peak again from what is resident now; false where the system does not allow it.
inline bool reset_resident_peak() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return done;
}

// Under AddressSanitizer, whose quarantine keeps freed blocks resident for a while, hands them back
// to the system, so that the resident memory counts what is held rather than what was freed lately.
inline void give_back_freed() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#endif
}

}  // namespace kest::test
