// The script ui module drawn headlessly: windows and callbacks (failures shown in place, handles
// that die with their callback), layouts, responses under simulated pointer input, and the
// inventory widgets with the entity transfer.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <iostream>
#include <sstream>

#include "assets/item.hpp"
#include "client_resources.hpp"
#include "client_state.hpp"
#include "game_state.hpp"
#include "modules/client_handles.hpp"
#include "modules/metadata.hpp"
#include "modules/mod.hpp"
#include "modules/ui.hpp"
#include "support/registration_rows.hpp"
#include "util/thread_cpu_clock.hpp"
#include "ui/gui.hpp"
#include "world.hpp"

namespace kest::modules {
namespace {

// Texture ids that the fixture's resource table assigns to four identifiers. draws_of matches draw
// commands against these values, so each must differ from the others for a count to pick out one
// texture.
constexpr std::uint64_t kSlotTexture = 11, kSelectedTexture = 12, kStoneIcon = 13, kBackgroundIcon = 14;

// Each test gets its own headless GUI, a replica game state, a client state and an engine built
// with handler options. Scripts run through frame or draw, and the results are read back from
// recorded widgets, ImGui windows and the last pass's draw data.
class UiModule : public ::testing::Test {
protected:
    // Recording is on before any pass, because items() reads gui.items() after each frame and the
    // assertions depend on what was recorded.
    UiModule() {
        gui.set_recording(true);
        // Slot and inventory widgets look textures up through this shared table. The Kestrunia
        // slot and selected backgrounds and the two Test identifiers map to the ids above, which
        // lets draws_of count each one.
        auto table = std::make_shared<ClientResourceTable>();
        table->gui_textures[TextureIdentifier("SlotBackground:Kestrunia")] = kSlotTexture;
        table->gui_textures[TextureIdentifier("SlotSelected:Kestrunia")] = kSelectedTexture;
        table->gui_textures[TextureIdentifier("StoneIcon:Test")] = kStoneIcon;
        table->gui_textures[TextureIdentifier("Background:Test")] = kBackgroundIcon;
        client.borrow_mut()->resources = table;
        // A single shared stone prefab. Widgets label a stack with its quantity and this name, so
        // stack(7) is found as "7x Stone".
        auto item = std::make_shared<ItemPrefab>();
        item->identifier = ItemIdentifier("Stone:Test");
        item->name = "Stone";
        item->description = "A grey rock.";
        item->icon = TextureIdentifier("StoneIcon:Test");
        item->stack_size = 64;
        stone = item;
    }

    // Every stack made here points at the same stone prefab. Only the quantity varies, and the
    // third member is empty.
    ItemStack stack(std::uint32_t quantity) const { return ItemStack{stone, quantity, {}}; }

    // One GUI pass that calls `draw(gui, client_state, args...)` of the source; gives the script's
    // error or "" and keeps what it printed in `printed`.
    template <class... A>
    std::string frame(const std::string& source, A&&... args) {
        // Errors carry this path, as in "./mods/test/ui.lua:1: boom". Because the source is
        // compiled anew on every frame, each call runs exactly the text it is given.
        auto script = make_compiled_script("./mods/test/ui.lua", source);
        std::string error;
        std::ostringstream captured;
        // std::cout is redirected for the length of the pass, because UI failures are printed
        // rather than returned. The original buffer is put back before printed is read.
        std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
        gui.run_pass([&] {
            // Each pass gets a fresh lease on the GUI. last_context keeps the context so that a
            // later test can hand a stale one back to a script.
            auto lease = std::make_shared<ui::GuiLease>(ui::GuiLease{&gui});
            last_context = GuiContext{lease};
            // The script's draw receives the context, the client state handle and any extra
            // arguments, forwarded in order as further Lua parameters.
            auto result = engine->call<void>(*script.value(), "draw", last_context, client_state_handle(client),
                                             std::forward<A>(args)...);
            // Clearing the lease is what turns a kept GuiContext into the "GuiContext used after
            // its frame ended" error on later frames.
            lease->gui = nullptr;  // the frame is over for whatever the script kept
            // Only an error from the draw call itself is returned. A failure inside a UI callback
            // is drawn in place and printed, so frame gives "" for it.
            if (!result) error = result.error();
        });
        std::cout.rdbuf(saved);
        // printed is overwritten on each frame, so it holds only what the last pass wrote.
        printed = captured.str();
        return error;
    }

    // A new window is laid out in its first frame and shown, at its size, from the second: the
    // frame drawn twice, as the player would see it.
    template <class... A>
    std::string draw(const std::string& source, const A&... args) {
        // The result of the layout frame is thrown away. Only the second frame, drawn at the
        // window's real size, is reported.
        frame(source, args...);
        return frame(source, args...);
    }

    // The recorded widgets whose text starts with `prefix`.
    std::vector<ui::ItemRecord> items(std::string_view prefix) const {
        // An empty prefix matches every recorded widget, which the container test uses to collect
        // all the slots.
        std::vector<ui::ItemRecord> out;
        for (const auto& item : gui.items())
            if (std::string_view(item.text).starts_with(prefix)) out.push_back(item);
        return out;
    }
    // True when at least one recorded widget's text starts with the prefix.
    bool shown(std::string_view prefix) const { return !items(prefix).empty(); }

    // ContextScope makes this GUI's ImGui context current for the lookup. FindWindowByName gives
    // null when no window has that name.
    ImGuiWindow* window(const char* name) {
        ui::ContextScope scope(gui.context());
        return ImGui::FindWindowByName(name);
    }
    // How many draw commands of the last pass use the GUI texture.
    int draws_of(std::uint64_t texture) {
        // Each draw command's TextureId is compared, as an integer, with an id from the resource
        // table. A result of 1 therefore means exactly one command drew with that texture.
        ui::ContextScope scope(gui.context());
        int n = 0;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; ++i)
            for (const ImDrawCmd& cmd : data->CmdLists[i]->CmdBuffer)
                if (reinterpret_cast<std::uintptr_t>(cmd.TextureId) == texture) ++n;
        return n;
    }
    // Whether any vertex of the last pass has the colour.
    bool painted(ImU32 colour) {
        // Colours must match exactly as packed bytes. A tint shows up only if some vertex carries
        // precisely that value.
        ui::ContextScope scope(gui.context());
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; ++i)
            for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
                if (v.col == colour) return true;
        return false;
    }
    // All buttons are released first, then at most one is pressed. Index 0 is primary, 1 secondary
    // and 2 middle, and -1 presses nothing. A click therefore takes a press frame followed by a
    // release frame.
    void pointer(float x, float y, int button = -1) {
        backend->mouse_x = x;
        backend->mouse_y = y;
        backend->mouse_down = {};
        if (button >= 0) backend->mouse_down[static_cast<std::size_t>(button)] = true;
    }
    // Pointer targets aim at the centre of a recorded widget's rectangle, well inside its bounds.
    static float centre_x(const ui::ItemRecord& r) { return (r.min_x + r.max_x) / 2; }
    static float centre_y(const ui::ItemRecord& r) { return (r.min_y + r.max_y) / 2; }

    // The raw pointer is kept to steer the mouse after gui takes ownership on the next line.
    // Declaring it first makes it initialise before gui.
    ui::HeadlessGuiBackend* backend = new ui::HeadlessGuiBackend();
    ui::Gui gui{std::unique_ptr<ui::GuiBackend>(backend)};
    // The client state is built on this replica, and each test starts from a new world.
    GameStateCell replica = make_game_state(World::create("Replica", 1), std::make_shared<const Assets>());
    ClientStateCell client = make_client_state(replica, "STEAM_5");
    // Handler options give the engine its default run limits. Several tests raise or lower them
    // with set_run_limits.
    std::unique_ptr<Engine> engine = create_execution_engine(EngineOptions::for_handlers());
    std::shared_ptr<const ItemPrefab> stone;
    // The context of the most recent pass, already expired once frame returns.
    GuiContext last_context;
    std::string printed;
};

// The 44 rows in registration order: names, parameters, index markers, and the callback-taking
// ones marked as needing the calling context.
TEST(UiRegistration, RowsMatchTheTable) {
    // Each row gives the function name, its parameters, its return type, an index marker (a number
    // or "-") and "context" where a callback is taken. The two label overloads share #15, and the
    // list must match in order.
    auto engine = create_execution_engine();
    EXPECT_EQ(test::registered(engine->api(), "ui"), (std::vector<std::string>{
        "ui window(gui: GuiContext, id: text, on_ui: callback) -> unit #1 context",
        "ui AlignLeftBottom(offset: Vec2) -> LayoutAlignment #-",
        "ui AlignLeftCenter(offset: Vec2) -> LayoutAlignment #-",
        "ui AlignLeftTop(offset: Vec2) -> LayoutAlignment #-",
        "ui AlignCenterBottom(offset: Vec2) -> LayoutAlignment #-",
        "ui AlignCenter(offset: Vec2) -> LayoutAlignment #-",
        "ui AlignCenterTop(offset: Vec2) -> LayoutAlignment #-",
        "ui AlignRightBottom(offset: Vec2) -> LayoutAlignment #-",
        "ui AlignRightCenter(offset: Vec2) -> LayoutAlignment #-",
        "ui AlignRightTop(offset: Vec2) -> LayoutAlignment #-",
        "ui window(gui: GuiContext, id: text, alignment: LayoutAlignment, on_ui: callback) -> unit #1 context",
        "ui window(gui: GuiContext, id: text, alignment: LayoutAlignment, on_ui: callback, interactable: bool) -> unit #1 context",
        "ui area(gui: GuiContext, id: text, alignment: LayoutAlignment, on_ui: callback, interactable: bool) -> unit #1 context",
        "ui heading(ui: UiHandle, icon: any, title: text, tooltip: text, client_state: ClientState) -> unit #2",
        "ui selection_slot(ui: UiHandle, icon: any, text: text, hint: text, selected: bool, client_state_: ClientState) -> Response #3",
        "ui clicked(response: Response) -> bool #4",
        "ui secondary_clicked(response: Response) -> bool #5",
        "ui middle_clicked(response: Response) -> bool #6",
        "ui hovered(response: Response) -> bool #7",
        "ui contains_pointer(response: Response) -> bool #8",
        "ui on_hover_ui(response: Response, on_ui: callback) -> Response #9 context",
        "ui on_disabled_hover_ui(response: Response, on_ui: callback) -> Response #10 context",
        "ui horizontal_top(ui: UiHandle, on_ui: callback) -> unit #11 context",
        "ui horizontal(ui: UiHandle, on_ui: callback) -> unit #12 context",
        "ui container(ui: UiHandle, inventory: ItemStack?[], currently_selected_slot: any, inventory_index: integer, client_state_: ClientState) -> SlotRef? #13",
        "ui seperator(ui: UiHandle) -> unit #14",
        "ui label(ui: UiHandle, text: text) -> unit #15",
        "ui label(ui: UiHandle, text: text, tint: Colour) -> unit #15",
        "ui render_grabbed_slot(gui: GuiContext, using_primary: bool, contents: ItemStack, client_state_: ClientState) -> unit #17",
        "ui entity_transfer(clicked_slot: SlotRef, entity: Entity) -> unit #18",
        "ui vertical_centered_justified(ui: UiHandle, on_ui: callback) -> unit #19 context",
        "ui set_width(ui: UiHandle, width: float) -> unit #20",
        "ui columns(ui: UiHandle, columns: integer, on_ui: callback) -> unit #21 context",
        "ui vertical(ui: UiHandle, on_ui: callback) -> unit #22 context",
        "ui allocate_space(ui: UiHandle, size: Vec2) -> unit #23",
        "ui inventory_slot(ui: UiHandle, contents: any, selected: bool, additional_background: text, hint: text, client_state_: ClientState) -> Response #24",
        "ui draw_icon(ui: UiHandle, icon: TextureIdentifier, size: Vec2, client_state_: ClientState) -> unit #25",
        "ui set$item_spacing(ui: UiHandle, spacing: Vec2) -> unit #26",
        "ui vertical_scroll(ui: UiHandle, size: Vec2, on_ui: callback) -> unit #27 context",
        "ui show_tooltip_ui(response: Response, on_ui: callback) -> unit #28 context",
        "ui cost_tooltip(ui: UiHandle, available: integer, required: integer, icon: any, name: text, client_state: ClientState) -> unit #-",
        "ui product_tooltip(ui: UiHandle, produces: integer, available: integer, icon: any, name: text, client_state: ClientState) -> unit #-",
        "ui tip(ui: UiHandle, text: text, client_state: ClientState) -> unit #-",
        "ui add_enabled(ui: UiHandle, enabled: bool, on_ui: callback) -> unit #- context"
    }));
}

// A failing callback leaves its label where it was drawing, prints two lines, and the function
// still answers normally: the window stays and the outer callback goes on.
TEST_F(UiModule, CallbackFailuresShowInPlaceAndArePrinted) {
    // One failure case: the body goes inside draw(gui, cs), and the label prefix is the failing
    // function's tag followed by its message.
    struct Row {
        const char* name;
        const char* body;  // inside draw(gui, cs)
        const char* label;  // the start of the failure label
    };
    // The cases cover a wrong return value, a wrong parameter count, a raised error, an area, a
    // nested row, a column count of zero, and a vertical that returns a table. Together they reach
    // each callback-taking function's failure path.
    const Row rows[] = {
        {"an answer", "window(gui, 'W', function(ui) label(ui, 'before') return 5 end)",
         "[Window UI]: Output type incorrect: expected (), got integer"},
        {"two parameters", "window(gui, 'W', AlignCenter(Vec2(0, 0)), function(ui, extra) end)",
         "[Window Aligned UI]: callback takes 2 parameters"},
        {"an error", "window(gui, 'W', AlignCenter(Vec2(0, 0)), function(ui) error('boom') end, true)",
         "[Window Interactable UI]: ./mods/test/ui.lua:1: boom"},
        {"an area", "area(gui, 'W', AlignLeftTop(Vec2(0, 0)), function(ui) error('boom') end, true)", "[Area UI]: "},
        {"a nested row",
         "window(gui, 'W', function(ui) horizontal(ui, function(row) error('row') end) label(ui, 'after') end)",
         "[Horizontal]: "},
        {"zero columns", "window(gui, 'W', function(ui) columns(ui, 0, function(cols) end) label(ui, 'after') end)",
         "[columns]: column count 0"},
        {"a stack", "window(gui, 'W', function(ui) vertical(ui, function(v) return {} end) label(ui, 'after') end)",
         "[vertical]: Output type incorrect: expected (), got table"},
    };
    // For every case the outer draw still succeeds. The printed text must equal the header line
    // plus exactly the drawn label's text, so the printed and drawn messages cannot drift apart.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(frame(std::string("function draw(gui, cs) ") + row.body + " end"), "");
        ASSERT_TRUE(shown(row.label)) << printed;
        EXPECT_EQ(printed, "UI Error:\n  " + items(row.label).front().text + "\n");
        EXPECT_NE(window("W"), nullptr);
    }
    // What the callback drew before it failed stays, with the label after it.
    frame("function draw(gui, cs) window(gui, 'W', function(ui) label(ui, 'before') return 5 end) end");
    // In the window the drawing continues downward, so 'before', drawn ahead of the failure, ends
    // higher than the failure label.
    EXPECT_LT(items("before").front().max_y, items("[Window UI]").front().max_y);
    // The outer callback continued after the failed row.
    frame("function draw(gui, cs) window(gui, 'W', function(ui) horizontal(ui, function(r) error('x') end) "
          "label(ui, 'after') end) end");
    // 'after' is drawn only if the window's callback continued past the failed horizontal.
    EXPECT_TRUE(shown("after"));
}

// A plain window and one placed with AlignCenter at zero offset land at the same position. The
// centre at 640 and the corner's right edge at 1270 (an offset of -10) both fit a display 1280
// pixels wide.
TEST_F(UiModule, WindowsAndAreasStandWhereTheirAlignmentSays) {
    draw("function draw(gui, cs) window(gui, 'Plain', function(ui) label(ui, 'plain') end) "
          "window(gui, 'Centred', AlignCenter(Vec2(0, 0)), function(ui) label(ui, 'plain') end) "
          "area(gui, 'Corner', AlignRightTop(Vec2(-10, 10)), function(ui) allocate_space(ui, Vec2(40, 30)) end, false) "
          "end");
    ImGuiWindow* plain = window("Plain");
    ImGuiWindow* centred = window("Centred");
    ImGuiWindow* corner = window("Corner");
    ASSERT_TRUE(plain && centred && corner);
    EXPECT_EQ(plain->Pos.x, centred->Pos.x);
    EXPECT_EQ(plain->Pos.y, centred->Pos.y);
    EXPECT_NEAR(plain->Pos.x + plain->Size.x / 2, 640.0f, 1.0f);
    EXPECT_NEAR(corner->Pos.x + corner->Size.x, 1270.0f, 0.5f);
    EXPECT_NEAR(corner->Pos.y, 10.0f, 0.5f);
    // An area created with interactable false takes no input, while the plain window does and has
    // no title bar.
    EXPECT_TRUE(corner->Flags & ImGuiWindowFlags_NoInputs);
    EXPECT_FALSE(plain->Flags & ImGuiWindowFlags_NoInputs);
    EXPECT_TRUE(plain->Flags & ImGuiWindowFlags_NoTitleBar);
}

// A handle kept past its callback and a context kept past its frame are script errors; nothing is drawn through them and the GUI stays balanced.
TEST_F(UiModule, KeptHandlesAndContextsAreRefused) {
    // The kept handle is used directly in draw, outside any callback, so the refusal comes back as
    // frame's own error rather than an in-place label.
    EXPECT_NE(frame("function draw(gui, cs) local kept window(gui, 'W', function(ui) kept = ui end) "
                    "label(kept, 'late') end")
                  .find("UiHandle used after its callback returned"),
              std::string::npos);
    EXPECT_FALSE(shown("late"));

    // The previous frame's context, whose lease gui was cleared when that frame ended, is passed
    // into the script as `old`.
    const GuiContext kept = last_context;
    EXPECT_NE(frame("function draw(gui, cs, old) window(old, 'W', function(ui) label(ui, 'stale') end) end", kept)
                  .find("GuiContext used after its frame ended"),
              std::string::npos);
    EXPECT_FALSE(shown("stale"));

    // The GUI cannot name a window by nothing (nor by text it would cut at a NUL).
    for (const char* id : {"''", "'\\0tail'"})
        EXPECT_NE(frame(std::string("function draw(gui, cs) window(gui, ") + id + ", function(ui) end) end")
                      .find("non-empty id"),
                  std::string::npos)
            << id;

    // Outside any pass, a live lease is refused too.
    auto lease = std::make_shared<ui::GuiLease>(ui::GuiLease{&gui});
    // A lease that still points at the GUI is refused when no pass is running, so the lease on its
    // own is not enough to draw.
    auto script = make_compiled_script("./mods/test/ui.lua", "function draw(gui) window(gui, 'W', function(ui) end) end");
    auto result = engine->call<void>(*script.value(), "draw", GuiContext{lease});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("outside the frame's GUI pass"), std::string::npos);
}

// A callback that runs past the budget stops the whole run like any handler, and every GUI scope
// it was inside is closed on the way out.
TEST_F(UiModule, ARunawayCallbackEndsTheRunWithTheGuiBalanced) {
    // The limits are 200,000 instructions and one second. The endless loop sits four scopes deep:
    // window, horizontal, columns and vertical_scroll.
    engine->set_run_limits(200'000, std::chrono::milliseconds(1000));
    const std::string error = frame(
        "function draw(gui, cs) window(gui, 'W', function(ui) horizontal(ui, function(row) "
        "columns(row, 2, function(cols) vertical_scroll(cols[1], Vec2(0, 50), function(s) while true do end end) end) "
        "end) end) end");
    // Running past the budget is not drawn as a callback failure. It ends the whole run, and frame
    // returns the error.
    EXPECT_NE(error, "");
    // The next frame draws normally, which requires every scope the loop was inside to have been
    // closed when the run stopped.
    EXPECT_EQ(frame("function draw(gui, cs) window(gui, 'W', function(ui) label(ui, 'again') end) end"), "");
    EXPECT_TRUE(shown("again"));
}

TEST_F(UiModule, LayoutsPlaceTheirItems) {
    // The error raised inside columns is shown in place, so the whole draw still returns "".
    ASSERT_EQ(draw("function draw(gui, cs) window(gui, 'W', function(ui) "
                    "  horizontal(ui, function(row) label(row, 'r1') label(row, 'r2') end) "
                    "  vertical(ui, function(v) label(v, 'v1') label(v, 'v2') end) "
                    "  set_width(ui, 600) "
                    "  columns(ui, 3, function(cols) label(cols[3], 'c3') label(cols[1], 'c1') label(cols[1], 'c1b') "
                    "    error('in columns') end) "
                    "  label(ui, 'below') "
                    "end) end"),
              "");
    const auto r1 = items("r1").front(), r2 = items("r2").front();
    // Items in a horizontal row sit side by side with equal tops. Items in a vertical stack share
    // a left edge and follow one another downward.
    EXPECT_GT(r2.min_x, r1.max_x);
    EXPECT_EQ(r2.min_y, r1.min_y);
    const auto v1 = items("v1").front(), v2 = items("v2").front();
    EXPECT_EQ(v2.min_x, v1.min_x);
    EXPECT_GT(v2.min_y, v1.max_y);
    const auto c1 = items("c1").front(), c1b = items("c1b").front(), c3 = items("c3").front();
    // With width 600 split into 3 columns, the third column begins roughly 400 pixels in. Being
    // more than 300 to the right proves cols[3] drew there even though it was called first.
    EXPECT_GT(c3.min_x, c1.min_x + 300.0f) << "the third handle draws in the rightmost column";
    EXPECT_EQ(c3.min_y, c1.min_y) << "columns start level";
    EXPECT_GT(c1b.min_y, c1.max_y);
    const auto failure = items("[columns]: ").front();
    // The failure label follows c1 and c1b in the first column, sharing their left edge.
    EXPECT_EQ(failure.min_x, c1.min_x) << "a failure shows in the first column";
    // The parent layout continues below the taller of the columns, including the failure label's
    // column.
    EXPECT_GT(items("below").front().min_y, std::max(failure.max_y, c3.max_y)) << "the parent moves past the columns";
}

// The handle of an enclosing region stays valid while a nested callback runs: it draws after
// what the nested region drew so far, and the layout goes on after both.
TEST_F(UiModule, AnOuterHandleDrawsInsideANestedCallback) {
    // 'outer' is drawn through the window's handle while the row callback is still running. The
    // same pattern is then tried inside a scroll area and inside a column's vertical.
    ASSERT_EQ(draw("function draw(gui, cs) window(gui, 'W', function(ui) "
                    "  horizontal(ui, function(row) label(row, 'r1') label(ui, 'outer') label(row, 'r2') end) "
                    "  label(ui, 'after') "
                    "  vertical_scroll(ui, Vec2(0, 40), function(s) label(s, 'scrolled') label(ui, 'past scroll') end) "
                    "  columns(ui, 2, function(cols) vertical(cols[1], function(v) label(v, 'v') "
                    "    label(cols[2], 'c2') end) end) "
                    "end) end"),
              "");
    const auto r1 = items("r1").front(), r2 = items("r2").front(), outer = items("outer").front();
    // The outer label starts at the window's left edge below r1, and r2 carries on in the row at
    // r1's top.
    EXPECT_EQ(outer.min_x, r1.min_x) << "in the window's own layout, at its left";
    EXPECT_GT(outer.min_y, r1.max_y) << "below what the row drew";
    EXPECT_EQ(r2.min_y, r1.min_y) << "the row goes on where it was";
    EXPECT_GT(r2.min_x, r1.max_x);
    EXPECT_GT(items("after").front().min_y, outer.max_y);
    const auto scrolled = items("scrolled").front(), past = items("past scroll").front();
    // A label drawn through ui from inside the scroll area lands below that area, not within it.
    EXPECT_GT(past.min_y, scrolled.max_y) << "below the scroll area, not over it";
    const auto v = items("v").front(), c2 = items("c2").front();
    EXPECT_GT(c2.min_x, v.max_x) << "the second column's handle draws in the second column";
    EXPECT_EQ(c2.min_y, v.min_y);

    // From inside a tooltip, which is a window of its own, into the window that shows it.
    const char* source =
        "function draw(gui, cs, s) window(gui, 'W', AlignLeftTop(Vec2(10, 10)), function(ui) "
        "  local r = inventory_slot(ui, s, false, '', '', cs) "
        "  show_tooltip_ui(r, function(t) label(t, 'tip text') label(ui, 'from the tip') end) "
        "end) end";
    // The tooltip is a window of its own, so the extra frame after draw lets both it and the main
    // window settle before anything is measured.
    draw(source, stack(2));
    ASSERT_EQ(frame(source, stack(2)), "");
    // 'from the tip' was drawn through the outer window's handle from inside the tooltip callback,
    // so it appears below the slot in the main window.
    const auto slot = items("2x Stone").front(), from_tip = items("from the tip").front();
    EXPECT_EQ(from_tip.min_x, slot.min_x);
    EXPECT_GT(from_tip.min_y, slot.max_y);
}

// set_width bounds the region on both sides: text wraps at it, and a narrow content still makes
// the region that wide.
TEST_F(UiModule, SetWidthWrapsTextAndWidensTheRegion) {
    // Narrow's contents must fit within 100 pixels. Wide's contents, only 'hi', must still be 300
    // pixels across.
    ASSERT_EQ(draw("function draw(gui, cs) window(gui, 'Narrow', AlignLeftTop(Vec2(0, 0)), function(ui) "
                    "  set_width(ui, 100) label(ui, 'the quick brown fox jumps over the lazy dog') end) "
                    "window(gui, 'Wide', AlignLeftTop(Vec2(0, 300)), function(ui) set_width(ui, 300) label(ui, 'hi') "
                    "end) end"),
              "");
    const auto wrapped = items("the quick").front();
    // The sentence wraps to fewer than 100 pixels yet stays wider than 50, and is at least three
    // 18-point lines tall.
    EXPECT_LE(wrapped.max_x - wrapped.min_x, 100.0f);
    EXPECT_GT(wrapped.max_x - wrapped.min_x, 50.0f);
    EXPECT_GE(wrapped.max_y - wrapped.min_y, 3 * 18.0f) << "several lines of the 18-point text";
    ImGuiWindow* narrow = window("Narrow");
    ImGuiWindow* wide = window("Wide");
    ASSERT_TRUE(narrow && wide);
    // ContentSize measures the region itself: at most 100 for Narrow, widened to at least 300 for
    // Wide.
    EXPECT_LE(narrow->ContentSize.x, 100.0f);
    EXPECT_GE(wide->ContentSize.x, 300.0f);
}

// `horizontal` centres its items on the row's height; `horizontal_top` puts them at its top.
TEST_F(UiModule, RowsCentreOrTopAlignTheirItems) {
    // Both rows pair a selection slot with a label. horizontal should centre the label against the
    // slot, and horizontal_top should align their tops.
    ASSERT_EQ(draw("function draw(gui, cs) window(gui, 'W', function(ui) "
                    "  horizontal(ui, function(row) selection_slot(row, 5, 'a', '', false, cs) label(row, 'centred') end) "
                    "  horizontal_top(ui, function(row) selection_slot(row, 5, 'b', '', false, cs) label(row, 'top') end) "
                    "end) end"),
              "");
    const auto a = items("a").front(), centred = items("centred").front();
    const auto b = items("b").front(), top = items("top").front();
    // The slot is exactly kSlotSize tall, and the label's centre must lie within one pixel of the
    // slot's centre.
    EXPECT_EQ(a.max_y - a.min_y, ui::kSlotSize);
    EXPECT_NEAR(centre_y(centred), centre_y(a), 1.0f);
    EXPECT_EQ(top.min_y, b.min_y);
    EXPECT_GT(centred.min_x, a.max_x);
    EXPECT_GT(top.min_x, b.max_x);
}

// show_tooltip_ui shows its tooltip beside the widget whatever the pointer does.
TEST_F(UiModule, ShowTooltipUiStandsBesideItsWidget) {
    // The tooltip has no hover condition, so the slot in its top-left window should get it on
    // every frame.
    const char* source =
        "function draw(gui, cs, s) window(gui, 'W', AlignLeftTop(Vec2(100, 100)), function(ui) "
        "  local r = inventory_slot(ui, s, false, '', '', cs) "
        "  show_tooltip_ui(r, function(t) label(t, 'beside') end) "
        "end) end";
    // One pointer position is on screen away from the slot and the other is far off screen.
    // Neither should move the tooltip.
    for (auto [x, y] : {std::pair{1200.0f, 700.0f}, std::pair{-1.0e9f, -1.0e9f}}) {
        pointer(x, y);
        // Three frames per pointer position: the two from draw, then the measured one.
        draw(source, stack(3));
        ASSERT_EQ(frame(source, stack(3)), "");
        const auto slot = items("3x Stone").front();
        ASSERT_TRUE(shown("beside")) << x;
        const auto tip = items("beside").front();
        // The tooltip starts at most 30 pixels right of the slot's right edge, with its top within
        // 20 pixels of the slot's top.
        EXPECT_GE(tip.min_x, slot.max_x) << "to the right of the slot";
        EXPECT_LT(tip.min_x, slot.max_x + 30.0f);
        EXPECT_NEAR(tip.min_y, slot.min_y, 20.0f);
    }
}

// Spacing set on one row must not carry over to the next row.
TEST_F(UiModule, ItemSpacingStaysInsideItsRegion) {
    const char* source =
        "function draw(gui, cs) window(gui, 'W', function(ui) "
        "  horizontal(ui, function(row) row.item_spacing = Vec2(40, 0) label(row, 'a') label(row, 'b') end) "
        "  horizontal(ui, function(row) label(row, 'c') label(row, 'd') end) "
        "end) end";
    ASSERT_EQ(draw(source), "");
    const float wide = items("b").front().min_x - items("a").front().max_x;
    const float usual = items("d").front().min_x - items("c").front().max_x;
    // The gap between a and b equals the 40 pixels that were set. The following row keeps a gap
    // smaller than 40.
    EXPECT_FLOAT_EQ(wide, 40.0f);
    EXPECT_LT(usual, 40.0f);
    // item_spacing can only be written. Reading it fails inside the callback, so frame returns ""
    // and the window shows its failure label.
    EXPECT_EQ(frame("function draw(gui, cs) window(gui, 'W', function(ui) local s = ui.item_spacing end) end"), "");
    EXPECT_TRUE(shown("[Window UI]: ")) << "reading the write-only property fails in the callback";
}

// Tint components are linear floats turned into sRGB bytes. 0.5 becomes 188, as the sRGB curve
// gives about 0.735 × 255. Out-of-range values clamp, so 2 and -1 give 255 and 0.
TEST_F(UiModule, TintedLabelsUseSrgbBytes) {
    struct Row {
        float r, g, b, a;
        ImU32 expected;
    };
    for (const Row& row : {Row{1, 0, 0, 1, IM_COL32(255, 0, 0, 255)}, Row{0.5f, 0.5f, 0.5f, 1, IM_COL32(188, 188, 188, 255)},
                           Row{2, -1, 0, 1, IM_COL32(255, 0, 0, 255)}}) {
        ASSERT_EQ(draw("function draw(gui, cs, r, g, b, a) window(gui, 'W', function(ui) "
                        "label(ui, 'tinted', tint(r, g, b, a)) end) end",
                        static_cast<double>(row.r), static_cast<double>(row.g), static_cast<double>(row.b),
                        static_cast<double>(row.a)),
                  "");
        // The tinted label must produce at least one vertex carrying exactly the expected packed
        // colour.
        EXPECT_TRUE(painted(row.expected)) << row.r << " " << row.g;
    }
}

// Clicks are read per button on the release frame; a kept Response is a plain value.
TEST_F(UiModule, ResponsesReportWhichButtonClicked) {
    // Each query adds a label, so the set of labels drawn shows which buttons the last frame
    // reported.
    const char* source =
        "function draw(gui, cs, s) window(gui, 'W', AlignLeftTop(Vec2(10, 10)), function(ui) "
        "  local r = inventory_slot(ui, s, false, '', '', cs) "
        "  if clicked(r) then label(ui, 'primary') end "
        "  if secondary_clicked(r) then label(ui, 'secondary') end "
        "  if middle_clicked(r) then label(ui, 'middle') end "
        "  if hovered(r) then label(ui, 'hovered') end "
        "end) end";
    // The stack is copied into every call, so what the script receives stays the same from frame
    // to frame.
    const ItemStack s = stack(5);
    ASSERT_EQ(draw(source, s), "");
    const auto slot = items("5x Stone").front();
    // names is indexed by button number, matching the argument order pointer takes.
    const char* names[] = {"primary", "secondary", "middle"};
    for (int button = 0; button < 3; ++button) {
        SCOPED_TRACE(names[button]);
        // The sequence is a hover frame, a press frame, then the release frame. Clicks are
        // reported only on release, which is why the checks come after the third frame.
        pointer(centre_x(slot), centre_y(slot));
        frame(source, s);
        EXPECT_TRUE(shown("hovered"));
        pointer(centre_x(slot), centre_y(slot), button);
        frame(source, s);
        pointer(centre_x(slot), centre_y(slot));
        frame(source, s);
        // Exactly one of the three click labels appears, the one for the button that was pressed.
        for (int other = 0; other < 3; ++other) EXPECT_EQ(shown(names[other]), other == button) << names[other];
    }
}

// Inside add_enabled with false, the slot is disabled but still notices the pointer.
TEST_F(UiModule, DisabledGroupsTakeNoInputButKnowThePointer) {
    const char* source =
        "function draw(gui, cs, s) window(gui, 'W', function(ui) add_enabled(ui, false, function(group) "
        "  local r = inventory_slot(group, s, false, '', '', cs) "
        "  on_hover_ui(r, function(t) label(t, 'enabled pop-up') end) "
        "  on_disabled_hover_ui(r, function(t) label(t, 'disabled pop-up') end) "
        "  if hovered(r) then label(group, 'hovered') end "
        "  if contains_pointer(r) then label(group, 'contains') end "
        "end) end) end";
    const ItemStack s = stack(5);
    draw(source, s);
    const auto slot = items("5x Stone").front();
    // The recorded item shows the slot was drawn disabled.
    EXPECT_FALSE(slot.enabled);
    pointer(centre_x(slot), centre_y(slot));
    ASSERT_EQ(frame(source, s), "");
    // Over a disabled slot, contains_pointer is true while hovered is false, and only the disabled
    // hover pop-up opens.
    EXPECT_TRUE(shown("contains"));
    EXPECT_FALSE(shown("hovered"));
    EXPECT_TRUE(shown("disabled pop-up"));
    EXPECT_FALSE(shown("enabled pop-up"));
}

// Rows of ten; the highlighted slot only in its own inventory; a click names the slot and button.
TEST_F(UiModule, ContainerDrawsRowsAndReportsClicks) {
    // Twenty-five slots, with every even index holding i+1 stones. So slot 12 holds 13 stones and
    // slot 13 is empty.
    std::vector<std::optional<ItemStack>> inventory(25);
    for (std::size_t i = 0; i < inventory.size(); i += 2) inventory[i] = stack(static_cast<std::uint32_t>(i + 1));
    const char* source =
        "function draw(gui, cs, inv, selected, index) window(gui, 'W', function(ui) "
        "  local r = container(ui, inv, selected, index, cs) "
        "  if r ~= nil then label(ui, 'click ' .. r.inventory_index .. ' ' .. r.slot_index .. ' ' .. "
        "tostring(r.using_primary)) end "
        "end) end";
    // The selection names slot 3 of inventory 1. With 1 passed as this container's index, the
    // highlight should be drawn.
    ASSERT_EQ(draw(source, inventory, SlotRef{1, 3, true}, std::int64_t{1}), "");
    const auto slots = items("");
    std::vector<ui::ItemRecord> grid;
    // Only widgets exactly kSlotSize wide count as slots, which filters out labels and the
    // window's other items.
    for (const auto& r : slots)
        if (r.max_x - r.min_x == ui::kSlotSize) grid.push_back(r);
    ASSERT_EQ(grid.size(), 25u);
    for (std::size_t i = 0; i < grid.size(); ++i) {
        // Rows of ten with no gap between slots: slot 12 sits at column 2, row 1, that is
        // kSlotSize × 2 right and kSlotSize × 1 down from slot 0.
        EXPECT_FLOAT_EQ(grid[i].min_x, grid[0].min_x + static_cast<float>(i % 10) * ui::kSlotSize) << i;
        EXPECT_FLOAT_EQ(grid[i].min_y, grid[0].min_y + static_cast<float>(i / 10) * ui::kSlotSize) << i;
    }
    // The selected texture is drawn once while the container's index is 1, and not at all once the
    // index is 0 and no longer matches.
    EXPECT_EQ(draws_of(kSelectedTexture), 1);
    draw(source, inventory, SlotRef{1, 3, true}, std::int64_t{0});
    EXPECT_EQ(draws_of(kSelectedTexture), 0);

    // A secondary click on slot 12 and a primary one on empty slot 13.
    for (auto [button, slot, expected] : {std::tuple{1, grid[12], "click 3 12 false"},
                                          std::tuple{0, grid[13], "click 3 13 true"}}) {
        // Press, then release with the pointer still there, in a container given index 3 and no
        // selection. A secondary click gives using_primary false.
        pointer(centre_x(slot), centre_y(slot), button);
        frame(source, inventory, std::optional<SlotRef>{}, std::int64_t{3});
        pointer(centre_x(slot), centre_y(slot));
        frame(source, inventory, std::optional<SlotRef>{}, std::int64_t{3});
        EXPECT_TRUE(shown(expected)) << expected;
    }

    // An empty table yields nil and draws no slot backgrounds.
    EXPECT_EQ(draw("function draw(gui, cs) window(gui, 'W', function(ui) "
                    "assert(container(ui, {}, nil, 0, cs) == nil) end) end"),
              "");
    EXPECT_EQ(draws_of(kSlotTexture), 0);
    // Elements that are not stacks are empty slots.
    ASSERT_EQ(frame("function draw(gui, cs, s) window(gui, 'W', function(ui) container(ui, {s, nil, 5, s}, nil, 0, cs) "
                    "end) end",
                    stack(2)),
              "");
    // Only the two real stacks are drawn as stone. The nil and the 5 are recorded as empty slots
    // whose text starts with "slot".
    EXPECT_EQ(items("2x Stone").size(), 2u);
    EXPECT_EQ(items("slot").size(), 2u);
}

// A filled slot shows its item (icon, count, tooltip); an empty one its background and hint.
TEST_F(UiModule, InventorySlotShowsBackgroundAndHintOnlyWhenEmpty) {
    // The background 'Background:Test' and the hint apply only while the slot is empty.
    const char* source =
        "function draw(gui, cs, s) window(gui, 'W', function(ui) "
        "inventory_slot(ui, s, false, 'Background:Test', 'Put a stone here', cs) end) end";
    ASSERT_EQ(draw(source, stack(7)), "");
    // A filled slot draws the stone icon and never the background.
    EXPECT_EQ(draws_of(kStoneIcon), 1);
    EXPECT_EQ(draws_of(kBackgroundIcon), 0);
    const auto slot = items("7x Stone").front();
    // Hovering adds the item's tooltip, whose header repeats "7x Stone".
    pointer(centre_x(slot), centre_y(slot));
    frame(source, stack(7));
    EXPECT_EQ(items("7x Stone").size(), 2u) << "the slot and its tooltip's header";

    // An empty slot draws the background once and a tip block carrying the hint.
    ASSERT_EQ(draw(source, std::optional<ItemStack>{}), "");
    EXPECT_EQ(draws_of(kStoneIcon), 0);
    EXPECT_EQ(draws_of(kBackgroundIcon), 1);
    EXPECT_TRUE(shown("TooltipIcon:Kestrunia")) << "the hint's tip block";
    // With no background and no hint, an empty slot draws neither.
    ASSERT_EQ(draw("function draw(gui, cs) window(gui, 'W', function(ui) inventory_slot(ui, nil, false, '', '', cs) "
                    "end) end"),
              "");
    EXPECT_EQ(draws_of(kBackgroundIcon), 0);
    EXPECT_FALSE(shown("TooltipIcon:Kestrunia"));
}

// Red marks a cost row only when the available amount is short. Rows of 3 of 5, 5 of 5 and -1 of 5
// expect red, not red and not red.
TEST_F(UiModule, CostRowsAreRedOnlyWhenShort) {
    // Red and green are the module's own colour constants, found by exact vertex match.
    const ImU32 red = ui::kCostShortColour, green = ui::kProductColour;
    struct Row {
        std::int64_t available, required;
        bool red;
    };
    for (const Row& row : {Row{3, 5, true}, Row{5, 5, false}, Row{-1, 5, false}}) {
        ASSERT_EQ(draw("function draw(gui, cs, a, r) window(gui, 'W', function(ui) "
                        "cost_tooltip(ui, a, r, TextureIdentifier('StoneIcon:Test'), 'Stone', cs) end) end",
                        row.available, row.required),
                  "");
        EXPECT_EQ(painted(red), row.red) << row.available;
        EXPECT_FALSE(painted(green));
    }
    // The -1 count is shown as 4294967295, its low 32 bits read as unsigned, next to the required
    // 5.
    EXPECT_TRUE(shown("5(4294967295)")) << "a negative count shows as its low 32 bits";
    // product_tooltip paints green. The number 5 is not an icon, so the missing icon is drawn in
    // its place.
    ASSERT_EQ(draw("function draw(gui, cs) window(gui, 'W', function(ui) product_tooltip(ui, 4, 0, 5, 'Planks', cs) "
                    "end) end"),
              "");
    EXPECT_TRUE(painted(green));
    EXPECT_TRUE(shown("MissingIcon:Kestrunia")) << "a non-icon draws the missing icon";
}

// render_grabbed_slot is called on the gui outside the window, after the window's callback has
// finished.
TEST_F(UiModule, HeadingSelectionSlotTipAndGrabbedStackDraw) {
    ASSERT_EQ(draw("function draw(gui, cs, s) window(gui, 'W', function(ui) "
                    "  heading(ui, TextureIdentifier('StoneIcon:Test'), 'Crafting', '', cs) "
                    "  local r = selection_slot(ui, 5, 'x4', 'Pick me', true, cs) "
                    "  tip(ui, 'Hello', cs) "
                    "  draw_icon(ui, TextureIdentifier('Nothing:Test'), Vec2(10, 10), cs) "
                    "end) render_grabbed_slot(gui, false, s, cs) end",
                    stack(5)),
              "");
    EXPECT_TRUE(shown("Crafting"));
    EXPECT_TRUE(shown("x4"));
    // The selection slot passed true as selected, so the selected background is drawn exactly
    // once.
    EXPECT_EQ(draws_of(kSelectedTexture), 1);
    // The unknown 'Nothing:Test' icon adds no stone draw. The two stone draws come from the
    // heading and the grabbed stack.
    EXPECT_EQ(draws_of(kStoneIcon), 2) << "the heading and the grabbed stack";
}

// Texts of any length are drawn (the GUI indexes a window's vertices with 16 bits, and would abort
// on a text drawn in one piece), and are laid out whole.
TEST_F(UiModule, LongTextsDrawWithoutOverflowingTheGui) {
    // About 22,000 characters, made by repeating a sentence and then trimming to the exact length.
    std::string text;
    while (text.size() < 22000) text += "the quick brown fox jumps over the lazy dog ";
    text.resize(22000);
    // A copy of the stone prefab carrying the long description, so the shared stone stays
    // unchanged.
    auto item = std::make_shared<ItemPrefab>(*stone);
    item->description = text;
    const ItemStack described{item, 1, {}};
    // Laying out this much text is real work: a loaded machine may need more than a handler's time.
    engine->set_run_limits(EngineOptions::for_handlers().instruction_budget, std::chrono::seconds(10));
    const char* source =
        "function draw(gui, cs, text, s) window(gui, 'W', AlignLeftTop(Vec2(10, 10)), function(ui) "
        "  local r = inventory_slot(ui, s, false, '', '', cs) "
        "  columns(ui, 2, function(cols) label(cols[1], text) tip(cols[2], text, cs) end) "
        "  show_tooltip_ui(r, function(t) label(t, text) end) "
        "end) end";
    // The long text is drawn four ways at once: a column label, a tip, a custom tooltip and, once
    // hovered, the item's own description.
    ASSERT_EQ(draw(source, text, described), "");
    const auto slot = items("1x Stone").front();
    pointer(centre_x(slot), centre_y(slot));  // the item's own tooltip with its description
    // Three frames with the pointer over the slot, giving the tooltips time to open and lay out.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(frame(source, text, described), "");
    EXPECT_EQ(items("1x Stone").size(), 2u) << "the slot and its tooltip's header";
    ui::ContextScope scope(gui.context());
    const ImDrawData* data = ImGui::GetDrawData();
    // Every draw list stays under 65,536 vertices, the most its 16-bit indices can address.
    for (int i = 0; i < data->CmdListsCount; ++i) EXPECT_LT(data->CmdLists[i]->VtxBuffer.Size, 1 << 16) << i;
    // Laid out whole: the column's label is hundreds of lines high.
    const auto labels = items("the quick");
    ASSERT_FALSE(labels.empty());
    // More than a hundred 18-point lines, which shows the label was laid out whole.
    EXPECT_GT(labels.front().max_y - labels.front().min_y, 100 * 18.0f);
}

// A callback that fails the same way frame after frame prints once (again after it went away),
// cut to a readable length; its label shows in every frame.
TEST_F(UiModule, RepeatedFailuresArePrintedOnceAndCut) {
    // The failing source raises its message argument, and the fine one draws an empty window.
    const char* failing = "function draw(gui, cs, m) window(gui, 'W', function(ui) error(m) end) end";
    const char* fine = "function draw(gui, cs, m) window(gui, 'W', function(ui) end) end";
    struct Step {
        const char* source;
        const char* message;
        bool printed;
    };
    // "one" prints the first time and then stays quiet. "two" prints. After a frame without the
    // failure, "two" prints again.
    const Step steps[] = {{failing, "one", true}, {failing, "one", false}, {failing, "one", false},
                          {failing, "two", true}, {fine, "", false},       {failing, "two", true}};
    int n = 0;
    for (const Step& step : steps) {
        ASSERT_EQ(frame(step.source, std::string(step.message)), "");
        EXPECT_EQ(printed.empty(), !step.printed) << "step " << n;
        // This compares pointers, which works because steps holds the same two string literals.
        if (step.source == failing) {
            EXPECT_TRUE(shown("[Window UI]: ")) << "step " << n;
        }
        ++n;
    }
    // A loaded machine may take longer than a handler's time to copy a large error about.
    engine->set_run_limits(EngineOptions::for_handlers().instruction_budget, std::chrono::seconds(10));
    // The message is 8 MiB of 'x'. Both the printed text and the label must be cut below 5000
    // characters, and the printed text mentions the bytes left out.
    ASSERT_EQ(frame(failing, std::string(8 << 20, 'x')), "");
    EXPECT_LT(printed.size(), 5000u);
    EXPECT_NE(printed.find("more bytes"), std::string::npos);
    ASSERT_TRUE(shown("[Window UI]: "));
    EXPECT_LT(items("[Window UI]: ").front().text.size(), 5000u);
}

// Drawing slots costs the run: an inventory of the most slots a world gives stops at the run's
// budget or time limit, as any costly call does, long before all of it is drawn.
TEST_F(UiModule, AHugeContainerStopsAtTheRunLimits) {
    using std::chrono::milliseconds;
    // One row for each limit, with the other limit set too high to be reached first.
    struct Row {
        const char* name;
        std::uint64_t budget;
        milliseconds time_limit;
        const char* error;
    };
    const milliseconds handler_limit = EngineOptions::for_handlers().time_limit;
    // The budget row allows 1,000,000 instructions and ten seconds. The time row allows 2^60
    // instructions and the handler's time limit.
    const Row rows[] = {{"budget", 1'000'000, milliseconds(10'000), "instruction budget"},
                        {"time", std::uint64_t{1} << 60, handler_limit, "time limit"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        engine->set_run_limits(row.budget, row.time_limit);
        // Thread CPU time leaves out time spent waiting, so a loaded machine does not fail the
        // check.
        const auto cpu = thread_cpu_time();
        const std::string error =
            frame("function draw(gui, cs, s) local inv = {} for i = 1, 65536 do inv[i] = s end "
                  "window(gui, 'W', function(ui) container(ui, inv, nil, 0, cs) end) end",
                  stack(1));
        const auto used = thread_cpu_time() - cpu;
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
        // The run must stop before every slot has been drawn.
        EXPECT_LT(items("1x Stone").size(), 65536u);
        // The usual margin of a stopped run: sanitizers make everything several times slower.
        if (row.time_limit == handler_limit) EXPECT_LT(used, handler_limit + milliseconds(50 + 400));
    }
}

// The grab lives in the entity's metadata; clicks that name no slot change nothing.
TEST_F(UiModule, EntityTransferKeepsTheGrabInTheEntity) {
    // Builds an entity, with an inventory stored under "State:Inventory" only when slots are
    // given.
    auto make = [&](std::optional<Inventory> slots) {
        Entity e;
        if (slots) e.metadata.set("State:Inventory", MetaData::inventory(std::move(*slots)));
        return EntityCell::make(std::move(e));
    };
    // Six slots, with a stack of 10 in slot 4.
    Inventory slots(6);
    slots[4] = stack(10);
    const EntityCell entity = make(slots);
    auto script = make_compiled_script("./mods/test/t.lua", "function click(at, e) entity_transfer(at, e) end");
    auto click = [&](const EntityCell& e, SlotRef at) {
        // Each transfer call itself must succeed, even a click that changes nothing.
        ASSERT_TRUE(engine->call<void>(*script.value(), "click", at, entity_handle(e)));
    };
    auto grab = [&](const EntityCell& e) -> std::optional<SlotRef> {
        // The grab is read from "State:SelectedSlot". No value there means nothing is held.
        if (const SlotRef* s = e.borrow()->metadata.get_as<SlotRef>("State:SelectedSlot")) return *s;
        return std::nullopt;
    };
    // This dereference assumes the entity has an inventory, which is true of every entity it is
    // called on.
    auto inventory = [&](const EntityCell& e) { return *e.borrow()->metadata.get_as<Inventory>("State:Inventory"); };

    // The first click on slot 4 records the grab and moves no items. A second click on the same
    // slot releases it.
    click(entity, {0, 4, true});
    EXPECT_EQ(grab(entity), (SlotRef{0, 4, true}));
    EXPECT_EQ(inventory(entity), slots);
    click(entity, {0, 4, true});
    EXPECT_EQ(grab(entity), std::nullopt);

    click(entity, {0, 4, true});
    // Inventory 1, slot 6 (one past the last of six) and slot -1 all fall outside, so the
    // inventory stays as it was.
    for (SlotRef outside : {SlotRef{1, 0, true}, SlotRef{0, 6, true}, SlotRef{0, -1, false}}) click(entity, outside);
    EXPECT_EQ(inventory(entity), slots) << "clicks outside the inventory move nothing";
    // A secondary click on empty slot 0 moves one item from the grabbed slot 4, leaving 1 in slot
    // 0 and 10 − 1 = 9 in slot 4.
    click(entity, {0, 0, false});
    EXPECT_EQ(inventory(entity)[0]->quantity, 1u);
    EXPECT_EQ(inventory(entity)[4]->quantity, 9u);

    // A grab whose stack is gone is simply released.
    entity.borrow_mut()->metadata.set("State:SelectedSlot", MetaData::slot_ref({0, 40, true}));
    click(entity, {0, 2, true});
    EXPECT_EQ(grab(entity), std::nullopt);

    // An entity with no metadata at all stays empty after a click: neither an inventory nor a grab
    // is created.
    const EntityCell bare = make(std::nullopt);
    click(bare, {0, 0, true});
    EXPECT_TRUE(bare.borrow()->metadata.empty()) << "no inventory: nothing is created";
}

}  // namespace
}  // namespace kest::modules
