#pragma once
// What a reader that takes everything gets through a link of a given round trip and loss: a listen
// socket pumped every 10 ms, as the host pumps it, handed 4 KiB messages as the game's transport
// hands them over (no more than the connection's holding limit), and a client across a DelayRelay
// whose owner takes whatever came every millisecond.
//
//   const auto got = test::read_through_link({.delay = 75ms}, 2s, 3s);
//   EXPECT_GE(got.mb_per_s, 5.0) << got.error;
#include <chrono>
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

// Runs for `warm_up` (the window grows meanwhile), then measures for `measured`. With a piece
// withheld, it goes on (a minute at most) until the piece went and a second more, so that a slow
// run waits for what must pass meanwhile.
inline LinkReading read_through_link(const DelayRelay::Options& link, std::chrono::milliseconds warm_up,
                                     std::chrono::milliseconds measured) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    using platform::SocketHost;
    LinkReading out;
    platform::SocketConfig config;
    config.output = [](std::string_view) {};
    auto listen = std::get<std::unique_ptr<SocketHost>>(SocketHost::listen_ip(
        *platform_client(1), platform::SocketAddress{platform::SocketAddress::kLoopback, 0}, config));
    DelayRelay relay(listen->bound_port(), link);
    auto client = std::get<SocketHost::Outgoing>(SocketHost::connect_ip(
        *platform_client(2), platform::SocketAddress{platform::SocketAddress::kLoopback, relay.port()}, config));

    platform::ConnectionHandle to_client = platform::kInvalidConnection;
    const auto joining = Clock::now() + 30s;
    while (Clock::now() < joining) {
        listen->pump();
        client.host->pump();
        if (auto change = listen->next_status_change(); change && change->state == platform::ConnectionState::Connecting) {
            to_client = change->connection;
            listen->accept(to_client);
        }
        if (to_client != platform::kInvalidConnection &&
            client.host->info(client.connection)->state == platform::ConnectionState::Connected)
            break;
        std::this_thread::sleep_for(1ms);
    }
    if (to_client == platform::kInvalidConnection ||
        client.host->info(client.connection)->state != platform::ConnectionState::Connected) {
        out.error = "the client did not connect";
        return out;
    }

    constexpr std::size_t kSize = 4096;
    std::vector<platform::Message> received;
    std::size_t taken = 0, taken_before = 0;
    std::size_t towards_before = 0, overflowed_before = 0;
    const auto start = Clock::now();
    auto next_pump = start;
    std::size_t taken_measured = 0;
    std::optional<std::size_t> taken_when_withheld;
    std::optional<Clock::time_point> let_through;
    const auto going_on = [&](Clock::time_point now) {
        if (now - start < warm_up + measured) return true;
        if (link.withhold_for.count() <= 0 || now - start > warm_up + measured + 60s) return false;
        if (taken_when_withheld && !relay.withholding() && !let_through) let_through = now;
        return !let_through || now - *let_through < 1s;
    };
    while (going_on(Clock::now())) {
        const auto now = Clock::now();
        if (now >= next_pump) {
            for (;;) {
                const auto status = listen->realtime_status(to_client);
                if (!status) break;  // let go: told below, once the client learns it
                if (static_cast<std::size_t>(status->pending_reliable) + kSize > listen->holding_limit(to_client)) break;
                if (listen->send_message(to_client, listen->allocate_message(kSize)) != platform::Result::OK) break;
            }
            listen->pump();
            if (relay.withholding())
                out.held_while_withheld = listen->holding_limit(to_client);
            next_pump = std::max(next_pump + 10ms, now);
            if (now - start >= warm_up) out.read_in_bursts = out.read_in_bursts || listen->reads_in_bursts(to_client);
        }
        client.host->pump();
        received.clear();
        taken += static_cast<std::size_t>(std::max(0, client.host->receive(client.connection, received, 1 << 20))) * kSize;
        if (relay.withholding() && !taken_when_withheld) taken_when_withheld = taken;
        if (now - start < warm_up + measured) taken_measured = taken;
        if (now - start < warm_up) {
            taken_before = taken;
            towards_before = relay.towards_client();
            overflowed_before = relay.overflowed();
        }
        if (client.host->info(client.connection)->state != platform::ConnectionState::Connected) {
            out.error = "the connection ended";
            return out;
        }
        std::this_thread::sleep_for(1ms);
    }
    out.taken_since_withheld = taken - taken_when_withheld.value_or(taken);
    out.mb_per_s = static_cast<double>(taken_measured - taken_before) / 1e6 /
                   std::chrono::duration<double>(measured).count();
    out.withheld = relay.withheld();
    out.passed_while_withheld = relay.passed_while_withheld();
    const std::size_t towards = relay.towards_client() - towards_before;
    out.overflowed = towards ? static_cast<double>(relay.overflowed() - overflowed_before) / static_cast<double>(towards) : 0.0;
    return out;
}

}  // namespace kest::test
