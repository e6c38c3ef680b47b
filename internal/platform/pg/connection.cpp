#include "internal/platform/pg/connection.hpp"

#include <poll.h>

#include <string>

#include "internal/platform/pg/message_text.hpp"

// Connection's life and health: closing, its errors, giving up on a running statement, and
// whether it may serve again.

namespace talvora::pg {

namespace {

// The server reports this at the start of a session and whenever it changes (PostgreSQL 14
// and later).
bool InHotStandby(const PGconn* conn) {
    const char* value = PQparameterStatus(conn, "in_hot_standby");
    return value != nullptr && std::string_view(value) == "on";
}

}  // namespace

Connection::~Connection() {
    if (socket_) {
        boost::system::error_code ignored;
        static_cast<void>(socket_->close(ignored));  // the duplicate, deregistered first
    }
    PQfinish(conn_);
}

Error Connection::ClientError(std::string_view fallback) const {
    std::string text = LogSafeText(PQerrorMessage(conn_));
    return MakeError(text.empty() ? std::string(fallback) : text);
}

void Connection::RequestServerCancel() {
    abandoned_ = true;
    cancels_->Send(conn_);
}

bool Connection::Reusable() const {
    return !abandoned_ && !closing_ && !InHotStandby(conn_) && PQstatus(conn_) == CONNECTION_OK &&
           PQpipelineStatus(conn_) == PQ_PIPELINE_OFF &&
           PQtransactionStatus(conn_) == PQTRANS_IDLE && PQisBusy(conn_) == 0;
}

bool Connection::StillOpen() {
    if (!Reusable()) {
        return false;
    }
    // A server that shut down sends its farewell message and then closes; the two may take
    // separate reads to notice, so keep reading while the socket has something.
    for (int reads = 0; reads < 4; ++reads) {
        pollfd probe{PQsocket(conn_), POLLIN, 0};
        if (::poll(&probe, 1, 0) <= 0) {
            break;
        }
        if (PQconsumeInput(conn_) == 0) {
            return false;
        }
        while (PGnotify* note = PQnotifies(conn_)) {
            PQfreemem(note);
        }
    }
    return Reusable();
}

}  // namespace talvora::pg
