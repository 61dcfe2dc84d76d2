#include "server.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <system_error>
#include <utility>

#include "assets/item.hpp"  // completes ItemStack for the inventory metadata
#include "assets/setting.hpp"
#include "assets/unknown_items.hpp"
#include "bytehelper.hpp"
#include "decoration.hpp"
#include "dispatch.hpp"
#include "modules/handles.hpp"
#include "partial_world.hpp"
#include "physics_world.hpp"
#include "spawn.hpp"
#include "terrain.hpp"
#include "util/overloaded.hpp"
#include "util/thread_cpu_clock.hpp"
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
    update_made_ = true;
    send_downloads();
    update_made_ = false;
    // Unchanged lists go empty ("as before"); a player who got its download this pass needs them.
    if (!resend_lists_ && update.players == sent_mapping_) update.players.clear();
    else sent_mapping_ = update.players;
    if (!resend_lists_ && update.online_players == sent_online_) update.online_players.clear();
    else sent_online_ = update.online_players;
    resend_lists_ = false;
    send_update(std::move(update));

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
            say_paced(it->first, Line::Disconnected, "Player '" + peer_text(it->first) + "' disconnected.\n");
            forget_player(it->first);
            pending_notices_.push_back(ChatLine{it->first, "*Disconnected.*", false, Notice::Disconnected});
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

void Server::send_update(PartialWorld update) {
    std::size_t chunk_bytes = 0;
    for (const PartialWorld::ChunkEntry& entry : update.chunks) chunk_bytes += entry.record.size();
    // Each player whose transport keeps a queue for it gets the update whole while it keeps up. One
    // whose transport holds the backlog or more for it (its download is on its way, or it reads
    // slowly) is sent nothing: the update is folded with the others it missed (FoldedUpdates), and
    // once it has room it gets one update that catches it up, in its turn of the owed chunks' hand-out.
    // One who is behind but has room and missed nothing gets, in place of the update's chunks, what
    // it is owed and is handed now, or, when it is handed nothing, the update without chunks: one
    // message shared by all such players.
    enum class Gets { Whole, Own, Shared, Nothing };
    struct Reader {
        const std::string* player;
        const NetworkTransport* via;
        std::size_t room;
        Gets gets;
        FoldedUpdates* folded;  // null: it missed no update
        // Handed only owed chunks that fit its room: one that reads in bursts while something waits
        // for it (a chunk larger than its room goes once nothing waits).
        bool within = false;
    };
    std::vector<Reader> readers;
    std::vector<std::size_t> behind;  // in `readers`, by player id
    for (const auto& [player, via] : player_transport_) {
        const auto waiting = via->waiting_bytes(player);
        if (!waiting) continue;
        const bool bursts = via->reads_in_bursts(player);
        // What the player's link takes at the transport's next pump does not wait: beyond the
        // backlog, a player is handed as much as its link has room for.
        const std::size_t own = bursts ? kBurstBacklog : kUpdateBacklog;
        const std::size_t backlog = own + std::min(via->link_room(player), std::numeric_limits<std::size_t>::max() - own);
        const std::size_t room = backlog - std::min(*waiting, backlog);
        auto owed = owed_.find(player);
        auto folded = folded_.find(player);
        if (folded == folded_.end() && (owed == owed_.end() || owed->second.empty()) && chunk_bytes <= room && room > 0) {
            readers.push_back(Reader{&player, via, room, Gets::Whole, nullptr});
            continue;
        }
        if (owed == owed_.end()) owed = owed_.try_emplace(player).first;
        // A download taken after this update holds it already; one taken earlier in the pass does not.
        const bool holding = std::find(holding_update_.begin(), holding_update_.end(), player) != holding_update_.end();
        if (!holding) owed->second.owe(update.chunks);
        if (folded == folded_.end() && room == 0)
            folded = folded_.try_emplace(player, holding || update.tick == 0 ? update.tick : update.tick - 1).first;
        if (folded != folded_.end() && folded->second.since() < update.tick) folded->second.fold(entity_records_.forgotten());
        const bool folds = folded != folded_.end();
        behind.push_back(readers.size());
        readers.push_back(Reader{&player, via, room, folds ? Gets::Nothing : Gets::Shared, folds ? &folded->second : nullptr,
                                 bursts && *waiting > 0});
    }
    holding_update_.clear();

    auto copy_without_chunks = [&] {
        std::vector<PartialWorld::ChunkEntry> chunks = std::exchange(update.chunks, {});
        PartialWorld own = update;
        update.chunks = std::move(chunks);
        return own;
    };
    // What is owed is handed out within a budget a pass, so however many players have room at once
    // the pass costs little; each pass begins after the player served last, so all take turns.
    std::size_t budget = kOwedBytesPerPass;
    std::size_t messages = 0, served = 0;
    // Past the first player served, the hand-out also stops once it has taken `kOwedTimePerPass` of
    // the thread's CPU time, so a machine slower than the budget assumes costs no longer passes.
    const auto started = thread_cpu_time();
    const auto first = std::partition_point(behind.begin(), behind.end(),
                                            [&](std::size_t i) { return *readers[i].player <= owed_turn_; });
    for (std::size_t k = 0; k < behind.size(); ++k) {
        Reader& reader = readers[behind[(static_cast<std::size_t>(first - behind.begin()) + k) % behind.size()]];
        auto owed = owed_.find(*reader.player);
        std::vector<PartialWorld::ChunkEntry> chunks;
        const bool in_time = served == 0 || thread_cpu_time() - started < kOwedTimePerPass;
        if (budget > 0 && reader.room > 0 && in_time)
            owed->second.take(chunk_records_, std::min(reader.room, budget), chunks, reader.within);
        const bool owes = !owed->second.empty();
        if (!owes) owed_.erase(owed);
        if (reader.room == 0) continue;
        // One that missed updates catches up in its turn, with what it is owed when it owes some.
        if (reader.folded ? !in_time || (chunks.empty() && owes) : chunks.empty()) continue;
        std::size_t bytes = 0;
        for (const PartialWorld::ChunkEntry& entry : chunks) bytes += entry.record.size();
        budget -= std::min(budget, bytes);
        owed_turn_ = *reader.player;
        reader.gets = Gets::Own;
        ++served;
        if (!chunks.empty()) ++messages;
        sync_stats_.owed_bytes += bytes;
        PartialWorld own = reader.folded ? caught_up(*reader.folded, update) : copy_without_chunks();
        if (reader.folded) folded_.erase(*reader.player);
        own.chunks = std::move(chunks);
        for (auto& transport : transports)
            if (transport.get() == reader.via)
                transport->send_to_player(*reader.player, ServerNetworkMessage{ServerNetworkMessage::PartialWorld{std::move(own)}});
    }
    sync_stats_.owed_messages += messages;
    sync_stats_.most_owed_messages_in_a_pass = std::max(sync_stats_.most_owed_messages_in_a_pass, messages);

    std::optional<ServerNetworkMessage> without_chunks;
    for (std::size_t i = 0; i < transports.size(); ++i) {
        NetworkTransport& transport = *transports[i];
        std::vector<std::string> not_whole, not_shared;
        bool shared = false;
        for (const Reader& reader : readers) {
            if (reader.via != &transport) continue;
            if (reader.gets != Gets::Whole) not_whole.push_back(*reader.player);
            if (reader.gets != Gets::Shared) not_shared.push_back(*reader.player);
            else shared = true;
        }
        if (shared) {
            if (!without_chunks) without_chunks = ServerNetworkMessage{ServerNetworkMessage::PartialWorld{copy_without_chunks()}};
            transport.broadcast_except(*without_chunks, not_shared);
        }
        // Every transport but the last gets a copy; the last takes the update itself.
        PartialWorld sent = i + 1 < transports.size() ? PartialWorld(update) : std::move(update);
        transport.broadcast_except(ServerNetworkMessage{ServerNetworkMessage::PartialWorld{std::move(sent)}}, not_whole);
    }
}

PartialWorld Server::caught_up(const FoldedUpdates& folded, const PartialWorld& update) const {
    PartialWorld p;
    p.tick = update.tick;
    p.metadata = update.metadata;
    // The lists whole: they may have changed since, and an empty one would say they had not.
    p.players = sent_mapping_;
    p.entities = entity_records_.changed_since(folded.since());
    p.removed_entities = folded.removed();
    p.online_players = sent_online_;
    return p;
}

void Server::send_to_player(const std::string& player, ServerNetworkMessage message) {
    const auto through = player_transport_.find(player);
    if (through == player_transport_.end()) return;
    for (auto& transport : transports)
        if (transport.get() == through->second) transport->send_to_player(player, std::move(message));
}

void Server::send_chat_to_player(const std::string& player, const std::string& text) {
    send_to_player(player, ServerNetworkMessage{ServerNetworkMessage::Chat{std::nullopt, text}});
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
        // A body made for a player who joined prints at most a line a second, however often it
        // joins; one made again for a player whose body went while it stayed is always told.
        const bool again = mapping->second.has_value();
        mapping->second = world.spawn_entity(std::move(player));
        const std::string line = "Spawned player for '" + peer_text(id) + "'\n";
        if (again) say(line);
        else say_paced(id, Line::Spawned, line);
    }
}

void Server::lift_if_stuck(World& world, const std::string& player, Entity& entity, std::int64_t render_distance) {
    auto to = spawn::rescue_position(world, entity.position, render_distance);
    if (!to) return;
    const VoxelLocation from = World::entity_cell(entity.position);
    EntitySet::node_type node = world.unindex_entity(from, entity.id);
    entity.position = *to;
    entity.velocity = glm::dvec3(0.0);
    world.index_entity(World::entity_cell(entity.position), entity.id, std::move(node));
    say("Player '" + peer_text(player) + "' was inside the ground or below the world; moved up to " +
        std::to_string(static_cast<std::int64_t>(to->x)) + ", " + std::to_string(static_cast<std::int64_t>(to->y)) +
        ", " + std::to_string(static_cast<std::int64_t>(to->z)) + ".\n");
}

void Server::forget_player(const std::string& player) {
    players.erase(player);
    const auto via = player_transport_.find(player);
    if (via == player_transport_.end() || via->second != transports.front().get()) drop_empty_body(player);
    // The look stays for as long as others may see the body.
    personalizations.leave(player, game_state.borrow()->world.players.count(player) > 0);
    // Nothing it sent is handled after it left: what still waits goes with it.
    backlog_.erase(player);
    waiting_looks_.erase(player);
    chat_refusal_told_.erase(player);
    next_look_.erase(player);
    // An allowance that is whole again says nothing; one still spent holds across a reconnection,
    // until it is whole (forget_refilled_allowances).
    if (auto it = chat_allowance_.find(player);
        it != chat_allowance_.end() && it->second.whole(pass_, kChatBurst, kPassesPerChatLine))
        chat_allowance_.erase(it);
    std::erase_if(downloads_, [&](const PendingDownload& d) { return d.player == player; });
    owed_.erase(player);
    folded_.erase(player);
    std::erase(holding_update_, player);
    dormant_stale_ = true;
}

std::set<std::string> Server::remembered_players() const {
    std::set<std::string> ids;
    const auto add_keys = [&](const auto& map) {
        for (const auto& entry : map) ids.insert(entry.first);
    };
    add_keys(players);
    add_keys(player_transport_);
    add_keys(backlog_);
    add_keys(chat_allowance_);
    add_keys(chat_refusal_told_);
    add_keys(waiting_looks_);
    add_keys(next_look_);
    add_keys(owed_);
    add_keys(folded_);
    for (const PendingDownload& d : downloads_) ids.insert(d.player);
    paced_lines_.for_each_key([&](const auto& key) { ids.insert(key.first); });
    return ids;
}

void Server::drop_empty_body(const std::string& player) {
    auto gs = game_state.borrow_mut();
    World& world = gs->world;
    auto mapping = world.players.find(player);
    if (mapping == world.players.end()) return;
    if (mapping->second) {
        EntityCell entity = world.get_entity(*mapping->second);
        if (entity) {
            auto e = entity.try_borrow();
            if (!e) return;
            const auto* inventory = e.value()->metadata.get_as<Inventory>("State:Inventory");
            const bool as_given = inventory && inventory->size() == kPlayerInventorySlots &&
                                  std::none_of(inventory->begin(), inventory->end(), [](const SlotData& s) { return s.has_value(); });
            if (!as_given) return;
        }
        world.remove_entity(*mapping->second);
    }
    world.players.erase(mapping);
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
    while (const auto next = next_download()) {
        const auto it = downloads_.begin() + static_cast<std::ptrdiff_t>(*next);
        const bool hosting = it->transport == transports.front().get();
        std::unique_ptr<RecordedWorld> body;
        std::uint64_t tick = 0;
        {
            auto gs = game_state.borrow();
            std::size_t unbounded = std::numeric_limits<std::size_t>::max();
            if (!chunk_records_.fill(gs->world, hosting ? unbounded : download_chunks_left_)) return;
            auto taken = chunk_records_.snapshot(gs->world);
            if (auto* error = std::get_if<std::string>(&taken)) {
                say("Failed to write the world for '" + peer_text(it->player) + "': " + *error + "\n");
                return;  // tried again next pass
            }
            body = std::make_unique<RecordedWorld>(std::get<RecordedWorld>(std::move(taken)));
            tick = gs->world.tick;
        }
        if (!hosting) {
            --downloads_left_;
            const bool first = !last_download_to(it->from) && first_download_allowance_.left(pass_, kPassesPerDownload);
            (first ? first_download_allowance_ : download_allowance_).take(pass_, kDownloadBurst, kPassesPerDownload);
            std::erase_if(sent_downloads_, [&](const auto& entry) {
                return pass_ - entry.second.pass >= kPassesPerUnacknowledgedDownload;
            });
            sent_downloads_.insert_or_assign({it->player, it->from}, SentDownload{pass_, tick});
            std::erase_if(address_downloads_,
                          [&](const auto& entry) { return pass_ - entry.second >= kPassesAnAddressDownloadCounts; });
            address_downloads_.insert_or_assign(it->from, pass_);
        }
        resend_lists_ = true;
        PendingDownload sending = std::move(*it);
        downloads_.erase(it);
        // The download holds every chunk as the last update left it, and this pass's update too when
        // that was made before it.
        owed_.erase(sending.player);
        folded_.erase(sending.player);
        if (update_made_) holding_update_.push_back(sending.player);
        sending.transport->send_download(sending.player, std::move(body));
    }
}

std::optional<std::size_t> Server::next_download() const {
    // The hosting player's goes first and waits for nothing.
    for (std::size_t i = 0; i < downloads_.size(); ++i)
        if (downloads_[i].transport == transports.front().get()) return i;
    if (downloads_left_ == 0) return std::nullopt;
    const bool any = download_allowance_.left(pass_, kPassesPerDownload);
    const bool first_ones = first_download_allowance_.left(pass_, kPassesPerDownload);
    // Then the remote player whose address had a download least recently (none lately: first), the
    // earliest connected among equals; one that left its last download from the same address
    // unread waits.
    std::optional<std::size_t> best;
    std::optional<std::uint64_t> best_last;
    for (std::size_t i = 0; i < downloads_.size(); ++i) {
        const PendingDownload& d = downloads_[i];
        if (download_waits(d.player, d.from)) continue;
        const auto last = last_download_to(d.from);
        if (!any && !(first_ones && !last)) continue;  // no allowance it may take from
        if (best && (!best_last || (last && *last >= *best_last))) continue;
        best = i;
        best_last = last;
    }
    return best;
}

std::optional<std::uint64_t> Server::last_download_to(const std::string& from) const {
    const auto it = address_downloads_.find(from);
    if (it == address_downloads_.end() || pass_ - it->second >= kPassesAnAddressDownloadCounts) return std::nullopt;
    return it->second;
}

bool Server::download_waits(const std::string& player, const std::string& from) const {
    const auto sent = sent_downloads_.find({player, from});
    return sent != sent_downloads_.end() && pass_ - sent->second.pass < kPassesPerUnacknowledgedDownload;
}

void Server::note_acknowledged(const std::string& player, std::uint64_t tick) {
    // An update from before the download says nothing about it.
    for (auto it = sent_downloads_.lower_bound({player, std::string()});
         it != sent_downloads_.end() && it->first.first == player;) {
        if (tick >= it->second.tick) it = sent_downloads_.erase(it);
        else ++it;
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
    std::optional<std::string> renamed;
    {
        std::unique_lock lock(management->mutex);
        renamed = std::exchange(management->value.renamed, std::nullopt);
    }
    if (renamed) game_state.borrow_mut()->world.name = std::move(*renamed);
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
    else error = world.save_file(autosave_name(world.name), options_.saves_dir);
    if (error) {
        say("Autosave failed: " + *error + "\n");
        // The hosting player, on the first transport, must hear it: their world is not being kept.
        if (!transports.empty())
            transports.front()->broadcast(
                ServerNetworkMessage{ServerNetworkMessage::Chat{std::nullopt, "The world could not be autosaved. " + *error}});
        report(std::move(error));
        return false;
    }
    report(std::nullopt);
    say("Autosaved on tick " + std::to_string(world.tick) + "\n");
    return true;
}

// ---- messages ----------------------------------------------------------------------------------

void Server::process_messages() {
    ++pass_;
    if (pass_ % kPassesPerNotice == 0) {
        paced_lines_.tidy(pass_);
        forget_refilled_allowances();
    }
    Intake intake;
    intake.chat = std::move(pending_notices_);
    pending_notices_.clear();

    // Messages go to their player's queue, behind what earlier passes left, and are then served
    // in turns.
    for (std::size_t i = 0; i < transports.size(); ++i) {
        std::size_t handled = 0;
        for (std::size_t taken = 0; handled < kMaxEventsPerTransport && taken < kMaxTakenPerTransport; ++taken) {
            auto event = transports[i]->try_dequeue_event();
            if (!event) break;
            take_event(std::move(*event), i, intake, handled);
        }
    }
    serve_backlog(intake);

    take_looks(intake);
    for (const ChatLine& line : intake.chat) handle_chat(line);
    summarise_connection_notices();
    for (const auto& [player, look] : intake.looks) handle_look(player, look);
    pass_looks_on();
}

namespace {

std::size_t action_bytes(const ClientNetworkMessage& message) {
    const auto* a = std::get_if<ClientNetworkMessage::Action>(&message.kind);
    return a ? a->metadata.size() : 0;
}

// What a waiting message holds beyond its fixed size.
std::size_t held_bytes(const ClientNetworkMessage& message) {
    return std::visit(Overloaded{
                          [](const ClientNetworkMessage::Action& a) { return a.action.size() + a.metadata.size(); },
                          [](const ClientNetworkMessage::Chat& c) { return c.text.size(); },
                          [](const ClientNetworkMessage::Personalization& p) {
                              return p.message.name.size() + p.message.pfp.size() + p.message.skin.size();
                          },
                          [](const ClientNetworkMessage::TickAck&) { return std::size_t{0}; },
                      },
                      message.kind);
}

}  // namespace

void Server::serve_backlog(Intake& intake) {
    if (backlog_.empty()) return;
    // One message from each player in turn, starting with a different player each pass, so a
    // flood from some takes no share of the pass from the others.
    struct Waiting {
        const std::string* player;
        Backlog* backlog;
        std::size_t next_bytes() const {
            return backlog->messages.empty() ? std::numeric_limits<std::size_t>::max()
                                             : action_bytes(backlog->messages.front().message);
        }
    };
    std::vector<Waiting> order;
    order.reserve(backlog_.size());
    for (auto& [player, backlog] : backlog_) order.push_back(Waiting{&player, &backlog});
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(pass_ % order.size()), order.end());
    // Past the first turn, what the messages' handlers cost bounds the pass too; the first is
    // bounded by the pass's messages and action bytes. The cost is the host thread's CPU time, so
    // a busy machine that takes the thread away leaves the players' messages waiting no longer.
    const auto started = thread_cpu_time();
    const auto time_per_pass = options_.message_time_per_pass.value_or(kMessageTimePerPass);
    for (bool served = true, first_turn = true; served && intake.handled < kMaxMessagesPerPass; first_turn = false) {
        served = false;
        // Within a turn the smaller actions go first, so that large ones, of which the pass's
        // action bytes hold only a few, never leave the small ones of other players waiting.
        std::stable_sort(order.begin(), order.end(),
                         [](const Waiting& a, const Waiting& b) { return a.next_bytes() < b.next_bytes(); });
        for (const Waiting& w : order) {
            auto& messages = w.backlog->messages;
            if (messages.empty()) continue;
            if (!first_turn && thread_cpu_time() - started > time_per_pass) {
                served = false;
                break;
            }
            if (!spend(*w.player, messages.front().message, intake)) continue;
            Deferred d = std::move(messages.front());
            messages.pop_front();
            w.backlog->bytes -= held_bytes(d.message);
            handle_message(*w.player, std::move(d.message), d.hosting, intake);
            served = true;
        }
    }
    std::erase_if(backlog_, [](const auto& entry) { return entry.second.messages.empty(); });
}

bool Server::spend(const std::string& player, const ClientNetworkMessage& message, Intake& intake) {
    if (intake.handled >= kMaxMessagesPerPass) return false;
    const std::size_t bytes = action_bytes(message);
    if (intake.action_bytes + bytes > kMaxActionBytesPerPass) return false;
    Spent& spent = intake.spent[player];
    if (spent.messages >= kMaxMessagesPerPlayer || spent.action_bytes + bytes > kMaxActionBytesPerPlayer) return false;
    ++spent.messages;
    spent.action_bytes += bytes;
    intake.action_bytes += bytes;
    ++intake.handled;
    return true;
}

void Server::take_event(NetworkEvent event, std::size_t transport, Intake& intake, std::size_t& handled) {
    std::visit(Overloaded{
                   [&](NetworkEvent::PlayerConnected& e) {
                       ++handled;
                       say_paced(e.player, Line::Connected, "Player '" + peer_text(e.player) + "' connected\n");
                       players.insert_or_assign(e.player, std::pair{e.player, 0.0f});
                       player_transport_[e.player] = transports[transport].get();
                       // Sent now when it is ready, else at the end of a later pass.
                       downloads_.push_back(PendingDownload{e.player, transports[transport].get(), e.from});
                       send_downloads();
                       dormant_stale_ = true;
                       next_look_.erase(e.player);  // a connection's first look is taken at once
                       personalizations.join(e.player);
                       intake.chat.push_back(ChatLine{e.player, "*Connected.*", false, Notice::Connected});
                   },
                   [&](NetworkEvent::PlayerDisconnected& e) {
                       ++handled;
                       say_paced(e.player, Line::Disconnected,
                                 e.reason.empty() ? "Player '" + peer_text(e.player) + "' disconnected.\n"
                                                  : "Player '" + peer_text(e.player) + "' disconnected: " +
                                                        peer_text(e.reason, 256) + "\n");
                       forget_player(e.player);
                       player_transport_.erase(e.player);
                       intake.chat.push_back(ChatLine{e.player, "*Disconnected.*", false, Notice::Disconnected});
                   },
                   [&](NetworkEvent::ClientMessage& e) {
                       // Nothing of a player who is not connected (one that left) is handled.
                       if (!players.count(e.player)) return;
                       // Acknowledgements only tell that the player reads what it is sent: they cost no
                       // share of the pass.
                       if (const auto* ack = std::get_if<ClientNetworkMessage::TickAck>(&e.message.kind)) {
                           note_acknowledged(e.player, ack->tick);
                           return;
                       }
                       if (const std::size_t bytes = action_bytes(e.message); bytes > kMaxActionBytes) {
                           const auto& a = std::get<ClientNetworkMessage::Action>(e.message.kind);
                           say_paced(e.player, Line::OversizedAction,
                                     "Dropped action '" + peer_text(a.action) + "' from '" + peer_text(e.player) +
                                         "': its metadata is " + std::to_string(bytes) + " bytes, more than " +
                                         std::to_string(kMaxActionBytes) + ".\n");
                           return;
                       }
                       defer(e.player, std::move(e.message), transport == 0, intake);
                   },
                   [&](auto&) { ++handled; },  // client-side events mean nothing here
               },
               event.kind);
}

void Server::defer(const std::string& player, ClientNetworkMessage message, bool hosting, Intake& intake) {
    Backlog& backlog = backlog_[player];
    const std::size_t bytes = held_bytes(message);
    // One message waits whatever it holds (its handling refuses what is too large).
    const bool full = backlog.messages.size() >= kMaxBacklogPerPlayer ||
                      (!backlog.messages.empty() && backlog.bytes + bytes > kMaxBacklogBytesPerPlayer);
    if (full) {
        say_paced(player, Line::Backlog, "Too many messages from '" + peer_text(player) + "'; dropping what does not fit.\n");
        return;
    }
    backlog.bytes += bytes;
    backlog.messages.push_back(Deferred{std::move(message), hosting});
}

void Server::say_paced(const std::string& player, Line kind, std::string line) {
    const auto left_out = paced_lines_.take({player, kind}, pass_);
    if (!left_out) return;
    // Refusals are the host's own sentences; the lines of comings and goings keep their words whole.
    const bool refusal = kind < Line::Connected;
    say(with_left_out(std::move(line), *left_out, refusal ? "refused " : "", refusal));
}

namespace {

bool finite_numbers(const MetaDataContainer& metadata);

bool finite_numbers(const MetaData& value) {
    if (const auto* d = value.get_if<double>()) return std::isfinite(*d);
    if (const auto* inventory = value.get_if<Inventory>()) {
        for (const SlotData& slot : *inventory)
            if (slot && !finite_numbers(slot->metadata)) return false;
    }
    return true;
}

bool finite_numbers(const MetaDataContainer& metadata) {
    for (const auto& [key, value] : metadata.entries())
        if (!finite_numbers(value)) return false;
    return true;
}

// Whether anything is there to receive an action: the world itself has no script.
bool target_present(const World& world, const ActionTarget& target) {
    if (const auto* id = std::get_if<EntityId>(&target.kind)) return static_cast<bool>(world.get_entity(*id));
    if (const auto* at = std::get_if<VoxelLocation>(&target.kind)) return world.get_voxel(*at).has_value();
    return false;
}

}  // namespace

void Server::handle_action(const std::string& player, ClientNetworkMessage::Action& a) {
    std::shared_ptr<const Assets> assets;
    {
        auto gs = game_state.borrow();
        if (!target_present(gs->world, a.target)) return;
        assets = gs->assets;
    }
    const auto refuse = [&](std::string_view why) {
        say_paced(player, Line::BadAction,
                  "Dropped action '" + peer_text(a.action) + "' from '" + peer_text(player) + "': " + std::string(why) + ".\n");
    };
    UnknownItemCount unknown;
    ByteCursorReader reader(std::move(a.metadata));
    auto metadata = bytehelper::read_short_metadata(reader, "v3", *assets);
    if (!metadata || reader.remaining() != 0) return refuse("its metadata does not decode");
    if (unknown.count() > 0) return refuse("its metadata names " + std::to_string(unknown.count()) + " unknown items");
    if (!finite_numbers(*metadata)) return refuse("its metadata holds a number that is not finite");
    GameState::handle_action(game_state, player, a.target, a.action, *metadata);
}

void Server::handle_message(const std::string& player, ClientNetworkMessage message, bool hosting, Intake& intake) {
    std::visit(Overloaded{
                   [&](ClientNetworkMessage::Action& a) { handle_action(player, a); },
                   [&](ClientNetworkMessage::TickAck&) {},
                   [&](ClientNetworkMessage::Chat& c) {
                       if (hosting || take_chat_line(player)) {
                           intake.chat.push_back(ChatLine{player, std::move(c.text), hosting});
                           return;
                       }
                       auto [told, first] = chat_refusal_told_.try_emplace(player, pass_);
                       if (!first && pass_ - told->second < kPassesPerNotice) return;
                       told->second = pass_;
                       send_chat_to_player(player, "Too many chat lines; some were not sent.");
                   },
                   [&](ClientNetworkMessage::Personalization& p) {
                       // Kept until the player may change its look again; a newer one replaces it.
                       waiting_looks_.insert_or_assign(player, std::move(p.message));
                   },
               },
               message.kind);
}

bool Server::Allowance::take(std::uint64_t pass, std::size_t burst, std::uint64_t passes_per_line) {
    const std::uint64_t earned = (pass - since) / passes_per_line;
    lines = static_cast<std::size_t>(std::min<std::uint64_t>(burst, lines + earned));
    since += earned * passes_per_line;
    if (lines == burst) since = pass;  // a full allowance saves nothing up
    if (lines == 0) return false;
    --lines;
    return true;
}

bool Server::Allowance::left(std::uint64_t pass, std::uint64_t passes_per_line) const {
    return lines + (pass - since) / passes_per_line > 0;
}

bool Server::Allowance::whole(std::uint64_t pass, std::size_t burst, std::uint64_t passes_per_line) const {
    return lines + (pass - since) / passes_per_line >= burst;
}

void Server::forget_refilled_allowances() {
    std::erase_if(chat_allowance_, [&](const auto& entry) {
        return !players.count(entry.first) && entry.second.whole(pass_, kChatBurst, kPassesPerChatLine);
    });
}

bool Server::take_chat_line(const std::string& player) {
    auto [it, first] = chat_allowance_.try_emplace(player, Allowance{kChatBurst, pass_});
    return it->second.take(pass_, kChatBurst, kPassesPerChatLine);
}

void Server::take_looks(Intake& intake) {
    for (auto it = waiting_looks_.begin(); it != waiting_looks_.end();) {
        auto [next, first] = next_look_.try_emplace(it->first, pass_);
        if (!first && pass_ < next->second) {
            ++it;
            continue;
        }
        next->second = pass_ + kPassesPerLook;
        intake.looks.emplace_back(it->first, std::move(it->second));
        it = waiting_looks_.erase(it);
    }
}

void Server::handle_chat(const ChatLine& received) {
    if (received.notice != Notice::None) {
        send_connection_notice(received);
        return;
    }
    // Before commands too: a command line is echoed and may be quoted in the reply.
    if (received.text.size() > kMaxChatBytes) {
        send_chat_to_player(received.player, "Chat message too long, max length 512 characters.");
        return;
    }
    // What peers send cannot format what others see; the hosting player's own lines (scripts
    // among them) stay as typed.
    const ChatLine line{received.player, received.hosting ? received.text : plain_text(received.text), received.hosting};
    if (!line.text.empty() && line.text.front() == '/') {
        handle_command(line);
        return;
    }
    broadcast(ServerNetworkMessage{ServerNetworkMessage::Chat{line.player, line.text}});
}

void Server::send_connection_notice(const ChatLine& line) {
    ConnectionNotices& n = connection_notices_;
    // Once some were left out, later ones join the summary so that none overtakes it.
    const bool none_left_out = n.connected + n.disconnected == 0;
    if (none_left_out && n.allowance.take(pass_, kConnectionNoticeBurst, kPassesPerConnectionNotice)) {
        broadcast(ServerNetworkMessage{ServerNetworkMessage::Chat{line.player, line.text}});
        return;
    }
    ++(line.notice == Notice::Connected ? n.connected : n.disconnected);
}

namespace {

std::string players_count(std::size_t n, std::string_view did) {
    return std::to_string(n) + (n == 1 ? " more player " : " more players ") + std::string(did);
}

}  // namespace

void Server::summarise_connection_notices() {
    ConnectionNotices& n = connection_notices_;
    if (n.connected + n.disconnected == 0) return;
    if (!n.allowance.take(pass_, kConnectionNoticeBurst, kPassesPerConnectionNotice)) return;
    std::string text;
    if (n.connected > 0 && n.disconnected > 0)
        text = players_count(n.connected, "connected") + ", " + std::to_string(n.disconnected) + " disconnected";
    else if (n.connected > 0) text = players_count(n.connected, "connected");
    else text = players_count(n.disconnected, "disconnected");
    n.connected = n.disconnected = 0;
    broadcast(ServerNetworkMessage{ServerNetworkMessage::Chat{std::nullopt, "*" + text + ".*"}});
}

void Server::handle_command(const ChatLine& line) {
    const std::string_view rest = std::string_view(line.text).substr(1);
    send_chat_to_player(line.player, line.text);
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
    send_chat_to_player(line.player, reply);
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

void Server::handle_look(const std::string& player, const PersonalizationMessage& received) {
    if (!PersonalizationMessage::is_validate(received)) {
        send_chat_to_player(player, "Personalizations couldn't be loaded. Please ensure they are valid.");
        return;
    }
    PersonalizationMessage look = received;
    look.name = plain_text(look.name);
    if (!personalizations.keep(player, std::move(look)))
        say_paced(player, Line::Look, "The look of '" + peer_text(player) + "' was not kept: the host holds " +
                                          std::to_string(personalizations.size()) + " looks of players present.\n");
}

void Server::pass_looks_on() {
    personalizations.pass_on(kLookBytesPerPass, [this](const std::string& to, const std::string& player,
                                                       const PersonalizationMessage& look) {
        send_to_player(to, ServerNetworkMessage{ServerNetworkMessage::Personalization{player, look}});
    });
}

}  // namespace kest
