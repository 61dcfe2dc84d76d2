#pragma once
// Reading a whole file that a mod or a player names, with its size checked before anything is
// allocated. Opened without blocking and refused unless regular, so a path naming a pipe or a
// device cannot stall or flood the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kest {

// The file's bytes, or the reason it was not read: the system's error text, "Not a regular file",
// or "File too large (more than N bytes)" (also for a file that grows past its checked size while
// being read).
std::variant<std::vector<std::uint8_t>, std::string> read_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace kest
