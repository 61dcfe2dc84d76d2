/*
 * Reads a whole file through one descriptor: opens it without blocking, checks with fstat on that
 * descriptor that it is a regular file within max_bytes, then reads at most that size and probes
 * for one more byte to catch growth. Closer closes the descriptor on every return.
 */
#include "util/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kest {

std::variant<std::vector<std::uint8_t>, std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
    const auto errno_text = [](int err) { return std::error_code(err, std::generic_category()).message(); };
    // O_NONBLOCK keeps the open of a pipe with no writer from waiting.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno_text(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // Checking the open descriptor, not the path, means the checks apply to the file actually
    // read.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_text(errno);
    if (S_ISDIR(st.st_mode)) return errno_text(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::string("Not a regular file");
    const std::string too_large = "File too large (more than " + std::to_string(max_bytes) + " bytes)";
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return too_large;

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    // The file may change while it is read: never read past the size checked above, and refuse a
    // file that has grown.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_text(errno);
        }
        // End of file early: the file shrank, and the shorter contents are returned.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    std::uint8_t probe = 0;
    // Only a full read is probed, and any further byte means it grew.
    if (got == size && ::read(fd, &probe, 1) > 0) return too_large;
    return bytes;
}

}  // namespace kest
