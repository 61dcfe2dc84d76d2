#include "server_discover.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <random>
#include <span>

#include "networking/steam_discovery.hpp"

namespace kest {

void ServerDiscover::say(std::string_view text) const {
    if (options_.output) options_.output(text);
    else std::cout << text << std::flush;
}

std::chrono::milliseconds ServerDiscover::since_start(Clock::time_point at) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - start_);
}

void ServerDiscover::update() {
    if (!socket_) {
        auto bound = platform::DatagramSocket::bind(options_.listen);
        auto* socket = std::get_if<platform::DatagramSocket>(&bound);
        if (!socket || socket->set_nonblocking() || socket->allow_broadcast()) {
            say("Couldn't do discovery search, " + std::to_string(options_.listen.port) +
                " discovery socket failed to start.\n");
            return;
        }
        socket_ = std::move(*socket);
        start_ = now();
        say("Started server discovery.\n");
    }
    const auto at = since_start(now());
    list_.read(at, at);
    // One byte more than an announcement, so that a longer datagram shows as such.
    std::array<std::uint8_t, kDiscoveryDatagramSize + 1> buffer{};
    for (std::size_t i = 0; i < options_.max_datagrams_per_update; ++i) {
        const auto received = socket_->receive(buffer);
        if (!received) return;
        if (received->length != kDiscoveryDatagramSize) continue;
        const auto port = parse_discovery_datagram(std::span(buffer).first(kDiscoveryDatagramSize));
        if (!port) continue;
        list_.hear(received->sender.ipv4, *port);
    }
}

LanServerList::Heard LanServerList::heard_first(std::uint32_t address, std::uint16_t port, Stamp at) const {
    Heard h;
    h.address = address;
    h.port = port;
    h.since = h.last = h.paced[0] = at;
    h.counted = 1;
    return h;
}

bool LanServerList::hear_again(Heard& h, Stamp at) const {
    h.last = at;
    if (at - h.paced[0] < static_cast<Stamp>(options_.repeat_spacing.count())) {
        h.hurried = true;
        h.since = at;
        return false;
    }
    std::copy_backward(h.paced.begin(), h.paced.end() - 1, h.paced.end());
    h.paced[0] = at;
    if (h.counted < kSteadyHearings) ++h.counted;
    return true;
}

std::size_t LanServerList::steadiness(const Heard& h, Stamp at) const {
    std::size_t n = 0;
    while (n < h.counted && at - h.paced[n] <= forget_ms()) ++n;
    return n;
}

bool LanServerList::before(const Heard& a, const Heard& b, Stamp at) const {
    const bool a_hurried = hurried(a, at), b_hurried = hurried(b, at);
    if (a_hurried != b_hurried) return b_hurried;
    const std::size_t a_steady = steadiness(a, at), b_steady = steadiness(b, at);
    if (a_steady != b_steady) return a_steady > b_steady;
    if (a.since != b.since) return a.since < b.since;
    if (a.address != b.address) return a.address < b.address;
    return a.port < b.port;
}

std::span<LanServerList::Heard> LanServerList::waiting_set(std::uint32_t address, std::uint16_t port) {
    if (waiting_.empty()) {
        waiting_.resize(std::max<std::size_t>(options_.waiting_slots / kWaitingWays, 1) * kWaitingWays);
        std::random_device random;
        waiting_key_ = (std::uint64_t{random()} << 32) ^ random();
    }
    // A keyed mix (splitmix64's finaliser): without the key no one can tell which entries share a set.
    std::uint64_t x = ((std::uint64_t{address} << 16) | port) ^ waiting_key_;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    const std::size_t set = x % (waiting_.size() / kWaitingWays);
    return std::span(waiting_).subspan(set * kWaitingWays, kWaitingWays);
}

void LanServerList::wait(const Heard& h, Stamp at) {
    // The slot heard from longest ago, unless every one was heard too lately to give it up: a
    // waiting host, heard once a second, is never pushed out, and the newcomer is let go instead.
    Heard* stalest = nullptr;
    for (Heard& slot : waiting_set(h.address, h.port))
        if (!stalest || slot.port == 0 || (stalest->port != 0 && slot.last < stalest->last)) stalest = &slot;
    if (stalest->port == 0 || at - stalest->last >= static_cast<Stamp>(options_.waiting_held.count())) *stalest = h;
}

std::size_t LanServerList::lowest(Stamp at) {
    if (!lowest_) {
        std::size_t low = 0;
        for (std::size_t i = 1; i < heard_.size(); ++i)
            if (before(heard_[low], heard_[i], at)) low = i;
        lowest_ = low;
    }
    return *lowest_;
}

LanServerList::Stamp LanServerList::stamp(std::chrono::milliseconds at) {
    return static_cast<Stamp>(std::clamp<std::int64_t>(at.count(), 0, std::numeric_limits<Stamp>::max()));
}

void LanServerList::hear(std::uint32_t address, std::uint16_t port) {
    const Stamp at = read_at_;
    std::size_t of_address = 0;
    std::optional<std::size_t> lowest_of_address;
    for (std::size_t i = 0; i < heard_.size(); ++i) {
        Heard& h = heard_[i];
        if (h.address != address) continue;
        if (h.port == port) {
            // Counted, it ranks higher; early, lower, and may have become the lowest.
            if (!hear_again(h, at) || lowest_ == i) lowest_.reset();
            return;
        }
        ++of_address;
        if (!lowest_of_address || before(heard_[*lowest_of_address], h, at)) lowest_of_address = i;
    }

    // Not among the list's entries: a waiting entry heard again, or a new one.
    Heard* waiting = nullptr;
    Heard candidate;
    if (!waiting_.empty()) {
        for (Heard& slot : waiting_set(address, port)) {
            if (slot.is(address, port) && at - slot.last <= forget_ms()) {
                hear_again(slot, at);
                waiting = &slot;
                candidate = slot;
                break;
            }
        }
    }
    if (!waiting) candidate = heard_first(address, port, at);

    std::optional<std::size_t> place;
    if (of_address >= options_.max_per_address) place = lowest_of_address;
    else if (heard_.size() >= std::max<std::size_t>(options_.max_candidates, 1)) place = lowest(at);
    if (!place) {
        heard_.push_back(candidate);
        lowest_.reset();
    } else if (before(candidate, heard_[*place], at)) {
        heard_[*place] = candidate;
        lowest_.reset();
    } else {
        if (!waiting) wait(candidate, at);
        return;
    }
    if (waiting) *waiting = Heard{};
}

void LanServerList::read(std::chrono::milliseconds, std::chrono::milliseconds at_read) {
    const Stamp at = stamp(at_read);
    read_at_ = at;
    lowest_.reset();  // ranks change with the time
    std::erase_if(heard_, [&](const Heard& h) { return at - h.last > forget_ms(); });
}

std::vector<std::string> LanServerList::servers(std::chrono::milliseconds listed_at) const {
    std::vector<const Heard*> listed;
    listed.reserve(heard_.size());
    for (const Heard& h : heard_) listed.push_back(&h);
    if (listed.size() > options_.max_servers) {
        const Stamp at = stamp(listed_at);
        // The best entry of each address is the first of its address in this order.
        std::sort(listed.begin(), listed.end(), [&](const Heard* a, const Heard* b) {
            if (a->address != b->address) return a->address < b->address;
            return before(*a, *b, at);
        });
        std::vector<std::pair<bool, const Heard*>> ranked;
        ranked.reserve(listed.size());
        for (std::size_t i = 0; i < listed.size(); ++i)
            ranked.emplace_back(i == 0 || listed[i - 1]->address != listed[i]->address, listed[i]);
        const auto first = ranked.begin() + static_cast<std::ptrdiff_t>(options_.max_servers);
        std::nth_element(ranked.begin(), first, ranked.end(), [&](const auto& a, const auto& b) {
            if (hurried(*a.second, at) != hurried(*b.second, at)) return !hurried(*a.second, at);
            if (a.first != b.first) return a.first;
            return before(*a.second, *b.second, at);
        });
        ranked.erase(first, ranked.end());
        listed.clear();
        for (const auto& r : ranked) listed.push_back(r.second);
    }
    std::vector<std::string> out;
    out.reserve(listed.size());
    for (const Heard* h : listed) out.push_back(platform::SocketAddress{h->address, h->port}.to_string());
    std::sort(out.begin(), out.end());
    return out;
}

void LanServerList::clear() {
    heard_.clear();
    waiting_ = {};
    lowest_.reset();
    read_at_ = 0;
}

std::vector<std::string> ServerDiscover::servers() const { return list_.servers(since_start(now())); }

void ServerDiscover::reset() {
    // Screen changes reset it every time: only a search that ran is worth a line.
    const bool searching = socket_.has_value() || !list_.empty();
    list_.clear();
    socket_.reset();
    if (searching) say("Reset server discovery.\n");
}

}  // namespace kest
