#pragma once
// The player's identity on this installation: a display (persona) name and a random 64-bit id,
// made once and kept in ./player_identity.toml so that a player keeps their entities on every
// server across restarts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace kest::platform {

struct PlayerIdentity {
    std::string persona_name;
    std::uint64_t user_id = 0;
    bool operator==(const PlayerIdentity&) const = default;
};

inline constexpr std::string_view identity_file_name = "player_identity.toml";
inline constexpr std::size_t persona_name_max_bytes = 32;

// The name with control characters removed and cut to 32 bytes at a character boundary;
// "Player" when nothing is left (or the text is not UTF-8).
std::string sanitize_persona_name(std::string_view name);

// The logged-in user's name, or "Player".
std::string login_name();

// What a new identity is made from; tests pass fixed values.
struct IdentitySource {
    std::function<std::string()> login_name = platform::login_name;
    std::function<std::uint64_t()> random_id;  // empty: the operating system's random source
};

// Reads the identity file. A missing file, or one that cannot be read as an identity, is made
// anew (a broken one is first moved aside to "<name>.broken") and the reason printed as one line
// to `out`. A file that cannot be written is reported the same way and the new identity is used
// for this run. Never fails.
PlayerIdentity load_or_create_identity(const std::filesystem::path& path, std::ostream& out,
                                       const IdentitySource& source = {});

// The file's text for an identity.
std::string format_identity(const PlayerIdentity& identity);

}  // namespace kest::platform
