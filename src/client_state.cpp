/*
 * Runs the client's per-frame logic over a ClientStateCell. on_update pumps the transport, turns
 * bindings into chat editing or an "Input" action for the local player's entity, and sends that
 * action only after its first borrow has ended. It then drains network events and applies the
 * partial world updates that the time sync releases as ticks come due. process_messages handles
 * connection, disconnection, world downloads, partial updates, pauses, kicks, chat and
 * personalizations, with a cap on events per frame. The chat typing and trimming helpers are free
 * functions with no state.
 */
#include "client_state.hpp"

#include <algorithm>
#include <array>
#include <iostream>

#include "assets/mod.hpp"
#include "assets/setting.hpp"
#include "bytehelper.hpp"
#include "client_graphics.hpp"
#include "client_resources.hpp"
#include "input.hpp"
#include "networking/transport.hpp"
#include "util/overloaded.hpp"
#include "util/utf8.hpp"

namespace kest {

namespace {

const SettingIdentifier fov_setting("FOV:Kestrunia");
const SettingIdentifier sensitivity_setting("MouseSensitivity:Kestrunia");
const SettingIdentifier pause_binding("PauseMenu:Kestrunia");
const SettingIdentifier open_chat_binding("OpenChat:Kestrunia");
const SettingIdentifier send_chat_binding("SendChat:Kestrunia");
const SoundIdentifier chat_sound("ChatNotification:Kestrunia");

// A binding and the metadata key set, as a tag, in the Input action when it fires.
struct InputTag {
    SettingIdentifier binding;
    const char* key;
};
// Sent while the binding is held.
const std::array<InputTag, 9> held_inputs = {{
    {SettingIdentifier("Forward:Kestrunia"), "Input:Forward"},
    {SettingIdentifier("Back:Kestrunia"), "Input:Back"},
    {SettingIdentifier("Left:Kestrunia"), "Input:Left"},
    {SettingIdentifier("Right:Kestrunia"), "Input:Right"},
    {SettingIdentifier("Sprint:Kestrunia"), "Input:Sprint"},
    {SettingIdentifier("Crouch:Kestrunia"), "Input:Crouch"},
    {SettingIdentifier("Jump:Kestrunia"), "Input:Jump"},
    {SettingIdentifier("PrimaryAction:Kestrunia"), "Input:Primary"},
    {SettingIdentifier("SecondaryAction:Kestrunia"), "Input:Secondary"},
}};
// Sent in the frame in which the binding went down.
const std::array<InputTag, 5> pressed_inputs = {{
    {SettingIdentifier("CameraCycle:Kestrunia"), "Input:CameraCycle"},
    {SettingIdentifier("Pipette:Kestrunia"), "Input:Pipette"},
    {SettingIdentifier("Flip:Kestrunia"), "Input:Flip"},
    {SettingIdentifier("BuildMenu:Kestrunia"), "Input:BuildMenu"},
    {SettingIdentifier("InventoryMenu:Kestrunia"), "Input:InventoryMenu"},
}};
// Quickbar0 to Quickbar9; the index is the slot number sent as Input:Quickbar.
const std::array<SettingIdentifier, 10> quickbar_bindings = [] {
    std::array<SettingIdentifier, 10> out;
    for (std::size_t n = 0; n < out.size(); ++n) out[n] = SettingIdentifier("Quickbar" + std::to_string(n) + ":Kestrunia");
    return out;
}();

// The bindings and settings of one frame's input, read through the client's assets. A missing
// setting reads as a binding that is never pressed.
class Bindings {
public:
    // Keeps a reference to the frame's input, so it must not outlive that InputState.
    Bindings(const Assets* assets, const InputState& input) : assets_(assets), input_(input) {}
    bool held(const SettingIdentifier& id) const { return with(id, [&](const Setting& s) { return input_.get_bind(s); }); }
    bool down(const SettingIdentifier& id) const {
        return with(id, [&](const Setting& s) { return input_.get_binding_down(s); });
    }
    bool released(const SettingIdentifier& id) const {
        return with(id, [&](const Setting& s) { return input_.get_binding_up(s); });
    }
    // A real number from a float or integer setting.
    std::optional<double> number(const SettingIdentifier& id) const {
        auto setting = assets_ ? assets_->get_setting(id) : nullptr;
        if (!setting) return std::nullopt;
        if (auto f = setting->get_float()) return *f;
        if (auto i = setting->get_integer()) return static_cast<double>(*i);
        return std::nullopt;
    }

private:
    template <typename F>
    bool with(const SettingIdentifier& id, F&& f) const {
        // Null assets or a missing setting give false without calling f.
        auto setting = assets_ ? assets_->get_setting(id) : nullptr;
        return setting && f(*setting);
    }
    const Assets* assets_;
    const InputState& input_;
};

// An entity whose cell cannot be borrowed counts as busy, as does one with Interacting or OpenMenu
// state; either one stops the player controlling.
bool entity_busy(const EntityCell& entity) {
    auto e = entity.try_borrow();
    if (!e) return true;
    const MetaDataContainer& m = e.value()->metadata;
    return m.contains("State:Interacting") || m.contains("State:OpenMenu");
}

// The "Input" action of a frame in which the player is not typing.
MetaDataContainer play_input(const Bindings& b, const InputState& input, double sensitivity) {
    MetaDataContainer m;
    // Only the lowest-numbered quickbar binding down this frame is sent: Quickbar2 and Quickbar5
    // down together send 2.
    for (std::uint64_t n = 0; n < quickbar_bindings.size(); ++n) {
        if (b.down(quickbar_bindings[n])) {
            m.set("Input:Quickbar", MetaData::u64(n));
            break;
        }
    }
    for (const InputTag& t : held_inputs)
        if (b.held(t.binding)) m.set(t.key, MetaData::tag());
    for (const InputTag& t : pressed_inputs)
        if (b.down(t.binding)) m.set(t.key, MetaData::tag());
    // The pointer moves the head only while the window has the focus.
    const Vec2d delta = input.focused ? input.mouse_delta : Vec2d{};
    // Scaled by the sensitivity and 0.2: a delta of 10 at sensitivity 1.0 gives 2.0.
    m.set("Input:HeadLookX", MetaData::f64(delta.x * sensitivity * 0.2));
    m.set("Input:HeadLookY", MetaData::f64(delta.y * sensitivity * 0.2));
    return m;
}

}  // namespace

// ---- chat typing ----------------------------------------------------------------------------------

void edit_chat_line(std::string& line, std::string_view edits, std::size_t max_bytes) {
    // The edits are runs of typed text separated by backspace markers. Each run is appended only
    // when it is valid UTF-8 and is otherwise dropped whole; each marker then removes the line's
    // last whole character. For example, "ab" with edits c, backspace, backspace, d goes "abc",
    // "ab", "a", "ad".
    while (!edits.empty()) {
        const std::size_t cut = std::min(edits.find(InputState::kBackspaceEdit), edits.size());
        const std::string_view typed = edits.substr(0, cut);
        if (is_valid_utf8(typed)) line.append(typed);
        if (cut < edits.size() && !line.empty()) line.resize(line.size() - utf8_last_char_length(line));
        // With no marker left, cut equals the size, so the whole rest is removed and the loop
        // ends.
        edits.remove_prefix(std::min(cut + 1, edits.size()));
    }
    // Cut to at most max_bytes, ending on a character boundary.
    line.resize(utf8_prefix_length(line, max_bytes));
}

std::string_view trim_chat_line(std::string_view text) {
    // Empty or all-whitespace text gives an empty view; otherwise "  hi \n" gives "hi". The result
    // points into text.
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// ---- the record --------------------------------------------------------------------------------

ClientState::ClientState() = default;
ClientState::ClientState(ReplicaClient replica_, std::string local_player_)
    : replica(std::move(replica_)), local_player(std::move(local_player_)) {}
ClientState::~ClientState() = default;
ClientState::ClientState(ClientState&&) noexcept = default;
ClientState& ClientState::operator=(ClientState&&) noexcept = default;

// A state with no renderer, as used headless.
ClientStateCell ClientState::create(ClientSetup setup) { return create(std::move(setup), nullptr); }

ClientStateCell ClientState::create(ClientSetup setup, std::unique_ptr<ClientGraphics> graphics) {
    auto cell = ClientStateCell::make();
    auto c = cell.borrow_mut();
    c->graphics = std::move(graphics);
    // A world at tick 0 under the setup's name; a world download later replaces the world inside
    // this same cell.
    c->replica.game_state = make_game_state(World(std::move(setup.world_name), 0), setup.assets);
    c->local_player = std::move(setup.player_id);
    c->assets = std::move(setup.assets);
    c->resources = setup.resources ? std::move(setup.resources) : std::make_shared<ClientResourceTable>();
    c->transport = std::move(setup.transport);
    c->persona_name = std::move(setup.persona_name);
    c->root = std::move(setup.root);
    return cell;
}

// Nothing when the world is busy, the local player has no mapping or maps to no entity, or that
// entity is no longer in the world.
std::optional<EntityId> ClientState::player_entity() const {
    auto g = replica.game_state.try_borrow();
    if (!g) return std::nullopt;
    const World& world = g.value()->world;
    const auto mapped = world.players.find(local_player);
    if (mapped == world.players.end() || !mapped->second) return std::nullopt;
    if (world.entities.find(*mapped->second) == world.entities.end()) return std::nullopt;
    return mapped->second;
}

double ClientState::frame_interpolate() const {
    auto g = replica.game_state.try_borrow();
    // A busy world interpolates as tick 0.
    return time_sync.interpolation(g ? g.value()->world.tick : 0);
}

void ClientState::send_action(const ClientStateCell& client, ActionTarget target, std::string action,
                              const MetaDataContainer& metadata) {
    // Borrows the cell mutably, so no caller may hold a borrow of it. The metadata is encoded even
    // when there is no transport and is then dropped.
    auto c = client.borrow_mut();
    ByteListWriter w;
    bytehelper::write_short_metadata(w, metadata);
    if (c->transport)
        c->transport->send(ClientNetworkMessage{ClientNetworkMessage::Action{std::move(target), std::move(action), w.take()}});
}

// ---- the frame's follow-up -------------------------------------------------------------------------

void ClientState::on_update(const ClientStateCell& client, InputState& input, bool system_menu_open,
                            double frame_seconds, Clock::time_point now) {
    std::optional<std::pair<EntityId, MetaDataContainer>> action;
    {
        auto borrowed = client.try_borrow_mut();
        if (!borrowed) return;
        ClientState& c = *borrowed.value();
        const std::uint64_t tick = [&] {
            auto g = c.replica.game_state.try_borrow();
            return g ? g.value()->world.tick : 0;
        }();
        // The transport is processed with the current tick before this frame's input is read.
        if (c.transport) c.transport->process(tick);

        const Bindings bindings(c.assets.get(), input);
        if (auto fov = bindings.number(fov_setting)) c.camera.fov = static_cast<float>(*fov);

        // With the system menu open there is no entity, so no action is sent and controlling keeps
        // its last value.
        std::optional<EntityId> entity = system_menu_open ? std::nullopt : c.player_entity();
        if (entity) {
            EntityCell cell = c.replica.game_state.borrow()->world.get_entity(*entity);
            // Not controlling while the entity is busy or a chat line is open.
            c.controlling = !entity_busy(cell) && !c.chat_input;
            MetaDataContainer metadata;
            std::string_view typed;
            if (bindings.down(pause_binding)) {
                if (c.controlling) {
                    std::cout << "Open paused\n" << std::flush;
                    c.requested_menu = SystemMenuState{SystemMenuState::Paused{}};
                    // The rest of this pass sees no fresh presses, typed text or movement.
                    input.swap();
                } else {
                    // The pause key reaches the entity when the player is not controlling; when
                    // chat is open, the chat branch below cancels the line instead.
                    metadata.set("Input:PauseMenu", MetaData::tag());
                }
            } else if (bindings.down(open_chat_binding) && c.controlling) {
                std::cout << "Open chat\n" << std::flush;
                c.chat_input = std::string();
            } else {
                // Nothing typed in a frame that pressed pause or opened chat reaches the line.
                typed = input.edits;
            }

            if (c.chat_input) {
                if (bindings.down(pause_binding)) {
                    std::cout << "Cancel chat message.\n";
                    c.chat_input.reset();
                } else {
                    // What was typed in the frame that also saw the send key belongs to the line:
                    // at a low frame rate the last letters and the key often share a frame.
                    edit_chat_line(*c.chat_input, typed, kMaxChatInputBytes);
                    // Sent on release rather than press. The line is trimmed and an empty one is
                    // dropped; chat closes even when nothing is sent or there is no transport.
                    if (bindings.released(send_chat_binding)) {
                        const std::string line(trim_chat_line(*std::exchange(c.chat_input, std::nullopt)));
                        if (!line.empty() && c.transport) {
                            std::cout << "Sent chat message.\n" << std::flush;
                            c.transport->send(ClientNetworkMessage{ClientNetworkMessage::Chat{line}});
                        }
                    }
                }
                // While chatting the entity still gets an Input action, but an empty one, so held
                // movement keys stop acting.
                action.emplace(*entity, MetaDataContainer{});
            } else {
                const double sensitivity = bindings.number(sensitivity_setting).value_or(1.0);
                MetaDataContainer frame_input = play_input(bindings, input, sensitivity);
                if (metadata.contains("Input:PauseMenu")) frame_input.set("Input:PauseMenu", MetaData::tag());
                action.emplace(*entity, std::move(frame_input));
            }
        }
    }
    // Sent outside the scope above because send_action takes its own mutable borrow.
    if (action) send_action(client, ActionTarget{action->first}, "Input", action->second);

    auto borrowed = client.try_borrow_mut();
    // When the cell is busy, this frame's time sync, messages and due updates are skipped.
    if (!borrowed) return;
    ClientState& c = *borrowed.value();
    c.time_sync.advance(frame_seconds);
    c.process_messages(now, frame_seconds);
    for (;;) {
        // The tick is read again on each pass because applying an update may change it; the loop
        // stops at the first update that is not due.
        const std::uint64_t tick = c.replica.game_state.borrow()->world.tick;
        auto due = c.time_sync.pop_due(tick);
        if (!due) break;
        PartialWorld::apply(std::move(*due), c.replica);
    }
}

void ClientState::process_messages(Clock::time_point now, double frame_seconds) {
    {
        auto g = replica.game_state.try_borrow_mut();
        if (!g) return;
        // Cleared before events and due updates are handled, so the lists hold only what this
        // update changes; if the world is busy the whole step is skipped.
        g.value()->world.changed_chunks.clear();
        g.value()->world.removed_entities.clear();
    }
    if (!transport) return;
    // At least kMaxEventsPerUpdate, and more after a long frame: a 2-second frame allows 2 ×
    // kCatchUpEventsPerSecond when that is larger. The frame time is capped at an hour.
    const std::size_t limit =
        std::max(kMaxEventsPerUpdate, static_cast<std::size_t>(std::min(frame_seconds, 3600.0) * kCatchUpEventsPerSecond));
    for (std::size_t handled = 0; handled < limit; ++handled) {
        auto event = transport->try_dequeue_event();
        if (!event) break;
        std::visit(
            Overloaded{
                [&](NetworkEvent::Connected&) {
                    std::cout << "Connected\n" << std::flush;
                    // When the player's look cannot be loaded, only the first such error becomes
                    // the fatal error and nothing is sent.
                    auto look = PersonalizationMessage::user_load(persona_name, root);
                    if (auto* error = std::get_if<std::string>(&look)) {
                        if (!fatal_error) fatal_error = *error;
                        return;
                    }
                    transport->send(ClientNetworkMessage{
                        ClientNetworkMessage::Personalization{std::get<PersonalizationMessage>(std::move(look))}});
                },
                [&](NetworkEvent::Disconnected& d) {
                    time_sync.stop();
                    // The host's own words when it said why it let the player go; otherwise what
                    // the transport saw happen.
                    std::string reason = kick_reason                ? std::move(*kick_reason)
                                         : d.reason.empty()         ? std::string("Disconnected from the host.")
                                                                    : std::move(d.reason);
                    kick_reason.reset();
                    // The Disconnected menu is raised through requested_menu, which the game
                    // client hands out once.
                    requested_menu = SystemMenuState{SystemMenuState::Disconnected{std::move(reason)}};
                },
                [&](NetworkEvent::ServerMessage& m) {
                    std::visit(
                        Overloaded{
                            [&](ServerNetworkMessage::WorldDownload& d) {
                                std::cout << "Received world download. Loading...\n" << std::flush;
                                // Without assets the download is ignored.
                                if (!assets) return;
                                auto g = replica.game_state.borrow_mut();
                                // The body is given back as it is read: the world it becomes takes its place.
                                auto loaded = World::load_taking(std::move(d.body), g->world.name, *assets);
                                if (auto* error = std::get_if<std::string>(&loaded)) {
                                    std::cout << "Failed to load world download: " << *error << "\n";
                                    return;
                                }
                                // On a load failure the old world is kept.
                                g->world = std::get<World>(std::move(loaded));
                                // Every mesh and all light were of the old world.
                                replica.chunk_render_records.clear();
                                // Lighting is unsettled so it builds again for the new world.
                                if (graphics) graphics->lighting.unsettle();
                            },
                            [&](ServerNetworkMessage::PartialWorld& p) {
                                // Empty: unchanged since the previous update.
                                if (!p.update.online_players.empty()) online_players = p.update.online_players;
                                // Every partial update is acknowledged with its tick before it is
                                // queued for its due time.
                                transport->send(ClientNetworkMessage{ClientNetworkMessage::TickAck{p.update.tick}});
                                time_sync.server_tick(std::move(p.update), now);
                            },
                            [&](ServerNetworkMessage::Paused&) { time_sync.stop(); },
                            [&](ServerNetworkMessage::Kicked& k) {
                                // The reason is kept for the Disconnected event that follows,
                                // where it takes precedence over the transport's own reason.
                                kick_reason = std::move(k.reason);
                                time_sync.stop();
                            },
                            [&](ServerNetworkMessage::Chat& line) {
                                // Cut to kMaxChatLineBytes on a character boundary; the history
                                // then drops its oldest lines beyond kMaxChatHistory.
                                line.text.resize(utf8_prefix_length(line.text, kMaxChatLineBytes));
                                chat_history.push_back(ChatEntry{std::move(line.sender), std::move(line.text), now});
                                while (chat_history.size() > kMaxChatHistory) chat_history.pop_front();
                                if (auto sound = resources->get_sound(chat_sound)) {
                                    try {
                                        // Played for every received line, including the player's
                                        // own.
                                        sound->play("Chat:Kestrunia");
                                    } catch (const BorrowError&) {
                                        // The player is in use elsewhere this frame: no sound.
                                    }
                                }
                            },
                            [&](ServerNetworkMessage::Personalization& p) {
                                // A newer personalization replaces the older one, and its textures
                                // replace the old ones under the same identifiers.
                                personalizations.insert_or_assign(p.player,
                                                                  load_personalization(p.message, *resources, p.player));
                            },
                        },
                        m.message.kind);
                },
                // Host-side events reach no client.
                [](auto&) {},
            },
            event->kind);
    }
}

}  // namespace kest
