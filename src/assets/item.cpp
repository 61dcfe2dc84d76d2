/*
 * Builds item prefabs from builders and moves item stacks between three forms: live,
 * identifier-only and stored. A live ItemStack holds a shared prefab. to_weak reduces it to its
 * identifier, and resolve or into_slot turns it back through the Assets registry. Both save
 * methods write one record through save_stack_record, and load reads the current or the old form
 * through load_weak_stack. UnknownItemCount objects form a per-thread chain of counters that
 * silence the missing-item message while one is open.
 */
#include "assets/item.hpp"

#include <iostream>

#include "assets/meta_depth.hpp"
#include "assets/unknown_items.hpp"

namespace kest {

// Only the identifier and icon texts become identifiers. burn_ticks and stack_size keep their
// defaults of 0 and 128 until with_burn or stacking_to sets them.
ItemBuilder ItemBuilder::create(std::string_view identifier, std::string_view display_name,
                                std::string_view description, std::string_view icon) {
    ItemBuilder b;
    b.identifier = ItemIdentifier(identifier);
    b.name = std::string(display_name);
    b.description = std::string(description);
    b.icon = TextureIdentifier(icon);
    return b;
}

// Moves every field out, leaving the builder hollow. The braced order must follow ItemPrefab's
// fields, where stack_size comes before burn_ticks, unlike in the builder.
ItemPrefab ItemBuilder::to_prefab() && {
    return ItemPrefab{std::move(identifier), std::move(name), std::move(description), std::move(icon), stack_size,
                      burn_ticks};
}

// Because 0 stands for no item, hash_into and operator== treat any two itemless stacks as holding
// the same item.
std::uint64_t ItemStack::item_hash() const { return item ? item->identifier.hash() : 0; }

// An itemless stack becomes a weak stack with a default-constructed identifier.
WeakItemStack ItemStack::to_weak() const {
    return WeakItemStack{item ? item->identifier : ItemIdentifier(), quantity, metadata};
}

// Feeds the same three fields operator== compares, in this order; changing the order changes every
// stack hash.
void ItemStack::hash_into(MetaHasher& h) const {
    h.u64(item_hash());
    h.u64(quantity);
    metadata.hash_into(h);
}

bool operator==(const ItemStack& a, const ItemStack& b) {
    return a.item_hash() == b.item_hash() && a.quantity == b.quantity && a.metadata == b.metadata;
}

namespace meta_detail {

// An oversized quantity is still written, clamped, so the record keeps its full layout and the
// reader stays aligned; only ok turns false. Example: kMaxStoredQuantity + 1 is noted and written
// as kMaxStoredQuantity.
template <typename W>
bool save_stack_record(W& w, const ItemIdentifier& item, std::uint32_t quantity, const MetaDataContainer& metadata,
                       int depth) {
    bool ok = bytehelper::write_short_string(w, item.identifier());
    if (quantity > kMaxStoredQuantity) {
        CutReport::note("a quantity of " + std::to_string(quantity) + " '" + item.identifier() + "', at most " +
                        std::to_string(kMaxStoredQuantity) + " fit");
        ok = false;
    }
    ok &= bytehelper::write_var_u32(w, quantity > kMaxStoredQuantity ? kMaxStoredQuantity : quantity);
    ok &= save_map(w, metadata, false, depth);
    return ok;
}

}  // namespace meta_detail

template <typename W>
bool ItemStack::save(W& w) const {
    // Static, so one default identifier serves every itemless stack and the reference passed down
    // outlives the call.
    static const ItemIdentifier none;
    return meta_detail::save_stack_record(w, item ? item->identifier : none, quantity, metadata, 0);
}

template <typename W>
bool WeakItemStack::save(W& w) const {
    return meta_detail::save_stack_record(w, item, quantity, metadata, 0);
}

namespace meta_detail {

// Metadata is read before the quantity is clamped, so the whole record is consumed even when the
// quantity is cut. Any unreadable field gives nothing.
template <typename R>
std::optional<WeakItemStack> load_weak_stack(R& r, bool old_form, const Assets& assets, int depth) {
    namespace bh = bytehelper;
    auto id = read_text(r, old_form);
    if (!id) return std::nullopt;
    std::uint64_t quantity = 0;
    if (old_form) {
        auto q = bh::read_u64(r);
        if (!q) return std::nullopt;
        // The cast keeps the low 32 bits: a stored 4294967301 (2^32 + 5) becomes 5.
        quantity = static_cast<std::uint32_t>(*q);
    } else {
        auto q = bh::read_var_u32(r);
        if (!q) return std::nullopt;
        quantity = *q;
    }
    auto metadata = load_map(r, old_form, old_form, assets, depth);
    if (!metadata) return std::nullopt;
    if (quantity > kMaxStoredQuantity) {  // only the old form holds more
        std::cout << "Stack of " << quantity << " '" << *id << "' is larger than a stack can be. Keeping "
                  << kMaxStoredQuantity << "...\n";
        quantity = kMaxStoredQuantity;
    }
    return WeakItemStack{ItemIdentifier(std::move(*id)), static_cast<std::uint32_t>(quantity), std::move(*metadata)};
}

}  // namespace meta_detail

template <typename R>
std::optional<WeakItemStack> WeakItemStack::load(R& r, std::string_view version, const Assets& assets) {
    // Picks the record form from the version text and starts metadata nesting at depth 0.
    return meta_detail::load_weak_stack(r, meta_detail::is_old_form(version), assets, 0);
}

std::optional<ItemStack> WeakItemStack::resolve(const Assets& assets) const& {
    auto prefab = assets.get_item(item);
    if (!prefab) return std::nullopt;
    return ItemStack{std::move(prefab), quantity, metadata};
}

// Same as the const overload, but moves the metadata instead of copying it.
std::optional<ItemStack> WeakItemStack::resolve(const Assets& assets) && {
    auto prefab = assets.get_item(item);
    if (!prefab) return std::nullopt;
    return ItemStack{std::move(prefab), quantity, std::move(metadata)};
}

namespace {
// The innermost open counter on this thread. Each UnknownItemCount remembers the one it replaced,
// so counters nest and must end in reverse order of creation.
thread_local UnknownItemCount* open_unknown_count = nullptr;
}  // namespace

UnknownItemCount::UnknownItemCount() : outer_(open_unknown_count) { open_unknown_count = this; }
UnknownItemCount::~UnknownItemCount() { open_unknown_count = outer_; }
// Counts against the innermost open counter only. False tells the caller that no counter is open,
// so it should report the miss itself.
bool UnknownItemCount::note() {
    if (!open_unknown_count) return false;
    ++open_unknown_count->count_;
    return true;
}

// The message is printed only when no UnknownItemCount is open on this thread; otherwise the miss
// is just counted.
SlotData WeakItemStack::into_slot(const Assets& assets) && {
    auto stack = std::move(*this).resolve(assets);
    if (!stack && !UnknownItemCount::note())
        std::cout << "Failed to find item '" << item.identifier() << "'. Replacing with nothing...\n";
    return stack;
}

// The templates are defined only in this file, so these are the only writer and reader types other
// files can link against.
#define KEST_ITEM_WRITER(W)                         \
    template bool ItemStack::save<W>(W&) const;     \
    template bool WeakItemStack::save<W>(W&) const; \
    template bool meta_detail::save_stack_record<W>(W&, const ItemIdentifier&, std::uint32_t, \
                                                    const MetaDataContainer&, int);

#define KEST_ITEM_READER(R)                                                                                      \
    template std::optional<WeakItemStack> WeakItemStack::load<R>(R&, std::string_view, const Assets&);           \
    template std::optional<WeakItemStack> meta_detail::load_weak_stack<R>(R&, bool, const Assets&, int);

KEST_ITEM_WRITER(ByteListWriter)
KEST_ITEM_WRITER(ByteCursorWriter)
KEST_ITEM_WRITER(FileWriter)
KEST_ITEM_READER(ByteCursorReader)
KEST_ITEM_READER(FileReader)

#undef KEST_ITEM_WRITER
#undef KEST_ITEM_READER

}  // namespace kest
