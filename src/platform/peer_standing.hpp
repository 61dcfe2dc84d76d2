#pragma once
// Which of a listen side's players keep their places: no sockets, so that a test drives it with
// what each peer acknowledged and how long the owner ran alone.
//
// A peer's progress is the point before which it took everything sent to it (what it acknowledged
// past a piece it lacks is no progress: the datagram layer acknowledges piece by piece, and a peer
// that takes every piece but one holds its place as surely as one that takes none). Liveness is
// apart: a datagram from a peer, of whatever kind, shows it is there, never that it took data.
// - A peer whose progress stood for `longest` while something sent to it waited (its oldest piece
//   waited that long, whatever it acknowledged after it) is let go. Time counts only while the
//   owner ran: of the time between two passes, at most `kCountedPause` (the owner did not run, as
//   when its process was stopped), or what its thread ran in between once the peer's progress had
//   already stood for `kWholePassAfter` or through a whole long pass before (a long pass of a busy
//   owner still lets go, at its end, a peer that had stood before it began; one that took its data
//   just before it has the pass to answer in, as it could not be heard during it).
// - When every place is taken and a newcomer comes, a peer that has not caught up for
//   `gives_place_after` (taken all that had been handed over for it when it last did: one that
//   takes its oldest piece now and then, ever further behind, has not) gives its place, from the
//   address that holds the most places; the only player of an address gives none (it is let go
//   after `longest` like any other): a player is mostly alone behind its address, and holding many
//   places takes many addresses. A peer that takes its data is never pushed out.
// - A peer heard from within `answering` (counted as the pause above) is answering: its owner
//   keeps the datagram layer from giving it up while it takes data now and then (a game in a long
//   frame takes a message every half second past its backlog, which moves its progress).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kest::platform {

class PeerStanding {
public:
    using Duration = std::chrono::steady_clock::duration;

    static constexpr Duration kCountedPause = std::chrono::milliseconds(250);
    static constexpr Duration kWholePassAfter = std::chrono::seconds(1);

    struct Rules {
        Duration longest = std::chrono::seconds(15);
        Duration gives_place_after = std::chrono::milliseconds(2500);
        Duration answering = std::chrono::seconds(2);
    };

    // What the owner saw of a player in a pass.
    struct Seen {
        // Which connection holds the slot: another starts afresh.
        std::uint32_t identity = 0;
        std::uint32_t address = 0;
        // Of all bytes handed over to go to it: the point before which it acknowledged everything,
        // the point before which everything went to the datagram layer (or what its window lets
        // on the way past the first), and all it acknowledged.
        std::uint64_t taken = 0;
        std::uint64_t handed = 0;
        std::uint64_t acknowledged = 0;
        bool heard = false;  // a datagram came from it since the last pass
    };

    // A peer to let go or to give its place, and why.
    struct Verdict {
        std::size_t slot = 0;
        Duration stood{};
        // It acknowledged some data past its oldest piece meanwhile, or took some in order but not
        // all that waited (it fell behind).
        bool took_later = false;
        bool took_part = false;
    };

    explicit PeerStanding(Rules rules) : rules_(rules) {}

    // A pass of the owner: `between` since the last one, of which its thread ran `ran`.
    void pass(Duration between, Duration ran);
    // After `pass`, for each slot that holds a player; `gone` for each that holds none.
    void seen(std::size_t slot, const Seen& s);
    void gone(std::size_t slot);

    // Those to let go now, in slot order, into `out` (cleared first).
    void let_go(std::vector<Verdict>& out) const;
    // The one that gives its place to a newcomer on a full host; none when every player keeps it.
    std::optional<Verdict> gives_place() const;
    bool answering(std::size_t slot) const;
    // How long the player's progress has stood, in counted time (zero for an empty slot).
    Duration stood(std::size_t slot) const;

    // What a player let go is told.
    static std::string why(const Verdict& v, bool place_went_to_newcomer);

private:
    struct Peer {
        bool held = false;
        std::uint32_t identity = 0;
        std::uint32_t address = 0;
        std::uint64_t taken = 0;
        std::uint64_t acknowledged = 0;  // when its progress last moved
        bool took_later = false;
        Duration stood{};
        // Since when (counted) it has not taken all that had been handed over when it last caught
        // up (`mark`, set when its progress was at `mark_from`).
        std::uint64_t mark = 0, mark_from = 0;
        Duration behind{};
        Duration heard_at{};  // on `live_`
        bool heard_ever = false;
    };
    Rules rules_;
    std::vector<Peer> peers_;
    // This pass's time: what counts at most for a peer that took data lately, and for one that had
    // stood already; and the clock of liveness.
    Duration pause_{}, whole_{};
    bool last_was_long_ = false;
    Duration live_{};
    // Places each address holds, for `gives_place`: a few addresses, looked up by walking.
    mutable std::vector<std::pair<std::uint32_t, std::size_t>> places_;
};

}  // namespace kest::platform
