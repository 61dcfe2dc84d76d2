#pragma once
// Item types and stacks of them. An `ItemPrefab` is immutable and shared by handle between the
// registry and every stack; an `ItemStack` is a plain value (copying it deep-copies its metadata
// and shares the prefab). A `WeakItemStack` names its item by identifier, valid without loaded
// content: recipe inputs and outputs, construct costs and the stored form of inventory stacks.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assets/identifier.hpp"
#include "assets/meta_data.hpp"
#include "assets/mod.hpp"

namespace kest {

class ItemPrefab {
public:
    ItemIdentifier identifier;
    std::string name;
    std::string description;
    TextureIdentifier icon;
    std::uint32_t stack_size = 128;
    std::int64_t burn_ticks = 0;
};

// What a mod describes in its setup; converted by the loader into an `ItemPrefab`.
struct ItemBuilder {
    ItemIdentifier identifier;
    std::string name;
    std::string description;
    TextureIdentifier icon;
    std::int64_t burn_ticks = 0;
    std::uint32_t stack_size = 128;

    // The script constructor: identifiers are built from the first and the last text.
    static ItemBuilder create(std::string_view identifier, std::string_view display_name,
                              std::string_view description, std::string_view icon);
    ItemBuilder& with_burn(std::int64_t ticks) & {
        burn_ticks = ticks;
        return *this;
    }
    ItemBuilder&& with_burn(std::int64_t ticks) && { return std::move(with_burn(ticks)); }
    // Keeps the low 32 bits, as the script setter does (-1 gives 4294967295).
    ItemBuilder& stacking_to(std::int64_t size) & {
        stack_size = static_cast<std::uint32_t>(size);
        return *this;
    }
    ItemBuilder&& stacking_to(std::int64_t size) && { return std::move(stacking_to(size)); }
    ItemBuilder clone() const { return *this; }
    // Cannot fail and checks nothing (an icon naming no texture is accepted).
    ItemPrefab to_prefab() &&;
};

struct WeakItemStack;

struct ItemStack {
    std::shared_ptr<const ItemPrefab> item;
    std::uint32_t quantity = 0;
    MetaDataContainer metadata;

    // Shares the prefab, copies quantity and metadata (the same as the copy constructor).
    ItemStack clone() const { return *this; }
    // The item's identifier hash; 0 for a stack without an item, which never comes from loading.
    std::uint64_t item_hash() const;
    WeakItemStack to_weak() const;

    // Writes the stored stack record (current form) of this stack.
    template <typename W> bool save(W& w) const;

    // Feeds the item identifier's hash, the quantity and the metadata.
    void hash_into(MetaHasher& h) const;
    std::uint64_t hash() const {
        MetaHasher h;
        hash_into(h);
        return h.finish();
    }
    // Same item (by identifier hash), same quantity, equal metadata.
    friend bool operator==(const ItemStack& a, const ItemStack& b);
};

struct WeakItemStack {
    ItemIdentifier item;
    std::uint32_t quantity = 0;
    MetaDataContainer metadata;

    // The stored stack record. Current form: short-string identifier, record-varint quantity,
    // short metadata map. Old form ("v1"/"v2"): long string, 8-byte quantity of which the low
    // 32 bits count, long metadata map. Nothing when any field fails.
    template <typename R>
    static std::optional<WeakItemStack> load(R& r, std::string_view version, const Assets& assets);
    // Quantities above what the record holds are stored as the largest it holds, noted in the
    // open CutReport, and false is returned.
    template <typename W> bool save(W& w) const;

    // The live stack, or nothing when the registry lacks the item.
    std::optional<ItemStack> resolve(const Assets& assets) const&;
    std::optional<ItemStack> resolve(const Assets& assets) &&;
    // As the inventory reader does: an unknown item prints "Failed to find item '<id>'.
    // Replacing with nothing..." on standard output and gives an empty slot.
    SlotData into_slot(const Assets& assets) &&;

    friend bool operator==(const WeakItemStack& a, const WeakItemStack& b) {
        return a.item == b.item && a.quantity == b.quantity && a.metadata == b.metadata;
    }
};

namespace meta_detail {
template <typename R>
std::optional<WeakItemStack> load_weak_stack(R& r, bool old_form, const Assets& assets, int depth);
}  // namespace meta_detail

template <typename T>
const T* MetaData::get_if() const {
    return std::get_if<T>(&value);
}
template <typename T>
T* MetaData::get_if() {
    return std::get_if<T>(&value);
}

}  // namespace kest

template <>
struct std::hash<kest::ItemStack> {
    std::size_t operator()(const kest::ItemStack& s) const noexcept { return s.hash(); }
};
