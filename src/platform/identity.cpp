/*
 * Reads, makes and writes the player's identity file, a small TOML table of a name and a decimal
 * id. load_or_create_identity reads the file through read_identity, which returns either the
 * identity or the reason it is refused. When there is a reason, or no file, it makes a new
 * identity from the source, prints one line and writes the file through safe_write. Names pass
 * through sanitize_persona_name both when read and when made.
 */
#include "platform/identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <random>
#include <sstream>
#include <variant>

#include "util/safe_write.hpp"
#include "util/tomlpp.hpp"
#include "util/utf8.hpp"

namespace kest::platform {

namespace {

// Checked against the file's size before any byte is read, so a huge file is never loaded.
constexpr std::uintmax_t max_file_bytes = 64 * 1024;

std::uint64_t os_random_id() {
    std::random_device device;
    // A zero draw is repeated because read_identity refuses a zero id. Two draws are combined to
    // fill the 64 bits.
    std::uint64_t id = 0;
    while (id == 0) id = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return id;
}

// The identity in the file, or the reason it cannot be used.
std::variant<PlayerIdentity, std::string> read_identity(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return "cannot read it: " + ec.message();
    if (size > max_file_bytes) return std::string("it is larger than 64 KiB");
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return std::string("cannot read it");
    auto parsed = parse_toml(text.str());
    if (auto* error = std::get_if<std::string>(&parsed)) return "not valid TOML: " + *error;
    const toml::table& table = std::get<toml::table>(parsed);
    const auto* name = table.get_as<std::string>("persona_name");
    const auto* id_text = table.get_as<std::string>("user_id");
    if (!name) return std::string("'persona_name' is missing or not text");
    if (!id_text) return std::string("'user_id' is missing or not text");
    std::uint64_t id = 0;
    const std::string& s = id_text->get();
    // from_chars takes digits only, so "-1", " 12" and "12a" all fail the check below. A value
    // above 2^64-1 sets err to result_out_of_range.
    auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), id);
    if (s.empty() || err != std::errc() || end != s.data() + s.size() || id == 0) {
        return std::string("'user_id' is not a non-zero decimal 64-bit number");
    }
    return PlayerIdentity{sanitize_persona_name(name->get()), id};
}

}  // namespace

std::string sanitize_persona_name(std::string_view name) {
    std::string out;
    // Text that is not valid UTF-8 is dropped whole and becomes "Player". That check is also what
    // lets a lead byte alone give each character's length below.
    if (is_valid_utf8(name)) {
        std::size_t i = 0;
        while (i < name.size()) {
            const auto lead = static_cast<unsigned char>(name[i]);
            const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            // The dropped characters are C0 (below 0x20), DEL, and C1, which UTF-8 writes as 0xC2
            // followed by 0x80 to 0x9F.
            const bool control = (lead < 0x20 || lead == 0x7F) ||
                                 (len == 2 && lead == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0);
            if (!control) {
                // Stops at the first character that does not fit, so the cut falls on a boundary:
                // 31 ASCII bytes and then a 2-byte character make 33 > 32, leaving the 31. Dropped
                // characters take no room.
                if (out.size() + len > persona_name_max_bytes) break;
                out.append(name.substr(i, len));
            }
            i += len;
        }
    }
    return out.empty() ? std::string("Player") : out;
}

std::string login_name() {
    std::string name;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // On an error or a missing entry the name stays empty, which becomes "Player".
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_name) {
        name = result->pw_name;
    }
    return sanitize_persona_name(name);
}

std::string format_identity(const PlayerIdentity& identity) {
    toml::table table;
    table.insert("persona_name", identity.persona_name);
    // Text, because TOML integers are signed and the id uses all 64 bits.
    table.insert("user_id", std::to_string(identity.user_id));
    std::ostringstream out;
    out << "# This player's name and id on every server. Made once; deleting it makes a new player.\n"
        << table << "\n";
    return out.str();
}

PlayerIdentity load_or_create_identity(const std::filesystem::path& path, std::ostream& out,
                                       const IdentitySource& source) {
    std::error_code ec;
    // symlink_status looks at the path itself, so a link whose target is gone counts as present.
    // Reading it then fails and the link is moved aside.
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    if (exists) {
        auto read = read_identity(path);
        if (auto* identity = std::get_if<PlayerIdentity>(&read)) return *identity;
        const std::filesystem::path aside = path.string() + ".broken";
        // If the rename fails, the message below leaves out where the old file went.
        std::filesystem::rename(path, aside, ec);
        out << "Player identity file '" << path.string() << "' is broken (" << std::get<std::string>(read)
            << "), making a new one" << (ec ? "" : "; the old file is kept as '" + aside.string() + "'") << ".\n";
    }
    PlayerIdentity identity{sanitize_persona_name(source.login_name ? source.login_name() : std::string()),
                            source.random_id ? source.random_id() : os_random_id()};
    // A source that yields zero is replaced the same way, since the file could not be read back
    // with it.
    if (identity.user_id == 0) identity.user_id = os_random_id();
    if (!exists) out << "Created player identity " << identity.user_id << " ('" << identity.persona_name << "').\n";
    if (auto error = safe_write(path, format_identity(identity))) {
        out << "Could not save the player identity, it lasts for this run only: " << *error << "\n";
    }
    return identity;
}

}  // namespace kest::platform
