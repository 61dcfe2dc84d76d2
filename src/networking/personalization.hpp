#pragma once
// A player's look as it travels: the display name and the two picture files, undecoded.
//
// The client reads it from "./customization/PlayerPFP.png" and "./customization/PlayerSkin.png"
// (each falling back to the base mod's default) once per connection and sends it to the host; the
// host checks it with `is_validate` before keeping or passing it on. The pictures come from other
// machines, so the host decodes them only within fixed limits: a picture over
// `kMaxPictureBytes` is refused before decoding, and the dimensions are read from the header
// before any pixels are.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/compact.hpp"

namespace kest {

struct PersonalizationMessage {
    // A profile picture of 8 x 8 and a skin of 64 x 64 fit far below this in any of the formats.
    static constexpr std::size_t kMaxPictureBytes = 64 * 1024;
    static constexpr std::size_t kMaxNameBytes = 128;
    static constexpr std::uint32_t kProfileSize = 8;
    static constexpr std::uint32_t kSkinSize = 64;

    std::string name;
    std::vector<std::uint8_t> pfp;
    std::vector<std::uint8_t> skin;

    friend bool operator==(const PersonalizationMessage&, const PersonalizationMessage&) = default;

    // True when the profile picture decodes to exactly 8 x 8 pixels and the skin to 64 x 64 (the
    // skin is not looked at when the profile picture fails), each file within the byte limit, and
    // the name within its limit.
    static bool is_validate(const PersonalizationMessage& message);

    // The local player's look: each picture from its own file under `root`/customization when that
    // exists and can be read (otherwise, with a printed line, the base mod's default under
    // `root`/mods), and the given persona name. A default that cannot be read gives the error text
    // "File '<path>' couldn't be read? <system error>" and no message: the installation is broken.
    static std::variant<PersonalizationMessage, std::string> user_load(std::string persona_name,
                                                                       const std::filesystem::path& root = ".");

    // Wire form: name, then the two byte strings.
    void encode(compact::Writer& w) const;
    static std::optional<PersonalizationMessage> decode(compact::Reader& r);
};

}  // namespace kest
