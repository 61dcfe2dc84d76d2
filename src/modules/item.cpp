#include "modules/item.hpp"

#include <string>

#include "modules/script_values.hpp"

namespace kest::modules {

namespace {

// A quantity keeps the low 32 bits of the script's integer.
ItemStack stack_new(ItemPrefabHandle item, std::uint64_t quantity, MetaDataContainer state) {
    deref(item);
    return ItemStack{std::move(item), static_cast<std::uint32_t>(quantity), std::move(state)};
}
ItemPrefabHandle stack_item(const ItemStack& s) { return s.item; }
std::int64_t stack_quantity(const ItemStack& s) { return s.quantity; }
void set_stack_quantity(ItemStack& s, std::int64_t count) { s.quantity = low32(count); }
MetaDataContainer stack_metadata(const ItemStack& s) { return s.metadata; }
void set_stack_metadata(ItemStack& s, MetaDataContainer metadata) { s.metadata = std::move(metadata); }

WeakItemStack weak_new(std::string item, std::int64_t quantity) {
    return WeakItemStack{ItemIdentifier(std::move(item)), low32(quantity), {}};
}
void weak_with_state(WeakItemStack& s, MetaDataContainer metadata) { s.metadata = std::move(metadata); }

ItemBuilder builder_new(std::string identifier, std::string display_name, std::string description, std::string icon) {
    return ItemBuilder::create(identifier, display_name, description, icon);
}
ItemBuilder with_burn(ItemBuilder b, std::int64_t ticks) { return std::move(b).with_burn(ticks); }
ItemBuilder stacking_to(ItemBuilder b, std::int64_t size) { return std::move(b).stacking_to(size); }

ItemIdentifier item_identifier(const ItemPrefabHandle& i) { return deref(i).identifier; }
std::string item_name(const ItemPrefabHandle& i) { return deref(i).name; }
std::string item_description(const ItemPrefabHandle& i) { return deref(i).description; }
std::int64_t item_stack_size(const ItemPrefabHandle& i) { return deref(i).stack_size; }
TextureIdentifier item_icon(const ItemPrefabHandle& i) { return deref(i).icon; }
std::int64_t item_burn_ticks(const ItemPrefabHandle& i) { return deref(i).burn_ticks; }
bool item_eq(ItemPrefabHandle a, ItemPrefabHandle b) { return deref(a).identifier == deref(b).identifier; }
bool item_ne(ItemPrefabHandle a, ItemPrefabHandle b) { return !item_eq(a, b); }

}  // namespace

const ModuleTable& item_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("item");
        m.type<ItemStack>();
        m.type<ItemPrefabHandle>();
        m.type<ItemIdentifier>();
        m.type<WeakItemStack>();
        m.type<ItemBuilder>();

        m.fn<&stack_new>("ItemStack", {"item", "quantity", "state"},
                         "/// A stack of the item with the metadata; the quantity keeps the integer's low 32 bits.\n"
                         "/// # index:1");
        m.fn<&stack_item>("get$item", {"stack"}, "/// The stack's item type.\n/// # index:2");
        m.fn<&stack_quantity>("get$quantity", {"stack"}, "/// The quantity, 0 to 4294967295.\n/// # index:3");
        m.fn<&set_stack_quantity>("set$quantity", {"stack", "count"},
                                  "/// Sets the quantity to the low 32 bits of count (-1 gives 4294967295).\n/// # index:4");
        m.fn<&stack_metadata>("get$metadata", {"stack"}, "/// A copy of the stack's metadata.\n/// # index:5");
        m.fn<&set_stack_metadata>("set$metadata", {"stack", "metadata"}, "/// Replaces the stack's metadata.\n/// # index:6");
        m.fn<&weak_new>("WeakItemStack", {"item", "quantity"},
                        "/// A stack of the item named by identifier text, with empty metadata; nothing is looked up.\n"
                        "/// # index:7");
        m.fn<&weak_with_state>("with_state", {"weak_stack", "metadata"},
                               "/// Replaces this weak stack's metadata (changes the stack it is called on).\n/// # index:8");
        m.fn<&builder_new>("ItemBuilder", {"identifier", "display_name", "description", "icon"},
                           "/// A new item type for `mod_data:add`: burn ticks 0, stack size 128. Builder functions\n"
                           "/// return a changed copy.\n/// # index:7");
        m.fn<&with_burn>("with_burn", {"builder", "burn_ticks"}, "/// Sets the burn time in ticks.\n/// # index:8");
        m.fn<&stacking_to>("stacking_to", {"builder", "stack_size"},
                           "/// Sets the stack size to the low 32 bits of the integer.\n/// # index:9");
        m.fn<&item_identifier>("get$identifier", {"item"}, "/// The item's identifier.\n/// # index:10");
        m.fn<&item_name>("get$name", {"item"}, "/// The display name.\n/// # index:11");
        m.fn<&item_description>("get$description", {"item"}, "/// The description.\n/// # index:12");
        m.fn<&item_stack_size>("get$stack_size", {"item"}, "/// The most of the item one slot holds.\n/// # index:13");
        m.fn<&item_icon>("get$icon", {"item"}, "/// The icon's texture identifier.\n/// # index:14");
        m.fn<&item_burn_ticks>("get$burn_ticks", {"item"}, "/// The burn time in ticks.\n/// # index:15");
        m.fn<&item_eq>("==", {"a", "b"}, "/// True when the identifiers are the same.\n/// # index:16");
        m.fn<&item_ne>("!=", {"a", "b"}, "/// True when the identifiers differ.\n/// # index:17");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
