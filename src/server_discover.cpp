#include "server_discover.hpp"

#include <algorithm>
#include <array>
#include <iostream>

#include "networking/steam_discovery.hpp"

namespace kest {

void ServerDiscover::say(std::string_view text) const {
    if (options_.output) options_.output(text);
    else std::cout << text << std::flush;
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
        say("Started server discovery.\n");
    }
    const auto at = now();
    age(at);
    // One byte more than an announcement, so that a longer datagram shows as such.
    std::array<std::uint8_t, kDiscoveryDatagramSize + 1> buffer{};
    for (std::size_t i = 0; i < options_.max_datagrams_per_update; ++i) {
        const auto received = socket_->receive(buffer);
        if (!received) return;
        if (received->length != kDiscoveryDatagramSize) continue;
        const auto port = parse_discovery_datagram(std::span(buffer).first(kDiscoveryDatagramSize));
        if (!port) continue;
        hear(received->sender.ipv4, platform::SocketAddress{received->sender.ipv4, *port}.to_string(), at);
    }
}

ServerDiscover::Entries::iterator ServerDiscover::forget(Entries::iterator entry) {
    auto count = per_address_.find(entry->second.address);
    if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
    return heard_.erase(entry);
}

void ServerDiscover::hear(std::uint32_t address, std::string server, Clock::time_point at) {
    auto it = heard_.find(server);
    if (it == heard_.end()) {
        if (per_address_[address] >= options_.max_per_address) {
            // The sender's own least heard entry makes room; no other address loses anything.
            auto least = heard_.end();
            for (auto e = heard_.begin(); e != heard_.end(); ++e)
                if (e->second.address == address && (least == heard_.end() || least->second.before(e->second))) least = e;
            if (least != heard_.end()) forget(least);
        }
        // Room is made by forgetting what was heard once, longest ago.
        while (heard_.size() >= options_.max_candidates && !heard_once_.empty()) {
            auto old = heard_.find(heard_once_.front());
            if (old != heard_.end() && old->second.counted.size() <= 1) forget(old);
            heard_once_.pop_front();
        }
        if (heard_.size() >= options_.max_candidates) return;  // everything remembered was heard repeatedly
        it = heard_.emplace(server, Heard{}).first;
        it->second.address = address;
        ++per_address_[address];
        heard_once_.push_back(std::move(server));
    }
    Heard& h = it->second;
    h.last = at;
    if (h.counted.empty() || at - h.counted.back() >= options_.repeat_spacing) h.counted.push_back(at);
}

void ServerDiscover::age(Clock::time_point at) {
    for (auto it = heard_.begin(); it != heard_.end();) {
        Heard& h = it->second;
        while (!h.counted.empty() && at - h.counted.front() > options_.forget_after) h.counted.pop_front();
        if (at - h.last > options_.forget_after) it = forget(it);
        else ++it;
    }
    if (heard_once_.size() > 2 * options_.max_candidates) {
        std::erase_if(heard_once_, [&](const std::string& s) {
            auto h = heard_.find(s);
            return h == heard_.end() || h->second.counted.size() > 1;
        });
    }
}

std::vector<std::string> ServerDiscover::servers() const {
    std::vector<const Entries::value_type*> listed;
    listed.reserve(heard_.size());
    for (const auto& entry : heard_) listed.push_back(&entry);
    if (listed.size() > options_.max_servers) {
        std::unordered_map<std::uint32_t, const Heard*> best;  // of each address
        for (const auto* entry : listed) {
            const Heard*& b = best[entry->second.address];
            if (!b || entry->second.before(*b)) b = &entry->second;
        }
        const auto first = listed.begin() + static_cast<std::ptrdiff_t>(options_.max_servers);
        std::nth_element(listed.begin(), first, listed.end(), [&](const auto* a, const auto* b) {
            const bool a_best = best[a->second.address] == &a->second, b_best = best[b->second.address] == &b->second;
            if (a_best != b_best) return a_best;
            return a->second.before(b->second);
        });
        listed.erase(first, listed.end());
    }
    std::vector<std::string> out;
    out.reserve(listed.size());
    for (const auto* entry : listed) out.push_back(entry->first);
    std::sort(out.begin(), out.end());
    return out;
}

void ServerDiscover::reset() {
    // Screen changes reset it every time: only a search that ran is worth a line.
    const bool searching = socket_.has_value() || !heard_.empty();
    heard_.clear();
    per_address_.clear();
    heard_once_.clear();
    socket_.reset();
    if (searching) say("Reset server discovery.\n");
}

}  // namespace kest
