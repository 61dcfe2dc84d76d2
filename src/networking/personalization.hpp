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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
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

// The looks a host keeps and passes on to its connected players.
//
// A look is kept while its player is connected or has a body in the world (the host says which
// when the player leaves), within `kMaxLooks` looks and `kMaxBytes` bytes in all: a look that does
// not fit pushes out those of players who left, the longest gone first, and is not kept when that
// is not enough. Every kept look goes once to every connected player, its own player included; a
// newer look of a player replaces the older wherever that has not been sent yet, and a player who
// joins is owed every kept look. What is owed goes out within a budget of bytes a pass, shared
// fairly between the players whose looks they are: the next look sent is the one that leaves its
// player with the least share of the budget so far, so big looks cannot hold back small ones nor
// a few players everyone else, and a player whose look becomes owed starts level with the others
// rather than ahead of them.
class LookTable {
public:
    static constexpr std::size_t kMaxLooks = 1024;
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
    // What a kept look costs beside its name and pictures: its entry and what it owes.
    static constexpr std::size_t kEntryBytes = 256;

    using Send =
        std::function<void(const std::string& to, const std::string& player, const PersonalizationMessage& look)>;

    // Keeps `look` as `player`'s, replacing an earlier one, owed to every connected player. False
    // when it does not fit even without the looks of players who left.
    bool keep(const std::string& player, PersonalizationMessage look);
    // `player` is connected: it is owed every kept look, and its own is no longer one of a player
    // who left.
    void join(const std::string& player);
    // `player` is gone: it is owed nothing more, and its look stays only when `body_kept`.
    void leave(const std::string& player, bool body_kept);

    // Sends what is owed, in fair order, until `budget` bytes have gone this pass; what one pass
    // sends beyond its budget (a look is never split) comes off the next passes'.
    void pass_on(std::size_t budget, const Send& send);

    const PersonalizationMessage* find(const std::string& player) const;
    std::size_t size() const { return entries_.size(); }
    // What the kept looks take: their names and pictures, and `kEntryBytes` each.
    std::size_t bytes() const { return bytes_; }

private:
    // Order of the players whose looks are owed: the least share of the budget once their next
    // look is sent first, then the longest owed.
    using Turn = std::tuple<std::uint64_t, std::uint64_t, std::string>;
    struct Entry {
        PersonalizationMessage look;
        std::size_t bytes = 0;
        std::set<std::string> owed_to;
        std::uint64_t taken = 0;   // bytes of this player's looks sent, on the table's common scale
        std::uint64_t since = 0;   // when its looks became owed, to order equal shares
        std::optional<std::uint64_t> left;  // when its player left, while its body is kept
    };

    static std::size_t cost(const PersonalizationMessage& look);
    static Turn turn_of(const std::string& player, const Entry& entry);
    void owe(const std::string& player, Entry& entry, const std::string& to);
    void erase(std::map<std::string, Entry>::iterator it);
    bool make_room(const std::string& player, std::size_t bytes);

    std::map<std::string, Entry> entries_;
    std::set<std::string> connected_;
    std::set<Turn> turns_;          // the players whose looks are owed to someone
    std::size_t bytes_ = 0;
    std::uint64_t level_ = 0;       // the share of the look sent last: where newly owed looks start
    std::uint64_t sequence_ = 0;
    std::int64_t allowance_ = 0;    // bytes this pass may still send
};

}  // namespace kest
