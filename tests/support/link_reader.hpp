#pragma once
// What a reader that takes everything gets through a link of a given round trip and loss: a listen
// socket pumped every 10 ms, as the host pumps it, handed 4 KiB messages as the game's transport
// hands them over (no more than the connection's holding limit), and a client across a DelayRelay
// whose owner takes whatever came every millisecond.
//
//   const auto got = test::read_through_link({.delay = 75ms}, 2s, 3s);
//   EXPECT_GE(got.mb_per_s, 5.0) << got.error;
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
    std::size_t most_held_while_withheld = 0;  // the host's holding limit for the reader, at most
    std::string error;             // why nothing was measured; empty when it was
};

// Runs for `warm_up` (the window grows meanwhile), then measures for `measured`.
inline LinkReading read_through_link(const DelayRelay::Options& link, std::chrono::milliseconds warm_up,
                                     std::chrono::milliseconds measured);

// The same with one reader for each link, all of them clients of one listen socket (each from its
// own relay): what each got. Links that share a bottleneck
// (`DelayRelay::Options::shared`) show how the host shares it among its readers. Reader i is handed
// nothing for `idle_first[i]` (when given) from the start: it joins a link the others already fill.
inline std::vector<LinkReading> read_through_links(const std::vector<DelayRelay::Options>& links,
                                                   std::chrono::milliseconds warm_up, std::chrono::milliseconds measured,
                                                   const std::vector<std::chrono::milliseconds>& idle_first = {}) {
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
        SocketHost::Outgoing client;
        platform::ConnectionHandle accepted = platform::kInvalidConnection;
        std::size_t taken = 0, taken_before = 0, towards_before = 0, overflowed_before = 0;
    };
    std::vector<Reader> readers;
    for (std::size_t i = 0; i < links.size(); ++i) {
        auto relay = std::make_unique<DelayRelay>(listen->bound_port(), links[i]);
        auto client = std::get<SocketHost::Outgoing>(SocketHost::connect_ip(
            *platform_client(2 + i), platform::SocketAddress{platform::SocketAddress::kLoopback, relay->port()}, config));
        readers.push_back(Reader{std::move(relay), std::move(client)});
    }
    const auto connected = [](const Reader& r) {
        return r.accepted != platform::kInvalidConnection &&
               r.client.host->info(r.client.connection)->state == platform::ConnectionState::Connected;
    };
    const auto joining = Clock::now() + 30s;
    while (Clock::now() < joining) {
        listen->pump();
        for (Reader& r : readers) r.client.host->pump();
        while (auto change = listen->next_status_change()) {
            if (change->state != platform::ConnectionState::Connecting) continue;
            listen->accept(change->connection);
            // Which client it is: reader i is player 2 + i.
            const std::uint64_t id = listen->info(change->connection)->peer_id;
            if (id >= 2 && id < 2 + readers.size()) readers[id - 2].accepted = change->connection;
        }
        if (std::all_of(readers.begin(), readers.end(), connected)) break;
        std::this_thread::sleep_for(1ms);
    }
    if (!std::all_of(readers.begin(), readers.end(), connected)) return fail("the client did not connect");

    constexpr std::size_t kSize = 4096;
    std::vector<platform::Message> received;
    const auto start = Clock::now();
    auto next_pump = start;
    while (Clock::now() - start < warm_up + measured) {
        const auto now = Clock::now();
        if (now >= next_pump) {
            for (std::size_t i = 0; i < readers.size(); ++i) {
                const Reader& r = readers[i];
                if (i < idle_first.size() && now - start < idle_first[i]) continue;
                for (;;) {
                    const std::size_t pending = static_cast<std::size_t>(listen->realtime_status(r.accepted)->pending_reliable);
                    if (pending + kSize > listen->holding_limit(r.accepted)) break;
                    listen->send_message(r.accepted, listen->allocate_message(kSize));
                }
            }
            listen->pump();
            for (std::size_t i = 0; i < readers.size(); ++i) {
                if (readers[i].relay->withholding())
                    out[i].most_held_while_withheld = std::max(out[i].most_held_while_withheld, listen->holding_limit(readers[i].accepted));
                if (now - start >= warm_up) out[i].read_in_bursts = out[i].read_in_bursts || listen->reads_in_bursts(readers[i].accepted);
            }
            next_pump = std::max(next_pump + 10ms, now);
        }
        for (Reader& r : readers) {
            r.client.host->pump();
            received.clear();
            r.taken += static_cast<std::size_t>(std::max(0, r.client.host->receive(r.client.connection, received, 1 << 20))) * kSize;
            if (now - start < warm_up) {
                r.taken_before = r.taken;
                r.towards_before = r.relay->towards_client();
                r.overflowed_before = r.relay->overflowed();
            }
            if (r.client.host->info(r.client.connection)->state != platform::ConnectionState::Connected)
                return fail("the connection ended");
        }
        std::this_thread::sleep_for(1ms);
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const Reader& r = readers[i];
        out[i].mb_per_s = static_cast<double>(r.taken - r.taken_before) / 1e6 / std::chrono::duration<double>(measured).count();
        out[i].withheld = r.relay->withheld();
        out[i].passed_while_withheld = r.relay->passed_while_withheld();
        const std::size_t towards = r.relay->towards_client() - r.towards_before;
        out[i].overflowed =
            towards ? static_cast<double>(r.relay->overflowed() - r.overflowed_before) / static_cast<double>(towards) : 0.0;
    }
    return out;
}

inline LinkReading read_through_link(const DelayRelay::Options& link, std::chrono::milliseconds warm_up,
                                     std::chrono::milliseconds measured) {
    return read_through_links({link}, warm_up, measured).front();
}

}  // namespace kest::test
