// A query read in pieces through a cursor: the rows and their order are the plain query's, a
// failure at any step (the server's, the caller's, a cancellation) ends the read alone, and the
// pool then serves on with no session left inside a transaction.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/infrastructure/database/postgres.hpp"
#include "internal/platform/async/cancel.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/pool.hpp"
#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace talvora::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::AsyncRunner;
using test::ConfigFor;
using test::PollUntil;

constexpr std::string_view kNumbers = "SELECT n, label FROM piece_row WHERE n >= $1";

struct Row {
    std::int64_t n = 0;
    std::string label;
    friend bool operator==(const Row&, const Row&) = default;
};

struct Read {
    std::vector<Row> rows;
    std::vector<int> pieces;  // each piece's row count, in order
    Error error;
};

Error Append(std::vector<Row>& rows, const Rows& result) {
    for (int i = 0; i < result.Count(); ++i) {
        Row& row = rows.emplace_back();
        if (Error error = result.Scan(i, row.n, row.label); error.failed()) {
            return error;
        }
    }
    return {};
}

// Reads in pieces; `stopAfter` pieces in, fails the read with the caller's own error, or
// cancels it when `cancel` is given.
asio::awaitable<Read> ReadInPieces(Pool& pool, std::string_view sql, Params params,
                                   std::size_t rowsPerPiece, int stopAfter = -1,
                                   async::CancelSource* cancel = nullptr) {
    Read read;
    const Pool::PieceReader take = [&read, stopAfter,
                                    cancel](const Rows& piece) -> asio::awaitable<Error> {
        read.pieces.push_back(piece.Count());
        if (Error error = Append(read.rows, piece); error.failed()) {
            co_return error;
        }
        if (static_cast<int>(read.pieces.size()) == stopAfter) {
            if (cancel == nullptr) {
                co_return MakeError("the caller had enough");
            }
            cancel->Cancel();
        }
        co_return Error{};
    };
    async::CancelToken token;
    if (cancel != nullptr) {
        token = cancel->Token();
    }
    read.error = co_await pool.QueryInPieces(token, sql, std::move(params), rowsPerPiece, take);
    co_return read;
}

asio::awaitable<Result<std::vector<Row>>> ReadWhole(Pool& pool, std::string_view sql,
                                                    Params params) {
    auto result = co_await pool.Query({}, sql, std::move(params));
    if (!result) {
        co_return result.error();
    }
    std::vector<Row> rows;
    if (Error error = Append(rows, *result); error.failed()) {
        co_return error;
    }
    co_return rows;
}

class PiecesTest : public test::DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        side_ = std::make_unique<test::SideConnection>(Db().ConnInfo());
        // n from 0 to 50020, stored out of its order, with an index on n: a plan that reads
        // the index rather than the table gives the rows in another order. For the last few
        // rows, the plain statement reads the table through a bitmap of the index, while a
        // cursor planned for quick first rows would read the index (rows in the order of n).
        side_->Exec("DROP TABLE IF EXISTS piece_row");
        side_->Exec("CREATE TABLE piece_row (n bigint NOT NULL, label text NOT NULL)");
        side_->Exec(
            "INSERT INTO piece_row SELECT (i * 7919) % 50021, 'row ' || i || repeat('.', 100) "
            "FROM generate_series(1, 50021) i");
        side_->Exec("CREATE INDEX ON piece_row (n)");
        side_->Exec("ANALYZE piece_row");
        auto opened = database::NewPostgresConnection(ConfigFor(Db().Settings()), runner_.Io(),
                                                      runner_.Workers());
        ASSERT_TRUE(opened) << opened.error().message();
        pool_ = *opened;
    }

    // Sessions of this database, other than the side connection, inside a transaction.
    std::int64_t InTransaction() {
        return side_->Int(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND pid <> pg_backend_pid() AND state LIKE 'idle in transaction%'");
    }

    // The pool still answers, and no session is left inside a transaction.
    void ExpectPoolServesOn() {
        const auto after = runner_.Run(ReadWhole(*pool_, kNumbers, Params(std::int64_t{50018})));
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_EQ(after->size(), 3U);
        EXPECT_TRUE(PollUntil([&] { return InTransaction() == 0; }));
    }

    AsyncRunner runner_;
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<test::SideConnection> side_;
};

TEST_F(PiecesTest, RowsComeInPiecesAsTheWholeQueryGivesThem) {
    struct Case {
        std::int64_t from;  // rows with n >= from: 50021 - from of them
        std::size_t rowsPerPiece;
        std::vector<int> pieces;
    };
    const std::vector<Case> cases = {
        {0, 10000, {10000, 10000, 10000, 10000, 10000, 21}},
        {21, 10000, {10000, 10000, 10000, 10000, 10000}},  // a whole number: no empty piece
        {49990, 10, {10, 10, 10, 1}},                      // the plans differ
        {49990, 1, std::vector<int>(31, 1)},
        {60000, 1000, {}},
    };
    for (const bool prepared : {true, false}) {
        pool_->UsePreparedStatements(prepared);
        pool_->CloseIdle();
        for (const auto& c : cases) {
            SCOPED_TRACE("from " + std::to_string(c.from) + ", pieces of " +
                         std::to_string(c.rowsPerPiece) + (prepared ? ", prepared" : ""));
            const auto whole = runner_.Run(ReadWhole(*pool_, kNumbers, Params(c.from)));
            ASSERT_TRUE(whole) << whole.error().message();
            const Read read =
                runner_.Run(ReadInPieces(*pool_, kNumbers, Params(c.from), c.rowsPerPiece));
            ASSERT_TRUE(read.error.ok()) << read.error.message();
            EXPECT_EQ(read.pieces, c.pieces);
            EXPECT_TRUE(read.rows == *whole) << "rows or their order differ";
        }
    }
    EXPECT_EQ(InTransaction(), 0);
}

TEST_F(PiecesTest, AFailureEndsTheReadAloneAndThePoolServesOn) {
    {
        SCOPED_TRACE("the caller's error");
        const Read read =
            runner_.Run(ReadInPieces(*pool_, kNumbers, Params(std::int64_t{0}), 1000, 2));
        EXPECT_EQ(read.error.message(), "the caller had enough");
        EXPECT_EQ(read.pieces, (std::vector<int>{1000, 1000}));
        ExpectPoolServesOn();
    }
    {
        SCOPED_TRACE("the server's error in the second piece");
        const Read read = runner_.Run(ReadInPieces(
            *pool_, "SELECT n, (1 / (n - 1500))::text FROM generate_series($1::bigint, 3000) n",
            Params(std::int64_t{1}), 1000));
        ASSERT_TRUE(read.error.failed());
        const auto* refused = read.error.find<ServerError>();
        ASSERT_NE(refused, nullptr) << read.error.message();
        EXPECT_EQ(refused->sqlstate, "22012");
        EXPECT_EQ(read.pieces, (std::vector<int>{1000}));
        ExpectPoolServesOn();
    }
    {
        SCOPED_TRACE("a statement that cannot run");
        const Read read = runner_.Run(ReadInPieces(
            *pool_, "SELECT n FROM no_such_table WHERE n > $1", Params(std::int64_t{0}), 1000));
        ASSERT_TRUE(read.error.failed());
        EXPECT_TRUE(read.pieces.empty());
        ExpectPoolServesOn();
    }
    {
        SCOPED_TRACE("cancelled by the caller");
        const auto cancelledBefore = pool_->Stats().cancellations;
        async::CancelSource cancel;
        const Read read =
            runner_.Run(ReadInPieces(*pool_, kNumbers, Params(std::int64_t{0}), 1000, 1, &cancel));
        ASSERT_TRUE(read.error.failed());
        EXPECT_NE(read.error.find<async::Canceled>(), nullptr) << read.error.message();
        EXPECT_EQ(read.pieces, (std::vector<int>{1000}));
        EXPECT_EQ(pool_->Stats().cancellations, cancelledBefore + 1);
        ExpectPoolServesOn();
    }
}

}  // namespace
}  // namespace talvora::pg
