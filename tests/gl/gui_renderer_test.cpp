// The game's GUI renderer on a real OpenGL context: a script window whose inventory needs more
// vertices than 16-bit indices reach is laid out in parts at vertex offsets and painted.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "assets/item.hpp"
#include "client_resources.hpp"
#include "client_state.hpp"
#include "game_state.hpp"
#include "gl/framebuffer.hpp"
#include "gl/texture.hpp"
#include "modules/client_handles.hpp"
#include "modules/mod.hpp"
#include "modules/ui.hpp"
#include "support/gl_fixture.hpp"
#include "support/gl_gui_backend.hpp"
#include "world.hpp"

using namespace kest;

namespace {

// Empty subclass so this suite runs on the GlTest fixture.
class GuiRendererTest : public test::GlTest {};

// A 4x4 texture with all 64 bytes set to 255, so anything drawn with it comes out opaque white.
gl::Texture white_texture() {
    auto texture = std::get<gl::Texture>(gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Rgba8, 4, 4}));
    const std::vector<std::uint8_t> white(4 * 4 * 4, 255);
    EXPECT_TRUE(texture.upload_rgba8(white));
    return texture;
}

TEST_F(GuiRendererTest, AScriptContainerOfSixteenThousandStacksDrawsAFrame) {
    // The raw pointer is kept after Gui takes ownership so the test can still read the backend's
    // attached flag while gui lives.
    auto* backend = new test::GlGuiBackend();
    ui::Gui gui{std::unique_ptr<ui::GuiBackend>(backend)};
    // Recording is on so that gui.items() holds the item records searched after painting.
    gui.set_recording(true);
    ASSERT_TRUE(backend->attached);
    {
        ui::ContextScope scope(gui.context());
        // Without RendererHasVtxOffset, ImGui cannot split one window's draw list past 65536
        // vertices under 16-bit indices, and the large container below needs that split.
        EXPECT_TRUE(ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset);
    }

    const gl::Texture slot = white_texture(), icon = white_texture();
    auto table = std::make_shared<ClientResourceTable>();
    table->gui_textures[TextureIdentifier("SlotBackground:Kestrunia")] = slot.id();
    table->gui_textures[TextureIdentifier("StoneIcon:Test")] = icon.id();
    // A one-world replica and a client state whose resource table maps the slot background and the
    // stone icon to white textures, so both paint white.
    GameStateCell replica = make_game_state(World::create("Replica", 1), std::make_shared<const Assets>());
    ClientStateCell client = make_client_state(replica, "STEAM_5");
    client.borrow_mut()->resources = table;
    auto stone = std::make_shared<ItemPrefab>();
    stone->identifier = ItemIdentifier("Stone:Test");
    stone->name = "Stone";
    stone->icon = TextureIdentifier("StoneIcon:Test");
    stone->stack_size = 64;

    auto engine = modules::create_execution_engine(modules::EngineOptions::for_handlers());
    // Software rendering and sanitizers are slow; the run limits are not what is tested here.
    engine->set_run_limits(std::uint64_t{1} << 40, std::chrono::seconds(120));
    // The script fills a 16000-entry table with the same stack and draws it as one container in
    // window W. That many slots pushes the window's vertex count past 1 << 16.
    auto script = modules::make_compiled_script(
        "./mods/test/ui.lua",
        "function draw(gui, cs, s) local inv = {} for i = 1, 16000 do inv[i] = s end "
        "window(gui, 'W', function(ui) container(ui, inv, nil, 0, cs) end) end");
    ASSERT_TRUE(script);
    // Runs one GUI pass that calls the script's draw and returns the engine's error text, which is
    // empty on success.
    auto frame = [&] {
        std::string error;
        gui.run_pass([&] {
            auto lease = std::make_shared<ui::GuiLease>(ui::GuiLease{&gui});
            auto result = engine->call<void>(*script.value(), "draw", GuiContext{lease},
                                             modules::client_state_handle(client), ItemStack{stone, 1, {}});
            // The lease is cleared after the call, so anything the script kept of its GuiContext
            // no longer reaches gui once the pass has ended.
            lease->gui = nullptr;
            if (!result) error = result.error();
        });
        return error;
    };
    ASSERT_EQ(frame(), "");  // a new window measures itself first
    ASSERT_EQ(frame(), "");

    {
        ui::ContextScope scope(gui.context());
        const ImDrawList* list = ImGui::FindWindowByName("W")->DrawList;
        // More than 65536 vertices and at least one command with a non-zero VtxOffset show that
        // the list was drawn in parts.
        EXPECT_GT(list->VtxBuffer.Size, 1 << 16);
        unsigned int highest_offset = 0;
        for (const ImDrawCmd& cmd : list->CmdBuffer) highest_offset = std::max(highest_offset, cmd.VtxOffset);
        EXPECT_GT(highest_offset, 0u);
    }

    // A 1280x720 target cleared to opaque black is bound while gui.paint draws, and the default
    // framebuffer is restored afterwards.
    auto colour = std::get<gl::Texture>(gl::Texture::create({gl::TextureKind::Tex2D, gl::TextureFormat::Rgba8, 1280, 720}));
    const gl::Texture* colours[] = {&colour};
    auto target = std::get<gl::Framebuffer>(gl::Framebuffer::create(colours, nullptr));
    target.clear_color(0, 0.0f, 0.0f, 0.0f, 1.0f);
    target.target().bind();
    gui.paint();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);

    // The first slot is painted white (its background and the stone's icon), the screen beside
    // the window stays black.
    const auto pixels = colour.read_rgba8();
    auto pixel = [&](float x, float y) {
        // GUI y grows downward while the read-back rows start at the bottom, so the row is 719 -
        // y. Each pixel is 4 bytes, and only RGB is compared.
        const auto row = static_cast<std::size_t>(719.0f - y), column = static_cast<std::size_t>(x);
        const std::size_t at = (row * 1280 + column) * 4;
        return std::vector<std::uint8_t>(pixels.begin() + static_cast<std::ptrdiff_t>(at),
                                         pixels.begin() + static_cast<std::ptrdiff_t>(at + 3));
    };
    // The first slot's record is found by its text, 1x Stone, for a stack of one. Its centre must
    // be white, while (2, 2) lies outside the window and stays black.
    const auto slots = std::find_if(gui.items().begin(), gui.items().end(),
                                    [](const ui::ItemRecord& r) { return r.text == "1x Stone"; });
    ASSERT_NE(slots, gui.items().end());
    EXPECT_EQ(pixel((slots->min_x + slots->max_x) / 2, (slots->min_y + slots->max_y) / 2),
              (std::vector<std::uint8_t>{255, 255, 255}));
    EXPECT_EQ(pixel(2.0f, 2.0f), (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
