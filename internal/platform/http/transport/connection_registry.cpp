#include "internal/platform/http/transport/connection_registry.hpp"

#include <boost/asio/post.hpp>
#include <vector>

namespace talvora::http {

std::shared_ptr<ConnectionRegistry::Entry> ConnectionRegistry::Join(
    boost::asio::ip::tcp::socket& socket) {
    auto entry = std::make_shared<Entry>(Entry{socket.get_executor(), &socket, false});
    const std::scoped_lock guard(lock_);
    entries_.emplace(entry.get(), entry);
    return entry;
}

void ConnectionRegistry::Leave(const std::shared_ptr<Entry>& entry) {
    entry->socket = nullptr;
    const std::scoped_lock guard(lock_);
    entries_.erase(entry.get());
}

std::size_t ConnectionRegistry::Open() const {
    const std::scoped_lock guard(lock_);
    return entries_.size();
}

void ConnectionRegistry::Drain() {
    draining_.store(true, std::memory_order_release);
    std::vector<std::shared_ptr<Entry>> entries;
    {
        const std::scoped_lock guard(lock_);
        entries.reserve(entries_.size());
        for (const auto& [key, entry] : entries_) {
            entries.push_back(entry);
        }
    }
    // A connection checks the flag before it starts waiting for a request, on its own executor;
    // the close runs there too, so a connection is either closed here or sees the flag.
    for (auto& entry : entries) {
        boost::asio::post(entry->executor, [entry] {
            if (entry->socket != nullptr && entry->idle) {
                boost::system::error_code ignored;
                entry->socket->cancel(ignored);
            }
        });
    }
}

}  // namespace talvora::http
