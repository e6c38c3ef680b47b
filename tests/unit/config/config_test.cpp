/*
 * Runs Load against a controlled environment and checks which settings, or which error text, come
 * out. Most tests walk a table: each case sets or unsets a variable, calls Load afresh and
 * compares the result. The cases of one test share the environment, so each has to undo what the
 * one before it left behind. JWT_SECRET must come from the environment or the .env file wherever
 * success is expected, because Load fails without it. An ASSERT on ok() comes before the settings
 * or the error are read, and a failed one ends the remaining cases too.
 */
#include "internal/config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/isolated_environment.hpp"

namespace talvora::config {
namespace {

// Every variable Load reads starts unset, and the working directory is a fresh empty one, so
// neither the developer's shell nor a .env checked out next to the tests can leak in.
class ConfigTest : public ::testing::Test {
  protected:
    // A variable missing from this list keeps whatever the shell gave it, so a new setting read by
    // Load has to be added here. The size must match the number of names: a larger one would leave
    // null pointers at the end. TALVORA_TEST_VALUE serves the getEnv test alone.
    static constexpr std::array<const char*, 17> kVariables = {"DOCKER_ENV",
                                                               "DB_HOST",
                                                               "DB_PORT",
                                                               "DB_USER",
                                                               "DB_PASSWORD",
                                                               "DB_NAME",
                                                               "DB_SSLMODE",
                                                               "JWT_SECRET",
                                                               "SERVER_PORT",
                                                               "LOGIN_MAX_FAILURES",
                                                               "ADMIN_PORT",
                                                               "ADMIN_ADDRESS",
                                                               "SHUTDOWN_GRACE",
                                                               "TALVORA_TEST_VALUE",
                                                               "DB_PREPARED_STATEMENTS",
                                                               "TRUSTED_PROXIES",
                                                               "DB_TARGET_SESSION_ATTRS"};

    // The optional lets the isolation begin in SetUp and end in TearDown, so the environment is
    // put back before the next test's SetUp runs.
    void SetUp() override { isolation_.emplace(kVariables); }
    void TearDown() override { isolation_.reset(); }

    // The last argument makes setenv replace an existing value, which the table loops need because
    // they set the same variable case after case.
    static void Set(const char* name, const char* value) { ::setenv(name, value, 1); }

    static void WriteEnvFile(std::string_view contents) {
        test::IsolatedEnvironment::WriteEnvFile(contents);
    }

  private:
    std::optional<test::IsolatedEnvironment> isolation_;
};

TEST_F(ConfigTest, GetEnvFallsBackOnlyWhenUnsetOrEmpty) {
    struct Case {
        std::string_view name;
        std::optional<const char*> value;  // none: unset
        std::string_view expected;
    };
    // Only a value of length zero counts as missing. A single blank is a value and comes back as
    // it is, since getEnv does not trim.
    constexpr auto kCases = std::to_array<Case>({
        {"unset", std::nullopt, "fallback"},
        {"empty", "", "fallback"},
        {"blank kept", " ", " "},
        {"value kept untrimmed", " v ", " v "},
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The unset branch makes a case independent of its place in the table; otherwise an
        // earlier value would still be there.
        if (c.value) {
            Set("TALVORA_TEST_VALUE", *c.value);
        } else {
            ::unsetenv("TALVORA_TEST_VALUE");
        }
        EXPECT_EQ(getEnv("TALVORA_TEST_VALUE", "fallback"), c.expected);
    }
}

TEST_F(ConfigTest, UsesDefaultsBesideTheSecret) {
    Set("JWT_SECRET", "s3cret");

    const Result<Config> config = Load();

    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->Database.Host, "localhost");
    EXPECT_EQ(config->Database.Port, "5432");
    EXPECT_EQ(config->Database.User, "postgres");
    EXPECT_EQ(config->Database.Password, "");
    EXPECT_EQ(config->Database.Name, "talvora_db");
    EXPECT_EQ(config->Database.SSLMode, "disable");
    EXPECT_EQ(config->JWT.Secret, "s3cret");
    EXPECT_EQ(config->Server.Port, "8000");
    // With no variable set, the limit is the highest value it may take.
    EXPECT_EQ(config->Login.MaxFailures, 100);
    EXPECT_EQ(config->Ops.Port, "");
    EXPECT_EQ(config->Ops.Address, "127.0.0.1");
    // The grace stays absent rather than zero, so "not set" can be told from "0s", which is a
    // valid duration.
    EXPECT_FALSE(config->Ops.ShutdownGrace.has_value());
}

// Blanks around the host and inside the password come through unchanged. A secret of one blank
// also passes the required check, because only an empty or unset one counts as missing.
TEST_F(ConfigTest, UsesValuesExactlyAsSet) {
    Set("DB_HOST", " db.internal ");
    Set("DB_PORT", "6543");
    Set("DB_USER", "clinic");
    Set("DB_PASSWORD", "p@ss word");
    Set("DB_NAME", "appointments");
    Set("DB_SSLMODE", "require");
    Set("JWT_SECRET", " ");
    Set("SERVER_PORT", "9090");

    const Result<Config> config = Load();

    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->Database.Host, " db.internal ");
    EXPECT_EQ(config->Database.Port, "6543");
    EXPECT_EQ(config->Database.User, "clinic");
    EXPECT_EQ(config->Database.Password, "p@ss word");
    EXPECT_EQ(config->Database.Name, "appointments");
    EXPECT_EQ(config->Database.SSLMode, "require");
    EXPECT_EQ(config->JWT.Secret, " ");
    EXPECT_EQ(config->Server.Port, "9090");
}

TEST_F(ConfigTest, DockerChoosesTheDefaultHost) {
    struct Case {
        std::optional<const char*> dockerEnv;
        std::optional<const char*> dbHost;
        std::string_view expected;
    };
    // Only the exact text "true" selects postgres; another case, a digit or a trailing blank gives
    // localhost, as if the variable were unset, and raises no error. An explicit DB_HOST wins over
    // that choice, but an empty one counts as missing: with DOCKER_ENV "true" and DB_HOST "" the
    // host is postgres again.
    constexpr auto kCases = std::to_array<Case>({
        {"true", std::nullopt, "postgres"},
        {"TRUE", std::nullopt, "localhost"},
        {"1", std::nullopt, "localhost"},
        {"true ", std::nullopt, "localhost"},
        {"true", "db.example", "db.example"},
        {"true", "", "postgres"},
    });
    Set("JWT_SECRET", "s");
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.dockerEnv.value_or("<unset>")) + " / " +
                     c.dbHost.value_or("<unset>"));
        // Both variables are written or removed in every round, so the outcome depends on the case
        // alone and the rows can be reordered.
        for (const auto& [name, value] :
             {std::pair{"DOCKER_ENV", c.dockerEnv}, std::pair{"DB_HOST", c.dbHost}}) {
            if (value) {
                Set(name, *value);
            } else {
                ::unsetenv(name);
            }
        }
        const Result<Config> config = Load();
        ASSERT_TRUE(config.ok()) << config.error().message();
        EXPECT_EQ(config->Database.Host, c.expected);
    }
}

TEST_F(ConfigTest, RequiresTheSecret) {
    // The first element holds no value and stands for an unset variable, the second holds an empty
    // string. Both must end in the same error, so an empty secret is never accepted.
    for (const std::optional<const char*> secret : {std::optional<const char*>{}, {""}}) {
        SCOPED_TRACE(secret ? "empty" : "unset");
        if (secret) {
            Set("JWT_SECRET", *secret);
        } else {
            ::unsetenv("JWT_SECRET");
        }
        const Result<Config> config = Load();
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(config.error().message(), "JWT_SECRET environment variable is required");
    }
}

TEST_F(ConfigTest, EnvFileFillsOnlyMissingVariables) {
    Set("DB_NAME", "from_process");
    // Set but empty still counts as set for the .env file, so alice is not taken. The empty value
    // then counts as missing when the settings are built, and the default postgres applies.
    // DB_NAME shows the plainer case, where a process value beats the file.
    Set("DB_USER", "");
    WriteEnvFile(
        "JWT_SECRET=from-file\n"
        "DB_PORT=5433\n"
        "DB_NAME=from_file\n"
        "DB_USER=alice\n");

    const Result<Config> config = Load();

    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->JWT.Secret, "from-file");
    EXPECT_EQ(config->Database.Port, "5433");
    EXPECT_EQ(config->Database.Name, "from_process");
    EXPECT_EQ(config->Database.User, "postgres");
    // The default goes into the Config only; the process's own variable is still empty after Load.
    EXPECT_STREQ(std::getenv("DB_USER"), "");
}

TEST_F(ConfigTest, BrokenEnvFileIsIgnored) {
    Set("JWT_SECRET", "s");
    // One bad line discards the whole file. The valid DB_PORT=5433 before it is not applied
    // either, so the port is the default 5432, and Load succeeds all the same.
    WriteEnvFile("DB_PORT=5433\nnot an assignment\n");

    const Result<Config> config = Load();

    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->Database.Port, "5432");
}

// The limit may only be lowered, and a value that is not plainly a number in range stops the
// start rather than being guessed at.
TEST_F(ConfigTest, LoginFailureLimitIsAWholeNumberUpToOneHundred) {
    struct Case {
        std::string_view name;
        std::optional<const char*> value;   // none: unset
        std::optional<std::int64_t> limit;  // none: Load fails
    };
    // Digits are read in base ten, so "007" is 7. The row of twenty nines does not fit in 64 bits
    // and has to be refused like any other number above 100, not wrapped or cut down to the limit.
    // "1e2" fails although it would equal 100, because only digits are accepted.
    constexpr auto kCases = std::to_array<Case>({
        {"unset", std::nullopt, 100},
        {"empty", "", 100},
        {"lowest", "1", 1},
        {"lowered", "5", 5},
        {"highest", "100", 100},
        {"leading zeros", "007", 7},
        {"zero", "0", std::nullopt},
        {"above the ceiling", "101", std::nullopt},
        {"far above", "99999999999999999999", std::nullopt},
        {"negative", "-1", std::nullopt},
        {"signed", "+5", std::nullopt},
        {"blank before", " 5", std::nullopt},
        {"blank after", "5 ", std::nullopt},
        {"fraction", "2.5", std::nullopt},
        {"exponent", "1e2", std::nullopt},
        {"hexadecimal", "0x10", std::nullopt},
        {"word", "many", std::nullopt},
        {"blank", " ", std::nullopt},
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Set("JWT_SECRET", "s");
        if (c.value) {
            Set("LOGIN_MAX_FAILURES", *c.value);
        } else {
            ::unsetenv("LOGIN_MAX_FAILURES");
        }
        const Result<Config> config = Load();
        if (c.limit) {
            ASSERT_TRUE(config.ok()) << config.error().message();
            EXPECT_EQ(config->Login.MaxFailures, *c.limit);
        } else {
            ASSERT_FALSE(config.ok());
            // The message quotes the raw value, so a case that expects failure must have one.
            // Unset is accepted and does not reach this branch; the same holds for the other
            // tables that build their message from c.value.
            EXPECT_EQ(config.error().message(),
                      "LOGIN_MAX_FAILURES must be a whole number from 1 to 100, not \"" +
                          std::string(*c.value) + "\"");
        }
    }
}

TEST_F(ConfigTest, TrustedProxiesAreAListOfAddresses) {
    struct Case {
        std::optional<const char*> value;                 // none: unset
        std::optional<std::vector<std::string>> proxies;  // none: Load fails
    };
    const Case cases[] = {
        {std::nullopt, std::vector<std::string>{}},
        {"127.0.0.1", std::vector<std::string>{"127.0.0.1"}},
        {" 10.0.0.1 ,::1", std::vector<std::string>{"10.0.0.1", "::1"}},
        {"10.0.0.1,", std::nullopt},
        {"10.0.0.0/8", std::nullopt},
        {"proxy.example", std::nullopt},
        {" ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        Set("JWT_SECRET", "s");
        if (c.value) {
            Set("TRUSTED_PROXIES", *c.value);
        } else {
            ::unsetenv("TRUSTED_PROXIES");
        }
        const Result<Config> config = Load();
        if (!c.proxies) {
            ASSERT_FALSE(config.ok());
            EXPECT_EQ(config.error().message(),
                      "TRUSTED_PROXIES must be IP addresses separated by commas, not \"" +
                          std::string(*c.value) + "\"");
            continue;
        }
        ASSERT_TRUE(config.ok()) << config.error().message();
        // The addresses are compared as text, so an expected value has to be written the way
        // to_string prints it, such as ::1 for the IPv6 loopback.
        std::vector<std::string> proxies;
        for (const auto& proxy : config->Login.TrustedProxies) {
            proxies.push_back(proxy.to_string());
        }
        EXPECT_EQ(proxies, *c.proxies);
    }
}

TEST_F(ConfigTest, PreparedStatementsAreOnUnlessExactlyFalse) {
    struct Case {
        std::string_view name;
        std::optional<const char*> value;  // none: unset
        std::optional<bool> prepared;      // none: Load fails
    };
    // The comparison is exact and case-sensitive. Near misses such as "False", "0" or "no" stop
    // the load instead of leaving prepared statements on, so a mistyped attempt to turn them off
    // is noticed at the start.
    constexpr auto kCases = std::to_array<Case>({
        {"unset", std::nullopt, true},
        {"empty", "", true},
        {"on", "true", true},
        {"off", "false", false},
        {"capitalised", "False", std::nullopt},
        {"digit", "0", std::nullopt},
        {"word", "no", std::nullopt},
        {"blank after", "false ", std::nullopt},
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Set("JWT_SECRET", "s");
        if (c.value) {
            Set("DB_PREPARED_STATEMENTS", *c.value);
        } else {
            ::unsetenv("DB_PREPARED_STATEMENTS");
        }
        const Result<Config> config = Load();
        if (c.prepared) {
            ASSERT_TRUE(config.ok()) << config.error().message();
            EXPECT_EQ(config->Database.PreparedStatements, *c.prepared);
        } else {
            ASSERT_FALSE(config.ok());
            EXPECT_EQ(config.error().message(),
                      "DB_PREPARED_STATEMENTS must be true or false, not \"" +
                          std::string(*c.value) + "\"");
        }
    }
}

// libpq's own values only: a misspelt kind would otherwise surface as a failed connection at
// the first request rather than at the start.
TEST_F(ConfigTest, TargetSessionAttrsTakeLibpqsValuesOnly) {
    struct Case {
        std::string_view name;
        std::optional<const char*> value;   // none: unset
        std::optional<const char*> target;  // none: Load fails
    };
    // Unset and empty both leave the setting empty; Load does not fill in "any". The last case
    // begins with a valid value, so a check of the beginning alone would accept it: the whole text
    // has to match. Case, hyphens and trailing blanks count as well.
    constexpr auto kCases = std::to_array<Case>({
        {"unset", std::nullopt, ""},
        {"empty", "", ""},
        {"any", "any", "any"},
        {"read-write", "read-write", "read-write"},
        {"read-only", "read-only", "read-only"},
        {"primary", "primary", "primary"},
        {"standby", "standby", "standby"},
        {"prefer-standby", "prefer-standby", "prefer-standby"},
        {"capitalised", "Read-Write", std::nullopt},
        {"underscore", "read_write", std::nullopt},
        {"blank after", "read-write ", std::nullopt},
        {"older name", "master", std::nullopt},
        {"another keyword smuggled in", "any dbname=other", std::nullopt},
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Set("JWT_SECRET", "s");
        if (c.value) {
            Set("DB_TARGET_SESSION_ATTRS", *c.value);
        } else {
            ::unsetenv("DB_TARGET_SESSION_ATTRS");
        }
        const Result<Config> config = Load();
        if (c.target) {
            ASSERT_TRUE(config.ok()) << config.error().message();
            EXPECT_EQ(config->Database.TargetSessionAttrs, *c.target);
        } else {
            ASSERT_FALSE(config.ok());
            EXPECT_EQ(config.error().message(),
                      "DB_TARGET_SESSION_ATTRS must be any, read-write, read-only, primary, "
                      "standby or prefer-standby, not \"" +
                          std::string(*c.value) + "\"");
        }
    }
}

TEST_F(ConfigTest, EnvFileMayLowerTheLoginFailureLimit) {
    Set("JWT_SECRET", "s");
    // The default of 100 does not count as a set variable, so it does not keep the file's value
    // out.
    WriteEnvFile("LOGIN_MAX_FAILURES=20\n");

    const Result<Config> config = Load();

    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->Login.MaxFailures, 20);
}

TEST_F(ConfigTest, OperationsSettingsComeFromTheEnvironmentOrTheEnvFile) {
    Set("JWT_SECRET", "s");
    // One Load draws on both sources here: the address comes from the process, the port and the
    // grace from the file. "::" is the IPv6 wildcard address and must pass as it stands.
    Set("ADMIN_ADDRESS", "::");
    WriteEnvFile("ADMIN_PORT=9100\nSHUTDOWN_GRACE=1m30s\n");

    const Result<Config> config = Load();

    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->Ops.Port, "9100");
    EXPECT_EQ(config->Ops.Address, "::");
    // A duration may join several units: 1m30s is 60,000 plus 30,000 milliseconds.
    EXPECT_EQ(config->Ops.ShutdownGrace, std::chrono::milliseconds(90'000));
}

TEST_F(ConfigTest, ShutdownGraceMustBeADuration) {
    struct Case {
        const char* value;
        std::optional<std::chrono::milliseconds> grace;  // none: Load fails
    };
    // A number needs a unit, so "30" fails, and hours are not accepted. Zero is allowed and gives
    // a present value of 0 ms. A minus sign, a fraction or a leading blank makes the whole value
    // invalid.
    constexpr auto kCases = std::to_array<Case>({
        {"30s", std::chrono::milliseconds(30'000)},
        {"250ms", std::chrono::milliseconds(250)},
        {"0s", std::chrono::milliseconds(0)},
        {"30", std::nullopt},
        {"30h", std::nullopt},
        {"-5s", std::nullopt},
        {"1.5s", std::nullopt},
        {" 30s", std::nullopt},
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        Set("JWT_SECRET", "s");
        Set("SHUTDOWN_GRACE", c.value);
        const Result<Config> config = Load();
        if (c.grace) {
            ASSERT_TRUE(config.ok()) << config.error().message();
            // Both sides are optionals, so a setting left absent fails the comparison instead of
            // being read.
            EXPECT_EQ(config->Ops.ShutdownGrace, c.grace);
        } else {
            ASSERT_FALSE(config.ok());
            // Only the beginning of the message is compared; the test leaves the wording after the
            // opening quote free.
            EXPECT_TRUE(config.error().message().starts_with("SHUTDOWN_GRACE: invalid duration \""))
                << config.error().message();
        }
    }
}

}  // namespace
}  // namespace talvora::config
