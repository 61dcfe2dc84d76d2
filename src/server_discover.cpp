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
    list_.read(drained_, at);
    // One byte more than an announcement, so that a longer datagram shows as such.
    std::array<std::uint8_t, kDiscoveryDatagramSize + 1> buffer{};
    for (std::size_t i = 0; i < options_.max_datagrams_per_update; ++i) {
        const auto received = socket_->receive(buffer);
        if (!received) {
            drained_ = at;
            return;
        }
        if (received->length != kDiscoveryDatagramSize) continue;
        const auto port = parse_discovery_datagram(std::span(buffer).first(kDiscoveryDatagramSize));
        if (!port) continue;
        list_.hear(received->sender.ipv4, *port);
    }
}

LanServerList::Heard LanServerList::heard_first(std::uint32_t address, std::uint16_t port) const {
    Heard h;
    h.address = address;
    h.port = port;
    h.since = h.last = read_at_;
    h.paced[0] = read_from_;
    h.counted = 1;
    return h;
}

bool LanServerList::hear_again(Heard& h) const {
    const Stamp at = read_at_;
    h.last = at;
    // Early only if it surely was: even had the earlier hearing arrived at the start of its read's
    // window, and this one at the end of its own.
    for (std::size_t n = 0; n < h.counted; ++n) {
        if (at - h.paced[n] < ms(options_.repeat_spacing + options_.announce_period * static_cast<int>(n))) {
            h.hurried = true;
            h.since = at;
            return false;
        }
    }
    std::copy_backward(h.paced.begin(), h.paced.end() - 1, h.paced.end());
    h.paced[0] = read_from_;
    if (h.counted < kPacedHearings) ++h.counted;
    return true;
}

bool LanServerList::late(const Heard& h) const {
    // Measured to the start of the current read's window: what it reads may yet include the entry.
    return read_from_ > h.last && read_from_ - h.last > ms(h.counted > 1 ? options_.late_after : options_.late_after_first);
}

bool LanServerList::before(const Heard& a, const Heard& b, Stamp at) const {
    const bool a_hurried = hurried(a, at), b_hurried = hurried(b, at);
    if (a_hurried != b_hurried) return b_hurried;
    const bool a_late = late(a), b_late = late(b);
    if (a_late != b_late) return b_late;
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
    if (stalest->port == 0 || at - stalest->last >= ms(options_.waiting_held)) *stalest = h;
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
            if (!hear_again(h) || lowest_ == i) lowest_.reset();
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
            if (slot.is(address, port) && at - slot.last <= ms(options_.forget_after)) {
                hear_again(slot);
                waiting = &slot;
                candidate = slot;
                break;
            }
        }
    }
    if (!waiting) candidate = heard_first(address, port);

    std::optional<std::size_t> place;
    if (of_address >= options_.max_per_address) place = lowest_of_address;
    else if (heard_.size() >= std::max<std::size_t>(options_.max_candidates, 1)) place = lowest(at);
    if (!place) {
        heard_.push_back(candidate);
        lowest_.reset();
        if (waiting) *waiting = Heard{};
    } else if (before(candidate, heard_[*place], at)) {
        const Heard displaced = heard_[*place];
        heard_[*place] = candidate;
        lowest_.reset();
        if (waiting) *waiting = Heard{};
        // Should it be heard again, it comes back as what it was, not as a newcomer.
        wait(displaced, at);
    } else if (!waiting) {
        wait(candidate, at);
    }
}

void LanServerList::read(std::chrono::milliseconds arrived_after, std::chrono::milliseconds at_read) {
    const Stamp at = stamp(at_read);
    read_from_ = std::min(stamp(arrived_after), at);
    read_at_ = at;
    lowest_.reset();  // ranks change with the time
    std::erase_if(heard_, [&](const Heard& h) { return at - h.last > ms(options_.forget_after); });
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
    read_from_ = read_at_ = 0;
}

std::vector<std::string> ServerDiscover::servers() const { return list_.servers(since_start(now())); }

void ServerDiscover::reset() {
    // Screen changes reset it every time: only a search that ran is worth a line.
    const bool searching = socket_.has_value() || !list_.empty();
    list_.clear();
    socket_.reset();
    drained_ = {};
    if (searching) say("Reset server discovery.\n");
}

}  // namespace kest
