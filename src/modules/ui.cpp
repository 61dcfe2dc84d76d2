#include "modules/ui.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "client_resources.hpp"
#include "client_state.hpp"
#include "modules/client_handles.hpp"
#include "modules/common_types.hpp"
#include "modules/handles.hpp"
#include "modules/metadata.hpp"
#include "modules/sandbox.hpp"
#include "ui/gui.hpp"
#include "ui/inventory_transfer.hpp"
#include "ui/widgets.hpp"

namespace kest::modules {

// One region of the GUI that a callback fills. Regions live on the C++ stack of the function that
// opened them; handles share the record so that a kept handle finds it dead instead of dangling.
struct UiRegion {
    enum class Layout { Vertical, Row, Justified };
    Layout layout = Layout::Vertical;
    bool centred = false;  // a row whose items are centred vertically
    bool alive = true;
    ImGuiWindow* window = nullptr;
    int items = 0;        // widgets added so far: rows put the next one beside, ids count them
    int style_pushes = 0;  // item spacing set on this region, undone when it closes
    float justified_width = 0.0f;
    float left = 0.0f;                               // screen x where the region starts
    float right = std::numeric_limits<float>::infinity();  // its width limit: text wraps there
    float min_right = -std::numeric_limits<float>::infinity();  // it is at least this wide
    int group_base = 0;  // the GUI's open groups when it opened; later ones are nested in it
    // A scroll area's child window stands in this rectangle of its host window.
    ImGuiWindow* host = nullptr;
    ImRect reserved{};
    // A row: its top, where its next item goes, and the heights of its items and of the row in
    // the last frame (a row centres its items by them; a new row's first frame is top-aligned).
    float top = 0.0f;
    float next_x = 0.0f;
    ImGuiID row_id = 0;
    float row_height = 0.0f;
    float tallest = 0.0f;
    // A column of `columns`: its own cursor, restored before each widget added through it.
    int column = -1;
    ImVec2 cursor{};
    float column_width = 0.0f;
    float bottom = 0.0f;
};

namespace {

// The regions open on this thread, outermost first.
thread_local std::vector<UiRegion*> g_open;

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

// The layout state of a GUI window, saved while an enclosing region draws past its nested ones.
struct LayoutState {
    ImVec2 cursor, prev_line, max;
    ImVec2 line_size, prev_line_size;
    float base_offset = 0.0f, prev_base_offset = 0.0f;

    static LayoutState of(const ImGuiWindow& w) {
        return {w.DC.CursorPos,  w.DC.CursorPosPrevLine,      w.DC.CursorMaxPos,          w.DC.CurrLineSize,
                w.DC.PrevLineSize, w.DC.CurrLineTextBaseOffset, w.DC.PrevLineTextBaseOffset};
    }
    void restore(ImGuiWindow& w) const {
        w.DC.CursorPos = cursor;
        w.DC.CursorPosPrevLine = prev_line;
        w.DC.CurrLineSize = line_size;
        w.DC.PrevLineSize = prev_line_size;
        w.DC.CurrLineTextBaseOffset = base_offset;
        w.DC.PrevLineTextBaseOffset = prev_base_offset;
        // What the enclosing region drew stays part of the nested regions' extent, so the layout
        // goes on after it once they close.
        w.DC.CursorMaxPos = ImMax(max, w.DC.CursorMaxPos);
    }
};

// How far the regions nested in `r` reach so far, in screen coordinates (the bottom right).
ImVec2 nested_extent(const UiRegion& r) {
    const ImGuiContext& g = *GImGui;
    ImVec2 extent = r.window->DC.CursorMaxPos;
    for (int k = r.group_base; k < g.GroupStack.Size; ++k)
        if (g.GroupStack[k].WindowID == r.window->ID) extent = ImMax(extent, g.GroupStack[k].BackupCursorMaxPos);
    const auto self = std::find(g_open.begin(), g_open.end(), &r);
    for (auto it = self == g_open.end() ? self : self + 1; it != g_open.end(); ++it)
        if ((*it)->host == r.window) extent = ImMax(extent, (*it)->reserved.Max);
    return extent;
}

// Drawing through a handle. The innermost open region draws where the GUI's cursor stands. The
// handle of an enclosing region stays valid while nested callbacks run: it draws after what the
// regions nested in it have drawn so far (a column at its own cursor), in its own window, and the
// nested region then goes on where it was.
class Target {
public:
    explicit Target(const UiHandle& handle) : region(checked(handle)) {
        if (g_open.empty() || g_open.back() == &region) return;
        ImGuiWindow* current = ImGui::GetCurrentWindow();
        if (current != region.window) {
            // Appends to the region's window, which is still open further down the window stack.
            ImGui::Begin(region.window->Name);
            appended_ = true;
        }
        ImGuiWindow& w = *region.window;
        saved_ = LayoutState::of(w);
        restore_ = true;
        if (region.column >= 0) return;
        const ImVec2 extent = nested_extent(region);
        const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
        if (region.layout == UiRegion::Layout::Row) {
            region.next_x = std::max(region.next_x, extent.x + spacing.x);
        } else {
            w.DC.CursorPos = ImVec2(region.left, extent.y + spacing.y);
            w.DC.CurrLineSize = w.DC.PrevLineSize = ImVec2(0.0f, 0.0f);
            w.DC.CurrLineTextBaseOffset = 0.0f;
        }
    }
    ~Target() {
        if (restore_) saved_.restore(*region.window);
        if (appended_) {
            ImGuiContext& g = *GImGui;
            const bool within = g.WithinEndChild;
            g.WithinEndChild = true;  // a scroll area's child window is left as it was entered
            ImGui::End();
            g.WithinEndChild = within;
        }
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    UiRegion& region;
    // Whether a window opened after the region (a scroll area, a tooltip) is still open: the GUI
    // checks that such a window leaves its style as it found it.
    bool inside_later_window() const {
        if (appended_) return true;
        const auto self = std::find(g_open.begin(), g_open.end(), &region);
        return std::any_of(self, g_open.end(), [&](const UiRegion* r) { return r->window != region.window; });
    }

private:
    static UiRegion& checked(const UiHandle& handle) {
        UiRegion* r = handle.region.get();
        if (!r || !r->alive) refuse("UiHandle used after its callback returned");
        if (!GImGui || !GImGui->WithinFrameScope) refuse("UiHandle used outside a GUI pass");
        return *r;
    }

    bool appended_ = false;
    bool restore_ = false;
    LayoutState saved_;
};

// A row item's height in the last frame, kept by the GUI under the row's identity.
ImGuiID row_item_key(const UiRegion& row, int item) { return ImHashData(&item, sizeof item, row.row_id); }

// One widget added to a region: placed beside the last in a row (centred in a centred row), at
// the column's own cursor in a column, centred in a justified stack, wrapped at the region's width
// limit, under an identity counted within the region.
class Item {
public:
    explicit Item(UiRegion& region, float width = 0.0f, bool measured = true)
        : region_(region), index_(region.items), measured_(measured) {
        ImGuiWindow& w = *ImGui::GetCurrentWindow();
        if (region.column >= 0) {
            ImGui::SetCursorScreenPos(region.cursor);
            ImGui::PushID(region.column);
        } else if (region.layout == UiRegion::Layout::Row) {
            float y = region.top;
            if (region.centred && region.row_height > 0.0f) {
                const float h = w.StateStorage.GetFloat(row_item_key(region, index_), -1.0f);
                if (h >= 0.0f) y += std::floor(std::max(0.0f, (region.row_height - h) * 0.5f));
            }
            ImGui::SetCursorScreenPos(ImVec2(index_ == 0 ? region.left : region.next_x, y));
            w.DC.CurrLineTextBaseOffset = 0.0f;
            ImGui::BeginGroup();
        } else if (region.layout == UiRegion::Layout::Justified && width > 0.0f) {
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (region.justified_width - width) * 0.5f));
        }
        // Text wraps at the width limit; with no room left before it (a row past its limit), not at all.
        const float room = region.right - w.DC.CursorPos.x;
        const bool wrap = std::isfinite(region.right) && room >= 1.0f;
        ImGui::PushTextWrapPos(wrap ? region.right - w.Pos.x + w.Scroll.x : -1.0f);
        ImGui::PushID(region.items++);
    }
    ~Item() {
        ImGui::PopID();
        ImGui::PopTextWrapPos();
        if (region_.column >= 0) {
            ImGui::PopID();
            region_.cursor.y = ImGui::GetCursorScreenPos().y;
            region_.bottom = std::max(region_.bottom, ImGui::GetItemRectMax().y);
        } else if (region_.layout == UiRegion::Layout::Row) {
            ImGui::EndGroup();
            const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
            region_.next_x = max.x + ImGui::GetStyle().ItemSpacing.x;
            if (measured_) {
                ImGui::GetCurrentWindow()->StateStorage.SetFloat(row_item_key(region_, index_), max.y - min.y);
                region_.tallest = std::max(region_.tallest, max.y - region_.top);
            }
        }
    }
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

private:
    UiRegion& region_;
    int index_;
    bool measured_;
};

// What a new region takes from the one it opens in: its width limit, and for a group, its layout.
struct Inherit {
    float right = std::numeric_limits<float>::infinity();
    bool centred = false;
};

// A region open for one callback; closing it undoes its style, gives it its least width and
// kills its handles.
class RegionScope {
public:
    explicit RegionScope(UiRegion::Layout layout, Inherit from = {}) : region_(std::make_shared<UiRegion>()) {
        UiRegion& r = *region_;
        r.layout = layout;
        r.centred = from.centred;
        r.window = ImGui::GetCurrentWindow();
        r.group_base = GImGui->GroupStack.Size;
        const ImVec2 at = ImGui::GetCursorScreenPos();
        r.left = r.next_x = at.x;
        r.top = at.y;
        r.right = from.right;
        if (layout == UiRegion::Layout::Row) {
            r.row_id = ImGui::GetID("##row");
            r.row_height = r.window->StateStorage.GetFloat(r.row_id, 0.0f);
        }
        if (layout == UiRegion::Layout::Justified) {
            r.justified_width = std::isfinite(r.right) ? std::max(0.0f, r.right - at.x) : ImGui::GetContentRegionAvail().x;
            ImGui::PushItemWidth(r.justified_width);
        }
        g_open.push_back(&r);
    }
    ~RegionScope() {
        UiRegion& r = *region_;
        r.alive = false;
        if (!g_open.empty() && g_open.back() == &r) g_open.pop_back();
        else std::erase(g_open, &r);
        if (r.style_pushes > 0) ImGui::PopStyleVar(r.style_pushes);
        if (r.layout == UiRegion::Layout::Justified) ImGui::PopItemWidth();
        if (r.layout == UiRegion::Layout::Row) r.window->StateStorage.SetFloat(r.row_id, r.tallest);
        if (r.column < 0 && std::isfinite(r.min_right))
            r.window->DC.CursorMaxPos.x = std::max(r.window->DC.CursorMaxPos.x, r.min_right);
    }
    RegionScope(const RegionScope&) = delete;
    RegionScope& operator=(const RegionScope&) = delete;
    const std::shared_ptr<UiRegion>& region() const { return region_; }

private:
    std::shared_ptr<UiRegion> region_;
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

// An error's text as shown and printed: whole up to this many bytes, else cut (at a character).
constexpr std::size_t kShownErrorBytes = 4096;

std::string shown_error(const std::string& error) {
    if (error.size() <= kShownErrorBytes) return error;
    std::size_t cut = kShownErrorBytes;
    while (cut > 0 && (static_cast<unsigned char>(error[cut]) & 0xC0) == 0x80) --cut;
    return error.substr(0, cut) + "... (" + std::to_string(error.size() - cut) + " more bytes)";
}

// The failures shown in this frame of the GUI and in the one before: a failure that repeats every
// frame is printed once, and again after it went away.
bool first_report(const std::string& text) {
    struct Reported {
        const ImGuiContext* gui = nullptr;
        int frame = -1;
        std::unordered_set<std::size_t> now, before;
    };
    thread_local Reported reported;
    const int frame = ImGui::GetFrameCount();
    if (reported.gui != GImGui || frame < reported.frame || frame > reported.frame + 1) {
        reported = Reported{GImGui, frame, {}, {}};
    } else if (frame == reported.frame + 1) {
        reported.before.swap(reported.now);
        reported.now.clear();
        reported.frame = frame;
    }
    const std::size_t key = std::hash<std::string>{}(text);
    return reported.now.insert(key).second && !reported.before.contains(key);
}

// Shows a callback's failure where it happened and prints it: once while it repeats frame after
// frame, as scripts draw every frame.
void error_ui(UiRegion& region, const char* report_name, const std::string& error) {
    const std::string text = std::string("[") + report_name + "]: " + shown_error(error);
    plain_label(region, text);
    if (first_report(text)) std::cout << "UI Error:\n  " << text << "\n" << std::flush;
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

void nested(CallContext& ctx, UiHandle ui, UiRegion::Layout layout, Callback on_ui, const char* report_name,
            bool centred = false) {
    const Target target(ui);
    UiRegion& parent = target.region;
    Item item(parent);
    GroupScope group;
    RegionScope region(layout, {parent.right, centred});
    fill(ctx, on_ui, region, report_name);
}

void horizontal(CallContext& ctx, UiHandle ui, Callback on_ui) {
    nested(ctx, ui, UiRegion::Layout::Row, on_ui, "Horizontal", true);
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
    const Target target(ui);
    UiRegion& parent = target.region;
    Item item(parent);
    GroupScope group;
    ImGui::BeginDisabled(!enabled);
    struct EndDisabled {
        ~EndDisabled() { ImGui::EndDisabled(); }
    } end_disabled;
    RegionScope region(parent.layout == UiRegion::Layout::Row ? UiRegion::Layout::Row : UiRegion::Layout::Vertical,
                       {parent.right, parent.centred});
    fill(ctx, on_ui, region, "Add Enabled");
}

// The width left in the region from the GUI's cursor: up to its width limit when it has one.
float available_width(const UiRegion& region) {
    if (std::isfinite(region.right)) return std::max(0.0f, region.right - ImGui::GetCursorScreenPos().x);
    return ImGui::GetContentRegionAvail().x;
}

void columns(CallContext& ctx, UiHandle ui, std::int64_t count, Callback on_ui) {
    const Target target(ui);
    UiRegion& parent = target.region;
    if (count < 1 || count > kMaxColumns) {
        // No column exists to show it in: the enclosing region shows the refusal.
        error_ui(parent, "columns",
                 "column count " + std::to_string(count) + " is not between 1 and " + std::to_string(kMaxColumns));
        return;
    }
    Item item(parent);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float available = available_width(parent);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float width = std::max(0.0f, (available - spacing * static_cast<float>(count - 1)) / static_cast<float>(count));
    std::vector<std::unique_ptr<RegionScope>> scopes;
    for (int k = 0; k < count; ++k) {
        auto& scope = scopes.emplace_back(std::make_unique<RegionScope>(UiRegion::Layout::Vertical));
        UiRegion& r = *scope->region();
        r.column = k;
        r.cursor = ImVec2(start.x + static_cast<float>(k) * (width + spacing), start.y);
        r.column_width = width;
        r.right = r.cursor.x + width;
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
    const Target target(ui);
    UiRegion& parent = target.region;
    Item item(parent);
    ImGuiWindow* host = ImGui::GetCurrentWindow();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Child windows do not size themselves: the content height of the last frame, kept per
    // child, gives this frame's height.
    const ImGuiID remembered = ImGui::GetID("##scroll_height");
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImVec2 available = ImGui::GetContentRegionAvail();
    const float content = storage->GetFloat(remembered, -1.0f);
    const std::optional<float> max_w = bound(size.x), max_h = bound(size.y);
    const float w = max_w ? *max_w : std::max(std::isfinite(parent.right) ? available_width(parent) : available.x, 1.0f);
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
            region.region()->host = host;
            region.region()->reserved = ImRect(at, ImVec2(at.x + w, at.y + std::max(h, 1.0f)));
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

// The region is at least and at most `width` wide from where it starts: its text wraps there and
// the layouts opened in it afterwards share that width.
void set_width(UiHandle ui, double width) {
    const Target target(ui);
    UiRegion& region = target.region;
    const float w = finite_size(width);
    const float left = region.column >= 0 ? region.cursor.x : region.left;
    region.right = region.min_right = left + w;
    if (region.layout == UiRegion::Layout::Justified) region.justified_width = w;
}

void allocate_space(UiHandle ui, math::Vec2 size) {
    const Target target(ui);
    UiRegion& region = target.region;
    Item item(region);
    ImGui::Dummy(ImVec2(finite_size(size.x), finite_size(size.y)));
}

void set_item_spacing(UiHandle ui, math::Vec2 spacing) {
    const Target target(ui);
    UiRegion& region = target.region;
    // The spacing holds until the region closes, and a window opened in it closes first.
    if (target.inside_later_window())
        refuse("item_spacing of a region cannot change while a scroll area or tooltip opened in it is open");
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(finite_size(spacing.x), finite_size(spacing.y)));
    ++region.style_pushes;
}

void seperator(UiHandle ui) {
    const Target target(ui);
    UiRegion& region = target.region;
    // A line across a row is as high as the row; it does not count towards the row's height.
    Item item(region, 0.0f, false);
    if (region.layout == UiRegion::Layout::Row) {
        ImGui::GetCurrentWindow()->DC.CurrLineSize.y = std::max(region.row_height, region.tallest);
        ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    } else {
        ImGui::Separator();
    }
}

void label(UiHandle ui, std::string_view text) {
    const Target target(ui);
    plain_label(target.region, text);
}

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
    const Target target(ui);
    UiRegion& region = target.region;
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

// A tooltip at the pointer, or, with a widget, beside that widget in a tooltip of its own (placed
// by the GUI's pop-up placement from the size it had in the last frame: to the right, else below,
// above or to the left, within the screen).
class TooltipScope {
public:
    explicit TooltipScope(const ui::SlotResponse* widget = nullptr) {
        if (!widget) {
            ImGui::BeginTooltip();
            return;
        }
        char name[32];
        std::snprintf(name, sizeof name, "##tooltip_%08X", static_cast<unsigned>(widget->id));
        const ImRect rect(widget->min_x, widget->min_y, widget->max_x, widget->max_y);
        ImGuiWindow* last = ImGui::FindWindowByName(name);
        ImGuiDir dir = last ? last->AutoPosLastDirection : ImGuiDir_None;
        const ImVec2 size = last ? last->Size : ImVec2(0.0f, 0.0f);
        const ImVec2 at = ImGui::FindBestWindowPosForPopupEx(rect.Min, size, &dir, ImGui::GetPopupAllowedExtentRect(last),
                                                             rect, ImGuiPopupPositionPolicy_Default);
        ImGui::SetNextWindowPos(at);
        constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_NoInputs |
                                           ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                           ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                           ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing;
        ImGui::Begin(name, nullptr, flags);
        ImGui::GetCurrentWindow()->AutoPosLastDirection = dir;
    }
    ~TooltipScope() { ImGui::End(); }
    TooltipScope(const TooltipScope&) = delete;
    TooltipScope& operator=(const TooltipScope&) = delete;
};

void tooltip(CallContext& ctx, Callback on_ui, const char* report_name, const ui::SlotResponse* widget = nullptr) {
    // The pop-up of a disabled widget is read in full, not faded with it.
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 1.0f);
    struct Pop {
        ~Pop() { ImGui::PopStyleVar(); }
    } pop;
    TooltipScope tip(widget);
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
    tooltip(ctx, on_ui, "On Disabled Hover UI", &response);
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
    const Target target(ui);
    UiRegion& region = target.region;
    const Icons icons(client_state);
    Item item(region);
    ui::WindowHeader{std::string(title), icons.lookup(), icon_of(icon), unless_empty(tooltip)}.ui(*ui::Gui::current());
}

ui::SlotResponse selection_slot(UiHandle ui, AnyValue icon, std::string_view text, std::string_view hint,
                                bool selected, const ClientStateHandle& client_state) {
    const Target target(ui);
    UiRegion& region = target.region;
    const Icons icons(client_state);
    Item item(region, ui::kSlotSize);
    return ui::SelectionSlot{icons.lookup(), icon_of(icon), unless_empty(text), unless_empty(hint), selected}.ui();
}

ui::SlotResponse inventory_slot(UiHandle ui, AnyValue contents, bool selected,
                                std::string_view additional_background, std::string_view hint,
                                const ClientStateHandle& client_state) {
    const Target target(ui);
    UiRegion& region = target.region;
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
        detail::charge_array(L, static_cast<std::size_t>(n));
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

// What drawing one slot costs a run, in instruction units (a slot takes about a microsecond).
constexpr double kSlotPrice = 300.0;
constexpr std::size_t kSlotsPerCharge = 32;

std::optional<SlotRef> container(UiHandle ui, SlotList inventory, AnyValue currently_selected_slot,
                                 std::int64_t inventory_index, const ClientStateHandle& client_state) {
    lua_State* L = currently_selected_slot.L;
    const Target target(ui);
    UiRegion& region = target.region;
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
        // Drawing slots costs the run like any work, so a huge inventory stops at the run's limits.
        if (i % kSlotsPerCharge == 0) sandbox::charge(L, kSlotPrice * kSlotsPerCharge);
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
    const Target target(ui);
    UiRegion& region = target.region;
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
    const Target target(ui);
    UiRegion& region = target.region;
    const Icons icons(client_state);
    Item item(region);
    ui::tooltip_cost_listing(low32(available), low32(required), icon_of(icon).value_or(missing_icon()),
                             std::string(name), icons.lookup());
}

void product_tooltip(UiHandle ui, std::int64_t produces, std::int64_t available, AnyValue icon,
                     std::string_view name, const ClientStateHandle& client_state) {
    const Target target(ui);
    UiRegion& region = target.region;
    const Icons icons(client_state);
    Item item(region);
    ui::tooltip_count_row(low32(produces), low32(available), icon_of(icon).value_or(missing_icon()), std::string(name),
                          ui::kProductColour, icons.lookup());
}

void tip(UiHandle ui, std::string_view text, const ClientStateHandle& client_state) {
    const Target target(ui);
    UiRegion& region = target.region;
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
                         "/// clicked this frame (using_primary false for the secondary button), or nil. Each slot\n"
                         "/// drawn costs the run 300 instruction units.\n"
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
