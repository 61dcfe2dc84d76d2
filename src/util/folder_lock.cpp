/*
 * Makes the folder, opens or creates the lock file and takes a non-blocking exclusive flock; the
 * descriptor then belongs to the FolderLock, and moves leave -1 behind so one object closes it.
 */
#include "util/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kest {

std::variant<FolderLock, std::string> FolderLock::acquire(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return "The folder '" + dir.string() + "' cannot be made: " + ec.message();
    const std::filesystem::path path = dir / kLockFileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return "The lock file '" + path.string() + "' cannot be opened: " + std::strerror(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may change errno.
        const int error = errno;
        ::close(fd);
        // EWOULDBLOCK means another open descriptor already holds the lock.
        if (error == EWOULDBLOCK) return "The folder '" + dir.string() + "' is in use by another copy of the game";
        return "The folder '" + dir.string() + "' cannot be locked: " + std::strerror(error);
    }
    return FolderLock(fd);
}

// The self-move check keeps the lock from being closed and then kept as a stale descriptor; any
// lock held here is released before the other is taken.
FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FolderLock::~FolderLock() {
    // Closing the last descriptor of the open file releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kest
