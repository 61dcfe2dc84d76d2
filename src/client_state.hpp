#pragma once
// Everything the client holds while a world is shown: its replica of the host's game state, the
// one transport to the host, the playback clock with the buffered updates, chat, the other
// players' looks, the camera, and (when there is a GPU) the world's renderer. Also the GUI and
// frame values that client-side scripts are handed.
//
// The client is a pure follower: every change of its replica comes from the host, as the whole
// world (the world download) or as one partial world per host tick, applied when the playback
// clock reaches its tick. Player input leaves the client only as actions. Nothing the host sends
// is trusted: messages come through the transport's bounded decoders, a bad update entry or world
// download is skipped with a line, and a lost connection asks once for the disconnection notice.
//
// The client state lives in a single-thread shared cell (`ClientStateCell`) on the main thread.
// Every client-side handler receives that same cell as `client_state`; the dispatcher passes it on
// without borrowing it, and senders hold no borrow of it while a handler runs.
//
// This header names no window, GL or GUI type, so that everything but drawing runs headless.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assets/identifier.hpp"
#include "action_target.hpp"
#include "assets/asset_builders.hpp"
#include "assets/meta_data.hpp"
#include "assets/voxel.hpp"
#include "assets/voxel_location.hpp"
#include "assets/voxel_rotation.hpp"
#include "menus/system_menu_state.hpp"
#include "partial_world.hpp"
#include "render/camera.hpp"
#include "time_sync.hpp"
#include "util/shared_cell.hpp"
#include "voxel_render_command.hpp"

namespace kest {

struct ModelDrawList;
class ClientResources;
class InputState;
class NetworkTransport;
class GBuffer;
struct ClientGraphics;
namespace gl {
struct RenderTarget;
}
namespace ui {
class Gui;
}

// The immediate-mode GUI's context as scripts pass it around: a cheap shared handle. Only the GUI
// layer knows what it points at (in the game, the frame's ui::GuiLease); everything else hands it on.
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

// One line of chat as received: the sender's player id (none for the host's replies and
// notices), the text and when it arrived.
struct ChatEntry {
    std::optional<std::string> sender;
    std::string text;
    std::chrono::steady_clock::time_point received;
};

// Another player's look, turned into textures ("UGC_<player>_PROFILE", "UGC_<player>_SKIN"). A
// picture that did not decode has no texture; the player is then shown with the defaults.
struct Personalization {
    std::string name;
    std::shared_ptr<const Texture> pfp;
    std::shared_ptr<const Texture> skin;
};

struct PersonalizationMessage;
// The textures of a look received from the host. The pictures are decoded again here, within the
// sizes the host checks (8 x 8 and 64 x 64): a host that sent anything else gets no texture for
// that picture, and a line.
Personalization load_personalization(const PersonalizationMessage& message, ClientResources& resources,
                                     const std::string& player);

// What a client is made of besides its renderer.
struct ClientSetup {
    std::shared_ptr<const Assets> assets;
    std::shared_ptr<ClientResources> resources;  // null: an empty store
    std::string player_id;                       // "STEAM_" followed by the decimal id
    std::string persona_name;                    // the name sent with the own look
    std::unique_ptr<NetworkTransport> transport;
    std::string world_name;  // names the empty replica until the world download replaces it
    // Where "customization/PlayerPFP.png" and the base mod's defaults are looked for.
    std::filesystem::path root = ".";
};

struct ClientState;
using ClientStateCell = SharedCell<ClientState>;

struct ClientState {
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kMaxChatHistory = 20;
    // As much as the host takes in one chat line.
    static constexpr std::size_t kMaxChatInputBytes = 512;
    // What the overlay keeps of one received line: a host's help text fits, a runaway one is cut.
    static constexpr std::size_t kMaxChatLineBytes = 4096;
    static constexpr std::size_t kMaxEventsPerUpdate = 100;
    // A frame longer than half a second takes this many events per second of it: twice what the
    // host sends (one update a tick), so that a client below two frames a second catches up instead
    // of falling further behind with every frame, and a kick or a lost connection still shows soon.
    static constexpr double kCatchUpEventsPerSecond = 200.0;
    // The face ring of the game's client, in face words: 384 MiB. At the largest render distance
    // (16) a view of natural terrain holds about 11 million faces; a range is meshed again once it
    // falls 25/128 of the ring (19.7 million faces) behind the ring's cursor, so that whole view
    // is uploaded once and then stays put. Twice this was the first plan, but a software GL driver
    // commits the whole buffer at once, and every client state has one.
    static constexpr std::uint64_t kGameFaceRingCapacity = 100'663'296;

    // The replica game state (its world and the shared assets) and the chunk render records that
    // applying an update writes.
    ReplicaClient replica;
    // The local player's identifier: its entity is found through the replica's player mapping.
    std::string local_player;
    // Voxels to draw outside the chunk meshes (construct previews). The next world pass draws
    // the whole list and leaves it empty; a frame without a world pass drops it.
    VoxelRenderCommands render_commands;

    std::shared_ptr<const Assets> assets;
    std::shared_ptr<ClientResources> resources;
    std::unique_ptr<NetworkTransport> transport;  // null: actions and chat go nowhere
    std::string persona_name;
    std::filesystem::path root = ".";
    TimeSync time_sync;
    std::vector<OnlinePlayer> online_players;
    std::deque<ChatEntry> chat_history;  // oldest first, at most kMaxChatHistory
    std::optional<std::string> chat_input;  // present while the chat line is open
    std::optional<std::string> kick_reason;
    // A system menu the client asks the screen driver to open (Paused or Disconnected).
    std::optional<SystemMenuState> requested_menu;
    std::unordered_map<std::string, Personalization> personalizations;
    Camera camera;
    // The player is free to play: no script window open and the chat line closed.
    bool controlling = false;
    // The world's renderer; null headless.
    std::unique_ptr<ClientGraphics> graphics;
    // Set when the installation is broken (a default picture of the base mod cannot be read):
    // the game cannot go on.
    std::optional<std::string> fatal_error;

    ClientState();
    ClientState(ReplicaClient replica, std::string local_player);
    ~ClientState();
    ClientState(ClientState&&) noexcept;
    ClientState& operator=(ClientState&&) noexcept;

    const GameStateCell& game_state() const { return replica.game_state; }

    // A new client with an empty replica (`World::new` of the world name, seed 0), the clock
    // stopped, chat and looks empty, the camera at the origin; headless, or drawing with `graphics`.
    static ClientStateCell create(ClientSetup setup);
    static ClientStateCell create(ClientSetup setup, std::unique_ptr<ClientGraphics> graphics);

    // Sends `action` with `metadata` to the host. Borrows the client state exclusively, so the
    // caller must not hold a borrow of it (BorrowError otherwise).
    static void send_action(const ClientStateCell& client, ActionTarget target, std::string action,
                            const MetaDataContainer& metadata);

    // Once per in-game frame, before the GUI pass: pumps the transport, takes the field of view
    // from the settings, runs the player's input (only while no system menu is open and the
    // player's entity exists in the replica), moves the playback clock on, handles at most 100
    // network events and applies every buffered update that is due. Nothing happens while the
    // client state is borrowed.
    static void on_update(const ClientStateCell& client, InputState& input, bool system_menu_open,
                          double frame_seconds, Clock::time_point now = Clock::now());

    // Empties the replica's changed-chunk set and removed-entity list (rendering used them), then
    // handles at most 100 network events.
    // `frame_seconds`: how long the frame took, which sets how many events it takes (see above).
    void process_messages(Clock::time_point now = Clock::now(), double frame_seconds = 0.0);

    // Draws the world into `frame`: sky, texture animation, the player entity's observe event,
    // light propagation, the G-buffer (chunks, render events, queued voxels), lighting, blur and
    // composition; then the chat overlay. Without graphics or a G-buffer (null) only the observe
    // event and the overlay happen. `gui` (may be null) is the frame's GUI, inside its pass.
    static void on_frame(const ClientStateCell& client, const gl::RenderTarget& frame, GBuffer* gbuffer,
                         ui::Gui* gui);

    // The playback position between the replica's tick and the next, in [0, 1).
    double frame_interpolate() const;
    // The entity the local player controls in the replica, when it exists there.
    std::optional<EntityId> player_entity() const;
};

// A client with nothing but a replica and a player id (tests of the script steps).
inline ClientStateCell make_client_state(GameStateCell replica, std::string local_player) {
    return ClientStateCell::make(ReplicaClient{std::move(replica), {}}, std::move(local_player));
}

// The chat line being typed, after one frame's edits (InputState::edits) in their order: each
// piece of typed text appended when it is valid UTF-8 (it is dropped otherwise), one character
// removed per backspace; then characters removed from the end until it is at most `max_bytes`
// long. Never leaves half a character.
void edit_chat_line(std::string& line, std::string_view edits, std::size_t max_bytes);

// `text` without white space at either end.
std::string_view trim_chat_line(std::string_view text);

}  // namespace kest
