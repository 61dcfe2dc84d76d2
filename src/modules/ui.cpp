#include "modules/ui.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "client_resources.hpp"
#include "client_state.hpp"
#include "modules/client_handles.hpp"
#include "modules/common_types.hpp"
#include "modules/handles.hpp"
#include "modules/metadata.hpp"
#include "ui/gui.hpp"
#include "ui/inventory_transfer.hpp"
#include "ui/widgets.hpp"

namespace kest::modules {

// One region of the GUI that a callback fills. Regions live on the C++ stack of the function that
// opened them; handles share the record so that a kept handle finds it dead instead of dangling.
struct UiRegion {
    enum class Layout { Vertical, Row, Justified };
    Layout layout = Layout::Vertical;
    bool alive = true;
    int rank = 0;  // how deeply nested the callback that received it runs
    ImGuiWindow* window = nullptr;
    int items = 0;        // widgets added so far: rows put the next one beside, ids count them
    int style_pushes = 0;  // item spacing set on this region, undone when it closes
    float justified_width = 0.0f;
    // A column of `columns`: its own cursor, restored before each widget added through it.
    int column = -1;
    ImVec2 cursor{};
    float column_width = 0.0f;
    float bottom = 0.0f;
};

namespace {

// The rank of the innermost callback running on this thread; 0 outside every callback.
thread_local int g_rank = 0;

constexpr int kMaxColumns = 64;
constexpr std::uint64_t kMaxSlots = 65536;

[[noreturn]] void refuse(const char* why) { throw ScriptError(why); }

// The GUI of the frame the context was lent for; a script error once that frame is over.
ui::Gui& live_gui(const GuiContext& context) {
    const auto* lease = static_cast<const ui::GuiLease*>(context.context.get());
    if (!lease || !lease->gui) refuse("GuiContext used after its frame ended");
    if (lease->thread != std::this_thread::get_id()) refuse("GuiContext used on another thread");
    if (ui::Gui::current() != lease->gui || !GImGui || !GImGui->WithinFrameScope)
        refuse("GuiContext used outside the frame's GUI pass");
    return *lease->gui;
}

// Any GUI pass in progress on this thread (for the response pop-ups, which carry no handle).
void require_pass() {
    if (!GImGui || !GImGui->WithinFrameScope || !ui::Gui::current()) refuse("Response used outside a GUI pass");
}

UiRegion& use(const UiHandle& handle) {
    UiRegion* r = handle.region.get();
    if (!r || !r->alive) refuse("UiHandle used after its callback returned");
    if (r->rank != g_rank || ImGui::GetCurrentWindow() != r->window)
        refuse("UiHandle used inside a nested callback: draw with the innermost handle");
    return *r;
}

// One widget added to a region: placed beside the last in a row, at the column's own cursor in a
// column, centred in a justified stack, under an identity counted within the region.
class Item {
public:
    explicit Item(UiRegion& region, float width = 0.0f) : region_(region) {
        if (region.column >= 0) {
            ImGui::SetCursorScreenPos(region.cursor);
            ImGui::PushTextWrapPos(region.cursor.x - ImGui::GetWindowPos().x + region.column_width);
            ImGui::PushID(region.column);
        } else if (region.layout == UiRegion::Layout::Row && region.items > 0) {
            ImGui::SameLine();
        } else if (region.layout == UiRegion::Layout::Justified && width > 0.0f) {
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (region.justified_width - width) * 0.5f));
        }
        ImGui::PushID(region.items++);
    }
    ~Item() {
        ImGui::PopID();
        if (region_.column >= 0) {
            ImGui::PopID();
            ImGui::PopTextWrapPos();
            region_.cursor.y = ImGui::GetCursorScreenPos().y;
            region_.bottom = std::max(region_.bottom, ImGui::GetItemRectMax().y);
        }
    }
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

private:
    UiRegion& region_;
};

// A region open for one callback; closing it undoes its style and kills its handles.
class RegionScope {
public:
    explicit RegionScope(UiRegion::Layout layout) : region_(std::make_shared<UiRegion>()) {
        region_->layout = layout;
        region_->rank = g_rank + 1;
        region_->window = ImGui::GetCurrentWindow();
        if (layout == UiRegion::Layout::Justified) {
            region_->justified_width = ImGui::GetContentRegionAvail().x;
            ImGui::PushItemWidth(region_->justified_width);
        }
    }
    ~RegionScope() {
        region_->alive = false;
        if (region_->style_pushes > 0) ImGui::PopStyleVar(region_->style_pushes);
        if (region_->layout == UiRegion::Layout::Justified) ImGui::PopItemWidth();
    }
    RegionScope(const RegionScope&) = delete;
    RegionScope& operator=(const RegionScope&) = delete;
    const std::shared_ptr<UiRegion>& region() const { return region_; }

private:
    std::shared_ptr<UiRegion> region_;
};

struct RankScope {
    RankScope() { ++g_rank; }
    ~RankScope() { --g_rank; }
    RankScope(const RankScope&) = delete;
    RankScope& operator=(const RankScope&) = delete;
};

struct GroupScope {
    GroupScope() { ImGui::BeginGroup(); }
    ~GroupScope() { ImGui::EndGroup(); }
    GroupScope(const GroupScope&) = delete;
    GroupScope& operator=(const GroupScope&) = delete;
};

void plain_label(UiRegion& region, std::string_view text) {
    Item item(region, region.layout == UiRegion::Layout::Justified
                          ? ImGui::CalcTextSize(text.data(), text.data() + text.size()).x
                          : 0.0f);
    ui::text(text);
    ui::record_last_item(text);
}

// Shows a callback's failure where it happened and prints it.
void error_ui(UiRegion& region, const char* report_name, const std::string& error) {
    const std::string text = std::string("[") + report_name + "]: " + error;
    plain_label(region, text);
    std::cout << "UI Error:\n  " << text << "\n" << std::flush;
}

// A Lua function that does not take exactly one parameter cannot be a UI callback.
std::optional<std::string> arity_error(lua_State* L, Callback cb) {
    lua_pushvalue(L, cb.index);
    lua_Debug ar;
    lua_getinfo(L, ">u", &ar);
    if (ar.isvararg || ar.nparams == 1) return std::nullopt;
    return "callback takes " + std::to_string(static_cast<int>(ar.nparams)) +
           " parameters; a UI callback takes exactly one";
}

// Calls the callback once with what `push` pushes; it must answer nothing. A failure is shown in
// `shown_in` under the report name. The run-limit and memory errors pass through (every scope
// closes on the way), as for any handler.
void call_back(CallContext& ctx, Callback cb, UiRegion& shown_in, const char* report_name,
               const std::function<int(lua_State*)>& push) {
    RankScope rank;
    std::optional<std::string> error = arity_error(ctx.L, cb);
    if (!error) {
        error = ctx.call(cb, 1, push);
        if (!error) {
            if (!lua_isnil(ctx.L, -1))
                error = std::string("Output type incorrect: expected (), got ") + detail::kind_name(ctx.L, -1);
            lua_pop(ctx.L, 1);
        }
    }
    if (error) error_ui(shown_in, report_name, *error);
}

void fill(CallContext& ctx, Callback cb, const RegionScope& scope, const char* report_name) {
    call_back(ctx, cb, *scope.region(), report_name, [&](lua_State* L) {
        push_custom(L, UiHandle{scope.region()});
        return 1;
    });
}

// ---- windows and areas ---------------------------------------------------------------------------

class WindowScope {
public:
    WindowScope(const std::string& id, ImGuiWindowFlags flags) { visible_ = ImGui::Begin(id.c_str(), nullptr, flags); }
    ~WindowScope() { ImGui::End(); }
    WindowScope(const WindowScope&) = delete;
    WindowScope& operator=(const WindowScope&) = delete;
    bool visible() const { return visible_; }

private:
    bool visible_ = false;
};

void place(const LayoutAlignment& a) {
    const ImGuiViewport* screen = ImGui::GetMainViewport();
    const ImVec2 at(screen->Pos.x + screen->Size.x * a.anchor_x + a.x, screen->Pos.y + screen->Size.y * a.anchor_y + a.y);
    ImGui::SetNextWindowPos(at, ImGuiCond_Always, ImVec2(a.anchor_x, a.anchor_y));
}

// The id names the window; text after a NUL cannot reach the GUI, so it is cut there. The GUI
// cannot name a window by nothing.
std::string window_name(std::string_view id) {
    std::string name(id.substr(0, id.find('\0')));
    if (name.empty()) refuse("a window or area needs a non-empty id");
    return name;
}

void show_window(CallContext& ctx, const GuiContext& gui, std::string_view id, const LayoutAlignment& alignment,
                 Callback on_ui, bool interactable, const char* report_name) {
    live_gui(gui);
    const std::string name = window_name(id);
    place(alignment);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar |
                             ImGuiWindowFlags_NoScrollWithMouse;
    if (!interactable) flags |= ImGuiWindowFlags_NoInputs;
    WindowScope window(name, flags);
    if (!window.visible()) return;
    RegionScope region(UiRegion::Layout::Vertical);
    fill(ctx, on_ui, region, report_name);
}

const LayoutAlignment centred{};

void window_plain(CallContext& ctx, const GuiContext& gui, std::string_view id, Callback on_ui) {
    show_window(ctx, gui, id, centred, on_ui, true, "Window UI");
}
void window_aligned(CallContext& ctx, const GuiContext& gui, std::string_view id, LayoutAlignment alignment,
                    Callback on_ui) {
    show_window(ctx, gui, id, alignment, on_ui, true, "Window Aligned UI");
}
void window_interactable(CallContext& ctx, const GuiContext& gui, std::string_view id, LayoutAlignment alignment,
                         Callback on_ui, bool interactable) {
    show_window(ctx, gui, id, alignment, on_ui, interactable, "Window Interactable UI");
}

void area(CallContext& ctx, const GuiContext& gui, std::string_view id, LayoutAlignment alignment, Callback on_ui,
          bool interactable) {
    live_gui(gui);
    const std::string name = window_name(id);
    place(alignment);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                             ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                             ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoFocusOnAppearing |
                             ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (!interactable) flags |= ImGuiWindowFlags_NoInputs;
    // Sized from what the callback draws, however small: no padding, border or least size.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1.0f, 1.0f));
    WindowScope window(name, flags);
    ImGui::PopStyleVar(3);  // read by Begin; the inside keeps the ordinary style
    if (!window.visible()) return;
    RegionScope region(UiRegion::Layout::Vertical);
    fill(ctx, on_ui, region, "Area UI");
}

template <int AnchorX, int AnchorY>
LayoutAlignment align(math::Vec2 offset) {
    return {AnchorX * 0.5f, AnchorY * 0.5f, static_cast<float>(offset.x), static_cast<float>(offset.y)};
}

// ---- layouts ---------------------------------------------------------------------------------------

void nested(CallContext& ctx, UiHandle ui, UiRegion::Layout layout, Callback on_ui, const char* report_name) {
    UiRegion& parent = use(ui);
    Item item(parent);
    GroupScope group;
    RegionScope region(layout);
    fill(ctx, on_ui, region, report_name);
}

void horizontal(CallContext& ctx, UiHandle ui, Callback on_ui) {
    nested(ctx, ui, UiRegion::Layout::Row, on_ui, "Horizontal");
}
void horizontal_top(CallContext& ctx, UiHandle ui, Callback on_ui) {
    nested(ctx, ui, UiRegion::Layout::Row, on_ui, "Horizontal Left");
}
void vertical(CallContext& ctx, UiHandle ui, Callback on_ui) {
    nested(ctx, ui, UiRegion::Layout::Vertical, on_ui, "vertical");
}
void vertical_centered_justified(CallContext& ctx, UiHandle ui, Callback on_ui) {
    nested(ctx, ui, UiRegion::Layout::Justified, on_ui, "vertical_centered_justified");
}

void add_enabled(CallContext& ctx, UiHandle ui, bool enabled, Callback on_ui) {
    UiRegion& parent = use(ui);
    Item item(parent);
    GroupScope group;
    ImGui::BeginDisabled(!enabled);
    struct EndDisabled {
        ~EndDisabled() { ImGui::EndDisabled(); }
    } end_disabled;
    RegionScope region(parent.layout == UiRegion::Layout::Row ? UiRegion::Layout::Row : UiRegion::Layout::Vertical);
    fill(ctx, on_ui, region, "Add Enabled");
}

void columns(CallContext& ctx, UiHandle ui, std::int64_t count, Callback on_ui) {
    UiRegion& parent = use(ui);
    if (count < 1 || count > kMaxColumns) {
        // No column exists to show it in: the enclosing region shows the refusal.
        error_ui(parent, "columns",
                 "column count " + std::to_string(count) + " is not between 1 and " + std::to_string(kMaxColumns));
        return;
    }
    Item item(parent);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float available = ImGui::GetContentRegionAvail().x;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float width = std::max(0.0f, (available - spacing * static_cast<float>(count - 1)) / static_cast<float>(count));
    std::vector<std::unique_ptr<RegionScope>> scopes;
    for (int k = 0; k < count; ++k) {
        auto& scope = scopes.emplace_back(std::make_unique<RegionScope>(UiRegion::Layout::Vertical));
        UiRegion& r = *scope->region();
        r.column = k;
        r.cursor = ImVec2(start.x + static_cast<float>(k) * (width + spacing), start.y);
        r.column_width = width;
        r.bottom = start.y;
    }
    call_back(ctx, on_ui, *scopes.front()->region(), "columns", [&](lua_State* L) {
        lua_createtable(L, static_cast<int>(count), 0);
        for (int k = 0; k < count; ++k) {
            push_custom(L, UiHandle{scopes[static_cast<std::size_t>(k)]->region()});
            lua_rawseti(L, -2, k + 1);
        }
        return 1;
    });
    float bottom = start.y;
    for (const auto& scope : scopes) bottom = std::max(bottom, scope->region()->bottom);
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(std::max(available, width * static_cast<float>(count)), bottom - start.y));
}

// A side that is not greater than 0 (or not a number) is unbounded; a huge one is as good as.
std::optional<float> bound(double side) {
    if (!(side > 0.0) || !std::isfinite(side)) return std::nullopt;
    return static_cast<float>(std::min(side, 1.0e6));
}

void vertical_scroll(CallContext& ctx, UiHandle ui, math::Vec2 size, Callback on_ui) {
    UiRegion& parent = use(ui);
    Item item(parent);
    // Child windows do not size themselves: the content height of the last frame, kept per
    // child, gives this frame's height.
    const ImGuiID remembered = ImGui::GetID("##scroll_height");
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImVec2 available = ImGui::GetContentRegionAvail();
    const float content = storage->GetFloat(remembered, -1.0f);
    const std::optional<float> max_w = bound(size.x), max_h = bound(size.y);
    const float w = max_w ? *max_w : std::max(available.x, 1.0f);
    float h = content > 0.0f ? content : (max_h ? *max_h : std::max(available.y, 1.0f));
    if (max_h) h = std::min(h, *max_h);
    float measured = 0.0f;
    {
        struct ChildScope {
            explicit ChildScope(ImVec2 s) { ImGui::BeginChild("##scroll", s, false); }
            ~ChildScope() { ImGui::EndChild(); }
        } child(ImVec2(w, std::max(h, 1.0f)));
        {
            RegionScope region(UiRegion::Layout::Vertical);
            fill(ctx, on_ui, region, "vertical_scroll");
        }
        measured = ImGui::GetCursorPosY();
    }
    storage->SetFloat(remembered, measured);
}

// ---- region settings, separators and labels -------------------------------------------------------

float finite_size(double v) {
    if (!std::isfinite(v) || v < 0.0) return 0.0f;
    return static_cast<float>(std::min(v, 1.0e6));
}

void set_width(UiHandle ui, double width) {
    UiRegion& region = use(ui);
    const float w = finite_size(width);
    ImGui::SetNextItemWidth(w);
    if (region.layout != UiRegion::Layout::Row) {
        Item item(region);
        ImGui::Dummy(ImVec2(w, 0.0f));
    }
}

void allocate_space(UiHandle ui, math::Vec2 size) {
    UiRegion& region = use(ui);
    Item item(region);
    ImGui::Dummy(ImVec2(finite_size(size.x), finite_size(size.y)));
}

void set_item_spacing(UiHandle ui, math::Vec2 spacing) {
    UiRegion& region = use(ui);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(finite_size(spacing.x), finite_size(spacing.y)));
    ++region.style_pushes;
}

void seperator(UiHandle ui) {
    UiRegion& region = use(ui);
    Item item(region);
    if (region.layout == UiRegion::Layout::Row) ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    else ImGui::Separator();
}

void label(UiHandle ui, std::string_view text) { plain_label(use(ui), text); }

// Linear, premultiplied colour to the GUI's 8-bit sRGB with straight alpha.
ImU32 gui_colour(const Rgba& c) {
    auto byte = [](float v) {
        if (!(v > 0.0f)) return 0;
        if (v > 1.0f) return 255;
        return static_cast<int>(std::lround(v * 255.0f));
    };
    auto srgb = [](float v) {
        if (!(v > 0.0f)) return 0.0f;
        if (v >= 1.0f) return 1.0f;
        return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    };
    int r = byte(srgb(c[0])), g = byte(srgb(c[1])), b = byte(srgb(c[2]));
    const int a = byte(c[3]);
    if (a > 0 && a < 255) {
        r = std::min(255, r * 255 / a);
        g = std::min(255, g * 255 / a);
        b = std::min(255, b * 255 / a);
    }
    return IM_COL32(r, g, b, a);
}

void label_tinted(UiHandle ui, std::string_view text, Rgba tint) {
    UiRegion& region = use(ui);
    ImGui::PushStyleColor(ImGuiCol_Text, gui_colour(tint));
    struct Pop {
        ~Pop() { ImGui::PopStyleColor(); }
    } pop;
    plain_label(region, text);
}

// ---- responses ---------------------------------------------------------------------------------------

bool clicked(ui::SlotResponse r) { return r.clicked(); }
bool secondary_clicked(ui::SlotResponse r) { return r.secondary_clicked(); }
bool middle_clicked(ui::SlotResponse r) { return r.middle; }
bool hovered(ui::SlotResponse r) { return r.hovered; }
bool contains_pointer(ui::SlotResponse r) { return r.contains_pointer; }

struct TooltipScope {
    TooltipScope() { ImGui::BeginTooltip(); }
    ~TooltipScope() { ImGui::EndTooltip(); }
    TooltipScope(const TooltipScope&) = delete;
    TooltipScope& operator=(const TooltipScope&) = delete;
};

void tooltip(CallContext& ctx, Callback on_ui, const char* report_name) {
    // The pop-up of a disabled widget is read in full, not faded with it.
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 1.0f);
    struct Pop {
        ~Pop() { ImGui::PopStyleVar(); }
    } pop;
    TooltipScope tip;
    RegionScope region(UiRegion::Layout::Vertical);
    fill(ctx, on_ui, region, report_name);
}

ui::SlotResponse on_hover_ui(CallContext& ctx, ui::SlotResponse response, Callback on_ui) {
    require_pass();
    if (response.enabled && response.hovered) tooltip(ctx, on_ui, "On Hover UI");
    return response;
}
ui::SlotResponse on_disabled_hover_ui(CallContext& ctx, ui::SlotResponse response, Callback on_ui) {
    require_pass();
    if (!response.enabled && response.contains_pointer) tooltip(ctx, on_ui, "On Disabled Hover UI");
    return response;
}
void show_tooltip_ui(CallContext& ctx, ui::SlotResponse response, Callback on_ui) {
    require_pass();
    (void)response;
    tooltip(ctx, on_ui, "On Disabled Hover UI");
}

// ---- inventory widgets ---------------------------------------------------------------------------------

// The icons of the client's resources, read for the length of one widget call.
class Icons {
public:
    explicit Icons(const ClientStateHandle& client_state) : client_(client_state.read()) {}
    ui::IconLookup lookup() const { return ui::IconLookup(client_->resources.get()); }

private:
    LentRef<ClientState> client_;
};

std::optional<TextureIdentifier> icon_of(AnyValue v) {
    if (const auto* id = to_custom<TextureIdentifier>(v.L, v.index)) return *id;
    return std::nullopt;
}
std::optional<std::string> unless_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}
const ItemStack* stack_of(AnyValue v) { return to_custom<ItemStack>(v.L, v.index); }

void heading(UiHandle ui, AnyValue icon, std::string_view title, std::string_view tooltip,
             const ClientStateHandle& client_state) {
    UiRegion& region = use(ui);
    const Icons icons(client_state);
    Item item(region);
    ui::WindowHeader{std::string(title), icons.lookup(), icon_of(icon), unless_empty(tooltip)}.ui(*ui::Gui::current());
}

ui::SlotResponse selection_slot(UiHandle ui, AnyValue icon, std::string_view text, std::string_view hint,
                                bool selected, const ClientStateHandle& client_state) {
    UiRegion& region = use(ui);
    const Icons icons(client_state);
    Item item(region, ui::kSlotSize);
    return ui::SelectionSlot{icons.lookup(), icon_of(icon), unless_empty(text), unless_empty(hint), selected}.ui();
}

ui::SlotResponse inventory_slot(UiHandle ui, AnyValue contents, bool selected,
                                std::string_view additional_background, std::string_view hint,
                                const ClientStateHandle& client_state) {
    UiRegion& region = use(ui);
    const Icons icons(client_state);
    Item item(region, ui::kSlotSize);
    std::optional<TextureIdentifier> background;
    if (!additional_background.empty()) background = TextureIdentifier(std::string(additional_background));
    return ui::InventorySlot{icons.lookup(), stack_of(contents), std::move(background), unless_empty(hint), selected}
        .ui();
}

// A script inventory: element i is slot i; anything but a stack is an empty slot.
struct SlotList {
    std::vector<const ItemStack*> slots;  // point into the script's values for the call
};

}  // namespace

template <>
struct Conv<SlotList> {
    static const TypeDesc& desc() {
        static const TypeDesc stack{Kind::Custom, &type_key<ItemStack>, nullptr, true};
        static const TypeDesc d{Kind::Array, nullptr, &stack};
        return d;
    }
    // The stacks stay referenced by the table, which the caller's stack keeps alive for the call.
    static SlotList get(lua_State* L, int i) {
        i = lua_absindex(L, i);
        const lua_Unsigned n = lua_rawlen(L, i);
        if (n > kMaxSlots) detail::raise(L, "an inventory of %llu slots is more than can be drawn", n);
        SlotList out;
        out.slots.reserve(static_cast<std::size_t>(n));
        for (lua_Unsigned k = 1; k <= n; ++k) {
            lua_rawgeti(L, i, static_cast<lua_Integer>(k));
            out.slots.push_back(to_custom<ItemStack>(L, -1));
            lua_pop(L, 1);
        }
        return out;
    }
};

namespace {

std::optional<SlotRef> container(UiHandle ui, SlotList inventory, AnyValue currently_selected_slot,
                                 std::int64_t inventory_index, const ClientStateHandle& client_state) {
    UiRegion& region = use(ui);
    const Icons icons(client_state);
    std::optional<SlotRef> highlighted;
    if (const auto* s = to_custom<SlotRef>(currently_selected_slot.L, currently_selected_slot.index)) highlighted = *s;
    if (inventory.slots.empty()) return std::nullopt;
    Item item(region, ui::kSlotSize * static_cast<float>(std::min<std::size_t>(inventory.slots.size(), 10)));
    GroupScope group;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
    struct Pop {
        ~Pop() { ImGui::PopStyleVar(); }
    } pop;
    ImGui::PushID(static_cast<int>(inventory_index));
    struct PopId {
        ~PopId() { ImGui::PopID(); }
    } pop_id;
    std::optional<SlotRef> result;
    for (std::size_t i = 0; i < inventory.slots.size(); ++i) {
        if (i % 10 != 0) ImGui::SameLine();
        const auto slot = static_cast<std::int64_t>(i);
        const bool selected = highlighted && highlighted->inventory_index == inventory_index &&
                              highlighted->slot_index == slot;
        ImGui::PushID(static_cast<int>(i));
        const ui::SlotResponse r =
            ui::InventorySlot{icons.lookup(), inventory.slots[i], std::nullopt, std::nullopt, selected}.ui();
        ImGui::PopID();
        if (r.clicked()) result = SlotRef{inventory_index, slot, true};
        else if (r.secondary_clicked()) result = SlotRef{inventory_index, slot, false};
    }
    return result;
}

void render_grabbed_slot(GuiContext gui, bool using_primary, const ItemStack& contents,
                         const ClientStateHandle& client_state) {
    live_gui(gui);
    const Icons icons(client_state);
    ui::render_grabbed_slot(using_primary, &contents, icons.lookup());
}

constexpr std::string_view kInventoryKey = "State:Inventory";
constexpr std::string_view kSelectedSlotKey = "State:SelectedSlot";

void entity_transfer(SlotRef clicked_slot, const EntityHandle& entity) {
    auto e = entity.write();
    const Inventory* stored = e->metadata.get_as<Inventory>(kInventoryKey);
    if (!stored) return;
    Inventory slots = *stored;
    std::optional<SlotRef> grabbed;
    if (const SlotRef* s = e->metadata.get_as<SlotRef>(kSelectedSlotKey)) grabbed = *s;
    Inventory* list[] = {&slots};
    ui::ui_inventory_transfer(list, grabbed, clicked_slot);
    if (grabbed) e->metadata.set(std::string(kSelectedSlotKey), MetaData::slot_ref(*grabbed));
    else e->metadata.remove(kSelectedSlotKey);
    e->metadata.set(std::string(kInventoryKey), MetaData::inventory(std::move(slots)));
}

void draw_icon(UiHandle ui, TextureIdentifier icon, math::Vec2 size, const ClientStateHandle& client_state) {
    UiRegion& region = use(ui);
    const Icons icons(client_state);
    const float w = finite_size(size.x), h = finite_size(size.y);
    Item item(region, w);
    ui::draw_icon(icon, std::nullopt, icons.lookup(), w, h);
}

const TextureIdentifier& missing_icon() {
    static const TextureIdentifier id("MissingIcon:Kestrunia");
    return id;
}

// Counts are shown as unsigned 32-bit numbers: the integer's low 32 bits.
std::uint32_t low32(std::int64_t v) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)); }

void cost_tooltip(UiHandle ui, std::int64_t available, std::int64_t required, AnyValue icon,
                  std::string_view name, const ClientStateHandle& client_state) {
    UiRegion& region = use(ui);
    const Icons icons(client_state);
    Item item(region);
    ui::tooltip_cost_listing(low32(available), low32(required), icon_of(icon).value_or(missing_icon()),
                             std::string(name), icons.lookup());
}

void product_tooltip(UiHandle ui, std::int64_t produces, std::int64_t available, AnyValue icon,
                     std::string_view name, const ClientStateHandle& client_state) {
    UiRegion& region = use(ui);
    const Icons icons(client_state);
    Item item(region);
    ui::tooltip_count_row(low32(produces), low32(available), icon_of(icon).value_or(missing_icon()), std::string(name),
                          ui::kProductColour, icons.lookup());
}

void tip(UiHandle ui, std::string_view text, const ClientStateHandle& client_state) {
    UiRegion& region = use(ui);
    const Icons icons(client_state);
    Item item(region);
    ui::tip(std::string(text), icons.lookup());
}

}  // namespace

const ModuleTable& ui_module() {
    static const ModuleTable table = [] {
        ModuleBuilder m("ui", "/// UI");
        m.type<UiHandle>();
        m.type<LayoutAlignment>();
        m.type<ui::SlotResponse>();

        m.fn<&window_plain>("window", {"gui", "id", "on_ui"},
                            "/// Shows the window `id` for this frame, centred on the screen, and fills it by calling\n"
                            "/// `on_ui` with a UiHandle on its inside. The window has no title bar, cannot be moved\n"
                            "/// or resized and fits its contents; call it every frame to keep it open. A failing\n"
                            "/// `on_ui` shows its error in the window and prints it.\n/// # index:1");
        m.fn<&align<0, 2>>("AlignLeftBottom", {"offset"}, "/// Anchored at the bottom left, moved by `offset`.");
        m.fn<&align<0, 1>>("AlignLeftCenter", {"offset"}, "/// Anchored at the middle of the left edge.");
        m.fn<&align<0, 0>>("AlignLeftTop", {"offset"}, "/// Anchored at the top left.");
        m.fn<&align<1, 2>>("AlignCenterBottom", {"offset"}, "/// Anchored at the middle of the bottom edge.");
        m.fn<&align<1, 1>>("AlignCenter", {"offset"}, "/// Anchored at the centre of the screen.");
        m.fn<&align<1, 0>>("AlignCenterTop", {"offset"}, "/// Anchored at the middle of the top edge.");
        m.fn<&align<2, 2>>("AlignRightBottom", {"offset"}, "/// Anchored at the bottom right.");
        m.fn<&align<2, 1>>("AlignRightCenter", {"offset"}, "/// Anchored at the middle of the right edge.");
        m.fn<&align<2, 0>>("AlignRightTop", {"offset"}, "/// Anchored at the top right.");
        m.fn<&window_aligned>("window", {"gui", "id", "alignment", "on_ui"},
                              "/// The same window placed by `alignment`: its own anchor point on the screen's, moved\n"
                              "/// by the offset in points (x to the right, y down).\n/// # index:1");
        m.fn<&window_interactable>("window", {"gui", "id", "alignment", "on_ui", "interactable"},
                                   "/// The same window; when `interactable` is false the pointer passes through it.\n"
                                   "/// # index:1");
        m.fn<&area>("area", {"gui", "id", "alignment", "on_ui", "interactable"},
                    "/// A bare area (no frame, background or title) placed by `alignment` and filled by `on_ui`.\n"
                    "/// # index:1");

        m.fn<&heading>("heading", {"ui", "icon", "title", "tooltip", "client_state"},
                       "/// A window header: separators around the icon (a TextureIdentifier, else none) and the\n"
                       "/// title; a non-empty `tooltip` adds \" (?)\" and shows on hover.\n/// # index:2");
        m.fn<&selection_slot>("selection_slot", {"ui", "icon", "text", "hint", "selected", "client_state_"},
                              "/// A 50-point slot with an icon, a corner text and a hover hint (empty texts: none).\n"
                              "/// # index:3");
        m.fn<&clicked>("clicked", {"response"},
                       "/// Whether the widget was clicked with the primary button (or activated by the keyboard)\n"
                       "/// this frame.\n/// # index:4");
        m.fn<&secondary_clicked>("secondary_clicked", {"response"},
                                 "/// Whether the widget was clicked with the secondary button.\n/// # index:5");
        m.fn<&middle_clicked>("middle_clicked", {"response"},
                              "/// Whether the widget was clicked with the middle button.\n/// # index:6");
        m.fn<&hovered>("hovered", {"response"},
                       "/// Whether the pointer is over the widget and the widget is enabled.\n/// # index:7");
        m.fn<&contains_pointer>("contains_pointer", {"response"},
                                "/// Whether the pointer lies in the widget's area, enabled or not.\n/// # index:8");
        m.fn<&on_hover_ui>("on_hover_ui", {"response", "on_ui"},
                           "/// While the pointer rests on the enabled widget, a tooltip filled by `on_ui`. Gives\n"
                           "/// back `response`.\n/// # index:9");
        m.fn<&on_disabled_hover_ui>("on_disabled_hover_ui", {"response", "on_ui"},
                                    "/// The same for a disabled widget.\n/// # index:10");
        m.fn<&horizontal_top>("horizontal_top", {"ui", "on_ui"},
                              "/// A row whose items are aligned to its top, filled by `on_ui`.\n/// # index:11");
        m.fn<&horizontal>("horizontal", {"ui", "on_ui"}, "/// A row filled by `on_ui`.\n/// # index:12");
        m.fn<&container>("container", {"ui", "inventory", "currently_selected_slot", "inventory_index", "client_state_"},
                         "/// Draws an inventory (an array of ItemStack or empty slots) in rows of ten slots, the\n"
                         "/// slot named by `currently_selected_slot` highlighted. Gives the SlotRef of the slot\n"
                         "/// clicked this frame (using_primary false for the secondary button), or nil.\n"
                         "/// # index:13");
        m.fn<&seperator>("seperator", {"ui"},
                         "/// A separator line across the layout (vertical in a row).\n/// # index:14");
        m.fn<&label>("label", {"ui", "text"}, "/// A label.\n/// # index:15");
        m.fn<&label_tinted>("label", {"ui", "text", "tint"},
                            "/// A label in the colour `tint` (linear, premultiplied).\n/// # index:15");
        m.fn<&render_grabbed_slot>("render_grabbed_slot", {"gui", "using_primary", "contents", "client_state_"},
                                   "/// Paints the grabbed stack at the pointer above every window: all of it, or half\n"
                                   "/// (at least one) when it was grabbed with the secondary button.\n/// # index:17");
        m.fn<&entity_transfer>("entity_transfer", {"clicked_slot", "entity"},
                               "/// Applies one click to the entity's own inventory: grab, put down, merge, split or\n"
                               "/// swap, with the grab kept in \"State:SelectedSlot\".\n/// # index:18");
        m.fn<&vertical_centered_justified>(
            "vertical_centered_justified", {"ui", "on_ui"},
            "/// A stack whose items are centred and as wide as the stack, filled by `on_ui`.\n/// # index:19");
        m.fn<&set_width>("set_width", {"ui", "width"}, "/// Sets the width of the region in points.\n/// # index:20");
        m.fn<&columns>("columns", {"ui", "columns", "on_ui"},
                       "/// Splits the width into equal columns and calls `on_ui` once with an array of their\n"
                       "/// handles, leftmost first.\n/// # index:21");
        m.fn<&vertical>("vertical", {"ui", "on_ui"}, "/// A top-to-bottom stack filled by `on_ui`.\n/// # index:22");
        m.fn<&allocate_space>("allocate_space", {"ui", "size"},
                              "/// Reserves an empty space of `size` points.\n/// # index:23");
        m.fn<&inventory_slot>("inventory_slot",
                              {"ui", "contents", "selected", "additional_background", "hint", "client_state_"},
                              "/// One inventory slot holding `contents` (an ItemStack, else empty). An empty slot\n"
                              "/// shows the texture `additional_background` and the hover `hint` (empty: none).\n"
                              "/// # index:24");
        m.fn<&draw_icon>("draw_icon", {"ui", "icon", "size", "client_state_"},
                         "/// Draws the texture at `size` points, or the missing icon when it has none.\n"
                         "/// # index:25");
        m.fn<&set_item_spacing>("set$item_spacing", {"ui", "spacing"},
                                "/// The spacing between widgets of this region and the regions opened in it\n"
                                "/// afterwards. Write-only.\n/// # index:26");
        m.fn<&vertical_scroll>("vertical_scroll", {"ui", "size", "on_ui"},
                               "/// A vertically scrolling area at most `size` points (a side not above 0 is\n"
                               "/// unbounded), filled by `on_ui`.\n/// # index:27");
        m.fn<&show_tooltip_ui>("show_tooltip_ui", {"response", "on_ui"},
                               "/// A tooltip at the widget this frame, filled by `on_ui`.\n/// # index:28");
        m.fn<&cost_tooltip>("cost_tooltip", {"ui", "available", "required", "icon", "name", "client_state"},
                            "/// A cost row: icon, the required count (light red when fewer are available), the\n"
                            "/// available count in parentheses and the name.");
        m.fn<&product_tooltip>("product_tooltip", {"ui", "produces", "available", "icon", "name", "client_state"},
                               "/// A product row: icon, the produced count in light green, the available count and\n"
                               "/// the name.");
        m.fn<&tip>("tip", {"ui", "text", "client_state"}, "/// A hint block: the tip icon, \"Tip\" and the text.");
        m.fn<&add_enabled>("add_enabled", {"ui", "enabled", "on_ui"},
                           "/// A group filled by `on_ui`; everything in it is disabled when `enabled` is false.");
        return m.build();
    }();
    return table;
}

}  // namespace kest::modules
