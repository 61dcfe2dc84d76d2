#include "server_discover.hpp"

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
    // One byte more than an announcement, so that a longer datagram shows as such.
    std::array<std::uint8_t, kDiscoveryDatagramSize + 1> buffer{};
    const auto received = socket_->receive(buffer);
    if (!received || received->length != kDiscoveryDatagramSize) return;
    const auto port = parse_discovery_datagram(std::span(buffer).first(kDiscoveryDatagramSize));
    if (!port) return;
    std::string server = platform::SocketAddress{received->sender.ipv4, *port}.to_string();
    if (found_.size() < options_.max_servers || found_.count(server)) found_.insert(std::move(server));
}

void ServerDiscover::reset() {
    // Screen changes reset it every time: only a search that ran is worth a line.
    const bool searching = socket_.has_value() || !found_.empty();
    found_.clear();
    socket_.reset();
    if (searching) say("Reset server discovery.\n");
}

}  // namespace kest
