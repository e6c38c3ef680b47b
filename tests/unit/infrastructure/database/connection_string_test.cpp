/*
 * Checks the libpq connection text that ConnectionString builds from a DatabaseConfig. Most cases
 * look at it from two sides: the exact text, and what libpq's own parser reads back through
 * ParsedByLibpq. The exact text pins down when quotes are used, and the parse shows that the
 * quoting means the same to libpq. No connection is opened, so hosts, ports and modes may be
 * values that no server would accept.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/infrastructure/database/postgres.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

namespace talvora::database {
namespace {

// Lets unique_ptr own the array from PQconninfoParse, which has to be released with
// PQconninfoFree, not with delete.
struct OptionsDeleter {
    void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

// What libpq itself reads from the text: keyword -> value, for the keywords given.
std::map<std::string, std::string> ParsedByLibpq(const std::string& conninfo) {
    // On a parse error libpq points this at text it allocated, which the caller frees with
    // PQfreemem. It can stay null when memory runs out, hence the "?" below.
    char* message = nullptr;
    const std::unique_ptr<PQconninfoOption, OptionsDeleter> options(
        PQconninfoParse(conninfo.c_str(), &message));
    if (!options) {
        // ADD_FAILURE records the failure without leaving the function; an ASSERT could not be
        // used here because the function returns a value. The empty map then makes the caller's
        // lookups report missing keywords.
        ADD_FAILURE() << "libpq refused " << conninfo << ": "
                      << (message != nullptr ? message : "?");
        PQfreemem(message);
        return {};
    }
    std::map<std::string, std::string> values;
    // The array has no length; an entry with a null keyword ends it.
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        // PQconninfoParse fills in no defaults, so a null value means that the keyword was not in
        // the text. Leaving it out of the map lets the tests tell absent from empty.
        if (option->val != nullptr) {
            values[option->keyword] = option->val;
        }
    }
    return values;
}

// With no DB_* variable set and no .env file at hand, the settings fall back to the defaults.
TEST(ConnectionStringTest, DefaultSettingsGiveTheExactText) {
    test::ScopedEnv env;
    for (const char* name : {"DOCKER_ENV", "DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD",
                             "DB_NAME", "DB_SSLMODE", "DB_TARGET_SESSION_ATTRS"}) {
        env.Unset(name);
    }
    env.Set("JWT_SECRET", "unit-test-secret");
    const test::TempDir directory;
    const auto previous = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is changed only around the Load
    // call. It is put back before the first ASSERT, which would otherwise leave the test early
    // with the process still in the temporary directory.
    std::filesystem::current_path(directory.Path());
    const auto cfg = config::Load();
    std::filesystem::current_path(previous);

    ASSERT_TRUE(cfg) << cfg.error().message();
    // The empty password needs its quotes: libpq skips blanks after the equals sign, so a bare
    // "password= dbname=talvora_db" would take "dbname=talvora_db" as the password.
    EXPECT_EQ(ConnectionString(cfg->Database),
              "host=localhost port=5432 user=postgres password='' dbname=talvora_db "
              "sslmode=disable");
}

// Each value is written bare when libpq would read it back unchanged, quoted and escaped
// otherwise; either way libpq must read back exactly the value that went in, and nothing in
// a value may spill into another keyword.
TEST(ConnectionStringTest, ValuesAreQuotedOnlyWhenNeededAndReadBackExactly) {
    struct Case {
        const char* name;
        std::string password;
        std::string written;  // how the password appears in the text
    };
    // Blanks and quotes force quoting, and inside the quotes a backslash goes before each quote
    // and backslash: it's becomes 'it\'s'. An equals sign can stay bare, because only the first
    // one ends the keyword. Unquoted, "x dbname=other" would be read as the password x followed by
    // another keyword. The last part of the mixed case is an ordinary literal because a raw string
    // cannot spell a tab as an escape.
    const std::vector<Case> cases = {
        {"plain", "s3cr3t-Pass_word.1", "s3cr3t-Pass_word.1"},
        {"non-ASCII bytes", "s\xc3\xa9nha", "s\xc3\xa9nha"},
        {"equals sign", "a=b", "a=b"},
        {"empty", "", "''"},
        {"blanks", "two words here", "'two words here'"},
        {"single quote", "it's", R"('it\'s')"},
        {"backslash", R"(back\slash)", R"('back\\slash')"},
        {"tab", "tab\there", "'tab\there'"},
        {"line feed", "line\nfeed", "'line\nfeed'"},
        {"everything at once", "a 'b'\\ c\t",
         R"('a \'b\'\\ c)"
         "\t'"},
        {"looks like another keyword", "x dbname=other", "'x dbname=other'"},
        {"only a quote", "'", R"('\'')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const config::DatabaseConfig db{.Host = "db.internal",
                                        .Port = "6543",
                                        .User = "clinic",
                                        .Password = c.password,
                                        .Name = "appointments",
                                        .SSLMode = "require"};
        const std::string dsn = ConnectionString(db);
        EXPECT_EQ(dsn, "host=db.internal port=6543 user=clinic password=" + c.written +
                           " dbname=appointments sslmode=require");
        const auto parsed = ParsedByLibpq(dsn);
        // A missing keyword is turned into a visible marker, since at() would throw and hide which
        // value was lost.
        EXPECT_EQ(parsed.count("password") == 0 ? std::string("<missing>") : parsed.at("password"),
                  c.password);
        // dbname comes after the password in the text, so reading it back intact shows that the
        // password ended where it should.
        EXPECT_EQ(parsed.count("dbname") == 0 ? std::string("<missing>") : parsed.at("dbname"),
                  "appointments");
    }
}

// The same rules hold for every field, not only the password.
TEST(ConnectionStringTest, EveryFieldSurvivesTheRoundTripThroughLibpq) {
    // Each value holds a blank or a quote, so none can be written bare. The name also ends in a
    // backslash: it has to become 'odd \'name\\', because a single backslash there would escape
    // the closing quote and let the value run on into sslmode.
    const config::DatabaseConfig db{.Host = "my host",
                                    .Port = "5 4",
                                    .User = "o'brien",
                                    .Password = "p w",
                                    .Name = R"(odd 'name\)",
                                    .SSLMode = "verify full"};
    const auto parsed = ParsedByLibpq(ConnectionString(db));
    const std::map<std::string, std::string> expected = {
        {"host", db.Host},         {"port", db.Port},   {"user", db.User},
        {"password", db.Password}, {"dbname", db.Name}, {"sslmode", db.SSLMode}};
    for (const auto& [keyword, value] : expected) {
        SCOPED_TRACE(keyword);
        // Stops here when the keyword is missing, before at() on the next line could throw.
        ASSERT_EQ(parsed.count(keyword), 1U);
        EXPECT_EQ(parsed.at(keyword), value);
    }
}

// Unset, the kind of server wanted is left to libpq (the text is exactly as without it); set, it
// follows the other keywords and libpq reads it back, beside a host list.
TEST(ConnectionStringTest, TargetSessionAttrsAppearOnlyWhenSet) {
    struct Case {
        const char* name;
        std::string target;
        std::string tail;  // what follows "sslmode=disable"
    };
    // Each tail starts with the blank that separates it from sslmode, so the unset case must leave
    // no trailing blank.
    const std::vector<Case> cases = {
        {"unset", "", ""},
        {"read-write", "read-write", " target_session_attrs=read-write"},
        {"primary", "primary", " target_session_attrs=primary"},
        {"prefer-standby", "prefer-standby", " target_session_attrs=prefer-standby"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const config::DatabaseConfig db{.Host = "10.0.0.1,10.0.0.2",
                                        .Port = "5432,5433",
                                        .User = "clinic",
                                        .Password = "pw",
                                        .Name = "appointments",
                                        .SSLMode = "disable",
                                        .PreparedStatements = true,
                                        .TargetSessionAttrs = c.target};
        const std::string dsn = ConnectionString(db);
        // The commas of the host and port lists need no quotes, and PreparedStatements leaves no
        // trace in the text.
        EXPECT_EQ(dsn,
                  "host=10.0.0.1,10.0.0.2 port=5432,5433 user=clinic password=pw "
                  "dbname=appointments sslmode=disable" +
                      c.tail);
        const auto parsed = ParsedByLibpq(dsn);
        EXPECT_EQ(parsed.count("host") == 0 ? std::string("<missing>") : parsed.at("host"),
                  "10.0.0.1,10.0.0.2");
        // Absent and "any" are both accepted here, as they ask libpq for the same thing; the text
        // comparison above has already ruled out a written keyword.
        if (c.target.empty()) {
            // libpq's own default then applies.
            EXPECT_EQ(parsed.count("target_session_attrs") == 0 ? std::string("any")
                                                                : parsed.at("target_session_attrs"),
                      "any");
        } else {
            ASSERT_EQ(parsed.count("target_session_attrs"), 1U);
            EXPECT_EQ(parsed.at("target_session_attrs"), c.target);
        }
    }
}

}  // namespace
}  // namespace talvora::database
