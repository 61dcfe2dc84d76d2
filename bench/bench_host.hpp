#pragma once
// What the host benchmarks share: the base mod loaded once (the process stays in its folder, since
// scripts are read by relative path), a host server with a LAN lobby on 127.0.0.1 and its hosting
// player on the in-process pair, and the world the server grows round that player, from which
// every run starts; and a crowd of players over UDP, in this process or in one of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_child.hpp"
#include "bench_stats.hpp"
#include "bytehelper.hpp"
#include "content/game_content.hpp"
#include "dispatch.hpp"
#include "networking/local_network.hpp"
#include "networking/messages.hpp"
#include "networking/steam_network.hpp"
#include "platform/client.hpp"
#include "server.hpp"
#include "support/mods_folder.hpp"
#include "support/process.hpp"

namespace kest::bench::host {

using Clock = std::chrono::steady_clock;
constexpr auto kPeriod = std::chrono::nanoseconds(9'970'000);  // the game's pass

// The messages of owed chunks a host handed out, in all and most in one pass; -1 each from a build
// that does not count them.
template <class S>
std::pair<double, double> owed_counts(const S& server) {
    if constexpr (requires { server.sync_stats(); })
        return {static_cast<double>(server.sync_stats().owed_messages),
                static_cast<double>(server.sync_stats().most_owed_messages_in_a_pass)};
    return {-1.0, -1.0};
}

inline std::shared_ptr<platform::Client> platform_client(std::uint64_t id) {
    platform::Client::Options options;
    options.identity = platform::PlayerIdentity{"Bench", id};
    std::ostringstream ignored;
    return std::get<std::shared_ptr<platform::Client>>(platform::Client::init(options, ignored));
}

inline SteamNetworkOptions quiet_network() {
    SteamNetworkOptions o;
    o.output = [](std::string_view) {};
    o.socket.output = [](std::string_view) {};
    o.announce_to = platform::SocketAddress{platform::SocketAddress::kLoopback, 9};
    // Every bench player comes from 127.0.0.1.
    o.socket.max_handshakes_per_address = 64;
    o.socket.new_ids_per_address = 1024;
    return o;
}

// The base mod, loaded once; the process stays in its folder (scripts are read by relative path).
struct BaseMod {
    test::ModsFolder folder;
    std::shared_ptr<const Assets> assets;
    std::vector<std::uint8_t> grown_world;
    std::string error;

    BaseMod() {
        folder.copy_base_mod();
        content::DiscoveryOptions options;
        options.loader.watch_scripts = false;
        options.loader.preferences.clear();
        HeadlessClientSink sink;
        auto loaded = content::load_game_content(sink, options);
        if (auto* e = std::get_if<std::string>(&loaded)) {
            error = *e;
            return;
        }
        assets = std::get<LoadedAssets>(loaded).assets;
    }
};

inline BaseMod& base_mod() {
    static BaseMod mod;
    return mod;
}

struct Host {
    std::shared_ptr<SharedManagement> management = std::make_shared<SharedManagement>();
    std::unique_ptr<LocalNetwork> own_client;
    std::unique_ptr<Server> server;
    std::atomic<std::uint16_t> port = 0;
    Clock::time_point next = Clock::now();  // when the next paced pass is due
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    // The thread's script engines hold what their scripts were handed (the world among it) until
    // their collector runs: a host gone leaves nothing there to be counted in the next one's memory.
    ~Host() {
        server.reset();
        thread_script_events().release_engines();
    }

    // `make_event_sink`: as ServerOptions has it (null: the thread's script dispatcher);
    // `network`: the lobby transport's options.
    explicit Host(World world, std::function<std::unique_ptr<EventSink>()> make_event_sink = {},
                  SteamNetworkOptions network = quiet_network()) {
        auto [host_half, client_half] = LocalNetwork::create_pair("STEAM_1");
        own_client = std::make_unique<LocalNetwork>(std::move(client_half));
        ServerOptions o;
        o.output = [](std::string_view) {};
        o.make_event_sink = std::move(make_event_sink);
        o.lobby_transport = [this, network](const LobbyType&) -> std::unique_ptr<NetworkTransport> {
            auto created = SteamNetwork::host_ip("127.0.0.1:0", platform_client(1), network);
            auto* made = std::get_if<std::unique_ptr<SteamNetwork>>(&created);
            if (!made) return nullptr;
            port = (*made)->bound_port();
            return std::move(*made);
        };
        server = std::make_unique<Server>(make_game_state(std::move(world), base_mod().assets),
                                          std::make_unique<LocalNetwork>(std::move(host_half)), management, std::move(o));
        management->value.lobby = LobbyType{LobbyType::Lan{"127.0.0.1:0"}};
    }
    // One pass; its CPU time in ms.
    double step() {
        const double before = thread_cpu_ms();
        server->step();
        const double cpu = thread_cpu_ms() - before;
        while (own_client->try_dequeue_event()) {
        }
        return cpu;
    }
    // One pass, paced as the game's loop paces it (one that overran starts the next at once); its
    // CPU time in ms.
    double paced_step() {
        const double cpu = step();
        next = std::max(next + kPeriod, Clock::now());
        std::this_thread::sleep_until(next);
        return cpu;
    }
};

// Players spawn at one place and the crowd walks in circles of about a block and a quarter round
// it: the ground there is made level (the hosting player's ground block, air above) in a square of
// 25 blocks, so that how fast they walk is the host's doing and not the terrain's steps and trees.
inline void level_round_spawn(World& world) {
    std::optional<glm::dvec3> spawn;
    for (const auto& [id, entity] : world.players)
        if (EntityCell cell = entity ? world.get_entity(*entity) : EntityCell{}) spawn = cell.borrow()->position;
    if (!spawn) return;
    const VoxelLocation feet = World::entity_cell(*spawn);
    const auto ground = world.get_voxel(feet.x, feet.y - 1, feet.z);
    const auto air = world.get_voxel(feet.x, feet.y + 1, feet.z);
    if (!ground || !air) return;
    constexpr std::int64_t kReach = 12, kHeadroom = 16;
    for (std::int64_t x = feet.x - kReach; x <= feet.x + kReach; ++x)
        for (std::int64_t z = feet.z - kReach; z <= feet.z + kReach; ++z) {
            world.set_voxel(x, feet.y - 1, z, *ground);
            for (std::int64_t y = feet.y; y < feet.y + kHeadroom; ++y) world.set_voxel(x, y, z, *air);
        }
}

// The world the runs start from: the server grows the terrain round its hosting player, and levels
// the ground where players spawn.
inline const std::vector<std::uint8_t>& grown_world() {
    BaseMod& mod = base_mod();
    if (!mod.grown_world.empty()) return mod.grown_world;
    Host host(World("Bench", 0x0123456789ABCDEFULL));
    for (int pass = 0; pass < 3000; ++pass) {
        host.step();
        const World& world = host.server->game_state.borrow()->world;
        const bool complete = std::all_of(world.chunks.begin(), world.chunks.end(),
                                          [](const auto& c) { return c.second.generation_state == 2; });
        if (complete && world.changed_chunks.empty() && pass > 50) break;
    }
    World& world = host.server->game_state.borrow_mut()->world;
    level_round_spawn(world);
    mod.grown_world = world.save();
    return mod.grown_world;
}

// N players on a thread of their own: they start at once and join, then walk forward and turn,
// sending `actions_per_frame` "Input" actions a frame (the game sends one), or stand idle. They
// come from 127.0.0.1, or each from an address of its own from `first_address` on.
class Crowd {
public:
    Crowd(std::size_t n, std::uint64_t first_id, std::uint16_t port, bool walking, int actions_per_frame = 1,
          std::uint32_t first_address = 0)
        : n_(n), walking_(walking), actions_per_frame_(actions_per_frame) {
        thread_ = std::thread([this, first_id, port, first_address] { run(first_id, port, first_address); });
    }
    ~Crowd() {
        stop_ = true;
        thread_.join();
    }
    bool all_joined() const { return joined_ == n_; }
    // Every player either has its world or gave up before it came.
    bool settled() const { return joined_ + gave_up_ == n_; }
    std::size_t joined() const { return joined_; }
    std::size_t gave_up() const { return gave_up_; }
    std::vector<double> join_ms() const {
        std::lock_guard lock(mutex_);
        return joins_;
    }
    // Updates are counted from here on.
    void start_counting() { counting_ = true; }
    std::size_t update_bytes() const { return bytes_; }
    std::size_t updates() const { return updates_; }
    std::size_t lost() const { return lost_; }
    std::size_t download_bytes() const { return download_bytes_; }
    // Why the first player that lost its connection lost it.
    std::string first_loss() const {
        std::lock_guard lock(mutex_);
        return first_loss_;
    }

private:
    void run(std::uint64_t first_id, std::uint16_t port, std::uint32_t first_address) {
        struct Player {
            std::unique_ptr<SteamNetwork> net;
            std::string id;
            Clock::time_point started;
            bool downloaded = false, lost = false;
            std::optional<EntityId> entity;
        };
        std::vector<Player> players;
        for (std::size_t i = 0; i < n_; ++i) {
            SteamNetworkOptions options = quiet_network();
            if (first_address) options.socket.local_ipv4 = first_address + static_cast<std::uint32_t>(i);
            auto created = SteamNetwork::client_ip("127.0.0.1:" + std::to_string(port), platform_client(first_id + i),
                                                   std::move(options));
            players.push_back(Player{std::get<std::unique_ptr<SteamNetwork>>(std::move(created)),
                                     "STEAM_" + std::to_string(first_id + i), Clock::now(), false, false, std::nullopt});
        }
        MetaDataContainer input;
        input.set("Input:Forward", MetaData::tag());
        input.set("Input:HeadLookX", MetaData::f64(2.0));
        input.set("Input:HeadLookY", MetaData::f64(0.0));
        ByteListWriter w;
        bytehelper::write_short_metadata(w, input);
        const std::vector<std::uint8_t> walk = w.take();
        std::uint64_t frame = 0;
        auto next = Clock::now();
        while (!stop_) {
            ++frame;
            for (Player& p : players) {
                p.net->process(frame);
                while (auto e = p.net->try_dequeue_event()) {
                    if (auto* gone = std::get_if<NetworkEvent::Disconnected>(&e->kind); gone && !p.lost) {
                        p.lost = true;
                        if (lost_++ == 0) {
                            std::lock_guard lock(mutex_);
                            first_loss_ = gone->reason;
                        }
                        if (!p.downloaded) ++gave_up_;
                    }
                    auto* m = std::get_if<NetworkEvent::ServerMessage>(&e->kind);
                    if (!m) continue;
                    if (auto* d = std::get_if<ServerNetworkMessage::WorldDownload>(&m->message.kind); d && !p.downloaded) {
                        p.downloaded = true;
                        download_bytes_ = d->body.size();
                        std::lock_guard lock(mutex_);
                        joins_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p.started).count());
                        ++joined_;
                    }
                    if (auto* u = std::get_if<ServerNetworkMessage::PartialWorld>(&m->message.kind)) {
                        if (counting_) {
                            bytes_ += m->message.serialize().size();
                            ++updates_;
                        }
                        for (const auto& [player, entity] : u->update.players)
                            if (player == p.id) p.entity = entity;
                        p.net->send(ClientNetworkMessage{ClientNetworkMessage::TickAck{u->update.tick}});
                    }
                }
                if (!p.entity || !walking_) continue;
                for (int a = 0; a < actions_per_frame_; ++a)
                    p.net->send(ClientNetworkMessage{ClientNetworkMessage::Action{ActionTarget{*p.entity}, "Input", walk}});
            }
            next += kPeriod;
            std::this_thread::sleep_until(next);
        }
    }

    std::size_t n_;
    bool walking_;
    int actions_per_frame_;
    std::thread thread_;
    std::atomic<bool> stop_ = false, counting_ = false;
    std::atomic<std::size_t> joined_ = 0, gave_up_ = 0, bytes_ = 0, updates_ = 0, lost_ = 0, download_bytes_ = 0;
    mutable std::mutex mutex_;
    std::vector<double> joins_;
    std::string first_loss_;
};

// A `Crowd` in a process of its own (this program run again), so that the worlds its players hold
// count in that process's memory and not in the host's. It starts at once; what it reports comes
// over a pipe a few milliseconds late. Dropping it stops the crowd and reaps the process; the
// process also ends with this one, however this one ends.
class CrowdProcess {
public:
    CrowdProcess(std::size_t n, std::uint64_t first_id, std::uint16_t port, bool walking, int actions_per_frame = 1);
    ~CrowdProcess();
    CrowdProcess(const CrowdProcess&) = delete;
    CrowdProcess& operator=(const CrowdProcess&) = delete;

    bool all_joined() const { return joined_ == n_; }
    std::size_t joined() const { return joined_; }
    std::size_t lost() const { return lost_; }
    std::vector<double> join_ms() const {
        std::lock_guard lock(mutex_);
        return joins_;
    }
    std::string first_loss() const {
        std::lock_guard lock(mutex_);
        return first_loss_;
    }
    // Why the process could not run its crowd; empty while it can.
    std::string error() const { return child_.error(); }

private:
    void take_report(std::string_view line);

    std::size_t n_;
    std::atomic<std::size_t> joined_ = 0, lost_ = 0;
    mutable std::mutex mutex_;
    std::vector<double> joins_;
    std::string first_loss_;
    WatchedChild child_;
};

}  // namespace kest::bench::host
