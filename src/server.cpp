#include "server.hpp"

#include <iostream>
#include <limits>
#include <system_error>

#include "assets/item.hpp"  // completes ItemStack for the inventory metadata
#include "assets/setting.hpp"
#include "bytehelper.hpp"
#include "decoration.hpp"
#include "dispatch.hpp"
#include "modules/handles.hpp"
#include "partial_world.hpp"
#include "physics_world.hpp"
#include "spawn.hpp"
#include "terrain.hpp"
#include "util/overloaded.hpp"
#include "util/thread_rng.hpp"
#include "util/utf8.hpp"

namespace kest {

namespace {

constexpr std::string_view kPlayerPrefab = "Player:Kestrunia";
constexpr std::string_view kAutosaveSetting = "AutosaveInterval:Kestrunia";
constexpr std::int64_t kSpawnColumnX = 0;
constexpr std::int64_t kSpawnColumnZ = 0;

}  // namespace

std::string_view LobbyType::visibility_name(Visibility v) {
    switch (v) {
        case Visibility::Private: return "Private";
        case Visibility::FriendsOnly: return "FriendsOnly";
        case Visibility::Public: return "Public";
        case Visibility::Invisible: return "Invisible";
    }
    return "Private";
}

std::optional<std::string> Server::check_content(const Assets& assets) {
    if (!assets.get_entity_prefab(EntityIdentifier(kPlayerPrefab)))
        return "Missing base content: entity '" + std::string(kPlayerPrefab) + "'";
    for (std::string_view id : {kAutosaveSetting, std::string_view("RenderDistance:Kestrunia"),
                                std::string_view("TerrainRate:Kestrunia")}) {
        auto setting = assets.get_setting(SettingIdentifier(id));
        if (!setting || !setting->get_integer()) return "Missing base content: integer setting '" + std::string(id) + "'";
    }
    if (!Chunk::air_variant(assets)) return Chunk::missing_air_message();
    // What world generation needs; checked here so that its absence ends this thread, not the program.
    if (auto terrain = terrain::TerrainContent::resolve(assets); auto* error = std::get_if<std::string>(&terrain)) return *error;
    if (auto decoration = DecorationContent::resolve(assets); auto* error = std::get_if<std::string>(&decoration))
        return *error;
    return std::nullopt;
}

Server::Server(GameStateCell game_state_, std::unique_ptr<NetworkTransport> first_transport,
               std::shared_ptr<SharedManagement> management_, ServerOptions options)
    : game_state(std::move(game_state_)), management(std::move(management_)), options_(std::move(options)) {
    transports.push_back(std::move(first_transport));
    if (options_.make_event_sink) own_sink_ = options_.make_event_sink();
    sink_ = own_sink_ ? own_sink_.get() : &thread_script_events();
}

Server::~Server() = default;

void Server::say(std::string_view text) const {
    if (options_.output) options_.output(text);
    else std::cout << text << std::flush;
}

// ---- one pass ----------------------------------------------------------------------------------

Server::Step Server::step() {
    ScopedEventSink scripts(*sink_);
    if (auto managed = manage()) {
        if (*managed == Step::Stopped) save_world();
        return *managed;
    }
    download_chunks_left_ = kDownloadChunksPerPass;
    downloads_left_ = kDownloadsPerPass;
    process_transports();
    process_messages();
    spawn_players();
    update_dormant();
    GameState::tick(game_state);

    std::vector<OnlinePlayer> online;
    online.reserve(players.size());
    for (const auto& [id, entry] : players) online.push_back(OnlinePlayer{entry.first, entry.second});
    kest::PartialWorld update = [&] {
        auto gs = game_state.borrow_mut();
        kest::PartialWorld p = kest::PartialWorld::create_partial(gs->world, std::move(online), false);
        chunk_records_.note_update(p);
        entity_records_.refresh(gs->world, p.removed_entities);
        p.entities = entity_records_.changed_since(p.tick - 1);
        return p;
    }();
    // A player whose download is sent now gets this tick's update after it; applying an update to
    // the state it came from changes nothing.
    send_downloads();
    // Unchanged lists go empty ("as before"); a player who got its download this pass needs them.
    if (!resend_lists_ && update.players == sent_mapping_) update.players.clear();
    else sent_mapping_ = update.players;
    if (!resend_lists_ && update.online_players == sent_online_) update.online_players.clear();
    else sent_online_ = update.online_players;
    resend_lists_ = false;
    broadcast(ServerNetworkMessage{ServerNetworkMessage::PartialWorld{std::move(update)}});

    if (auto period = autosave_period()) {
        const std::uint64_t tick = game_state.borrow()->world.tick;
        if (tick % *period == 0) save_world();
    }
    was_paused = false;
    return Step::Ticked;
}

std::optional<Server::Step> Server::manage() {
    std::unique_lock lock(management->mutex);
    ServerManagement& m = management->value;
    if (!m.running) return Step::Stopped;
    if (!(m.lobby == lobby)) switch_lobby(m.lobby);
    // The most recently queued kick first.
    while (!m.kicks.empty()) {
        auto [player, reason] = std::move(m.kicks.back());
        m.kicks.pop_back();
        for (auto& transport : transports) transport->kick(player, reason);
    }
    if (!m.paused) return std::nullopt;
    if (!was_paused) broadcast(ServerNetworkMessage{ServerNetworkMessage::Paused{}});
    was_paused = true;
    return Step::Paused;
}

void Server::switch_lobby(const LobbyType& requested) {
    // Players of the transports that go are gone with them: their transports can no longer say so.
    while (transports.size() > 1) {
        const NetworkTransport* leaving = transports.back().get();
        for (auto it = player_transport_.begin(); it != player_transport_.end();) {
            if (it->second != leaving) {
                ++it;
                continue;
            }
            say("Player '" + peer_text(it->first) + "' disconnected.\n");
            forget_player(it->first);
            pending_notices_.push_back(ChatLine{it->first, "*Disconnected.*", false});
            it = player_transport_.erase(it);
        }
        transports.pop_back();
    }
    lobby = requested;
    bool wants_transport = true;
    std::visit(Overloaded{
                   [&](const LobbyType::Offline&) {
                       say("Switched to offline lobby.\n");
                       wants_transport = false;
                   },
                   [&](const LobbyType::Lan&) { say("Starting lan lobby...\n"); },
                   [&](const LobbyType::Steam& s) {
                       say("Starting Steam lobby, type '" + std::string(LobbyType::visibility_name(s.type)) +
                           "', player limit '" + std::to_string(s.max_members) + "'.\n");
                   },
               },
               lobby.kind);
    if (!wants_transport) return;
    std::unique_ptr<NetworkTransport> transport;
    if (options_.lobby_transport) transport = options_.lobby_transport(lobby);
    if (transport) transports.push_back(std::move(transport));
    else say("No transport could be opened for this lobby; only the local player can play.\n");
}

void Server::process_transports() {
    const std::uint64_t tick = game_state.borrow()->world.tick;
    for (auto& transport : transports) transport->process(tick);
}

void Server::broadcast(ServerNetworkMessage message) {
    // Every transport but the last gets a copy; the last takes the message itself.
    for (std::size_t i = 0; i + 1 < transports.size(); ++i) transports[i]->broadcast(message);
    if (!transports.empty()) transports.back()->broadcast(std::move(message));
}

void Server::send_chat_to_player(std::vector<std::unique_ptr<NetworkTransport>>& transports, const std::string& player,
                                 const std::string& text) {
    for (auto& transport : transports)
        transport->send_to_player(player, ServerNetworkMessage{ServerNetworkMessage::Chat{std::nullopt, text}});
}

void Server::spawn_players() {
    std::shared_ptr<const EntityPrefab> prefab;
    std::int64_t render_distance = 0;
    {
        static const SettingIdentifier render_distance_setting{std::string(terrain::kRenderDistanceSetting)};
        auto setting = game_state.borrow()->assets->get_setting(render_distance_setting);
        if (auto value = setting ? setting->get_integer() : std::nullopt) render_distance = *value;
    }
    for (const auto& [id, entry] : players) {
        auto gs = game_state.borrow_mut();
        World& world = gs->world;
        auto [mapping, added] = world.players.try_emplace(id, std::nullopt);
        if (mapping->second) {
            if (EntityCell entity = world.get_entity(*mapping->second)) {
                if (auto e = entity.try_borrow_mut()) {
                    e.value()->metadata.set("PlayerIdentifier", MetaData::string(id));
                    lift_if_stuck(world, id, *e.value(), render_distance);
                }
                continue;
            }
        }
        // Only where nothing will be generated over the player any more, on the terrain rather
        // than a tree top when there is such a place near.
        std::vector<VoxelVariantHandle> ground;
        if (auto terrain = terrain::TerrainContent::resolve(*gs->assets); auto* t = std::get_if<terrain::TerrainContent>(&terrain))
            ground = {t->grass, t->dirt, t->stone, t->floor};
        auto at = spawn::find_ground_spawn(world, kSpawnColumnX, kSpawnColumnZ, render_distance, ground);
        if (!at) continue;
        if (!prefab) prefab = gs->assets->get_entity_prefab(EntityIdentifier(kPlayerPrefab));
        if (!prefab) {
            say("Failed to spawn player! Entity '" + std::string(kPlayerPrefab) + "' is missing.\n");
            return;
        }
        Entity player;
        player.prefab = prefab;
        player.position = *at;
        player.metadata.set("State:Inventory", MetaData::inventory(Inventory(kPlayerInventorySlots)));
        player.metadata.set("PlayerIdentifier", MetaData::string(id));
        mapping->second = world.spawn_entity(std::move(player));
        say("Spawned player for '" + peer_text(id) + "'\n");
    }
}

void Server::lift_if_stuck(World& world, const std::string& player, Entity& entity, std::int64_t render_distance) {
    auto to = spawn::rescue_position(world, entity.position, render_distance);
    if (!to) return;
    const VoxelLocation from = World::entity_cell(entity.position);
    world.unindex_entity(from, entity.id);
    entity.position = *to;
    entity.velocity = glm::dvec3(0.0);
    world.index_entity(World::entity_cell(entity.position), entity.id);
    say("Player '" + peer_text(player) + "' was inside the ground or below the world; moved up to " +
        std::to_string(static_cast<std::int64_t>(to->x)) + ", " + std::to_string(static_cast<std::int64_t>(to->y)) +
        ", " + std::to_string(static_cast<std::int64_t>(to->z)) + ".\n");
}

void Server::forget_player(const std::string& player) {
    players.erase(player);
    std::erase_if(downloads_, [&](const PendingDownload& d) { return d.player == player; });
    dormant_stale_ = true;
}

void Server::update_dormant() {
    if (!dormant_stale_) return;
    dormant_stale_ = false;
    auto gs = game_state.borrow_mut();
    World& world = gs->world;
    world.dormant_entities.clear();
    for (const auto& [id, entity] : world.players)
        if (entity && !players.count(id)) world.dormant_entities.insert(*entity);
}

void Server::send_downloads() {
    while (!downloads_.empty()) {
        const PendingDownload& next = downloads_.front();
        const bool hosting = next.transport == transports.front().get();
        if (!hosting && downloads_left_ == 0) return;
        std::vector<std::uint8_t> body;
        {
            auto gs = game_state.borrow();
            std::size_t unbounded = std::numeric_limits<std::size_t>::max();
            if (!chunk_records_.fill(gs->world, hosting ? unbounded : download_chunks_left_)) return;
            if (auto error = chunk_records_.write_body(gs->world, body)) {
                say("Failed to write the world for '" + peer_text(next.player) + "': " + *error + "\n");
                return;  // tried again next pass
            }
        }
        if (!hosting) --downloads_left_;
        resend_lists_ = true;
        PendingDownload sending = std::move(downloads_.front());
        downloads_.erase(downloads_.begin());
        sending.transport->send_to_player(sending.player,
                                          ServerNetworkMessage{ServerNetworkMessage::WorldDownload{std::move(body)}});
    }
}

// ---- saving ------------------------------------------------------------------------------------

std::optional<std::uint64_t> Server::autosave_period() const {
    std::shared_ptr<const Assets> assets = game_state.borrow()->assets;
    auto setting = assets->get_setting(SettingIdentifier(kAutosaveSetting));
    if (!setting) return std::nullopt;
    auto interval = setting->get_integer();
    // 0 turns autosaves off; a negative interval would never come round.
    if (!interval || *interval <= 0) return std::nullopt;
    const auto units = static_cast<std::uint64_t>(*interval);
    if (units > std::numeric_limits<std::uint64_t>::max() / kTicksPerAutosaveUnit) return std::nullopt;
    return units * kTicksPerAutosaveUnit;
}

bool Server::save_world() {
    if (!autosave_period()) return false;
    auto gs = game_state.borrow();
    const World& world = gs->world;
    if (world.name.empty()) return false;
    auto report = [&](std::optional<std::string> failure) {
        std::unique_lock lock(management->mutex);
        management->value.autosave_failure = std::move(failure);
    };
    std::error_code ec;
    std::filesystem::create_directories(options_.saves_dir, ec);
    std::optional<std::string> error;
    if (ec) error = "The folder '" + options_.saves_dir.string() + "' cannot be made: " + ec.message();
    else error = world.save_file(std::string(kAutosavePrefix) + world.name, options_.saves_dir);
    if (error) {
        say("Autosave failed: " + *error + "\n");
        report(std::move(error));
        return false;
    }
    report(std::nullopt);
    say("Autosaved on tick " + std::to_string(world.tick) + "\n");
    return true;
}

// ---- messages ----------------------------------------------------------------------------------

void Server::process_messages() {
    Intake intake;
    intake.chat = std::move(pending_notices_);
    pending_notices_.clear();

    // What earlier passes deferred goes first, so each player's messages keep their order.
    for (auto it = backlog_.begin(); it != backlog_.end();) {
        const std::string player = it->first;
        auto& queue = it->second;
        std::size_t& count = intake.handled[player];
        while (!queue.empty() && count < kMaxMessagesPerPlayer) {
            Deferred d = std::move(queue.front());
            queue.pop_front();
            ++count;
            handle_message(player, std::move(d.message), d.hosting, intake);
        }
        it = queue.empty() ? backlog_.erase(it) : std::next(it);
    }

    for (std::size_t i = 0; i < transports.size(); ++i) {
        std::size_t handled = 0;
        for (std::size_t taken = 0; handled < kMaxEventsPerTransport && taken < kMaxTakenPerTransport; ++taken) {
            auto event = transports[i]->try_dequeue_event();
            if (!event) break;
            take_event(std::move(*event), i, intake, handled);
        }
    }

    for (const ChatLine& line : intake.chat) handle_chat(line);
    for (const auto& [player, look] : intake.looks) handle_look(player, look);
}

void Server::take_event(NetworkEvent event, std::size_t transport, Intake& intake, std::size_t& handled) {
    std::visit(Overloaded{
                   [&](NetworkEvent::PlayerConnected& e) {
                       ++handled;
                       say("Player '" + peer_text(e.player) + "' connected\n");
                       players.insert_or_assign(e.player, std::pair{e.player, 0.0f});
                       player_transport_[e.player] = transports[transport].get();
                       // Sent now when it is ready, else at the end of a later pass.
                       downloads_.push_back(PendingDownload{e.player, transports[transport].get()});
                       send_downloads();
                       dormant_stale_ = true;
                       intake.chat.push_back(ChatLine{e.player, "*Connected.*", false});
                   },
                   [&](NetworkEvent::PlayerDisconnected& e) {
                       ++handled;
                       if (e.reason.empty()) say("Player '" + peer_text(e.player) + "' disconnected.\n");
                       else say("Player '" + peer_text(e.player) + "' disconnected: " + peer_text(e.reason, 256) + "\n");
                       forget_player(e.player);
                       player_transport_.erase(e.player);
                       intake.chat.push_back(ChatLine{e.player, "*Disconnected.*", false});
                   },
                   [&](NetworkEvent::ClientMessage& e) {
                       // Acknowledgements carry nothing the host uses: they cost no share of the pass.
                       if (std::holds_alternative<ClientNetworkMessage::TickAck>(e.message.kind)) return;
                       const bool hosting = transport == 0;
                       std::size_t& count = intake.handled[e.player];
                       if (count >= kMaxMessagesPerPlayer || backlog_.count(e.player)) {
                           defer(e.player, std::move(e.message), hosting, intake);
                           return;
                       }
                       ++count;
                       ++handled;
                       handle_message(e.player, std::move(e.message), hosting, intake);
                   },
                   [&](auto&) { ++handled; },  // client-side events mean nothing here
               },
               event.kind);
}

void Server::defer(const std::string& player, ClientNetworkMessage message, bool hosting, Intake& intake) {
    auto& queue = backlog_[player];
    if (queue.size() >= kMaxBacklogPerPlayer) {
        if (!intake.overflow_reported[player]) {
            say("Too many messages from '" + peer_text(player) + "'; dropping what does not fit.\n");
            intake.overflow_reported[player] = true;
        }
        return;
    }
    queue.push_back(Deferred{std::move(message), hosting});
}

void Server::handle_message(const std::string& player, ClientNetworkMessage message, bool hosting, Intake& intake) {
    std::visit(Overloaded{
                   [&](ClientNetworkMessage::Action& a) {
                       std::shared_ptr<const Assets> assets = game_state.borrow()->assets;
                       ByteCursorReader reader(std::move(a.metadata));
                       auto metadata = bytehelper::read_short_metadata(reader, "v3", *assets);
                       if (!metadata || reader.remaining() != 0) {
                           say("Dropped action '" + peer_text(a.action) + "' from '" + peer_text(player) +
                               "': its metadata does not decode.\n");
                           return;
                       }
                       GameState::handle_action(game_state, player, a.target, a.action, *metadata);
                   },
                   [&](ClientNetworkMessage::TickAck&) {},
                   [&](ClientNetworkMessage::Chat& c) {
                       intake.chat.push_back(ChatLine{player, std::move(c.text), hosting});
                   },
                   [&](ClientNetworkMessage::Personalization& p) {
                       intake.looks.emplace_back(player, std::move(p.message));
                   },
               },
               message.kind);
}

void Server::handle_chat(const ChatLine& line) {
    // Before commands too: a command line is echoed and may be quoted in the reply.
    if (line.text.size() > kMaxChatBytes) {
        send_chat_to_player(transports, line.player, "Chat message too long, max length 512 characters.");
        return;
    }
    if (!line.text.empty() && line.text.front() == '/') {
        handle_command(line);
        return;
    }
    broadcast(ServerNetworkMessage{ServerNetworkMessage::Chat{line.player, line.text}});
}

void Server::handle_command(const ChatLine& line) {
    const std::string_view rest = std::string_view(line.text).substr(1);
    send_chat_to_player(transports, line.player, line.text);
    const std::string_view word = chat_commands::command_word(rest);
    std::string reply;
    if (word == "help") {
        reply = chat_commands::help_text();
    } else if (word == "ponder" || word == "trivia") {
        const auto& texts = word == "ponder" ? chat_commands::ponder_texts() : chat_commands::trivia_texts();
        reply = texts[thread_rng().next_u64() % texts.size()];
    } else if ((word == "exec" || word == "execute") && line.hosting) {
        // Everything after the word, with the white space that separates them.
        reply = run_script(rest.substr(word.size()));
    } else {
        reply = "Invalid command: '" + std::string(word) + "'";
    }
    send_chat_to_player(transports, line.player, reply);
}

std::string Server::run_script(std::string_view text) {
    try {
        std::unique_ptr<modules::Engine> engine =
            options_.make_command_engine ? options_.make_command_engine()
                                         : modules::create_execution_engine(modules::EngineOptions::for_command());
        if (!engine) return "The script engine could not be started.";
        const modules::GameStateHandle handle = modules::game_state_handle(game_state);
        auto fill = [&](lua_State* L, int env) {
            modules::Conv<modules::GameStateHandle>::push(L, handle);
            lua_setfield(L, env, "game_state");
        };
        const modules::FnRef<void(lua_State*, int)> scope(fill);
        auto result = engine->eval(text, "=command", &scope);
        return result ? result.value() : result.error();
    } catch (const std::exception& e) {
        return std::string("The script could not run: ") + e.what();
    }
}

void Server::handle_look(const std::string& player, const PersonalizationMessage& look) {
    if (!PersonalizationMessage::is_validate(look)) {
        send_chat_to_player(transports, player, "Personalizations couldn't be loaded. Please ensure they are valid.");
        return;
    }
    personalizations.insert_or_assign(player, look);
    broadcast(ServerNetworkMessage{ServerNetworkMessage::Personalization{player, look}});
    for (const auto& [other, entry] : players) {
        auto stored = personalizations.find(other);
        if (stored == personalizations.end()) continue;
        for (auto& transport : transports)
            transport->send_to_player(player,
                                      ServerNetworkMessage{ServerNetworkMessage::Personalization{other, stored->second}});
    }
}

}  // namespace kest
