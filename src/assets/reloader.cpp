#include "assets/reloader.hpp"

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kest {

namespace {

// What one poll saw at the path. Two snapshots differ exactly when the watcher reports a change.
struct Snapshot {
    enum class Kind : std::uint8_t { Present, Missing, Unreadable };
    Kind kind = Kind::Missing;
    int error = 0;             // errno for Missing and Unreadable
    std::uint64_t size = 0;    // bytes hashed
    std::uint64_t hash = 0;    // FNV-1a 64 over the contents

    bool operator==(const Snapshot&) const = default;

    std::string error_text() const {
        if (error == 0) return "Not a regular file";
        return std::system_category().message(error);
    }
};

// Reads the whole file, following symbolic links. Opens without blocking so a FIFO or device at the
// path cannot hang the watch, and reads no more than the size seen at open so a file that keeps
// growing cannot keep one poll busy. Gives up early when `stop` is raised.
Snapshot take_snapshot(const std::string& path, const std::atomic<bool>& stop) {
    Snapshot snap;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        snap.error = errno;
        snap.kind = (errno == ENOENT || errno == ENOTDIR) ? Snapshot::Kind::Missing : Snapshot::Kind::Unreadable;
        return snap;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        snap.error = errno;
        snap.kind = Snapshot::Kind::Unreadable;
        ::close(fd);
        return snap;
    }
    if (!S_ISREG(st.st_mode)) {
        snap.error = S_ISDIR(st.st_mode) ? EISDIR : 0;
        snap.kind = Snapshot::Kind::Unreadable;
        ::close(fd);
        return snap;
    }
    std::uint64_t remaining = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    unsigned char buffer[16384];
    snap.kind = Snapshot::Kind::Present;
    while (remaining > 0 && !stop.load(std::memory_order_relaxed)) {
        std::size_t want = remaining < sizeof buffer ? static_cast<std::size_t>(remaining) : sizeof buffer;
        ssize_t got = ::read(fd, buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            snap = Snapshot{};
            snap.kind = Snapshot::Kind::Unreadable;
            snap.error = errno;
            ::close(fd);
            return snap;
        }
        if (got == 0) break;  // truncated while reading
        for (ssize_t i = 0; i < got; ++i) {
            hash ^= buffer[i];
            hash *= 0x100000001b3ULL;
        }
        snap.size += static_cast<std::uint64_t>(got);
        remaining -= static_cast<std::uint64_t>(got);
    }
    snap.hash = hash;
    ::close(fd);
    return snap;
}

void print_watch_error(const std::string& path, const std::string& text) {
    // One write per line so lines from several watch threads do not interleave.
    std::string line = "Error occured for file watch '" + path + "', stopping. Error: '" + text + "'\n";
    std::cout << line << std::flush;
}

}  // namespace

Reloader::Reloader(std::string path, NoWatch) : shared_(std::make_shared<Shared>()) {
    shared_->path = std::move(path);
    shared_->last_change.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
}

Reloader Reloader::unwatched(std::string path) { return Reloader(std::move(path), NoWatch{}); }

Reloader::Reloader(std::string path, std::chrono::milliseconds poll_interval)
    : Reloader(std::move(path), NoWatch{}) {
    shared_->interval = poll_interval < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : poll_interval;

    // The first snapshot is taken here rather than on the thread, so an edit made right after
    // construction is always seen as a change.
    Snapshot first = take_snapshot(shared_->path, shared_->stop);
    if (first.kind != Snapshot::Kind::Present) {
        print_watch_error(shared_->path, first.error_text());
        return;
    }

    shared_->watching.store(true);
    try {
        thread_ = std::thread([shared = shared_, previous = first]() mutable {
            std::unique_lock wait_lock(shared->wake_lock);
            while (!shared->wake.wait_for(wait_lock, shared->interval, [&] { return shared->stop.load(); })) {
                wait_lock.unlock();
                Snapshot now = take_snapshot(shared->path, shared->stop);
                if (shared->stop.load()) break;
                if (!(now == previous)) {
                    previous = now;
                    shared->last_change.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
                }
                shared->polls.fetch_add(1);
                wait_lock.lock();
            }
            shared->watching.store(false);
        });
    } catch (const std::system_error& e) {
        shared_->watching.store(false);
        print_watch_error(shared_->path, e.what());
    }
}

Reloader::~Reloader() {
    if (!thread_.joinable()) return;
    {
        // Raised under the wait lock so the thread cannot miss the wake-up between its check and its wait.
        std::lock_guard lock(shared_->wake_lock);
        shared_->stop.store(true);
    }
    shared_->wake.notify_all();
    thread_.join();
}

const std::string& Reloader::path() const {
    static const std::string empty;
    return shared_ ? shared_->path : empty;
}

Reloader::Instant Reloader::last_change() const {
    if (!shared_) return Instant{};
    return Instant(Clock::duration(shared_->last_change.load(std::memory_order_acquire)));
}

bool Reloader::watching() const { return shared_ && shared_->watching.load(); }

std::uint64_t Reloader::poll_count() const { return shared_ ? shared_->polls.load() : 0; }

}  // namespace kest
