/*
 * Implements metadata values and containers: equality, copy-on-write changes, hashing, and the
 * binary writer and reader templates. Writing runs save_map, then save_value per entry, then
 * save_stack_record for each filled inventory slot with depth raised by one. Reading mirrors it:
 * load_map, load_value, load_inventory, load_weak_stack, with `depth` counting enclosing
 * inventories and capped by kMaxMetaDepth. Equality and hashing are kept in step so that metadata
 * can key hash maps: 0.0 equals -0.0 and NaN equals NaN, and each pair hashes alike. The templates
 * are instantiated at the end for the listed writer and reader types.
 */
#include "assets/meta_data.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "assets/meta_depth.hpp"

namespace kest {

// The length goes in first, then the text in 8-byte words copied with memcpy, so no unaligned read
// happens. A tail shorter than 8 bytes is zero-padded into one last word. For "abcdefghij" (10
// bytes) that is u64(10), then a word of bytes 0-7, then a word holding 'i', 'j' and six zero
// bytes. The length prefix keeps "ab" apart from "ab" followed by a zero byte.
void MetaHasher::text(std::string_view s) {
    u64(s.size());
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        u64(word);
    }
    if (i < s.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, s.data() + i, s.size() - i);
        u64(word);
    }
}

// These are defaulted here rather than in the header because the Inventory alternative needs
// ItemStack to be complete.
MetaData::MetaData() = default;
MetaData::MetaData(Value v) : value(std::move(v)) {}
MetaData::MetaData(const MetaData&) = default;
MetaData::MetaData(MetaData&&) noexcept = default;
MetaData& MetaData::operator=(const MetaData&) = default;
MetaData& MetaData::operator=(MetaData&&) noexcept = default;
MetaData::~MetaData() = default;

// Index 10 is the Inventory alternative of Value, matching MetaKind::Inventory.
MetaData MetaData::inventory(Inventory v) { return MetaData(Value(std::in_place_index<10>, std::move(v))); }

namespace {

// Tag texts, in kind order.
constexpr std::array<std::string_view, 12> kTags = {"TAG", "BOOL", "STR",    "F64",   "I64", "U64",
                                                    "LOC", "CONSTRUCT", "RECIPE", "SOUND", "INV", "SLOT"};

// -0.0 hashes as 0.0 and every NaN alike, so that equal values hash alike.
std::uint64_t f64_hash_bits(double v) {
    // Every NaN payload collapses to one word, because operator== treats any two NaNs as equal and
    // their hashes must then agree.
    if (std::isnan(v)) return 0x7FF8000000000000ULL;
    // Adding +0.0 turns -0.0 into +0.0 under the default rounding, so the two zeros, which compare
    // equal, give the same bits.
    return std::bit_cast<std::uint64_t>(v + 0.0);
}

// Merges the lambdas passed to std::visit into one visitor, so each Value alternative picks the
// lambda that takes its type.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

// Kinds must match first. Doubles use == with an extra NaN rule, so 0.0 == -0.0 and NaN == NaN;
// plain variant == would make a NaN unequal to itself and break hash-map lookups. All other kinds
// use variant ==.
bool operator==(const MetaData& a, const MetaData& b) {
    if (a.value.index() != b.value.index()) return false;
    if (const double* x = a.get_if<double>()) {
        // Safe to dereference: the indices matched above, so b holds a double too.
        const double y = *b.get_if<double>();
        return *x == y || (std::isnan(*x) && std::isnan(y));
    }
    return a.value == b.value;
}

bool operator==(const MetaDataContainer& a, const MetaDataContainer& b) {
    // Copies that still share one map are equal without a walk, and two null maps also take this
    // shortcut. Otherwise map() stands in the static empty map for null, so an empty container
    // equals one whose allocated map is empty.
    return a.map_ == b.map_ || a.map() == b.map();
}

void MetaDataContainer::set(std::string key, MetaData value) {
    // Looked up without claiming the entries: an equal write leaves them shared.
    if (const MetaData* old = std::as_const(*this).get(key); old && old->value.index() == value.value.index()) {
        // Bit for bit for numbers: -0.0 replaces 0.0.
        const double* a = old->get_if<double>();
        // b is non-null whenever a is, since the kinds matched.
        const double* b = value.get_if<double>();
        // Doubles are compared by bits, not by ==. Writing -0.0 over 0.0 therefore stores it,
        // while rewriting an identical NaN returns early and leaves the map shared.
        if (a ? std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b) : old->value == value.value) return;
    }
    // Only reached when the value differs or is new; own() copies a shared map first, so other
    // copies keep their entries.
    own().insert_or_assign(std::move(key), std::move(value));
}

// Null gets a fresh map. A map shared with another container is cloned, so only this container
// sees the change. Only a sole owner writes in place.
MetaDataContainer::Map& MetaDataContainer::own() {
    if (!map_) {
        map_ = std::make_shared<Map>();
    } else if (map_.use_count() != 1) {
        map_ = std::make_shared<Map>(*map_);
    } else {
        // Sole owner: the reads of copies released on other threads are done before this write.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *map_;
}

// A function-local static lets map() return a reference while map_ is null, without allocating per
// container.
const MetaDataContainer::Map& MetaDataContainer::empty_map() {
    static const Map empty;
    return empty;
}

void MetaData::hash_into(MetaHasher& h) const {
    // The kind index goes first, so i64 5 and u64 5 hash differently.
    h.u64(value.index());
    std::visit(Overloaded{
                   [](const MetaTag&) {},
                   [&](bool v) { h.u64(v ? 1 : 0); },
                   [&](const std::string& v) { h.text(v); },
                   [&](double v) { h.u64(f64_hash_bits(v)); },
                   [&](std::int64_t v) { h.u64(static_cast<std::uint64_t>(v)); },
                   [&](std::uint64_t v) { h.u64(v); },
                   [&](const VoxelLocation& v) {
                       // Signed coordinates enter as their two's-complement bits.
                       h.u64(static_cast<std::uint64_t>(v.x));
                       h.u64(static_cast<std::uint64_t>(v.y));
                       h.u64(static_cast<std::uint64_t>(v.z));
                   },
                   [&](const ConstructIdentifier& v) { h.u64(v.hash()); },
                   [&](const RecipeIdentifier& v) { h.u64(v.hash()); },
                   [&](const SoundIdentifier& v) { h.u64(v.hash()); },
                   [&](const Inventory& v) {
                       // The slot count, then a presence word per slot, so the positions of empty
                       // slots count toward the hash.
                       h.u64(v.size());
                       for (const SlotData& slot : v) {
                           h.u64(slot ? 1 : 0);
                           if (slot) slot->hash_into(h);
                       }
                   },
                   [&](const SlotRef& v) {
                       h.u64(static_cast<std::uint64_t>(v.inventory_index));
                       h.u64(static_cast<std::uint64_t>(v.slot_index));
                       h.u64(v.using_primary ? 1 : 0);
                   },
               },
               value);
}

// Gives true as soon as an inventory entry is met with levels at 0 or below, even an empty one.
// With levels 0, any inventory entry gives true. With levels 1, true needs an inventory whose
// stack metadata itself holds an inventory. The walk stops at the first hit.
bool nests_deeper_than(const MetaDataContainer& m, int levels) {
    for (const auto& [key, value] : m) {
        const Inventory* inventory = value.get_if<Inventory>();
        if (!inventory) continue;
        if (levels <= 0) return true;
        for (const SlotData& slot : *inventory)
            if (slot && nests_deeper_than(slot->metadata, levels - 1)) return true;
    }
    return false;
}

void MetaDataContainer::hash_into(MetaHasher& h) const {
    // Size, then key and value in ascending key order, so equal containers hash alike whatever
    // order they were filled in.
    h.u64(size());
    for (const auto& [key, value] : map()) {
        h.text(key);
        value.hash_into(h);
    }
}

// ---------------------------------------------------------------------------------------------
// Writing (current form only)

namespace meta_detail {

template <typename W>
bool save_value(W& w, const MetaData& m, int depth) {
    namespace bh = bytehelper;
    // The tag is looked up by variant index, so kTags must list the kinds in Value's order. `&=`
    // keeps writing the later parts even after one fails.
    bool ok = bh::write_short_string(w, kTags[m.value.index()]);
    ok &= std::visit(Overloaded{
                         [](const MetaTag&) { return true; },
                         [&](bool v) { return bh::write_u8(w, v ? 1 : 0); },
                         [&](const std::string& v) { return bh::write_short_string(w, v); },
                         [&](double v) { return bh::write_f64(w, v); },
                         [&](std::int64_t v) { return bh::write_i64(w, v); },
                         [&](std::uint64_t v) { return bh::write_u64(w, v); },
                         [&](const VoxelLocation& v) { return bh::write_location(w, v.as_location3()); },
                         [&](const ConstructIdentifier& v) { return bh::write_short_string(w, v.identifier()); },
                         [&](const RecipeIdentifier& v) { return bh::write_short_string(w, v.identifier()); },
                         [&](const SoundIdentifier& v) { return bh::write_short_string(w, v.identifier()); },
                         [&](const Inventory& v) {
                             // The count includes empty slots, so slot positions survive the round
                             // trip.
                             bool good = bh::write_u64(w, v.size());
                             for (const SlotData& slot : v) {
                                 // A stack without an item cannot be named; it is stored as empty.
                                 if (slot && slot->item) {
                                     good &= bh::write_u8(w, 1);
                                     // depth + 1 lets the stack's own metadata map apply the depth
                                     // cut one level further in.
                                     good &= save_stack_record(w, slot->item->identifier, slot->quantity,
                                                               slot->metadata, depth + 1);
                                 } else {
                                     good &= bh::write_u8(w, 0);
                                 }
                             }
                             return good;
                         },
                         [&](const SlotRef& v) {
                             bool good = bh::write_i64(w, v.inventory_index);
                             good &= bh::write_i64(w, v.slot_index);
                             good &= bh::write_u8(w, v.using_primary ? 1 : 0);
                             return good;
                         },
                     },
                     m.value);
    return ok;
}

// At depth kMaxMetaDepth or deeper, inventory entries are dropped and every other entry is kept.
// Only the first dropped key is reported.
template <typename W>
bool save_map(W& w, const MetaDataContainer& m, bool long_form, int depth) {
    namespace bh = bytehelper;
    // Inventories this deep do not read back (see load_inventory): their entries are left out.
    auto fits = [&](const MetaData& value) { return depth < kMaxMetaDepth || value.kind() != MetaKind::Inventory; };
    // n counts the entries that will be written, and the count written must match it exactly for
    // the record to read back.
    std::size_t n = 0;
    const std::string* deep_key = nullptr;
    for (const auto& [key, value] : m) {
        if (fits(value)) ++n;
        else if (!deep_key) deep_key = &key;
    }
    if (deep_key)
        CutReport::note("inventories nested more than " + std::to_string(kMaxMetaDepth) + " deep, under '" +
                        deep_key->substr(0, 32) + "'");
    // In the short form, 300 fitting entries become n = 255, and only the first 255 in key order
    // are written.
    if (!long_form && n > 255) {
        CutReport::note("a metadata map of " + std::to_string(m.size()) + " entries, at most 255 fit, keys from '" +
                        m.begin()->first.substr(0, 32) + "'");
        n = 255;
    }
    bool ok = long_form ? bh::write_u64(w, n) : bh::write_u8(w, static_cast<std::uint8_t>(n));
    std::size_t written = 0;
    // The loop ends once n entries are written. Since n never exceeds the number of fitting
    // entries, the iterator stays short of end.
    for (auto it = m.begin(); written < n; ++it) {
        if (!fits(it->second)) continue;
        ok &= long_form ? bh::write_string(w, it->first) : bh::write_short_string(w, it->first);
        ok &= save_value(w, it->second, depth);
        ++written;
    }
    // False whenever any entry was left out, whether by the depth cut or the 255 cap.
    return ok && n == m.size();
}

}  // namespace meta_detail

template <typename W>
bool MetaData::save(W& w) const {
    return meta_detail::save_value(w, *this, 0);
}

namespace bytehelper {

template <typename W>
bool write_short_metadata(W& w, const MetaDataContainer& m) {
    return meta_detail::save_map(w, m, false, 0);
}

template <typename W>
bool write_metadata(W& w, const MetaDataContainer& m) {
    return meta_detail::save_map(w, m, true, 0);
}

}  // namespace bytehelper

// ---------------------------------------------------------------------------------------------
// Reading

namespace meta_detail {

template <typename R>
std::optional<Inventory> load_inventory(R& r, bool old_form, const Assets& assets, int depth) {
    namespace bh = bytehelper;
    // Inventories at this depth or deeper are refused. The rest of the input is consumed, so the
    // reader is never left mid-record.
    if (depth >= kMaxMetaDepth) {
        skip_to_end(r);
        return std::nullopt;
    }
    auto count = bh::read_u64(r);
    if (!count) return std::nullopt;
    // Every slot takes at least one byte (two in the old form): a count the data cannot hold
    // fails before anything is stored.
    const std::uint64_t min_slot_bytes = old_form ? 2 : 1;
    // Checked before reserving anything. With 10 bytes left in the old form, at most 5 slots fit,
    // so a count of 6 fails here.
    if (*count > kMaxInventorySlots || *count > r.remaining() / min_slot_bytes) {
        skip_to_end(r);
        return std::nullopt;
    }
    // The count is bounded by the bytes at hand, so its storage is taken at once rather than
    // grown slot by slot.
    Inventory slots;
    slots.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto present = bh::read_u8(r);
        // Only the byte 1 marks a stored stack; 0 or any other value reads as an empty slot.
        if (!present) return std::nullopt;
        if (*present == 1) {
            auto stack = load_weak_stack(r, old_form, assets, depth + 1);
            if (!stack) return std::nullopt;
            slots.push_back(std::move(*stack).into_slot(assets));
        } else {
            slots.emplace_back();
        }
        // The old form has one more byte per slot after the slot data. It is read and its value
        // ignored; only a failed read matters.
        if (old_form && !bh::read_u8(r)) return std::nullopt;
    }
    return slots;
}

template <typename R>
std::optional<MetaData> load_value(R& r, bool old_form, const Assets& assets, int depth) {
    namespace bh = bytehelper;
    // The tag is a long string in the old form and a short string otherwise. A text matching no
    // entry leaves kind at 12, which no case handles, so the read fails below.
    auto tag = read_text(r, old_form);
    if (!tag) return std::nullopt;
    std::size_t kind = 0;
    while (kind < kTags.size() && kTags[kind] != *tag) ++kind;

    switch (static_cast<MetaKind>(kind)) {
        case MetaKind::Tag:
            return MetaData::tag();
        case MetaKind::Bool: {
            auto b = bh::read_u8(r);
            if (!b) return std::nullopt;
            // Any byte other than 1 reads as false.
            return MetaData::boolean(*b == 1);
        }
        case MetaKind::String: {
            auto s = read_text(r, old_form);
            if (!s) return std::nullopt;
            return MetaData::string(std::move(*s));
        }
        case MetaKind::F64: {
            auto v = bh::read_f64(r);
            if (!v) return std::nullopt;
            return MetaData::f64(*v);
        }
        case MetaKind::I64: {
            auto v = bh::read_i64(r);
            if (!v) return std::nullopt;
            return MetaData::i64(*v);
        }
        case MetaKind::U64: {
            auto v = bh::read_u64(r);
            if (!v) return std::nullopt;
            return MetaData::u64(*v);
        }
        case MetaKind::Location: {
            auto v = bh::read_location(r);
            if (!v) return std::nullopt;
            return MetaData::location(VoxelLocation::from(*v));
        }
        case MetaKind::Construct: {
            auto s = read_text(r, old_form);
            if (!s) return std::nullopt;
            return MetaData::construct(ConstructIdentifier(std::move(*s)));
        }
        // Recipe and sound identifiers were short strings in every version.
        case MetaKind::Recipe: {
            auto s = read_text(r, false);
            if (!s) return std::nullopt;
            return MetaData::recipe(RecipeIdentifier(std::move(*s)));
        }
        case MetaKind::Sound: {
            auto s = read_text(r, false);
            if (!s) return std::nullopt;
            return MetaData::sound(SoundIdentifier(std::move(*s)));
        }
        case MetaKind::Inventory: {
            auto inv = load_inventory(r, old_form, assets, depth);
            if (!inv) return std::nullopt;
            return MetaData::inventory(std::move(*inv));
        }
        case MetaKind::SlotRef: {
            auto a = bh::read_i64(r);
            if (!a) return std::nullopt;
            auto b = bh::read_i64(r);
            if (!b) return std::nullopt;
            auto p = bh::read_u8(r);
            if (!p) return std::nullopt;
            return MetaData::slot_ref(SlotRef{*a, *b, *p == 1});
        }
    }
    return std::nullopt;  // a tag text naming no kind
}

template <typename R>
std::optional<MetaDataContainer> load_map(R& r, bool long_form, bool old_form, const Assets& assets, int depth) {
    namespace bh = bytehelper;
    // The count is one byte in the short form and 8 bytes in the long form.
    std::uint64_t count = 0;
    if (long_form) {
        auto n = bh::read_u64(r);
        if (!n) return std::nullopt;
        count = *n;
    } else {
        auto n = bh::read_u8(r);
        if (!n) return std::nullopt;
        count = *n;
    }
    // An entry takes at least two bytes (key length and tag length) in any form.
    if (count > r.remaining() / 2) {
        skip_to_end(r);
        return std::nullopt;
    }
    MetaDataContainer m;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The key's width follows the map form, while the values follow the data's version through
        // old_form.
        auto key = read_text(r, long_form);
        if (!key) return std::nullopt;
        auto value = load_value(r, old_form, assets, depth);
        if (!value) return std::nullopt;
        m.set(std::move(*key), std::move(*value));  // a repeated key keeps the later value
    }
    return m;
}

}  // namespace meta_detail

template <typename R>
std::optional<MetaData> MetaData::load(R& r, std::string_view version, const Assets& assets) {
    // A lone value starts at depth 0, outside any inventory.
    return meta_detail::load_value(r, meta_detail::is_old_form(version), assets, 0);
}

namespace bytehelper {

template <typename R>
std::optional<MetaDataContainer> read_short_metadata(R& r, std::string_view version, const Assets& assets) {
    return meta_detail::load_map(r, false, meta_detail::is_old_form(version), assets, 0);
}

template <typename R>
std::optional<MetaDataContainer> read_metadata(R& r, std::string_view version, const Assets& assets) {
    return meta_detail::load_map(r, true, meta_detail::is_old_form(version), assets, 0);
}

}  // namespace bytehelper

// ---------------------------------------------------------------------------------------------
// The writer and reader kinds

#define KEST_META_WRITER(W)                                                                \
    template bool MetaData::save<W>(W&) const;                                             \
    template bool bytehelper::write_short_metadata<W>(W&, const MetaDataContainer&);       \
    template bool bytehelper::write_metadata<W>(W&, const MetaDataContainer&);             \
    template bool meta_detail::save_map<W>(W&, const MetaDataContainer&, bool, int);

#define KEST_META_READER(R)                                                                                      \
    template std::optional<MetaData> MetaData::load<R>(R&, std::string_view, const Assets&);                     \
    template std::optional<MetaDataContainer> bytehelper::read_short_metadata<R>(R&, std::string_view,           \
                                                                                 const Assets&);                 \
    template std::optional<MetaDataContainer> bytehelper::read_metadata<R>(R&, std::string_view, const Assets&); \
    template std::optional<MetaData> meta_detail::load_value<R>(R&, bool, const Assets&, int);                   \
    template std::optional<MetaDataContainer> meta_detail::load_map<R>(R&, bool, bool, const Assets&, int);

// Code in other files can only link against the instantiations made here; a writer or reader type
// not listed has no definition.
KEST_META_WRITER(ByteListWriter)
KEST_META_WRITER(ByteCursorWriter)
KEST_META_WRITER(FileWriter)
KEST_META_READER(ByteCursorReader)
KEST_META_READER(FileReader)

#undef KEST_META_WRITER
#undef KEST_META_READER

}  // namespace kest
