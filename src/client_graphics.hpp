#pragma once
// The client's world renderer on the GPU: the chunk meshes in their face ring with the meshing
// workers, the light volume with its settings, and the objects the frame's passes share. The
// client state holds one while it has a GPU; `ClientState::on_frame` drives it.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include "lighting.hpp"
#include "render/chunk_renderer.hpp"
#include "render/model_renderer.hpp"
#include "render/passes.hpp"

namespace kest {

struct ClientGraphics {
    ChunkRenderer chunks;
    Lighting lighting;  // no volumes until the first frame makes them at the requested size
    LightingSettings lighting_settings;
    PassResources passes;
    ModelRenderer models;  // the models client scripts draw
    // Problems already printed: a missing shader is reported once, not every frame.
    std::set<std::string> reported;

    // A face ring of `face_capacity` faces (face_ring_capacity of the render distance in the game) and
    // `mesh_threads` meshing workers (0: one per processor). Needs a current GL context.
    static std::variant<std::unique_ptr<ClientGraphics>, std::string> create(std::uint64_t face_capacity,
                                                                            unsigned mesh_threads = 0);

    // Prints `text` unless it was printed before; gives whether it printed.
    bool report_once(const std::string& text);
};

}  // namespace kest
