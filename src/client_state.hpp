#pragma once
// The client's in-game state as client-side scripts and the renderer's script pass use it, and the
// GUI and frame values those scripts are handed. Kept free of any window, GL or GUI library so
// that everything here runs headless; the client runtime grows `ClientState` with its own fields.
//
// The client state lives in a single-thread shared cell (`ClientStateCell`) on the main thread.
// Every client-side handler receives that same cell as `client_state`; the dispatcher passes it on
// without borrowing it, and senders hold no borrow of it while a handler runs.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "assets/identifier.hpp"
#include "assets/voxel.hpp"
#include "assets/voxel_location.hpp"
#include "assets/voxel_rotation.hpp"
#include "partial_world.hpp"
#include "util/shared_cell.hpp"
#include "voxel_render_command.hpp"

namespace kest {

struct Model;
struct ModelDrawList;

// The immediate-mode GUI's context as scripts pass it around: a cheap shared handle. Only the GUI
// layer knows what it points at; everything else just hands it on.
struct GuiContext {
    std::shared_ptr<void> context;
    friend bool operator==(const GuiContext& a, const GuiContext& b) { return a.context == b.context; }
};

// The frame being drawn: the multiple-render-target framebuffer over the frame's G-buffer
// textures. It belongs to the frame and does not outlive it.
struct RenderFrame {
    std::uint32_t framebuffer = 0;  // the graphics API's name for it; 0 when headless
    std::uint32_t width = 0, height = 0;
    // Where the model module's draw functions record their draws; the frame draws them into its
    // G-buffer after the render handlers have run (render/model_renderer.hpp). Null: draws are
    // dropped.
    ModelDrawList* model_draws = nullptr;
};

// The handle through which a render handler draws into the frame. Each handler call gets a new
// one that is revoked when the call returns: a script that keeps it (in a table that outlives the
// call, say) holds a dead handle, and using it is a script error instead of a draw into a frame
// that has ended. Copies share the lease, so they die together.
class FrameTarget {
public:
    // Lends `frame` until revoke(); the caller keeps `frame` alive until then.
    static FrameTarget lend(const RenderFrame& frame) {
        FrameTarget t;
        t.lease_ = std::make_shared<Lease>(Lease{&frame});
        return t;
    }
    void revoke() const {
        if (lease_) lease_->frame = nullptr;
    }
    bool valid() const { return lease_ && lease_->frame; }
    // The frame, or null once the lease has ended.
    const RenderFrame* frame() const { return lease_ ? lease_->frame : nullptr; }
    // For natives: the frame, or ScriptError "frame target used outside its render call".
    const RenderFrame& frame_or_throw() const;

    friend bool operator==(const FrameTarget& a, const FrameTarget& b) { return a.lease_ == b.lease_; }

private:
    struct Lease {
        const RenderFrame* frame;
    };
    std::shared_ptr<Lease> lease_;
};

// Revokes a lent frame target when the scope ends, also when the call fails.
class FrameLease {
public:
    explicit FrameLease(const RenderFrame& frame) : target_(FrameTarget::lend(frame)) {}
    ~FrameLease() { target_.revoke(); }
    FrameLease(const FrameLease&) = delete;
    FrameLease& operator=(const FrameLease&) = delete;
    const FrameTarget& target() const { return target_; }

private:
    FrameTarget target_;
};

struct ClientState {
    // The replica game state (its world and the shared assets) and the chunk render records that
    // applying an update writes.
    ReplicaClient replica;
    // The local player's identifier: its entity is found through the replica's player mapping.
    std::string local_player;
    // Voxels to draw in the current frame outside the chunk meshes. The world pass takes the
    // whole list and leaves it empty.
    VoxelRenderCommands render_commands;
    // The loaded model of an identifier, or null (the client asset store's lookup); unset: none.
    std::function<std::shared_ptr<const Model>(const ModelIdentifier&)> find_model;

    const GameStateCell& game_state() const { return replica.game_state; }
};

using ClientStateCell = SharedCell<ClientState>;

inline ClientStateCell make_client_state(GameStateCell replica, std::string local_player) {
    return ClientStateCell::make(ClientState{ReplicaClient{std::move(replica), {}}, std::move(local_player), {}, {}});
}

}  // namespace kest
