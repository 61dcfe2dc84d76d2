#pragma once
// Writing a file the player would miss if it were cut short or lost: world saves, preferences,
// the player's identity and any later file the game keeps for the player. The content goes to
// `<path>.tmp` (a leftover one is removed first), which is synced and closed, then renamed over
// `path`, and the folder is synced so that the new name survives a power cut. Whatever step
// fails, the previous file stays as it was and the temporary file is removed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace kest {

// Who may read a new file: everyone the creation mask allows (0666 less the mask), or only its
// owner (0600), for files holding something private.
enum class FileAccess { Shared, OwnerOnly };

// The few file operations a safe write needs. The default goes to the file system; tests inject
// failures.
class SaveFileSystem {
public:
    class File {
    public:
        virtual ~File() = default;
        virtual std::error_code write(std::span<const std::uint8_t> bytes) = 0;
        // Data and metadata forced to the storage device.
        virtual std::error_code sync() = 0;
        virtual std::error_code close() = 0;
    };
    virtual ~SaveFileSystem() = default;
    // Success also when nothing is there.
    virtual std::error_code remove(const std::filesystem::path& path) = 0;
    // Fails when something exists at the path.
    virtual std::unique_ptr<File> create_exclusive(const std::filesystem::path& path, FileAccess access,
                                                   std::error_code& error) = 0;
    // Replaces whatever is at `to` in one step, then makes the new name durable (best effort:
    // the rename has happened by then).
    virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};
SaveFileSystem& posix_save_file_system();

// Fills the open temporary file. Gives the first write error (empty on success), or a text when
// the content cannot be stored as it is; the file is then not replaced.
using SafeWriteFill = std::function<std::variant<std::error_code, std::string>(SaveFileSystem::File& file)>;

struct SafeWriteOptions {
    FileAccess access = FileAccess::Shared;
    SaveFileSystem* file_system = nullptr;  // null: the real one
};

// Nothing on success. Otherwise the reason: "could not <step> '<file>': <system text>", with
// step remove, create, write, sync, close or "rename to '<path>'", or the fill's own text.
std::optional<std::string> safe_write(const std::filesystem::path& path, const SafeWriteFill& fill,
                                      const SafeWriteOptions& options = {});
std::optional<std::string> safe_write(const std::filesystem::path& path, std::string_view content,
                                      const SafeWriteOptions& options = {});

}  // namespace kest
