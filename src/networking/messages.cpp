/*
 * Turns both message types into bytes and back with compact::Writer and Reader. serialize writes
 * the variant index, then the fields of the alternative it holds. deserialize reads the index,
 * then decodes that alternative's fields in the same order. The first field that fails leaves the
 * message empty and sets an error text, and finish turns the pair into the result. download_head
 * and read_download_head handle a WorldDownload's prefix apart from its body, so the body can be
 * written or received separately.
 */
#include "networking/messages.hpp"

#include "util/overloaded.hpp"

namespace kest {

namespace {

// The decoded message, unless a field failed (`error` names it) or bytes are left over.
template <class Message>
std::variant<Message, std::string> finish(std::optional<Message> message, std::string error,
                                          const compact::Reader& r) {
    // Each switch case either fills the message or sets error before breaking, so this branch
    // always has a text to return.
    if (!message) return error;
    // For example, a TickAck whose bytes are the kind byte, the tick and two more bytes gives "2
    // bytes left over after the message".
    if (r.remaining() != 0) return std::to_string(r.remaining()) + " bytes left over after the message";
    return std::move(*message);
}

std::string unknown_kind(const char* type, std::uint32_t index) {
    return std::string("unknown ") + type + " kind " + std::to_string(index);
}

}  // namespace

std::vector<std::uint8_t> ClientNetworkMessage::serialize() const {
    compact::Writer w;
    // The wire index is the alternative's position in Kind. Reordering Kind's alternatives changes
    // the wire form and has to match the switch in deserialize.
    w.varint(kind.index());
    std::visit(Overloaded{
                   [&](const Action& a) {
                       a.target.encode(w);
                       w.string(a.action);
                       w.bytes(a.metadata);
                   },
                   [&](const TickAck& t) { w.varint(t.tick); },
                   [&](const Chat& c) { w.string(c.text); },
                   [&](const Personalization& p) { p.message.encode(w); },
               },
               kind);
    return w.take();
}

std::variant<ClientNetworkMessage, std::string> ClientNetworkMessage::deserialize(std::span<const std::uint8_t> bytes) {
    compact::Reader r(bytes);
    const auto index = r.varint32();
    // A truncated index, or one wider than 32 bits, fails before any field is read.
    if (!index) return std::string("bad client message kind");
    std::optional<ClientNetworkMessage> m;
    std::string error;
    // These cases follow Kind's order: Action 0, TickAck 1, Chat 2, Personalization 3.
    switch (*index) {
        case 0: {
            auto target = ActionTarget::decode(r);
            if (!target) { error = "Action: bad target"; break; }
            auto action = r.string();
            if (!action) { error = "Action: bad action name"; break; }
            auto metadata = r.bytes();
            if (!metadata) { error = "Action: bad metadata"; break; }
            m = ClientNetworkMessage{Action{std::move(*target), std::move(*action), std::move(*metadata)}};
            break;
        }
        case 1: {
            auto tick = r.varint();
            if (!tick) { error = "TickAck: bad tick"; break; }
            m = ClientNetworkMessage{TickAck{*tick}};
            break;
        }
        case 2: {
            auto text = r.string();
            if (!text) { error = "Chat: bad text"; break; }
            m = ClientNetworkMessage{Chat{std::move(*text)}};
            break;
        }
        case 3: {
            auto p = PersonalizationMessage::decode(r);
            if (!p) { error = "Personalization: bad message"; break; }
            m = ClientNetworkMessage{Personalization{std::move(*p)}};
            break;
        }
        // An unknown index returns at once, without the leftover-bytes check in finish.
        default: return unknown_kind("client message", *index);
    }
    return finish(std::move(m), std::move(error), r);
}

std::vector<std::uint8_t> ServerNetworkMessage::serialize() const {
    compact::Writer w;
    w.varint(kind.index());
    std::visit(Overloaded{
                   [&](const WorldDownload& d) { w.bytes(d.body); },
                   [&](const PartialWorld& p) { p.update.serialize(w); },
                   [&](const Paused&) {},
                   [&](const Kicked& k) { w.string(k.reason); },
                   [&](const Chat& c) {
                       // The option byte goes first so the reader knows whether a sender text
                       // follows (see case 4 of the server decoder).
                       w.boolean(c.sender.has_value());
                       if (c.sender) w.string(*c.sender);
                       w.string(c.text);
                   },
                   [&](const Personalization& p) {
                       w.string(p.player);
                       p.message.encode(w);
                   },
               },
               kind);
    return w.take();
}

// bytes fields are a varint length followed by the bytes. So this head, followed by exactly
// body_size body bytes, is the same byte sequence serialize writes for a WorldDownload.
std::vector<std::uint8_t> ServerNetworkMessage::download_head(std::size_t body_size) {
    compact::Writer w;
    w.varint(0);  // WorldDownload's index
    w.varint(body_size);
    return w.take();
}

std::variant<ServerNetworkMessage, std::string> ServerNetworkMessage::deserialize(std::span<const std::uint8_t> bytes) {
    compact::Reader r(bytes);
    const auto index = r.varint32();
    if (!index) return std::string("bad server message kind");
    std::optional<ServerNetworkMessage> m;
    std::string error;
    switch (*index) {
        case 0: {
            auto body = r.bytes();
            if (!body) { error = "WorldDownload: bad body"; break; }
            m = ServerNetworkMessage{WorldDownload{std::move(*body)}};
            break;
        }
        case 1: {
            auto update = kest::PartialWorld::deserialize(r);
            // The partial-world decoder's own error text is kept, with the kind's name in front.
            if (auto* e = std::get_if<std::string>(&update)) { error = "PartialWorld: " + *e; break; }
            m = ServerNetworkMessage{PartialWorld{std::get<kest::PartialWorld>(std::move(update))}};
            break;
        }
        // Paused has no fields, but it still goes through finish, so any bytes after the index
        // reject it.
        case 2: m = ServerNetworkMessage{Paused{}}; break;
        case 3: {
            auto reason = r.string();
            if (!reason) { error = "Kicked: bad reason"; break; }
            m = ServerNetworkMessage{Kicked{std::move(*reason)}};
            break;
        }
        case 4: {
            auto has_sender = r.boolean();
            if (!has_sender) { error = "Chat: bad sender option"; break; }
            std::optional<std::string> sender;
            // The sender text is read only when the option byte says one follows. The break inside
            // this if leaves the switch.
            if (*has_sender) {
                sender = r.string();
                if (!sender) { error = "Chat: bad sender"; break; }
            }
            auto text = r.string();
            if (!text) { error = "Chat: bad text"; break; }
            m = ServerNetworkMessage{Chat{std::move(sender), std::move(*text)}};
            break;
        }
        case 5: {
            auto player = r.string();
            if (!player) { error = "Personalization: bad player"; break; }
            auto p = PersonalizationMessage::decode(r);
            if (!p) { error = "Personalization: bad message"; break; }
            m = ServerNetworkMessage{Personalization{std::move(*player), std::move(*p)}};
            break;
        }
        default: return unknown_kind("server message", *index);
    }
    return finish(std::move(m), std::move(error), r);
}

// Stops after the length varint, so only the first bytes of the message need to have arrived. For
// example, index 0 followed by a one-byte length gives size 2.
std::optional<ServerNetworkMessage::DownloadHead> ServerNetworkMessage::read_download_head(std::span<const std::uint8_t> first) {
    compact::Reader r(first);
    const auto index = r.varint32();
    if (!index || *index != 0) return std::nullopt;
    const auto body = r.varint();
    if (!body) return std::nullopt;
    // The claimed body length is passed on unchecked. The head's size is the count of bytes the
    // reader consumed.
    return DownloadHead{*body, first.size() - r.remaining()};
}

}  // namespace kest
