/*
 * Reads through stdio in 64 KiB chunks, checking the total after each, so at most one chunk beyond
 * max_bytes is held before refusing.
 */
#include "util/files.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kest {

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::variant<std::vector<std::uint8_t>, std::string> read_file_bytes(const std::string& path, std::size_t max_bytes) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return system_error_text(errno);
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
        out.insert(out.end(), chunk, chunk + n);
        if (out.size() > max_bytes) {
            std::fclose(file);
            return std::string("File too large");
        }
        // A short read means end of file or an error, which ferror tells apart below.
        if (n < sizeof chunk) break;
    }
    const bool failed = std::ferror(file);
    // errno is kept before fclose can change it.
    const int err = errno;
    std::fclose(file);
    if (failed) return system_error_text(err);
    return out;
}

}  // namespace kest
