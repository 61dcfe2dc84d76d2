#pragma once
// The host server: the authoritative game state, the transports that reach its players, and one
// pass of its tick loop (`Server::step`), including the handling of what the players sent
// (`Server::process_messages`). The server lives on the host-server thread alone
// (host_server_state.hpp runs it); only `ServerManagement` is shared with the main thread.
//
// One unpaused pass: apply a changed lobby and the queued kicks (under the management lock), pump
// the transports, handle the players' events, give every connected player an entity, tick the
// world, broadcast the tick's partial world, autosave when due. A paused pass only applies the
// lobby and kicks, says `Paused` once, and pumps the transports. The pass that finds running
// cleared writes the autosave once more, so stopping loses nothing an autosave would keep; an
// autosave interval of 0 turns both off.
//
// Limits that keep peers from stalling a tick: at most 100 events handled per transport per pass;
// per player and pass at most `kMaxMessagesPerPlayer` messages and `kMaxActionBytesPerPlayer` bytes
// of action metadata, and all players together at most `kMaxMessagesPerPass` messages and
// `kMaxActionBytesPerPass` bytes of action metadata, served in turns from a different player each
// pass (the smaller actions first within a turn), and after the first turn no more once the pass
// has spent `kMessageTimePerPass` of its thread's CPU time on them; the rest is kept in order for
// later passes (at most `kMaxBacklogPerPlayer` messages and `kMaxBacklogBytesPerPlayer` bytes;
// beyond that they are dropped with a line). Tick acknowledgements cost no share of the pass; they
// only tell that a player reads what it is sent. An action's target is looked up before its
// metadata is decoded (nothing is decoded for a target that is not there); metadata over
// `kMaxActionBytes`, metadata that does not decode, names unknown items or holds a number that is
// not finite is refused. Chat: `kChatBurst` lines, then one per `kPassesPerChatLine` passes, per
// player; lines over 512 bytes are refused, command lines too. Connection notices: all players
// together get `kConnectionNoticeBurst`, then one per `kPassesPerConnectionNotice` passes, and a
// line counting those left out. Looks: one per player per `kPassesPerLook` passes (the first of
// each connection at once); a newer one waiting replaces the older. They are kept while their
// players are connected or their bodies stay (`LookTable`), and passed on `kLookBytesPerPass` a
// pass. Script commands ("exec", "execute") are taken only from the hosting player, whose messages
// come through the first transport (the in-process pair); they run in a fresh engine under the
// command run limits. Texts from players are shown and printed without control or bidirectional
// formatting characters, and cut to 64 bytes in printed lines; each kind of a player's refused
// messages, and of its comings and goings (connected, disconnected, spawned), prints at most one
// line per `kPassesPerNotice` passes, also while it leaves and joins again.
//
// What a crowd costs (host_sync.hpp): a joining player's world download is put together from chunk
// records kept since earlier ticks, at most `kDownloadsPerPass` a pass, and for remote players
// within an allowance (`kDownloadBurst`, then one per `kPassesPerDownload` passes), shared out by
// the address they connect from: the next goes to the address that had one least recently, and
// addresses that had none within `kPassesAnAddressDownloadCounts` passes go first and have an
// allowance of their own as large. So connections that keep taking downloads from some addresses
// spend the one allowance and hold back no player from another address. A player sent one from an
// address that it has not acknowledged an update since gets no other from that address for
// `kPassesPerUnacknowledgedDownload` passes, even across a reconnection; the same id from another
// address (a claim of someone else's id) changes nothing for it. It goes out as the player connects
// when every chunk has its record (the usual case: updates keep them); otherwise the missing
// records are encoded `kDownloadChunksPerPass` a pass and the download goes out at the end of the
// pass that completes them. A download is the records of its tick, shared, which a network
// transport writes out only as it sends them (`NetworkTransport::send_download`), so a join costs
// the pass no copy of the world; one sent as its player connects, before the pass's tick, holds
// none of the tick's changes, which its player gets with the pass's update (owed, when the download
// leaves it behind, as any player behind is). The hosting player's download is made at once
// whatever it costs, as it waits for nothing else. The per-tick update carries only the entities
// that changed in the tick, and the player lists only when they changed. A remote player whose
// transport holds `kUpdateBacklog` or more for it (its download is still on its way, or it reads
// slower than the world changes; `kBurstBacklog` when the transport takes it to read in bursts, as
// what waits for one that stopped reading only holds memory until it reads again, and such a player
// is handed only owed chunks that fit under it while anything waits for it) is sent no
// updates meanwhile: they are folded (host_sync.hpp), and once it has room it gets one update of
// the tick it is then at, with the entities changed and removed since its last one and the lists
// whole. A player behind with room gets the tick's update, but with only as many of the chunks it
// is owed as fit under that bound, oldest first, as they are then: the others wait as locations,
// not copies. What the transport would hand the player's link at its next pump
// (`NetworkTransport::link_room`) does not count as waiting: the bound is that much larger, so a
// player whose link takes more than the backlog in a pass is handed what it takes. So a download of any length, or a world
// that changes fast, costs such a player time, not its connection, queues nothing behind its
// download but what players say and show, and costs the host no more than the world. All such
// players together are handed `kOwedBytesPerPass` of owed chunks a pass at most, and past the first
// of them no more once the hand-out took `kOwedTimePerPass` of CPU time, in turns: each pass begins
// after the player served last, so however many catch up at once a pass costs little, and none
// waits more passes than there are such players. A player's update that catches it up goes in its
// turn, with owed chunks when it owes some. The entities of players who are not connected stay in
// the world and its saves but get no Tick events, except a remote player's body whose inventory is
// still as it was given: it is removed when its player leaves.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "game_state.hpp"
#include "host_sync.hpp"
#include "modules/mod.hpp"
#include "networking/personalization.hpp"
#include "networking/transport.hpp"
#include "util/paced_lines.hpp"

namespace kest {

// How the host accepts remote players. Two values are the same when their kinds are, with equal
// addresses (Lan) or equal lobby types and member limits (Steam).
struct LobbyType {
    struct Offline {
        friend bool operator==(const Offline&, const Offline&) = default;
    };
    // A network transport listening on `address` ("0.0.0.0:42202"), announced on the local network.
    struct Lan {
        std::string address;
        friend bool operator==(const Lan&, const Lan&) = default;
    };
    enum class Visibility { Private, FriendsOnly, Public, Invisible };
    struct Steam {
        Visibility type = Visibility::Private;
        std::uint32_t max_members = 0;
        friend bool operator==(const Steam&, const Steam&) = default;
    };

    std::variant<Offline, Lan, Steam> kind;

    friend bool operator==(const LobbyType&, const LobbyType&) = default;
    bool is_offline() const { return std::holds_alternative<Offline>(kind); }
    static std::string_view visibility_name(Visibility v);
};

// The one record the main thread and the server thread share, under `SharedManagement::mutex`.
struct ServerManagement {
    std::vector<std::pair<std::string, std::string>> kicks;  // (player, reason) in queued order
    LobbyType lobby;                                         // the lobby the main thread asks for
    bool paused = false;
    bool running = true;
    // Set by the server thread when it ended by an error (a world that does not load, missing base
    // content); the handle reports it.
    std::optional<std::string> failure;
    // Why the server thread's last autosave failed; cleared by one that succeeds.
    std::optional<std::string> autosave_failure;
    // The name the hosting player saved the world under last ("save as"); the thread gives it to
    // the world before its next autosave, which is then named after it.
    std::optional<std::string> renamed;
};

struct SharedManagement {
    std::shared_mutex mutex;
    ServerManagement value;
};

// Makes the transport of a lobby that accepts remote players; nothing when it cannot.
using LobbyTransportFactory = std::function<std::unique_ptr<NetworkTransport>(const LobbyType&)>;

struct ServerOptions {
    // Where the server's lines go, one or more whole lines per call; null: standard output.
    std::function<void(std::string_view)> output;
    std::filesystem::path saves_dir = "./saves";
    // Built on the server's thread, installed for every pass; null: the thread's script dispatcher.
    std::function<std::unique_ptr<EventSink>()> make_event_sink;
    // Null: lobbies other than Offline get no transport (a line says so).
    LobbyTransportFactory lobby_transport;
    // The engine of one script command; null: the standard engine under the command run limits.
    std::function<std::unique_ptr<modules::Engine>()> make_command_engine;
    // What a pass may spend on players' messages past its first turn (Server::kMessageTimePerPass);
    // tests of what one pass does give more, since a virtual machine's CPU clock can jump 12 ms.
    std::optional<std::chrono::microseconds> message_time_per_pass;
};

class Server {
public:
    static constexpr std::size_t kMaxEventsPerTransport = 100;
    static constexpr std::size_t kMaxMessagesPerPlayer = 32;
    static constexpr std::size_t kMaxBacklogPerPlayer = 256;
    // Bytes of action metadata, look pictures and chat text a player's waiting messages hold.
    static constexpr std::size_t kMaxBacklogBytesPerPlayer = 256 * 1024;
    static constexpr std::size_t kMaxMessagesPerPass = 64;
    static constexpr std::chrono::microseconds kMessageTimePerPass{3000};
    static constexpr std::size_t kMaxActionBytes = 16 * 1024;
    static constexpr std::size_t kMaxActionBytesPerPlayer = 64 * 1024;
    // Action metadata decoded in one pass, all players together. A slot takes at least one byte,
    // so this bounds the slots decoded as well.
    static constexpr std::size_t kMaxActionBytesPerPass = 64 * 1024;
    static constexpr std::size_t kChatBurst = 10;
    static constexpr std::uint64_t kPassesPerChatLine = 20;
    static constexpr std::uint64_t kPassesPerLook = 200;
    static constexpr std::uint64_t kPassesPerNotice = 100;
    // Connection notices ("*Connected.*", "*Disconnected.*") all players get: a burst, then one per
    // so many passes; those left out are counted in one line when there is room again.
    static constexpr std::size_t kConnectionNoticeBurst = 10;
    static constexpr std::uint64_t kPassesPerConnectionNotice = 100;
    // Bytes of looks passed on per pass, to all players together (about 4 MB a second).
    static constexpr std::size_t kLookBytesPerPass = 40 * 1024;
    // Bounds the dequeuing of one transport per pass even when every event is deferred.
    static constexpr std::size_t kMaxTakenPerTransport = 4096;
    static constexpr std::size_t kMaxChatBytes = 512;
    static constexpr std::uint64_t kTicksPerAutosaveUnit = 6000;
    static constexpr std::size_t kPlayerInventorySlots = 40;
    // Chunks encoded for world downloads per pass, and downloads sent per pass.
    static constexpr std::size_t kDownloadChunksPerPass = 16;
    static constexpr std::size_t kDownloadsPerPass = 1;
    // Remote players' downloads beyond that: `kDownloadBurst` at once, then one per
    // `kPassesPerDownload` passes.
    static constexpr std::uint64_t kDownloadBurst = 64;
    static constexpr std::uint64_t kPassesPerDownload = 25;
    // A player who was sent a download and has not acknowledged an update since gets no other
    // from the same address until this many passes after it.
    static constexpr std::uint64_t kPassesPerUnacknowledgedDownload = 6000;
    // How long an address's last download puts its next ones behind other addresses'.
    static constexpr std::uint64_t kPassesAnAddressDownloadCounts = 6000;
    // A remote player for whom its transport holds more than this (of updates, a download, ...)
    // beyond what its link takes at the next pump is behind: its updates carry only what fits
    // under it of the chunks it is owed (OwedChunks).
    static constexpr std::size_t kUpdateBacklog = 256 * 1024;
    // The backlog of one that lately stopped taking data for a while (it reads in bursts): what
    // waits for it only holds the host's memory until it reads again.
    static constexpr std::size_t kBurstBacklog = 64 * 1024;
    // Bytes of owed chunks handed out in one pass, all players behind together, beyond which only
    // one more chunk goes (at least one always does).
    static constexpr std::size_t kOwedBytesPerPass = 1024 * 1024;
    // And the thread's CPU time the hand-out may take once it has served one player.
    static constexpr std::chrono::microseconds kOwedTimePerPass{8000};

    // The content the server cannot run without: the player entity and the autosave setting.
    // Gives the error text when either is missing.
    static std::optional<std::string> check_content(const Assets& assets);

    Server(GameStateCell game_state, std::unique_ptr<NetworkTransport> first_transport,
           std::shared_ptr<SharedManagement> management, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    enum class Step { Stopped, Paused, Ticked };
    // One pass of the loop without its waits. Stopped: running was cleared; the world has been
    // written as its autosave one last time (when autosaves are on) and the server should be
    // dropped. Paused: the caller waits a millisecond and then calls `process_transports`.
    Step step();
    // Pumps every transport with the world's current tick.
    void process_transports();
    // Takes and handles what the transports received (a pass's step 8).
    void process_messages();
    // The host's reply to one player: a chat line without sender, through the player's transport.
    void send_chat_to_player(const std::string& player, const std::string& text);

    // Writes the world as its autosave (autosave_name) under the name it was last saved as, when autosaves
    // are on and the world has a name; prints "Autosaved on tick N" or why not. True when written.
    bool save_world();

    // What the players who fell behind were handed of the chunks owed to them: the messages of
    // their own that carried some, the bytes of those chunks' records, and the most such messages
    // in one pass.
    struct SyncStats {
        std::uint64_t owed_messages = 0;
        std::uint64_t owed_bytes = 0;
        std::size_t most_owed_messages_in_a_pass = 0;
    };
    SyncStats sync_stats() const { return sync_stats_; }

    // Every player id that the server's records of single players hold: the connected players,
    // their waiting messages, looks and chat allowances, the lines printed about them lately. The
    // downloads sent lately are not among them: they are kept across reconnections for a while.
    std::set<std::string> remembered_players() const;

    // The first transport is the in-process pair's host half, for the server's whole life.
    std::vector<std::unique_ptr<NetworkTransport>> transports;
    LobbyType lobby;
    GameStateCell game_state;
    // Connected players: id -> (name, value); the name is the id, the value 0.0.
    std::map<std::string, std::pair<std::string, float>> players;
    // The players' looks, kept while they are connected or their bodies are in the world.
    LookTable personalizations;
    std::shared_ptr<SharedManagement> management;
    bool was_paused = false;

private:
    struct Deferred {
        ClientNetworkMessage message;
        bool hosting = false;  // came through the first transport
    };
    // A connection notice is a chat line in its player's name, sent within the notices' allowance.
    enum class Notice { None, Connected, Disconnected };
    struct ChatLine {
        std::string player;
        std::string text;
        bool hosting = false;
        Notice notice = Notice::None;
    };
    // What one player's messages cost this pass.
    struct Spent {
        std::size_t messages = 0;
        std::size_t action_bytes = 0;
    };
    struct Intake {
        std::vector<ChatLine> chat;
        std::vector<std::pair<std::string, PersonalizationMessage>> looks;
        std::map<std::string, Spent> spent;
        std::size_t handled = 0;       // messages of all players in this pass
        std::size_t action_bytes = 0;  // their action metadata
    };
    // An allowance (of chat lines, notices, downloads): a burst, then one per so many passes.
    // `lines` are left, and the next is earned from pass `since` on.
    struct Allowance {
        std::size_t lines = kChatBurst;
        std::uint64_t since = 0;
        // Takes a line when one is left at `pass`.
        bool take(std::uint64_t pass, std::size_t burst, std::uint64_t passes_per_line);
        // Whether a line is left at `pass`.
        bool left(std::uint64_t pass, std::uint64_t passes_per_line) const;
        // Whether the allowance is whole again at `pass`.
        bool whole(std::uint64_t pass, std::size_t burst, std::uint64_t passes_per_line) const;
    };
    // The connection notices all players get: their allowance, and those left out since the last
    // that was sent, which a summary line counts.
    struct ConnectionNotices {
        Allowance allowance{kConnectionNoticeBurst, 0};
        std::size_t connected = 0;
        std::size_t disconnected = 0;
    };
    // The lines a player's doings print: its refused messages, and its comings and goings. Each
    // kind is printed at most once per `kPassesPerNotice` passes for each player, whether it stays
    // or comes and goes meanwhile.
    enum class Line { OversizedAction, BadAction, Backlog, Look, Connected, Disconnected, Spawned };

    // The part of a pass under the management lock: nothing when the pass goes on to tick.
    std::optional<Step> manage();
    void switch_lobby(const LobbyType& requested);
    void spawn_players();
    // Moves a player's body found inside the ground or below the world up to where it can stand.
    void lift_if_stuck(World& world, const std::string& player, Entity& entity, std::int64_t render_distance);
    // A player left: off the online list, its pending download and the messages it sent that still
    // wait dropped, what the host kept for it alone forgotten, and the dormant set to be made anew
    // (its entity stays in the world). The caller forgets its transport.
    void forget_player(const std::string& player);
    // A remote player's body that holds nothing of its own (its inventory as it was given) goes
    // with its player, so ids that come and go leave nothing behind; any other body stays.
    void drop_empty_body(const std::string& player);
    void update_dormant();
    void send_downloads();
    // The place in `downloads_` of the download to send next; nothing when none may go now.
    std::optional<std::size_t> next_download() const;
    // The pass of the last download to `from` within `kPassesAnAddressDownloadCounts`.
    std::optional<std::uint64_t> last_download_to(const std::string& from) const;
    // Whether a remote player's download must wait: one sent to it lately from the same address
    // was not acknowledged.
    bool download_waits(const std::string& player, const std::string& from) const;
    void note_acknowledged(const std::string& player, std::uint64_t tick);
    void broadcast(ServerNetworkMessage message);
    // The tick's update: whole to the players who keep up with it, and to those who are behind
    // with, in place of its chunks, what fits of the chunks they are owed.
    void send_update(PartialWorld update);
    // The update that brings a player whose updates were folded to the state of `update`'s tick, but
    // for the chunks it is owed.
    PartialWorld caught_up(const FoldedUpdates& folded, const PartialWorld& update) const;
    // Through the transport the player came by only (the others would say they have no such
    // player); nothing for a player who is gone.
    void send_to_player(const std::string& player, ServerNetworkMessage message);
    std::optional<std::uint64_t> autosave_period() const;

    void take_event(NetworkEvent event, std::size_t transport, Intake& intake, std::size_t& handled);
    void serve_backlog(Intake& intake);
    // Whether the player's share of this pass, and the pass's, still holds `message`; counts it.
    bool spend(const std::string& player, const ClientNetworkMessage& message, Intake& intake);
    void handle_message(const std::string& player, ClientNetworkMessage message, bool hosting, Intake& intake);
    void handle_action(const std::string& player, ClientNetworkMessage::Action& action);
    bool take_chat_line(const std::string& player);
    // Forgets the chat allowances of players who left once they are whole again.
    void forget_refilled_allowances();
    void take_looks(Intake& intake);
    // Prints `line` about `player` unless one of its kind was printed for it lately; the next one
    // printed counts those left out.
    void say_paced(const std::string& player, Line kind, std::string line);
    void defer(const std::string& player, ClientNetworkMessage message, bool hosting, Intake& intake);
    void handle_chat(const ChatLine& line);
    // Sends a connection notice, or counts it for the next summary when the allowance is spent.
    void send_connection_notice(const ChatLine& line);
    // The summary of the notices left out, when there are some and the allowance has room.
    void summarise_connection_notices();
    void pass_looks_on();
    void handle_command(const ChatLine& line);
    std::string run_script(std::string_view text);
    void handle_look(const std::string& player, const PersonalizationMessage& look);

    void say(std::string_view text) const;

    ServerOptions options_;
    std::unique_ptr<EventSink> own_sink_;
    EventSink* sink_ = nullptr;
    // What a player sent that waits for its turn, and the bytes it holds.
    struct Backlog {
        std::deque<Deferred> messages;
        std::size_t bytes = 0;
    };
    std::map<std::string, Backlog> backlog_;
    std::uint64_t pass_ = 0;  // passes that handled messages
    std::map<std::string, Allowance> chat_allowance_;
    std::map<std::string, std::uint64_t> chat_refusal_told_;  // pass of the last "too fast" reply
    std::map<std::string, PersonalizationMessage> waiting_looks_;
    std::map<std::string, std::uint64_t> next_look_;  // the first pass a player's next look is taken
    PacedLines<std::pair<std::string, Line>, std::uint64_t> paced_lines_{kPassesPerNotice};
    ConnectionNotices connection_notices_;
    // The transport each connected player came through, to forget them when it is dropped.
    std::map<std::string, const NetworkTransport*> player_transport_;
    // Notices of players lost with a dropped transport, sent with the next pass's chat.
    std::vector<ChatLine> pending_notices_;
    // Players waiting for their world download, in order of connection.
    struct PendingDownload {
        std::string player;
        NetworkTransport* transport = nullptr;
        std::string from;  // the address it connects from (empty: the transport does not say)
    };
    std::vector<PendingDownload> downloads_;
    // The downloads sent to remote players lately that they have not acknowledged an update
    // since, by player and address: the pass and tick they were made in.
    struct SentDownload {
        std::uint64_t pass = 0;
        std::uint64_t tick = 0;
    };
    std::map<std::pair<std::string, std::string>, SentDownload> sent_downloads_;
    // The pass of each address's last remote download, kept `kPassesAnAddressDownloadCounts`.
    std::map<std::string, std::uint64_t> address_downloads_;
    Allowance download_allowance_{kDownloadBurst, 0};  // remote players' downloads
    // Downloads to addresses that had none lately; when spent, they take from the other.
    Allowance first_download_allowance_{kDownloadBurst, 0};
    std::size_t download_chunks_left_ = kDownloadChunksPerPass;  // this pass's encoding budget
    std::size_t downloads_left_ = kDownloadsPerPass;             // this pass's downloads
    ChunkRecords chunk_records_;
    EntityRecords entity_records_;
    // The chunks owed to remote players who fell behind, while they owe some.
    std::map<std::string, OwedChunks> owed_;
    // The updates of remote players who were behind too far to be sent them, while they are.
    std::map<std::string, FoldedUpdates> folded_;
    // Players sent their download in this pass after its update was made: it holds the update's
    // chunks already. (A download sent as its player connects, before the tick, does not.)
    std::vector<std::string> holding_update_;
    bool update_made_ = false;  // between the making of a pass's update and its sending
    // The player who was handed owed chunks last: the next pass's hand-out begins after it.
    std::string owed_turn_;
    SyncStats sync_stats_;
    bool dormant_stale_ = true;  // the connected players changed since the dormant set was made
    // The lists of the last update that carried them; a download this pass sends them again.
    std::vector<std::pair<std::string, std::optional<EntityId>>> sent_mapping_;
    std::vector<OnlinePlayer> sent_online_;
    bool resend_lists_ = true;
};

// Replies of the chat commands.
namespace chat_commands {
std::string help_text();
const std::vector<std::string>& ponder_texts();
const std::vector<std::string>& trivia_texts();
// The command word: the text up to its first white-space character (Unicode White_Space).
std::string_view command_word(std::string_view rest);
}  // namespace chat_commands

}  // namespace kest
