/*
 * Moves blocking cancel requests off the caller's thread: a send captures the request, reserves a
 * place in a shared count and posts the call to the strand, which then frees the place.
 */
#include "internal/platform/pg/cancel_requests.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <string>

#include "internal/platform/log/standard_logger.hpp"
#include "internal/platform/pg/message_text.hpp"

namespace talvora::pg {

namespace {

struct CancelDeleter {
    void operator()(PGcancel* request) const noexcept { PQfreeCancel(request); }
};

}  // namespace

CancelRequests::CancelRequests(const boost::asio::any_io_executor& blocking)
    : strand_(boost::asio::make_strand(blocking)),
      pending_(std::make_shared<std::atomic<std::size_t>>(0)) {}

void CancelRequests::Send(PGconn* conn) const {
    std::shared_ptr<PGcancel> request(PQgetCancel(conn), CancelDeleter{});
    if (!request) {
        return;  // nothing was ever sent on this connection
    }
    // fetch_add returns the count before adding: 15 admits the sixteenth request, 16 refuses and
    // takes the addition back.
    if (pending_->fetch_add(1) >= kMaxPending) {
        pending_->fetch_sub(1);
        logging::Print("pg: statement not cancelled on the server: " + std::to_string(kMaxPending) +
                       " cancel requests are already waiting for it");
        return;
    }
    // The handler shares ownership of the request and the counter, so it needs neither this object
    // nor the connection when it runs.
    boost::asio::post(strand_, [request = std::move(request), pending = pending_] {
        std::array<char, 256> message{};
        if (PQcancel(request.get(), message.data(), static_cast<int>(message.size())) == 0) {
            logging::Print("pg: could not cancel a statement on the server: " +
                           LogSafeText(message.data()));
        }
        pending->fetch_sub(1);
    });
}

}  // namespace talvora::pg
