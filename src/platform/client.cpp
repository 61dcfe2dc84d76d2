/*
 * Holds the player's identity and two queues, notifications and call results, which any thread
 * fills under one mutex and only run_callbacks drains. Handlers are kept as weak pointers to
 * shared functions, so the Registration a caller gets back is their only owner, and live prunes
 * those that have expired. run_callbacks takes both queues out under the lock, then for each
 * notification takes a snapshot of that kind's live handlers under the lock and calls them without
 * it. Clients come only from init, which also creates handlers_.
 */
#include "platform/client.hpp"

namespace kest::platform {

// Handlers are held weakly: releasing a registration is all it takes to unregister.
struct Client::Handlers {
    std::vector<std::weak_ptr<std::function<void(const LobbyJoinRequested&)>>> lobby_join;
    std::vector<std::weak_ptr<std::function<void(const RelayStatusChanged&)>>> relay_status;
};

namespace {

template <typename E>
std::shared_ptr<void> add(std::vector<std::weak_ptr<std::function<void(const E&)>>>& list,
                          std::function<void(const E&)> handler) {
    // The returned pointer is the one strong owner and the list keeps only a weak copy, so the
    // handler lives exactly as long as the caller's Registration.
    auto holder = std::make_shared<std::function<void(const E&)>>(std::move(handler));
    list.push_back(holder);
    return holder;
}

// The live handlers of one kind, taken under the lock so that they can be called without it.
template <typename E>
std::vector<std::shared_ptr<std::function<void(const E&)>>> live(
    std::vector<std::weak_ptr<std::function<void(const E&)>>>& list) {
    std::erase_if(list, [](const auto& w) { return w.expired(); });
    std::vector<std::shared_ptr<std::function<void(const E&)>>> out;
    for (const auto& weak : list) {
        // A Registration may be released on another thread without this mutex, so an entry can
        // expire between the erase above and this lock; the check skips it.
        if (auto handler = weak.lock()) out.push_back(std::move(handler));
    }
    return out;
}

}  // namespace

std::variant<std::shared_ptr<Client>, std::string> Client::init(const Options& options, std::ostream& out) {
    // A given identity wins, so no file is read or written in that case.
    PlayerIdentity identity = options.identity ? *options.identity
                                               : load_or_create_identity(options.identity_file, out, options.identity_source);
    // Built with new because the constructor is private and make_shared cannot reach it.
    std::shared_ptr<Client> client(new Client(std::move(identity)));
    // Every registration and dispatch dereferences handlers_, so it must be set before the client
    // is handed out.
    client->handlers_ = std::make_shared<Handlers>();
    return client;
}

Client::Registration Client::on_lobby_join_requested(std::function<void(const LobbyJoinRequested&)> handler) {
    std::lock_guard lock(mutex_);
    return add(handlers_->lobby_join, std::move(handler));
}

Client::Registration Client::on_relay_status(std::function<void(const RelayStatusChanged&)> handler) {
    std::lock_guard lock(mutex_);
    return add(handlers_->relay_status, std::move(handler));
}

void Client::post(Notification notification) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(notification));
}

void Client::post_call_result(std::function<void()> result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
}

void Client::run_callbacks() {
    std::deque<Notification> batch;
    std::deque<std::function<void()>> results;
    {
        std::lock_guard lock(mutex_);
        // The swap leaves pending_ and results_ empty, so the lock is held only briefly.
        batch.swap(pending_);
        results.swap(results_);
    }
    // Handlers run without the lock, so they may post, register or unregister; what they post
    // waits for the next dispatch.
    for (const auto& n : batch) {
        std::visit(
            [&](const auto& event) {
                using E = std::decay_t<decltype(event)>;
                // The snapshot holds strong references, so a handler that an earlier handler
                // unregisters still receives this event.
                std::vector<std::shared_ptr<std::function<void(const E&)>>> targets;
                {
                    std::lock_guard lock(mutex_);
                    // Any alternative other than LobbyJoinRequested goes to relay_status, which is
                    // right only while Notification has these two alternatives.
                    if constexpr (std::is_same_v<E, LobbyJoinRequested>) targets = live(handlers_->lobby_join);
                    else targets = live(handlers_->relay_status);
                }
                for (const auto& handler : targets) (*handler)(event);
            },
            n);
    }
    // Results run after every notification in this batch.
    for (auto& result : results) result();
}

}  // namespace kest::platform
