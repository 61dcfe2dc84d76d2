// The client's frame: the world's passes in their order, with the scripts' steps between them, and
// the chat overlay last.
#include <imgui.h>

#include <iostream>
#include <limits>

#include "assets/mod.hpp"
#include "assets/setting.hpp"
#include "client_events.hpp"
#include "client_graphics.hpp"
#include "client_resources.hpp"
#include "play_menus/chat.hpp"
#include "render/gbuffer.hpp"
#include "render/gl_client_sink.hpp"
#include "render/model_renderer.hpp"
#include "ui/gui.hpp"

namespace kest {

namespace {

const ShaderIdentifier sky_shader("Skybox:Kestrunia");
const ShaderIdentifier final_shader("FinalBlit:Kestrunia");
const ShaderIdentifier lighting_shader("Lighting:Kestrunia");
const ShaderIdentifier blur_shader("Blur:Kestrunia");
const ShaderIdentifier chunk_shader("ChunkVoxelStandard:Kestrunia");
const ShaderIdentifier voxel_shader("WorldVoxelStandard:Kestrunia");
const ShaderIdentifier model_shader("Standard:Kestrunia");
const TextureIdentifier blank_texture("Blank:Kestrunia");
const SettingIdentifier render_distance_setting("RenderDistance:Kestrunia");
const SettingIdentifier multiplayer_debug_setting("MultiplayerDebug:Kestrunia");

// What one frame's world passes draw with. Every world pass needs all of it: without one piece
// (a shader missing from the mods, say) the frame shows no world, and the problem is printed once.
struct WorldPrograms {
    const gl::Program* sky = nullptr;
    const gl::Program* final_blit = nullptr;
    const gl::Program* lighting = nullptr;
    const gl::Program* blur = nullptr;
    const gl::Program* chunks = nullptr;
    const gl::Program* voxels = nullptr;
    const gl::Program* light_step = nullptr;
    const gl::Texture* voxel_textures = nullptr;
    const gl::Buffer* cutout_layers = nullptr;  // optional: opaque layers then draw first
    const gl::Program* models = nullptr;        // optional: no models are drawn without it
    const gl::Texture* blank = nullptr;

    static std::optional<WorldPrograms> find(const ClientResources& r, ClientGraphics& g) {
        WorldPrograms p;
        bool complete = true;
        auto need = [&](const ShaderIdentifier& id, const gl::Program*& into) {
            into = r.program(id);
            if (!into) {
                complete = false;
                g.report_once("Shader '" + id.identifier() + "' is missing: the world is not drawn.");
            }
        };
        need(sky_shader, p.sky);
        need(final_shader, p.final_blit);
        need(lighting_shader, p.lighting);
        need(blur_shader, p.blur);
        need(chunk_shader, p.chunks);
        need(voxel_shader, p.voxels);
        auto have = [&](const void* found, const char* what) {
            if (found) return;
            complete = false;
            g.report_once(std::string(what) + " missing: the world is not drawn.");
        };
        p.light_step = r.lighting_program();
        p.voxel_textures = r.voxel_textures();
        have(p.light_step, "The light propagation program is");
        have(p.voxel_textures, "The voxel textures are");
        p.cutout_layers = r.cutout_layers();
        p.models = r.program(model_shader);
        if (auto blank = r.get_texture(blank_texture); blank && blank->image) p.blank = &blank->image->texture;
        if (!complete) return std::nullopt;
        return p;
    }
};

// Scripts may keep the context; it does not own the GUI, and the frame revokes it as it ends.
struct FrameGuiContext {
    GuiContext context;
    explicit FrameGuiContext(ui::Gui* gui) {
        if (gui) context.context = std::make_shared<ui::GuiLease>(ui::GuiLease{gui});
    }
    ~FrameGuiContext() {
        if (context.context) static_cast<ui::GuiLease*>(context.context.get())->gui = nullptr;
    }
    FrameGuiContext(const FrameGuiContext&) = delete;
    FrameGuiContext& operator=(const FrameGuiContext&) = delete;
};

std::uint64_t world_tick(const ClientState& c) {
    auto g = c.replica.game_state.try_borrow();
    return g ? g.value()->world.tick : 0;
}

std::int64_t render_distance(const Assets* assets) {
    auto setting = assets ? assets->get_setting(render_distance_setting) : nullptr;
    const std::int64_t r = setting ? setting->get_integer().value_or(0) : 0;
    return r < 0 ? 0 : r;
}

std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

void networking_window(const ClientState& c) {
    if (ImGui::Begin("Networking")) {
        for (const std::string& line : c.time_sync.debug_lines(world_tick(c))) ImGui::TextUnformatted(line.c_str());
    }
    ImGui::End();
}

// The G-buffer's contents: chunks, the render events of voxels and entities, the voxels queued
// for this frame (construct previews) with their render events, and the models all those
// handlers drew. The G-buffer is bound and cleared.
void render_world(const ClientStateCell& cell, const GBuffer& gbuffer, const WorldPrograms& programs,
                  const GuiContext& context, ui::Gui* gui) {
    ModelDrawList model_draws;
    const RenderFrame frame{gbuffer.geometry.id(), gbuffer.size.x, gbuffer.size.y, &model_draws};
    std::vector<VoxelLocation> render_voxels;
    VoxelPassInputs inputs;
    {
        auto borrowed = cell.try_borrow_mut();
        if (!borrowed) return;
        ClientState& c = *borrowed.value();
        ClientGraphics& g = *c.graphics;
        const auto* debug = c.assets ? c.assets->get_setting(multiplayer_debug_setting).get() : nullptr;
        if (gui && debug && debug->is_current_toggled_on()) networking_window(c);

        g.chunks.collect(c.replica.chunk_render_records);
        auto world = c.replica.game_state.try_borrow();
        if (!world) return;
        const ChunkDrawList& list =
            g.chunks.plan(world.value()->world, c.replica.chunk_render_records, c.camera, render_distance(c.assets.get()));
        render_voxels = list.render_voxels;
        const FrameMatrices m = FrameMatrices::of(c.camera);
        inputs = VoxelPassInputs{m.projection, m.world_view, programs.voxel_textures, &g.lighting.lighting_out,
                                 programs.cutout_layers, g.lighting_settings.sun_light(), g.lighting.origin};
        gbuffer.geometry.target().bind();
        if (auto error = g.chunks.draw(*programs.chunks, inputs)) g.report_once("Chunk pass refused: " + *error);
    }

    // Models go into the frame's list while the handlers run and are drawn after the last of them.
    const RenderPass pass = send_render_events(cell, frame, context, render_voxels);

    auto borrowed = cell.try_borrow_mut();
    if (!borrowed) return;
    ClientState& c = *borrowed.value();
    ClientGraphics& g = *c.graphics;
    gbuffer.geometry.target().bind();
    const LightingSettings& s = g.lighting_settings;
    for (const VoxelRenderCommand& command : pass.commands) {
        if (!command.voxel) continue;
        const SingleVoxelInputs at{{clamp32(command.location.x), clamp32(command.location.y),
                                    clamp32(command.location.z)},
                                   glm::vec4(command.tint[0], command.tint[1], command.tint[2], command.tint[3]),
                                   command.scale,
                                   s.horizon_color,
                                   s.fog_start,
                                   s.fog_end};
        if (auto error = g.chunks.draw_voxel(*programs.voxels, *command.voxel, inputs, at))
            g.report_once("Voxel pass refused: " + *error);
    }
    if (model_draws.commands.empty()) return;
    if (!programs.models) {
        g.report_once("Shader '" + model_shader.identifier() + "' is missing: models are not drawn.");
        return;
    }
    const ModelFrameInputs model_inputs{inputs.projection,
                                        inputs.view,
                                        programs.models,
                                        programs.blank,
                                        inputs.lighting_map,
                                        inputs.sun_light,
                                        inputs.light_offset,
                                        {[](const Shader& shader) { return &shader.program; },
                                         [](const GpuTexture& texture) { return &texture.texture; }}};
    g.models.draw(model_draws, model_inputs);
}

// One line of text in the middle of the window, over everything (the GUI frame must be open).
void loading_line(const char* text) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const ImVec2 size = ImGui::CalcTextSize(text);
    ImGui::GetForegroundDrawList()->AddText(ImVec2((display.x - size.x) * 0.5f, (display.y - size.y) * 0.5f),
                                            IM_COL32(255, 255, 255, 255), text);
}

}  // namespace

std::variant<std::unique_ptr<ClientGraphics>, std::string> ClientGraphics::create(std::uint64_t face_capacity,
                                                                                  unsigned mesh_threads) {
    auto chunks = ChunkRenderer::create(face_capacity, mesh_threads);
    if (auto* error = std::get_if<std::string>(&chunks)) return *error;
    auto passes = PassResources::create();
    if (auto* error = std::get_if<std::string>(&passes)) return *error;
    auto g = std::make_unique<ClientGraphics>();
    g->chunks = std::move(std::get<ChunkRenderer>(chunks));
    g->passes = std::move(std::get<PassResources>(passes));
    auto models = ModelRenderer::create();
    if (auto* error = std::get_if<std::string>(&models)) return *error;
    g->models = std::move(std::get<ModelRenderer>(models));
    return g;
}

bool ClientGraphics::report_once(const std::string& text) {
    if (!reported.insert(text).second) return false;
    std::cout << text << "\n";
    return true;
}

void ClientState::on_frame(const ClientStateCell& cell, const gl::RenderTarget& frame, GBuffer* target, ui::Gui* gui) {
    const FrameGuiContext lease(gui);
    const GuiContext& context = lease.context;
    std::optional<WorldPrograms> programs;
    {
        auto borrowed = cell.try_borrow_mut();
        if (!borrowed) return;
        ClientState& c = *borrowed.value();
        if (c.graphics && target) {
            programs = WorldPrograms::find(*c.resources, *c.graphics);
            if (programs) {
                // The sky of the camera as the previous frame left it.
                const FrameMatrices m = FrameMatrices::of(c.camera);
                const LightingSettings& s = c.graphics->lighting_settings;
                sky_pass(c.graphics->passes, *programs->sky, {m.projection, m.rotation, s.horizon_color, s.zenith_color},
                         frame);
            }
        }
        c.resources->update_animation(world_tick(c));
    }

    // The player's entity script places the camera.
    send_observe(cell, context);

    bool drew_world = false;
    if (programs) {
        GBuffer& gbuffer = *target;
        bool shown = false;
        {
            auto borrowed = cell.try_borrow_mut();
            if (!borrowed) return;
            ClientState& c = *borrowed.value();
            ClientGraphics& g = *c.graphics;
            // From wherever the camera is: the default one when no script has placed it.
            auto world = c.replica.game_state.try_borrow();
            if (world && c.assets) {
                const bool was_settled = g.lighting.settled;
                auto error = g.lighting.update(g.lighting_settings, *c.assets, world.value()->world, c.camera.position,
                                               *programs->light_step, gui != nullptr);
                if (error) g.report_once("Light propagation failed: " + *error);
                if (!was_settled && g.lighting.settled)
                    std::cout << (g.lighting.warm_up_cut_short ? "Light still spreading after " : "Light settled after ")
                              << g.lighting.warm_up_steps << " steps in "
                              << static_cast<long long>(g.lighting.warm_up_seconds * 1000.0) << " ms.\n"
                              << std::flush;
            }
            drew_world = g.lighting.size.x > 0;
            // Until the light has settled round the camera (for a bounded time) the world would
            // show dark: it is drawn, so that meshing and the scripts' render handlers go on, but
            // not shown, and a line says why.
            shown = drew_world && g.lighting.settled;
            if (drew_world && !shown && gui) loading_line("Lighting the world...");
            c.camera.aspect = static_cast<float>(frame.width) / static_cast<float>(std::max(frame.height, 1u));
            gbuffer.begin_geometry();
        }
        if (drew_world) render_world(cell, gbuffer, *programs, context, gui);

        auto borrowed = cell.try_borrow();
        if (!borrowed) return;
        const ClientState& c = *borrowed.value();
        const ClientGraphics& g = *c.graphics;
        if (shown) {
            const FrameMatrices m = FrameMatrices::of(c.camera);
            const LightingSettings& s = g.lighting_settings;
            lighting_pass(g.passes, *programs->lighting,
                          {&g.lighting.lighting_out, s.sun_light(), m.inverse_relative_view, m.inverse_projection},
                          gbuffer);
            blur_pass(g.passes, *programs->blur, gbuffer);
            final_pass(g.passes, *programs->final_blit, gbuffer,
                       {m.inverse_projection, m.inverse_relative_view, s.horizon_color, s.horizon_color, s.fog_start,
                        s.fog_end},
                       frame);
        }
        frame.bind();
    }
    // Without a world pass the queued voxels are dropped, so they cannot pile up frame after frame.
    if (!drew_world)
        if (auto borrowed = cell.try_borrow_mut()) borrowed.value()->render_commands.clear();

    if (gui) play_menus::chat_menu(cell, *gui);
}

}  // namespace kest
