#pragma once
// What a reader that takes everything gets through a link of a given round trip and loss: a listen
// socket pumped every 10 ms, as the host pumps it, handed 4 KiB messages as the game's transport
// hands them over (no more than the connection's holding limit), and a client across a DelayRelay
// whose owner takes whatever came every millisecond. Several readers, each through a link of its
// own, are clients of one listen socket; links that share a bottleneck
// (`DelayRelay::Options::shared`) show how the host shares it among its readers.
//
//   const auto got = test::read_through_link({.delay = 75ms}, 2s, 3s);
//   EXPECT_GE(got.mb_per_s, 5.0) << got.error;
//   const auto both = test::read_through_links({narrow, narrow}, 3s, 20s, 3s);  // the second joins 3 s late
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.hpp"
#include "support/delay_relay.hpp"
#include "support/udp_support.hpp"

namespace kest::test {

struct LinkReading {
    double mb_per_s = 0.0;         // taken while measured
    bool read_in_bursts = false;   // whether the host took the reader to read in bursts while measured
    // Of the datagrams towards the reader while measured, the share a bottleneck's queue dropped.
    double overflowed = 0.0;
    // With a piece withheld (`DelayRelay::Options::withhold_for`): the datagrams carrying it that were
    // dropped, and the bytes of those sent after it that passed meanwhile.
    std::size_t withheld = 0;
    std::size_t passed_while_withheld = 0;
    // The host's holding limit for the reader at the last pump while the piece was withheld.
    std::size_t held_while_withheld = 0;
    std::size_t taken_since_withheld = 0;      // bytes the reader took from when the piece was first withheld
    std::string error;             // why nothing was measured; empty when it was
};

// One reader for each link; each but the first connects `second_starts_after` after the first did.
// Runs until `warm_up` after the last one connected (the windows grow meanwhile), then measures
// each over the same `measured`. With a piece withheld, it goes on (a minute at most) until the
// piece went and a second more, so that a slow run waits for what must pass meanwhile.
inline std::vector<LinkReading> read_through_links(const std::vector<DelayRelay::Options>& links,
                                                   std::chrono::milliseconds warm_up, std::chrono::milliseconds measured,
                                                   std::chrono::milliseconds second_starts_after = std::chrono::milliseconds(0)) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    using platform::SocketHost;
    std::vector<LinkReading> out(links.size());
    const auto fail = [&](const std::string& why) {
        for (LinkReading& reading : out) reading.error = why;
        return out;
    };
    platform::SocketConfig config;
    config.output = [](std::string_view) {};
    auto listen = std::get<std::unique_ptr<SocketHost>>(SocketHost::listen_ip(
        *platform_client(1), platform::SocketAddress{platform::SocketAddress::kLoopback, 0}, config));

    struct Reader {
        std::unique_ptr<DelayRelay> relay;
        std::optional<SocketHost::Outgoing> client;
        platform::ConnectionHandle accepted = platform::kInvalidConnection;
        bool up = false;  // connected, and handed messages since
        std::size_t taken = 0, taken_before = 0, taken_measured = 0;
        std::size_t towards_before = 0, overflowed_before = 0;
        std::optional<std::size_t> taken_when_withheld;
        std::optional<Clock::time_point> let_through;
    };
    std::vector<Reader> readers(links.size());
    // Reader i is player 2 + i: that tells the listen socket's connections apart.
    const auto join = [&](std::size_t i) {
        readers[i].relay = std::make_unique<DelayRelay>(listen->bound_port(), links[i]);
        readers[i].client = std::get<SocketHost::Outgoing>(SocketHost::connect_ip(
            *platform_client(2 + i), platform::SocketAddress{platform::SocketAddress::kLoopback, readers[i].relay->port()}, config));
    };
    // Accepts whoever asks; a reader is up once both ends know it connected.
    const auto connect_joined = [&] {
        while (auto change = listen->next_status_change()) {
            if (change->state != platform::ConnectionState::Connecting) continue;
            listen->accept(change->connection);
            if (change->peer_id >= 2 && change->peer_id < 2 + readers.size())
                readers[change->peer_id - 2].accepted = change->connection;
        }
        for (Reader& r : readers)
            r.up = r.up || (r.client && r.accepted != platform::kInvalidConnection &&
                            r.client->host->info(r.client->connection)->state == platform::ConnectionState::Connected);
        return std::all_of(readers.begin(), readers.end(), [](const Reader& r) { return r.up; });
    };

    // The first readers connect before anything is timed, as a lone reader always did.
    join(0);
    if (second_starts_after.count() <= 0)
        for (std::size_t i = 1; i < readers.size(); ++i) join(i);
    const auto joining = Clock::now() + 30s;
    for (;;) {
        listen->pump();
        for (Reader& r : readers)
            if (r.client) r.client->host->pump();
        connect_joined();
        if (std::all_of(readers.begin(), readers.end(), [](const Reader& r) { return r.up || !r.client; })) break;
        if (Clock::now() > joining) return fail("the client did not connect");
        std::this_thread::sleep_for(1ms);
    }

    constexpr std::size_t kSize = 4096;
    std::vector<platform::Message> received;
    const auto start = Clock::now();
    // Late readers join in the loop below, while the first are handed messages; the span measured
    // begins `warm_up` after all are up.
    std::optional<Clock::time_point> all_up;
    if (connect_joined()) all_up = start;
    const auto warmed = [&](Clock::time_point now) { return all_up && now - *all_up >= warm_up; };
    const auto measuring_ended = [&](Clock::time_point now) { return all_up && now - *all_up >= warm_up + measured; };
    const auto going_on = [&](Clock::time_point now) {
        if (!measuring_ended(now)) return true;
        if (now - *all_up > warm_up + measured + 60s) return false;
        bool waiting = false;
        for (std::size_t i = 0; i < readers.size(); ++i) {
            Reader& r = readers[i];
            if (links[i].withhold_for.count() <= 0) continue;
            if (r.taken_when_withheld && !r.relay->withholding() && !r.let_through) r.let_through = now;
            waiting = waiting || !r.let_through || now - *r.let_through < 1s;
        }
        return waiting;
    };
    auto next_pump = start;
    while (going_on(Clock::now())) {
        const auto now = Clock::now();
        if (!all_up) {
            if (!readers.back().client && now - start >= second_starts_after)
                for (std::size_t i = 1; i < readers.size(); ++i) join(i);
            if (connect_joined()) all_up = now;
            else if (readers.back().client && now - start > second_starts_after + 30s) return fail("the client did not connect");
        }
        if (now >= next_pump) {
            for (Reader& r : readers) {
                if (!r.up) continue;
                for (;;) {
                    const auto status = listen->realtime_status(r.accepted);
                    if (!status) break;  // let go: told below, once the client learns it
                    if (static_cast<std::size_t>(status->pending_reliable) + kSize > listen->holding_limit(r.accepted)) break;
                    if (listen->send_message(r.accepted, listen->allocate_message(kSize)) != platform::Result::OK) break;
                }
            }
            listen->pump();
            for (std::size_t i = 0; i < readers.size(); ++i) {
                const Reader& r = readers[i];
                if (!r.up) continue;
                if (r.relay->withholding()) out[i].held_while_withheld = listen->holding_limit(r.accepted);
                if (warmed(now)) out[i].read_in_bursts = out[i].read_in_bursts || listen->reads_in_bursts(r.accepted);
            }
            next_pump = std::max(next_pump + 10ms, now);
        }
        for (Reader& r : readers) {
            if (!r.client) continue;
            r.client->host->pump();
            if (!r.up) continue;
            received.clear();
            r.taken += static_cast<std::size_t>(std::max(0, r.client->host->receive(r.client->connection, received, 1 << 20))) * kSize;
            if (r.relay->withholding() && !r.taken_when_withheld) r.taken_when_withheld = r.taken;
            if (!measuring_ended(now)) r.taken_measured = r.taken;
            if (!warmed(now)) {
                r.taken_before = r.taken;
                r.towards_before = r.relay->towards_client();
                r.overflowed_before = r.relay->overflowed();
            }
            if (r.client->host->info(r.client->connection)->state != platform::ConnectionState::Connected)
                return fail("the connection ended");
        }
        std::this_thread::sleep_for(1ms);
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const Reader& r = readers[i];
        out[i].taken_since_withheld = r.taken - r.taken_when_withheld.value_or(r.taken);
        out[i].mb_per_s = static_cast<double>(r.taken_measured - r.taken_before) / 1e6 / std::chrono::duration<double>(measured).count();
        out[i].withheld = r.relay->withheld();
        out[i].passed_while_withheld = r.relay->passed_while_withheld();
        const std::size_t towards = r.relay->towards_client() - r.towards_before;
        out[i].overflowed =
            towards ? static_cast<double>(r.relay->overflowed() - r.overflowed_before) / static_cast<double>(towards) : 0.0;
    }
    return out;
}

// One reader: runs for `warm_up`, then measures for `measured`.
inline LinkReading read_through_link(const DelayRelay::Options& link, std::chrono::milliseconds warm_up,
                                     std::chrono::milliseconds measured) {
    return read_through_links({link}, warm_up, measured).front();
}

}  // namespace kest::test
