// A query read in pieces through a cursor, on a connection of its own (Pool::QueryInPieces).

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <string>

#include "internal/platform/async/on_strand.hpp"
#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/pool_state.hpp"

namespace talvora::pg {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kCursor = "talvora_pieces";
constexpr std::string_view kBegin = "BEGIN READ ONLY";
// A cursor's plan is chosen for quick first rows by default (cursor_tuple_fraction 0.1),
// which may read the rows in another order (an index's rather than the table's); at 1 it is
// chosen for all of them, as the plain statement's is.
constexpr std::string_view kPlanForAllRows = "SET LOCAL cursor_tuple_fraction = 1";
constexpr std::array<std::string_view, 2> kOpening = {kBegin, kPlanForAllRows};
constexpr std::string_view kCommit = "COMMIT";

// Runs the statements of the transaction one after the other, stopping at the first failure.
asio::awaitable<Error> ReadThroughCursor(Connection& connection, const async::CancelToken& cancel,
                                         std::string_view sql, const Params& params,
                                         std::size_t rowsPerPiece,
                                         const Pool::PieceReader& onPiece) {
    for (const std::string_view step : kOpening) {
        if (auto done = co_await connection.Exec(step, Params{}, cancel); !done) {
            co_return done.error();
        }
    }
    const std::string declare =
        "DECLARE " + std::string(kCursor) + " NO SCROLL CURSOR FOR " + std::string(sql);
    if (auto declared = co_await connection.Exec(declare, params, cancel); !declared) {
        co_return declared.error();
    }
    const std::string fetch =
        "FETCH FORWARD " + std::to_string(rowsPerPiece) + " FROM " + std::string(kCursor);
    for (;;) {
        auto piece = co_await connection.Exec(fetch, Params{}, cancel);
        if (!piece) {
            co_return piece.error();
        }
        const Rows rows(std::move(*piece));
        if (rows.Count() == 0) {
            break;  // the rows were a whole number of pieces
        }
        const bool last = static_cast<std::size_t>(rows.Count()) < rowsPerPiece;
        if (Error refused = co_await onPiece(rows); refused.failed()) {
            co_return refused;
        }
        if (last) {
            break;
        }
    }
    auto committed = co_await connection.Exec(kCommit, Params{}, cancel);
    co_return committed.error();
}

}  // namespace

asio::awaitable<Error> Pool::QueryInPieces(async::CancelToken cancel, std::string_view sql,
                                           Params params, std::size_t rowsPerPiece,
                                           const PieceReader& onPiece) {
    co_return co_await impl_->QueryInPieces(std::move(cancel), sql, std::move(params),
                                            std::max<std::size_t>(rowsPerPiece, 1), onPiece);
}

asio::awaitable<Error> Pool::Impl::QueryInPieces(async::CancelToken cancel, std::string_view sql,
                                                 Params params, std::size_t rowsPerPiece,
                                                 const PieceReader& onPiece) {
    const bool cancellable = cancel.CanCancel();
    const async::CancelToken watched = cancel;
    Error error;
    if (Shard* here = ShardRunning(co_await asio::this_coro::executor)) {
        error = co_await QueryInPiecesHere(*here, std::move(cancel), sql, std::move(params),
                                           rowsPerPiece, onPiece);
    } else {
        Shard& first = *shards_.front();
        auto there = QueryInPiecesHere(first, std::move(cancel), sql, std::move(params),
                                       rowsPerPiece, onPiece);
        error = co_await async::OnOwnStrand(first.io, std::move(there));
    }
    if (error.failed()) {
        CountFailure(Result<ResultPtr>(error), cancellable && watched.Cancelled());
    }
    co_return error;
}

asio::awaitable<Error> Pool::Impl::QueryInPiecesHere(Shard& shard, async::CancelToken cancel,
                                                     std::string_view sql, Params params,
                                                     std::size_t rowsPerPiece,
                                                     const PieceReader& onPiece) {
    auto lease = co_await Acquire(shard, cancel);
    if (!lease) {
        co_return lease.error();
    }
    Error error = co_await ReadThroughCursor(**lease, cancel, sql, params, rowsPerPiece, onPiece);
    if (error.failed()) {
        (*lease)->Abandon();  // its transaction may still be open
    }
    co_return error;
}

}  // namespace talvora::pg
