#pragma once
// The inventory vocabulary of the GUI: the 50-point inventory and selection slots, the item
// tooltip, the cost rows of crafting tooltips and the stack that follows the pointer while it is
// being moved. Records are built for one frame and drawn once; nothing is kept between frames.
#include <cstdint>
#include <optional>
#include <string>

#include "assets/item.hpp"
#include "ui/icons.hpp"

namespace kest::ui {

// How one slot (or any clickable widget) answered the pointer in its frame: a snapshot, so that
// scripts may keep it and still query it later.
struct SlotResponse {
    bool enabled = true;
    bool contains_pointer = false;  // the pointer lies in its rectangle, enabled or not
    bool hovered = false;           // the pointer is over it and it takes input
    // Released over it this frame after a press on it, by the primary, secondary or middle button.
    bool primary = false, secondary = false, middle = false;
    bool activated = false;  // activated without a pointer button (keyboard navigation)
    float min_x = 0.0f, min_y = 0.0f, max_x = 0.0f, max_y = 0.0f;  // points
    std::uint32_t id = 0;  // the widget's GUI identity in its frame

    bool clicked() const { return activated || primary; }
    bool secondary_clicked() const { return secondary; }
};

// The slot's 50 x 50 points; the icon sits in the square 8 points in from each side.
inline constexpr float kSlotSize = 50.0f;
inline constexpr float kSlotInset = 8.0f;

// An inventory slot: the stack's icon and quantity and, on hover, the item tooltip; an empty slot
// shows its additional background and, on hover, its hint.
struct InventorySlot {
    IconLookup assets;
    const ItemStack* contents = nullptr;
    std::optional<TextureIdentifier> additional_background;
    std::optional<std::string> hint;
    bool selected = false;

    // Draws at the cursor; the GUI identifier is the caller's (push one per slot).
    SlotResponse ui() const;
};

// A slot showing any icon with a corner text, e.g. a recipe or a construct to choose.
struct SelectionSlot {
    IconLookup assets;
    std::optional<TextureIdentifier> icon;
    std::optional<std::string> text;
    std::optional<std::string> hint;
    bool selected = false;

    SlotResponse ui() const;
};

// The tooltip body of a stack: header "<quantity>x <name>", description, burn time.
void item_tooltip(const ItemStack& stack, IconLookup assets);

// One row of a crafting tooltip: icon, `count` in `colour`, the available count in parentheses,
// the name. tooltip_cost_listing colours the required count light red when too few are available.
void tooltip_count_row(std::uint32_t count, std::uint32_t available, const TextureIdentifier& icon,
                       const std::string& name, ImU32 colour, IconLookup assets);
void tooltip_cost_listing(std::uint32_t available, std::uint32_t required, const TextureIdentifier& icon,
                          const std::string& name, IconLookup assets);
inline constexpr ImU32 kCostShortColour = IM_COL32(255, 128, 128, 255);
inline constexpr ImU32 kProductColour = IM_COL32(144, 238, 144, 255);

// Paints the grabbed stack at the pointer, above every window; nothing without a stack.
void render_grabbed_slot(bool using_primary, const ItemStack* contents, IconLookup assets);

}  // namespace kest::ui
