#pragma once
// An advisory lock on a folder for as long as one object lives: a lock file inside it, held with
// flock, so that a second copy of the game started in the same place finds the folder in use (the
// lock goes with the process, however it ends). Separate acquisitions conflict even within one
// process.
//
//   auto lock = FolderLock::acquire("./saves");   // or the text saying who holds it / what failed
#include <filesystem>
#include <string>
#include <variant>

namespace kest {

class FolderLock {
public:
    static constexpr const char* kLockFileName = ".lock";

    // Makes the folder when it is missing, then takes "<dir>/.lock". The error text when another
    // holder has it or the file cannot be made.
    static std::variant<FolderLock, std::string> acquire(const std::filesystem::path& dir);

    FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kest
