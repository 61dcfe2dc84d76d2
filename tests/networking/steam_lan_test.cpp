// Hosts announcing themselves and the listener that finds them: on 127.0.0.1 with the target
// given, and with the real broadcast inside a private network namespace.
#include <gtest/gtest.h>

#include <thread>

#include "networking/steam_discovery.hpp"
#include "platform/datagram_socket.hpp"
#include "server_discover.hpp"
#include "support/private_network.hpp"
#include "support/udp_support.hpp"

namespace kest {
namespace {

using platform::DatagramSocket;
using platform::SocketAddress;

DatagramSocket loopback_socket() {
    return std::get<DatagramSocket>(DatagramSocket::bind(SocketAddress{SocketAddress::kLoopback, 0}));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Every datagram waiting on the socket.
std::vector<std::vector<std::uint8_t>> take_all(DatagramSocket& socket) {
    std::vector<std::vector<std::uint8_t>> out;
    std::array<std::uint8_t, 64> buffer{};
    while (auto got = socket.receive(buffer)) out.emplace_back(buffer.begin(), buffer.begin() + got->length);
    return out;
}

TEST(LanAnnouncement, TheDatagramIsTheHeaderAndTheGamePortInFiveDigits) {
    const auto datagram = discovery_datagram(42202);
    EXPECT_EQ(std::string(datagram.begin(), datagram.end()), "Kestrunia-Discovery:42202");
    const auto low = discovery_datagram(8080);
    EXPECT_EQ(std::string(low.begin(), low.end()), "Kestrunia-Discovery:08080");
    EXPECT_EQ(parse_discovery_datagram(datagram), 42202);
    EXPECT_EQ(parse_discovery_datagram(low), 8080);
}

TEST(LanAnnouncement, AHostAnnouncesAtEveryHundredthTickAndAClientNever) {
    auto listener = loopback_socket();
    ASSERT_FALSE(listener.set_nonblocking());
    auto options = test::udp_options();
    options.announce_to = SocketAddress{SocketAddress::kLoopback, listener.local_port()};
    auto host = test::udp_host_with(1001, options);
    auto client = test::udp_client_with(1002, host->bound_port(), options);
    for (std::uint64_t tick = 0; tick <= 250; ++tick) {
        host->process(tick);
        client->process(tick);
        if (tick == 100) host->process(tick);  // a paused host pumps the same tick again
    }
    std::vector<std::vector<std::uint8_t>> got;
    test::pump_until({}, [&] {
        for (auto& d : take_all(listener)) got.push_back(std::move(d));
        return got.size() >= 3;
    }, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& d : take_all(listener)) got.push_back(std::move(d));
    const auto expected = discovery_datagram(host->bound_port());
    ASSERT_EQ(got.size(), 3u);  // ticks 0, 100 and 200
    for (const auto& d : got) EXPECT_EQ(d, std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        ServerDiscover::Options options;
        options.listen = SocketAddress{SocketAddress::kLoopback, 0};
        options.max_servers = 3;
        options.output = lines.sink();
        discover.emplace(options);
        discover->update();
        ASSERT_TRUE(discover->listening());
    }
    void send(std::string_view text) {
        ASSERT_FALSE(sender.send_to(bytes_of(text), SocketAddress{SocketAddress::kLoopback, discover->local_port()}));
    }
    // Starts discovery anew on a clock that moves only when the test moves `now`.
    void start_on_test_clock(const std::function<void(ServerDiscover::Options&)>& adjust = {}) {
        ServerDiscover::Options options;
        options.listen = SocketAddress{SocketAddress::kLoopback, 0};
        options.output = lines.sink();
        options.now = [this] { return now; };
        if (adjust) adjust(options);
        discover.emplace(options);
        discover->update();
    }
    // Updates until the datagram sent last has surely been read.
    void settle(int updates = 20) {
        for (int i = 0; i < updates; ++i) {
            discover->update();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    test::Printed lines;
    DatagramSocket sender = loopback_socket();
    std::optional<ServerDiscover> discover;
    ServerDiscover::Clock::time_point now{};
};

TEST_F(Discovery, OnlyWellFormedAnnouncementsAreListed) {
    EXPECT_EQ(lines.text(), "Started server discovery.\n");
    for (std::string_view ignored : {
             "Kestrunia-Discovery:4220",        // 24 bytes
             "Kestrunia-Discovery:42202xxxxx",  // 30 bytes
             "Kestrunia-Discovery:4220x",       // not digits
             "Kestrunia-Discovery: 4220",
             "XXXXXXXXXXXXXXXXXXXX12345",       // not the header
             "Kestrunia-Discovery:00000",       // no port
             "Kestrunia-Discovery:70000",
             "Kestrunia-Discovery\xff""42202",  // not text
         }) {
        send(ignored);
    }
    settle();
    EXPECT_TRUE(discover->servers().empty());

    send("Kestrunia-Discovery:42202");
    send("Kestrunia-Discovery:42202");
    send("Kestrunia-Discovery:08080");
    settle();
    EXPECT_EQ(discover->servers(), (std::vector<std::string>{"127.0.0.1:42202", "127.0.0.1:8080"}));
    EXPECT_EQ(lines.text(), "Started server discovery.\n");  // ignored datagrams say nothing
}

TEST_F(Discovery, TheListIsBoundedFavoursRepeatedHostsAndAgesOutUntilReset) {
    start_on_test_clock([](auto& o) { o.max_servers = 3; });
    // Reads what was sent at the current time, then moves on.
    const auto tick = [&](std::chrono::milliseconds step) {
        settle();
        now += step;
    };

    send("Kestrunia-Discovery:00001");
    tick(std::chrono::milliseconds(1000));
    send("Kestrunia-Discovery:00001");  // heard twice, at a host's pace
    for (int port = 2; port <= 9; ++port) send("Kestrunia-Discovery:0000" + std::to_string(port));
    tick(std::chrono::milliseconds(100));
    // The repeated host, then the most recent of those heard once.
    const auto listed = discover->servers();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], "127.0.0.1:1");

    // Heard no more for longer than the list keeps hosts: gone. A host still announcing stays.
    for (int i = 0; i < 6; ++i) {
        send("Kestrunia-Discovery:00007");
        tick(std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(discover->servers(), (std::vector<std::string>{"127.0.0.1:7"}));

    discover->reset();
    EXPECT_TRUE(discover->servers().empty());
    EXPECT_FALSE(discover->listening());
    EXPECT_TRUE(lines.text().ends_with("Reset server discovery.\n"));
    const std::string before = lines.text();
    discover->reset();  // with no search running: nothing to say
    EXPECT_EQ(lines.text(), before);
}

// A host on another machine than the forger's: a second loopback address.
DatagramSocket other_machine_socket() {
    return std::get<DatagramSocket>(DatagramSocket::bind(SocketAddress{SocketAddress::kLoopback + 1, 0}));
}

// Forged announcements naming ever new ports, 2,000 a second, while a real host announces once a
// second: the host is listed by its second announcement and stays listed.
TEST_F(Discovery, AForgedAnnouncementFloodDoesNotHideARealHost) {
    start_on_test_clock();
    DatagramSocket host = other_machine_socket();
    const auto real = discovery_datagram(42202);
    const SocketAddress to{SocketAddress::kLoopback, discover->local_port()};

    std::uint32_t forged = 1;
    std::optional<int> listed_at;  // in tenths of a second
    for (int tenth = 0; tenth < 50; ++tenth) {
        if (tenth % 10 == 5) ASSERT_FALSE(host.send_to(real, to));
        for (int i = 0; i < 200; ++i) {
            const std::string text = "Kestrunia-Discovery:" + std::string(5 - std::to_string(forged).size(), '0') +
                                     std::to_string(forged);
            forged = forged % 65535 + 1 == 42202 ? 42203 : forged % 65535 + 1;
            ASSERT_FALSE(sender.send_to(bytes_of(text), to));
            if (i % 50 == 49) discover->update();  // as a frame would, while they arrive
        }
        now += std::chrono::milliseconds(100);
        settle();
        const auto servers = discover->servers();
        EXPECT_LE(servers.size(), 32u);
        const bool listed = std::find(servers.begin(), servers.end(), "127.0.0.2:42202") != servers.end();
        if (listed && !listed_at) listed_at = tenth;
        if (listed_at && tenth >= 20) EXPECT_TRUE(listed) << "dropped again at " << tenth;
    }
    ASSERT_TRUE(listed_at);
    EXPECT_LE(*listed_at, 30);  // within 3 s
}

// Forged announcements of 40 ports from one address, each repeated every half second (more often
// than a real host's once a second), for ten seconds: a real host at another address is listed by
// its second announcement and never leaves the list; the forger takes few places.
TEST_F(Discovery, ForgedAnnouncementsRepeatedFasterThanAHostDoNotPushItOut) {
    start_on_test_clock();
    DatagramSocket host = other_machine_socket();
    const SocketAddress to{SocketAddress::kLoopback, discover->local_port()};

    std::optional<int> listed_at;  // in tenths of a second
    for (int tenth = 0; tenth < 100; ++tenth) {
        if (tenth % 10 == 3) {
            ASSERT_FALSE(host.send_to(discovery_datagram(42202), to));
        }
        for (int port = 1000; port < 1040 && tenth % 5 == 0; ++port) {
            ASSERT_FALSE(sender.send_to(discovery_datagram(port), to));
        }
        settle();
        now += std::chrono::milliseconds(100);
        const auto servers = discover->servers();
        const bool listed = std::find(servers.begin(), servers.end(), "127.0.0.2:42202") != servers.end();
        if (listed && !listed_at) listed_at = tenth;
        if (listed_at) {
            EXPECT_TRUE(listed) << "dropped at " << tenth;
        }
        EXPECT_LE(std::count_if(servers.begin(), servers.end(), [](const std::string& s) { return s.starts_with("127.0.0.1:"); }),
                  static_cast<std::ptrdiff_t>(ServerDiscover::Options{}.max_per_address));
    }
    ASSERT_TRUE(listed_at);
    EXPECT_LE(*listed_at, 3);
}

// Sockets on 127.0.0.3 onwards: a machine each, none of them the real host's.
std::vector<DatagramSocket> forger_sockets(std::uint32_t count) {
    std::vector<DatagramSocket> out;
    for (std::uint32_t i = 0; i < count; ++i)
        out.push_back(std::get<DatagramSocket>(DatagramSocket::bind(SocketAddress{SocketAddress::kLoopback + 2 + i, 0})));
    return out;
}

bool has(const std::vector<std::string>& servers, std::string_view server) {
    return std::find(servers.begin(), servers.end(), server) != servers.end();
}

// Forgers at many addresses of their own, each announcing a port of its own, while a real host
// announces once a second: from 1 s after its first announcement the host is listed in every
// twentieth of a second, for 8 s.
TEST_F(Discovery, ARealHostStaysListedWhateverForgersAtManyAddressesSend) {
    struct Case {
        const char* what;
        std::uint32_t addresses;
        int every;  // in twentieths of a second
        int begin;  // the forgers' first twentieth
    };
    for (const Case& c : {
             Case{"40 addresses, each twice a second", 40, 10, 0},
             Case{"200 addresses, each four times a second", 200, 5, 0},
             Case{"200 addresses at a host's pace, begun after the host", 200, 20, 60},
         }) {
        SCOPED_TRACE(c.what);
        now = {};
        start_on_test_clock();
        auto forgers = forger_sockets(c.addresses);
        DatagramSocket host = other_machine_socket();
        const SocketAddress to{SocketAddress::kLoopback, discover->local_port()};
        constexpr int host_first = 6;
        for (int step = 0; step < 160; ++step) {
            if (step >= host_first && (step - host_first) % 20 == 0) ASSERT_FALSE(host.send_to(discovery_datagram(42202), to));
            for (std::uint32_t i = 0; i < c.addresses; ++i) {
                if (step >= c.begin && (step - c.begin) % c.every == static_cast<int>(i) % c.every)
                    ASSERT_FALSE(forgers[i].send_to(discovery_datagram(static_cast<std::uint16_t>(20000 + i)), to));
            }
            settle(4);
            const auto servers = discover->servers();
            ASSERT_LE(servers.size(), 32u);
            if (step >= host_first + 20) EXPECT_TRUE(has(servers, "127.0.0.2:42202")) << "missing at " << step;
            now += std::chrono::milliseconds(50);
        }
    }
}

// Forgers at 8 addresses announce a new port every tenth of a second each, more new entries than
// the list keeps: a host whose first announcement finds no place is listed from its second or
// third and stays.
TEST_F(Discovery, NewEntriesFromManyAddressesCannotKeepAHostOut) {
    start_on_test_clock([](auto& o) { o.max_candidates = 16; });
    auto forgers = forger_sockets(8);
    DatagramSocket host = other_machine_socket();
    const SocketAddress to{SocketAddress::kLoopback, discover->local_port()};
    std::uint16_t port = 1;
    for (int tenth = 0; tenth < 80; ++tenth) {
        if (tenth % 10 == 5) ASSERT_FALSE(host.send_to(discovery_datagram(42202), to));
        for (auto& f : forgers) {
            ASSERT_FALSE(f.send_to(discovery_datagram(port), to));
            port = port == 42201 ? 42203 : port + 1;
        }
        settle(4);
        const auto servers = discover->servers();
        EXPECT_LE(servers.size(), 16u);
        if (tenth >= 25) EXPECT_TRUE(has(servers, "127.0.0.2:42202")) << "missing at " << tenth;
        now += std::chrono::milliseconds(100);
    }
}

TEST(DiscoveryPort, APortInUseIsReportedAtEveryUpdate) {
    auto taken = loopback_socket();
    ServerDiscover::Options options;
    options.listen = SocketAddress{SocketAddress::kLoopback, taken.local_port()};
    test::Printed lines;
    options.output = lines.sink();
    ServerDiscover discover(options);
    discover.update();
    discover.update();
    const std::string line =
        "Couldn't do discovery search, " + std::to_string(taken.local_port()) + " discovery socket failed to start.\n";
    EXPECT_EQ(lines.text(), line + line);
    EXPECT_FALSE(discover.listening());
}

// The real thing: port 42202, a broadcast to 255.255.255.255:42203, a listener on 0.0.0.0:42203,
// and a player joining what it found. Only inside a namespace of its own.
TEST(LanInPrivateNetwork, AHostAnnouncesItselfAndAListenerFindsAndJoinsIt) {
    auto run = test::run_in_private_network([]() -> std::string {
        test::Printed host_lines;
        SteamNetworkOptions options;
        options.output = host_lines.sink();
        auto created = SteamNetwork::host_ip("0.0.0.0:42202", test::platform_client(1001), options);
        if (auto* error = std::get_if<std::string>(&created)) return "host: " + *error;
        auto& host = *std::get<std::unique_ptr<SteamNetwork>>(created);
        test::Printed listener_lines;
        ServerDiscover::Options listen;
        listen.output = listener_lines.sink();
        ServerDiscover discover(listen);

        // Foreign and malformed broadcasts on the same port go unlisted.
        auto noise = std::get<DatagramSocket>(DatagramSocket::bind(SocketAddress{SocketAddress::kAny, 0}));
        if (noise.allow_broadcast()) return "no broadcast";
        discover.update();
        for (std::string_view text : {"Kestrunia-Discovery:4220", "Kestrunia-Discovery:42202!", "Other-Game-Discovery:1"})
            noise.send_to(bytes_of(text), SocketAddress{SocketAddress::kBroadcast, kLanDiscoveryPort});

        std::uint64_t tick = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (discover.servers().empty() && std::chrono::steady_clock::now() < deadline) {
            host.process(tick++);
            discover.update();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        for (int i = 0; i < 20; ++i) discover.update();
        if (discover.servers() != std::vector<std::string>{"127.0.0.1:42202"}) {
            std::string found;
            for (const auto& s : discover.servers()) found += s + " ";
            return "found: [" + found + "] " + host_lines.text() + listener_lines.text();
        }
        if (host_lines.has("LAN discovery") || host_lines.has("discovery message")) return host_lines.text();

        auto client = test::udp_client_with(1002, 42202, test::udp_options());
        bool joined = false, up = false;
        test::pump_until({&host, client.get()}, [&] {
            while (auto e = host.try_dequeue_event()) joined |= std::holds_alternative<NetworkEvent::PlayerConnected>(e->kind);
            while (auto e = client->try_dequeue_event()) up |= std::holds_alternative<NetworkEvent::Connected>(e->kind);
            return joined && up;
        });
        if (!joined || !up) return "the client could not join the host it found";
        return "";
    });
    if (run.outcome == test::NamespaceRun::Unavailable) GTEST_SKIP() << "no private network namespace: " << run.text;
    EXPECT_EQ(run.outcome, test::NamespaceRun::Passed) << run.text;
}

}  // namespace
}  // namespace kest
