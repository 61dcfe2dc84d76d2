#pragma once
// Whole-file reads with a size bound, for files named by content (a mod can name anything,
// /dev/zero included).
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kest {

// The operating system's description of an errno value ("No such file or directory").
std::string system_error_text(int err);

// The file's bytes, or the system's error text ("File too large" past `max_bytes`).
std::variant<std::vector<std::uint8_t>, std::string> read_file_bytes(const std::string& path, std::size_t max_bytes);

}  // namespace kest
