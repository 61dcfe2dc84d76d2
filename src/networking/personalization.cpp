/*
 * Loads the local player's look (name, profile picture and skin) from files, and checks a received
 * look by decoding its pictures at the required sizes. It also keeps LookTable, which stores each
 * player's latest look and paces sending the looks to connected players. keep and join make a look
 * owed to players, turns_ orders the owed looks by a byte-weighted fair-share key, and pass_on
 * sends them within a byte budget per call. make_room and leave drop the looks of departed
 * players, earliest departure first.
 */
#include "networking/personalization.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "util/image.hpp"

namespace kest {

namespace {

namespace fs = std::filesystem;

struct Picture {
    const char* own;       // under the root
    const char* fallback;  // the base mod's default, under the root
};
constexpr Picture kProfilePicture{"customization/PlayerPFP.png", "mods/kestrunia/assets/customization/DefaultPlayerPFP.png"};
constexpr Picture kSkin{"customization/PlayerSkin.png", "mods/kestrunia/assets/customization/DefaultPlayerSkin.png"};

// The whole file, or the system's error text. A file longer than `limit` is not read.
std::variant<std::vector<std::uint8_t>, std::string> read_whole(const fs::path& path, std::size_t limit) {
    // Reads in 8 KiB chunks until end of file, retrying reads cut short by a signal. The
    // descriptor is closed on every path once it has been opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[8192];
    std::string error;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            break;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        // The limit is checked after each chunk, so a file of exactly limit bytes succeeds. For
        // example, with a limit of 10000, a 12000-byte file fails after its second read.
        if (bytes.size() > limit) {
            error = "larger than " + std::to_string(limit) + " bytes";
            break;
        }
    }
    ::close(fd);
    if (!error.empty()) return error;
    return bytes;
}

// The player's own picture when it exists and can be read, else the default. Only a default that
// cannot be read fails.
std::variant<std::vector<std::uint8_t>, std::string> load_picture(const fs::path& root, const Picture& picture) {
    const std::string own_text = std::string("./") + picture.own;
    std::error_code ec;
    // The error_code form reports a failed check instead of throwing; the default is used then
    // too.
    const bool exists = fs::exists(root / picture.own, ec);
    if (ec) {
        std::cout << "Try read './customization' directory failed.\n";
    } else if (exists) {
        auto own = read_whole(root / picture.own, PersonalizationMessage::kMaxPictureBytes);
        // A player's own file that is too large or unreadable is reported and replaced by the
        // default, and is not treated as an error.
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&own)) return std::move(*bytes);
        std::cout << "File '" << own_text << "' exists but couldn't be read? " << std::get<std::string>(own)
                  << "\nUsing the default picture.\n";
    }
    // The defaults are the game's own small files; the limit only guards against a broken install.
    auto fallback = read_whole(root / picture.fallback, std::size_t{16} << 20);
    if (auto* error = std::get_if<std::string>(&fallback))
        return "File './" + std::string(picture.fallback) + "' couldn't be read? " + *error;
    return fallback;
}

// True when the file is within the byte limit, its header (PNG, QOI or JPEG, told apart by the
// content) gives exactly `size`, and the whole picture then decodes. Nothing is decoded when the
// header names another size.
bool decodes_at_size(std::span<const std::uint8_t> bytes, ImageSize size) {
    if (bytes.empty() || bytes.size() > PersonalizationMessage::kMaxPictureBytes) return false;
    const auto format = sniff_image_format(bytes);
    if (!format) return false;
    // Only the header is read here, so a picture of the wrong size is rejected before any decoding
    // work.
    const auto probed = probe_image(bytes, *format);
    if (!std::holds_alternative<ImageSize>(probed) || std::get<ImageSize>(probed) != size) return false;
    const ImageLimits limits{size.width, size.height, std::size_t{4} << 20};
    const auto decoded = decode_image(bytes, *format, limits);
    const auto* image = std::get_if<RgbaImage>(&decoded);
    // The decoded dimensions are checked again, not just the header's claim.
    return image && image->width == size.width && image->height == size.height;
}

}  // namespace

void PersonalizationMessage::encode(compact::Writer& w) const {
    w.string(name);
    w.bytes(pfp);
    w.bytes(skin);
}

std::optional<PersonalizationMessage> PersonalizationMessage::decode(compact::Reader& r) {
    auto name = r.string();
    if (!name) return std::nullopt;
    auto pfp = r.bytes();
    if (!pfp) return std::nullopt;
    auto skin = r.bytes();
    if (!skin) return std::nullopt;
    return PersonalizationMessage{std::move(*name), std::move(*pfp), std::move(*skin)};
}

bool PersonalizationMessage::is_validate(const PersonalizationMessage& message) {
    // The name limit counts bytes, not characters.
    if (message.name.size() > kMaxNameBytes) return false;
    if (!decodes_at_size(message.pfp, ImageSize{kProfileSize, kProfileSize})) return false;
    return decodes_at_size(message.skin, ImageSize{kSkinSize, kSkinSize});
}

std::variant<PersonalizationMessage, std::string> PersonalizationMessage::user_load(std::string persona_name,
                                                                                    const fs::path& root) {
    // A failure here is only ever the default picture's, and it stops the load before the skin is
    // read.
    auto pfp = load_picture(root, kProfilePicture);
    if (auto* error = std::get_if<std::string>(&pfp)) return std::move(*error);
    auto skin = load_picture(root, kSkin);
    if (auto* error = std::get_if<std::string>(&skin)) return std::move(*error);
    return PersonalizationMessage{std::move(persona_name), std::get<0>(std::move(pfp)), std::get<0>(std::move(skin))};
}

std::size_t LookTable::cost(const PersonalizationMessage& look) {
    // A look's size in bytes. It is used for the table's byte total, for the send allowance and
    // for the turn keys.
    return look.name.size() + look.pfp.size() + look.skin.size();
}

LookTable::Turn LookTable::turn_of(const std::string& player, const Entry& entry) {
    // Turns sort by taken plus cost, so small looks come round more often. For example, a look of
    // cost 100 gets keys 100, 200, 300 while one of cost 1000 gets 1000, 2000. since breaks ties
    // in the order looks became owed.
    return Turn{entry.taken + cost(entry.look), entry.since, player};
}

void LookTable::owe(const std::string& player, Entry& entry, const std::string& to) {
    const bool owed_before = !entry.owed_to.empty();
    // A repeated recipient changes nothing. A look that is already owed keeps its turn and just
    // gains a recipient, so only the first recipient sets a key.
    if (!entry.owed_to.insert(to).second || owed_before) return;
    // A player whose looks were owed to no one saved no share up meanwhile.
    entry.taken = std::max(entry.taken, level_);
    entry.since = ++sequence_;
    turns_.insert(turn_of(player, entry));
}

void LookTable::erase(std::map<std::string, Entry>::iterator it) {
    // The turn must be removed while the entry still exists, because its key is rebuilt from the
    // entry's fields.
    if (!it->second.owed_to.empty()) turns_.erase(turn_of(it->first, it->second));
    bytes_ -= it->second.bytes;
    entries_.erase(it);
}

bool LookTable::make_room(const std::string& player, std::size_t bytes) {
    const auto own = entries_.find(player);
    const std::size_t replaced = own == entries_.end() ? 0 : own->second.bytes;
    const std::size_t added = own == entries_.end() ? 1 : 0;
    // One slot more is needed only when the player has no entry yet, and the player's current
    // bytes are counted as freed.
    while (entries_.size() + added > kMaxLooks || bytes_ - replaced + bytes > kMaxBytes) {
        auto gone = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            // Connected players have no departure mark, so they are never evicted. Neither is the
            // player being stored.
            if (!it->second.left || it->first == player) continue;
            if (gone == entries_.end() || *it->second.left < *gone->second.left) gone = it;
        }
        // Nothing left to evict: the look is refused and the table is unchanged.
        if (gone == entries_.end()) return false;
        erase(gone);
    }
    return true;
}

bool LookTable::keep(const std::string& player, PersonalizationMessage look) {
    const std::size_t bytes = cost(look) + kEntryBytes;
    if (!make_room(player, bytes)) return false;
    // Creates an empty entry for a new player; make_room has already left space for it.
    Entry& entry = entries_[player];
    // Where it is still owed, the newer look takes the older's place, at its own size.
    const bool owed = !entry.owed_to.empty();
    // The key depends on the look's cost, so the old turn is erased before the look changes and
    // inserted again after it. Otherwise a stale key would stay in turns_.
    if (owed) turns_.erase(turn_of(player, entry));
    bytes_ = bytes_ - entry.bytes + bytes;
    entry.bytes = bytes;
    entry.look = std::move(look);
    if (owed) turns_.insert(turn_of(player, entry));
    if (connected_.count(player)) entry.left.reset();
    else if (!entry.left) entry.left = ++sequence_;
    for (const std::string& to : connected_) owe(player, entry, to);
    return true;
}

void LookTable::join(const std::string& player) {
    connected_.insert(player);
    // Everything already stored becomes owed to the newcomer.
    for (auto& [owner, entry] : entries_) owe(owner, entry, player);
    if (auto own = entries_.find(player); own != entries_.end()) own->second.left.reset();
}

void LookTable::leave(const std::string& player, bool body_kept) {
    connected_.erase(player);
    for (auto& [owner, entry] : entries_) {
        // A look owed to nobody else loses its turn. Its key is unchanged, so turn_of rebuilds the
        // tuple that was inserted.
        if (entry.owed_to.erase(player) > 0 && entry.owed_to.empty()) turns_.erase(turn_of(owner, entry));
    }
    auto own = entries_.find(player);
    if (own == entries_.end()) return;
    if (!body_kept) erase(own);
    else own->second.left = ++sequence_;
}

void LookTable::pass_on(std::size_t budget, const Send& send) {
    const auto per_pass = static_cast<std::int64_t>(budget);
    // Unused budget is not saved beyond one pass, but overspending carries over. For example, with
    // a budget of 5000, sending 3000 and then 3000 leaves -1000, and the next pass starts at 4000.
    allowance_ = std::min(allowance_ + per_pass, per_pass);
    while (allowance_ > 0 && !turns_.empty()) {
        auto turn = turns_.extract(turns_.begin());
        const auto owner = entries_.find(std::get<2>(turn.value()));
        Entry& entry = owner->second;
        const std::string to = std::move(entry.owed_to.extract(entry.owed_to.begin()).value());
        // The share of the look sent last is where looks newly owed start.
        level_ = std::get<0>(turn.value());
        entry.taken = level_;
        allowance_ -= static_cast<std::int64_t>(cost(entry.look));
        // Only a look still owed to others goes back into turns_, with its key advanced by its own
        // cost.
        if (!entry.owed_to.empty()) {
            turn.value() = turn_of(owner->first, entry);
            turns_.insert(std::move(turn));
        }
        // send is called only after the table is updated, so it sees the table in a consistent
        // state.
        send(to, owner->first, entry.look);
    }
}

// The pointer is into the map, and it stops being valid once that player's entry is replaced or
// erased.
const PersonalizationMessage* LookTable::find(const std::string& player) const {
    auto it = entries_.find(player);
    return it == entries_.end() ? nullptr : &it->second.look;
}

}  // namespace kest
