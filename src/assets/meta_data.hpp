#pragma once
// Typed metadata: the variable state of voxel variants, entities, item stacks, the world and
// player actions. A `MetaDataContainer` is an ordered map from key text to `MetaData`; every walk
// over it (writing, hashing, comparing) goes in ascending key-byte order.
//
// Binary form of a value: the kind's tag text as a short string, then the payload. Writers
// always produce the current ("v3") form; readers take the format version of the data, and
// exactly "v1" or "v2" select the old form with long strings and long maps.
//
// Reading is bounded: inventories nest at most `kMaxMetaDepth` deep and hold at most
// `kMaxInventorySlots` slots; storage is reserved for a count from the data only once the bytes
// left could hold that many entries (a slot takes at least one byte).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assets/identifier.hpp"
#include "assets/mod.hpp"
#include "assets/voxel_location.hpp"
#include "bytehelper.hpp"

namespace kest {

struct ItemStack;

// Inventories nested inside one another (an inventory inside an item's metadata inside an
// inventory ...) that a reader accepts; one more fails the read.
inline constexpr int kMaxMetaDepth = 16;
// Largest slot count of a stored inventory that a reader accepts.
inline constexpr std::uint64_t kMaxInventorySlots = 65536;
// Largest quantity the stored stack record carries (record varint).
inline constexpr std::uint32_t kMaxStoredQuantity = (1u << 28) - 1;

// One slot of one inventory, e.g. the slot a player clicked. By convention inventory 0 is an
// entity's and 1 a voxel's.
struct SlotRef {
    std::int64_t inventory_index = 0;
    std::int64_t slot_index = 0;
    bool using_primary = false;
    friend bool operator==(const SlotRef&, const SlotRef&) = default;
};

// Payload of the Tag kind: a marker whose presence is the information.
struct MetaTag {
    friend bool operator==(MetaTag, MetaTag) = default;
};

// An inventory slot is empty or holds one stack.
using SlotData = std::optional<ItemStack>;
using Inventory = std::vector<SlotData>;

// The kinds in their fixed order; the position is part of the hash.
enum class MetaKind : std::uint8_t {
    Tag, Bool, String, F64, I64, U64, Location, Construct, Recipe, Sound, Inventory, SlotRef,
};

// Feeds 64-bit words into a running hash. Used for container and stack hashing, so that hash
// maps keyed by metadata (voxel variant interning) agree with metadata equality.
class MetaHasher {
public:
    void u64(std::uint64_t v) {
        state_ = (rotl(state_, 5) ^ v) * 0x9E3779B97F4A7C15ULL;
    }
    // Length first, so that adjacent texts cannot shift into each other.
    void text(std::string_view s);
    std::uint64_t finish() const {
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t state_ = 0;
};

struct MetaData {
    using Value = std::variant<MetaTag, bool, std::string, double, std::int64_t, std::uint64_t, VoxelLocation,
                               ConstructIdentifier, RecipeIdentifier, SoundIdentifier, Inventory, SlotRef>;
    Value value;

    // Out of line: the Inventory kind holds item stacks, which are only complete in the source.
    MetaData();  // a Tag
    MetaData(Value v);
    MetaData(const MetaData&);
    MetaData(MetaData&&) noexcept;
    MetaData& operator=(const MetaData&);
    MetaData& operator=(MetaData&&) noexcept;
    ~MetaData();

    static MetaData tag() { return MetaData(); }
    static MetaData boolean(bool v) { return MetaData(Value(std::in_place_index<1>, v)); }
    static MetaData string(std::string v) { return MetaData(Value(std::in_place_index<2>, std::move(v))); }
    static MetaData f64(double v) { return MetaData(Value(std::in_place_index<3>, v)); }
    static MetaData i64(std::int64_t v) { return MetaData(Value(std::in_place_index<4>, v)); }
    static MetaData u64(std::uint64_t v) { return MetaData(Value(std::in_place_index<5>, v)); }
    static MetaData location(VoxelLocation v) { return MetaData(Value(std::in_place_index<6>, v)); }
    static MetaData construct(ConstructIdentifier v) { return MetaData(Value(std::in_place_index<7>, std::move(v))); }
    static MetaData recipe(RecipeIdentifier v) { return MetaData(Value(std::in_place_index<8>, std::move(v))); }
    static MetaData sound(SoundIdentifier v) { return MetaData(Value(std::in_place_index<9>, std::move(v))); }
    static MetaData inventory(Inventory v);
    static MetaData slot_ref(SlotRef v) { return MetaData(Value(std::in_place_index<11>, v)); }

    MetaKind kind() const { return static_cast<MetaKind>(value.index()); }
    // Defined after item stacks are complete (end of item.hpp).
    template <typename T> const T* get_if() const;
    template <typename T> T* get_if();

    // The current form. Returns false only when the writer failed (a file) or a value exceeded
    // what the format holds and had to be cut (see the map writers).
    template <typename W> bool save(W& w) const;
    // Reads one value of the given format version; unknown inventory items become empty slots
    // (with a message on standard output). Nothing on any malformed, truncated or too deep data.
    template <typename R>
    static std::optional<MetaData> load(R& r, std::string_view version, const Assets& assets);

    void hash_into(MetaHasher& h) const;
    friend bool operator==(const MetaData& a, const MetaData& b);
};

class MetaDataContainer {
public:
    // std::less<> compares std::string as unsigned bytes and allows string_view lookups.
    using Map = std::map<std::string, MetaData, std::less<>>;
    using const_iterator = Map::const_iterator;

    const MetaData* get(std::string_view key) const {
        const Map& m = map();
        auto it = m.find(key);
        return it == m.end() ? nullptr : &it->second;
    }
    // A pointer from here, like every reference the changing accessors give, holds until the
    // container is next copied.
    MetaData* get(std::string_view key) {
        if (!contains(key)) return nullptr;
        return &own().find(key)->second;
    }
    template <typename T> const T* get_as(std::string_view key) const {
        const MetaData* m = get(key);
        return m ? m->get_if<T>() : nullptr;
    }
    // Inserts or replaces. Writing the value that is there already changes nothing (the entries
    // stay shared with copies).
    void set(std::string key, MetaData value);
    bool remove(std::string_view key) {
        if (!contains(key)) return false;
        Map& m = own();
        m.erase(m.find(key));
        return true;
    }
    bool contains(std::string_view key) const { return map().find(key) != map().end(); }
    std::size_t size() const { return map().size(); }
    bool empty() const { return map().empty(); }
    void clear() { map_.reset(); }
    const_iterator begin() const { return map().begin(); }
    const_iterator end() const { return map().end(); }
    const Map& entries() const { return map(); }
    Map& entries() { return own(); }

    void hash_into(MetaHasher& h) const;
    std::uint64_t hash() const {
        MetaHasher h;
        hash_into(h);
        return h.finish();
    }
    friend bool operator==(const MetaDataContainer& a, const MetaDataContainer& b);

private:
    const Map& map() const { return map_ ? *map_ : empty_map(); }
    // The map for changing: copied first when another container shares it.
    Map& own();
    static const Map& empty_map();

    // Shared by copies until one of them changes, so that handing out copies (a script reading an
    // entity's metadata each tick) costs no copy of the entries. Null while empty.
    std::shared_ptr<Map> map_;
};

namespace bytehelper {

// Short metadata map: a count byte (0-255), then per entry a short-string key and a value.
// A container of more than 255 entries cannot be stored whole: the first 255 in key order are
// written (so the record still reads back), the cut is noted in the open CutReport and false is
// returned. Texts over 255 bytes are treated alike (see bytehelper::write_short_string).
template <typename W> bool write_short_metadata(W& w, const MetaDataContainer& m);
// Long metadata map: the count as 8 bytes, then per entry a long-string key and a value.
template <typename W> bool write_metadata(W& w, const MetaDataContainer& m);

// Nothing when the count, any key or any value fails; a repeated key keeps its later value.
template <typename R>
std::optional<MetaDataContainer> read_short_metadata(R& r, std::string_view version, const Assets& assets);
template <typename R>
std::optional<MetaDataContainer> read_metadata(R& r, std::string_view version, const Assets& assets);

}  // namespace bytehelper

// Nested reading, for the stored stack record and other records that sit inside metadata.
// `depth` counts the inventories enclosing the data being read.
namespace meta_detail {
inline bool is_old_form(std::string_view version) { return version == "v1" || version == "v2"; }

template <typename R>
std::optional<MetaData> load_value(R& r, bool old_form, const Assets& assets, int depth);
template <typename R>
std::optional<MetaDataContainer> load_map(R& r, bool long_form, bool old_form, const Assets& assets, int depth);

// Consumes what is left, as a failed primitive read does, so a failed record never leaves the
// reader in the middle of it.
template <typename R>
void skip_to_end(R& r) {
    std::uint8_t buf[4096];
    while (r.remaining() > 0) {
        std::size_t n = r.remaining() < sizeof buf ? r.remaining() : sizeof buf;
        if (!r.read_exact(std::span(buf, n))) return;
    }
}

// A short (1-byte length) or long (8-byte length) string, bounded by the bytes that remain.
// Never hands an empty span to the reader: the cursor reader's copy must not see a null buffer.
template <typename R>
std::optional<std::string> read_text(R& r, bool long_string) {
    std::uint64_t n = 0;
    if (long_string) {
        auto v = bytehelper::read_u64(r);
        if (!v) return std::nullopt;
        n = *v;
    } else {
        auto v = bytehelper::read_u8(r);
        if (!v) return std::nullopt;
        n = *v;
    }
    if (n > r.remaining()) {
        skip_to_end(r);
        return std::nullopt;
    }
    if (n == 0) return std::string();
    return bytehelper::read_text_bytes(r, n);
}
}  // namespace meta_detail

}  // namespace kest

template <>
struct std::hash<kest::MetaDataContainer> {
    std::size_t operator()(const kest::MetaDataContainer& m) const noexcept { return m.hash(); }
};

// Item stacks complete the Inventory kind; including either header gives both.
#include "assets/item.hpp"
