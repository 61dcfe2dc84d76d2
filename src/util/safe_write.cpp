/*
 * Implements the safe write over POSIX calls. PosixSaveFileSystem removes files, creates them
 * exclusively and renames them, handing out a PosixFile that owns one descriptor. safe_write uses
 * the injected file system or the process-wide POSIX one. It clears a leftover path.tmp, creates
 * it, lets the fill write into it, syncs and closes it, then renames it over the target. Any
 * failing step removes the temporary file and returns a text built by failed.
 */
#include "util/safe_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kest {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

class PosixFile final : public SaveFileSystem::File {
public:
    explicit PosixFile(int fd) : fd_(fd) {}
    ~PosixFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    std::error_code write(std::span<const std::uint8_t> bytes) override {
        // This loops because write may accept only part of the span. EINTR retries, and a
        // zero-byte write becomes an I/O error so the loop cannot spin for ever.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            if (n == 0) return std::make_error_code(std::errc::io_error);
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }
    std::error_code sync() override {
        if (::fsync(fd_) != 0) return last_error();
        return {};
    }
    std::error_code close() override {
        // The descriptor is marked closed before close is called, so the destructor never closes
        // it a second time, even when close fails.
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0) return last_error();
        return {};
    }

private:
    int fd_;
};

class PosixSaveFileSystem final : public SaveFileSystem {
public:
    std::error_code remove(const std::filesystem::path& path) override {
        // A missing file counts as removed, so clearing an absent temporary file succeeds.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
        return {};
    }
    std::unique_ptr<File> create_exclusive(const std::filesystem::path& path, FileAccess access,
                                           std::error_code& error) override {
        const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
        // O_EXCL makes creation fail when anything already exists at the path, rather than reusing
        // it. The creation mask still narrows the mode.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            error = last_error();
            return nullptr;
        }
        error.clear();
        return std::make_unique<PosixFile>(fd);
    }
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
        // The folder is synced so the new name reaches the device. A bare file name has an empty
        // parent, which means the current folder. A failure here is ignored because the rename has
        // already happened.
        std::filesystem::path dir = to.parent_path();
        if (dir.empty()) dir = ".";
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            (void)::fsync(fd);
            ::close(fd);
        }
        return {};
    }
};

std::string failed(std::string_view step, const std::filesystem::path& at, std::error_code error) {
    return "could not " + std::string(step) + " '" + at.string() + "': " + error.message();
}

}  // namespace

SaveFileSystem& posix_save_file_system() {
    static PosixSaveFileSystem fs;
    return fs;
}

std::optional<std::string> safe_write(const std::filesystem::path& path, const SafeWriteFill& fill,
                                      const SafeWriteOptions& options) {
    SaveFileSystem& fs = options.file_system ? *options.file_system : posix_save_file_system();
    std::filesystem::path temporary = path;
    // For example, save.dat becomes save.dat.tmp in the same folder.
    temporary += ".tmp";

    if (auto error = fs.remove(temporary)) return failed("remove", temporary, error);
    std::error_code error;
    std::unique_ptr<SaveFileSystem::File> file = fs.create_exclusive(temporary, options.access, error);
    if (!file) return failed("create", temporary, error ? error : std::make_error_code(std::errc::io_error));

    // From here on a failure removes the partly written temporary file; the old file stays.
    const auto abandon = [&](std::string text) {
        file->close();
        file.reset();
        fs.remove(temporary);
        return text;
    };
    auto filled = fill(*file);
    if (auto* refused = std::get_if<std::string>(&filled)) return abandon(std::move(*refused));
    if (auto e = std::get<std::error_code>(filled)) return abandon(failed("write", temporary, e));
    if (auto e = file->sync()) return abandon(failed("sync", temporary, e));
    // A failed close skips abandon, which would close the file again. The file is dropped and the
    // temporary file removed directly.
    if (auto e = file->close()) {
        file.reset();
        fs.remove(temporary);
        return failed("close", temporary, e);
    }
    file.reset();
    if (auto e = fs.rename(temporary, path)) {
        // When rename fails the old file is untouched, so only the temporary file needs clearing.
        fs.remove(temporary);
        return failed("rename to '" + path.string() + "'", temporary, e);
    }
    return std::nullopt;
}

std::optional<std::string> safe_write(const std::filesystem::path& path, std::string_view content,
                                      const SafeWriteOptions& options) {
    return safe_write(
        path,
        [&](SaveFileSystem::File& file) -> std::variant<std::error_code, std::string> {
            return file.write(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        },
        options);
}

}  // namespace kest
