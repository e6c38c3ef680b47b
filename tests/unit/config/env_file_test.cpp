/*
 * Pins down how .env text is parsed and how its variables reach the process. The parser tests hand
 * ParseEnvFile a string and compare the whole map or the error, without looking at the
 * environment. The loader tests write a real .env into a fresh directory, call LoadEnvFile and
 * read the variables back. An error anywhere in the file means that no variable is set, even from
 * valid lines before it.
 */
#include "internal/config/env_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/text/quote.hpp"
#include "support/isolated_environment.hpp"

namespace talvora::config {
namespace {

using Variables = std::map<std::string, std::string>;

// References are resolved while reading, from earlier assignments of the same text; an unknown
// name gives nothing. Names are taken greedily from capitals and digits: in ab$1Cd the name is 1C,
// which is undefined, so the value is abd. Brackets are optional and need not pair: $(A) takes the
// opening bracket but leaves the closing one, giving "x)" when A is x, while ${A}} uses up one
// brace and leaves the other.
TEST(ParseEnvFileTest, ReadsAssignments) {
    struct Case {
        std::string_view name;
        std::string_view file;
        // The complete result, so a stray extra variable fails a case just as a wrong value does.
        Variables expected;
    };
    // The quoting decides how a value is read. Unquoted text is trimmed, and a # after a blank
    // starts a comment; with several, the rightmost counts, so "a # b # c" gives "a # b". Double
    // quotes keep blanks, turn \n and \r into control characters and drop the backslash before
    // other characters. Single quotes keep backslashes and dollars as they are. Text at the very
    // end with no separator is no error: it is stored under the empty name, as FOO is after
    // "export".
    const auto cases = std::to_array<Case>({
        {"empty file", "", {}},
        {"only blank lines and comments", "\n  \t\n# one\n   # two\n# no line feed", {}},
        {"simple", "A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
        {"last assignment wins", "A=1\nA=2", {{"A", "2"}}},
        {"export prefix", "export DB_NAME=clinic", {{"DB_NAME", "clinic"}}},
        {"export prefix with several blanks", "export \t A=1", {{"A", "1"}}},
        {"export without blank is a name",
         "export=1\nexportA=2",
         {{"export", "1"}, {"exportA", "2"}}},
        {"colon separator with blanks", "DB_PORT : 5433", {{"DB_PORT", "5433"}}},
        {"separator in value is data", "URL=http://h:1/a=b", {{"URL", "http://h:1/a=b"}}},
        {"empty values", "A=\nB=   \nC=1", {{"A", ""}, {"B", ""}, {"C", "1"}}},
        {"allowed name characters", "a.B_9=1", {{"a.B_9", "1"}}},
        {"blank inside name kept, trailing removed",
         "MY KEY=1\nK \t=2",
         {{"MY KEY", "1"}, {"K", "2"}}},
        {"no-break space is a blank in names",
         "MY\u00a0KEY=1\nK\u00a0=2",
         {{"MY\u00a0KEY", "1"}, {"K", "2"}}},
        {"leading Unicode white space skipped", "\u3000\u2028A=1", {{"A", "1"}}},
        {"unquoted value trimmed", "K=\t value \v\u00a0", {{"K", "value"}}},
        {"inline comment after blank", "K=value # note", {{"K", "value"}}},
        {"hash inside a word", "K=value#note", {{"K", "value#note"}}},
        {"rightmost comment marker wins", "K=a # b # c", {{"K", "a # b"}}},
        {"hash opening the value is data", "K= # note", {{"K", "# note"}}},
        {"tab and no-break space before comment",
         "A=x\t# n\nB=y\u00a0# n",
         {{"A", "x"}, {"B", "y"}}},
        {"backslash is ordinary unquoted", R"(K=C:\dir\n)", {{"K", R"(C:\dir\n)"}}},
        {"Latin-1 unquoted becomes replacement", "K=caf\xe9!", {{"K", "caf\uFFFD!"}}},
        {"Latin-1 inside quotes kept",
         "A=\"caf\xe9\"\nB='caf\xe9'",
         {{"A", "caf\xe9"}, {"B", "caf\xe9"}}},
        {"CRLF like LF", "A=1\r\nB=\"x\r\ny\"\r\n# c\r\n", {{"A", "1"}, {"B", "x\ny"}}},
        {"lone CR ends an unquoted value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
        {"double-quoted escapes", R"(K="a\nb\rc\\d\qe")", {{"K", "a\nb\rc\\dqe"}}},
        {"single quotes keep backslashes", R"(K='line1\nline2')", {{"K", R"(line1\nline2)"}}},
        {"quoted blanks kept", "K=\"  padded  \"", {{"K", "  padded  "}}},
        {"empty quotes", "A=\"\"\nB=''", {{"A", ""}, {"B", ""}}},
        {"other quote kind is data",
         R"(A="it's"
B='say "hi"')",
         {{"A", "it's"}, {"B", R"(say "hi")"}}},
        {"escaped quote does not close", R"(K="say \"hi\" now")", {{"K", R"(say "hi" now)"}}},
        {"backslash before quote never closes", R"(K="a\" B=1")", {{"K", R"(a" B=1)"}}},
        {"quotes at the end of the value dropped", R"(K="abc\"")", {{"K", R"(abc\)"}}},
        {"multi-line quoted value", "K=\"a\nb\"\nL='c\nd'", {{"K", "a\nb"}, {"L", "c\nd"}}},
        {"two quoted assignments on one line", R"(A="1" B='2')", {{"A", "1"}, {"B", "2"}}},
        {"comment after quoted value", "A=\"1\" # note\nB=2", {{"A", "1"}, {"B", "2"}}},
        {"reference with braces", "A=1\nB=${A}2", {{"A", "1"}, {"B", "12"}}},
        {"reference in double quotes", "A=1\nB=\"<$A>\"", {{"A", "1"}, {"B", "<1>"}}},
        {"reference sees only earlier assignments", "B=$A\nA=1", {{"A", "1"}, {"B", ""}}},
        {"self reference reads earlier value", "A=x\nA=$A$A", {{"A", "xx"}}},
        {"single quotes do not expand", "A=1\nC='$A'", {{"A", "1"}, {"C", "$A"}}},
        {"escaped reference unquoted", "A=1\nD=\\$A", {{"A", "1"}, {"D", "$A"}}},
        {"escaped reference double-quoted", "A=1\nD=\"\\${A}\"", {{"A", "1"}, {"D", "${A}"}}},
        {"escaped dollar without name", "K=a\\$b", {{"K", "a$b"}}},
        {"lower-case name is not a reference", "a=1\nE=$a", {{"a", "1"}, {"E", "$a"}}},
        {"greedy name of capitals and digits", "KEY=ab$1Cd", {{"KEY", "abd"}}},
        {"single-quoted dollar kept", "KEY='ab$1Cd'", {{"KEY", "ab$1Cd"}}},
        {"brackets need not pair",
         "A=x\nB=$(A)\nC=${A}}\nD=$({A",
         {{"A", "x"}, {"B", "x)"}, {"C", "x}"}, {"D", "x"}}},
        {"dollar without name kept", "K=$ $( ${ a$", {{"K", "$ $( ${ a$"}}},
        {"text at the end without separator", "A=1\nexport FOO", {{"A", "1"}, {"", "FOO"}}},
        {"empty name", "=x", {{"", "x"}}},
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ParseEnvFile(c.file);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(ParseEnvFileTest, RejectsMalformedFiles) {
    struct Case {
        std::string_view name;
        std::string_view file;
        std::string_view error;
    };
    // A name is read until a character that cannot belong to it, so a line without a separator is
    // reported at its line feed. The text after "near" starts at the name, behind any export, and
    // runs to the end of the input, with control characters and invalid bytes escaped. An
    // unterminated quote is different: its message shows the value only up to the end of that
    // line, so K="open followed by B=2 reports just "open with its quote.
    constexpr auto kCases = std::to_array<Case>({
        {"line without separator", "A=1\nGARBAGE\nB=2",
         R"(unexpected character "\n" in variable name near "GARBAGE\nB=2")"},
        {"byte-order mark",
         "\xef\xbb\xbf"
         "A=1",
         R"(unexpected character "\ufeff" in variable name near "\ufeffA=1")"},
        {"punctuation in name", "A-B=1",
         R"(unexpected character "-" in variable name near "A-B=1")"},
        {"near text starts after export", "export A-B=1",
         R"(unexpected character "-" in variable name near "A-B=1")"},
        {"non-ASCII name character", "K\u00c9Y=1",
         "unexpected character \"\u00c9\" in variable name near \"K\u00c9Y=1\""},
        {"invalid byte in name", "K\xffY=1",
         R"(unexpected character "\xff" in variable name near "K\xffY=1")"},
        {"export then line feed", "export \nA=1",
         R"(unexpected character "\n" in variable name near "\nA=1")"},
        {"text after closing quote", "A=\"1\"x\nB=2",
         R"(unexpected character "\n" in variable name near "x\nB=2")"},
        {"adjacent single quotes", "K='it''s'",
         R"(unexpected character "'" in variable name near "'s'")"},
        {"export at end of file", "A=1\nexport \t", "zero length string"},
        {"unterminated double quote", "A=1\nK=\"open\nB=2", "unterminated quoted value \"open"},
        {"unterminated single quote at end", "K='abc", "unterminated quoted value 'abc"},
        {"value ending in backslash", "K=\"a\\\"\n", R"(unterminated quoted value "a\")"},
        // 16 bytes doubled 16 times (the quoted line copies) is exactly 1 MiB; the 17th goes past.
        {"value doubled past 1 MiB",
         "A=0123456789abcdef\n"
         "A=$A$A\nA=$A$A\nA=$A$A\nA=$A$A\nA=$A$A\nA=$A$A\nA=$A$A\nA=$A$A\n"
         "A=$A$A\nA=$A$A\nA=$A$A\nA=$A$A\nA=$A$A\nA=$A$A\nA=$A$A\nA=\"$A\"\n"
         "A=${A}$A\nA=$A$A\n",
         "value expands past 1 MiB"},
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ParseEnvFile(c.file);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message(), c.error);
    }
}

// Cutting a file anywhere must give a result or one of the known errors, never a crash or a hang.
TEST(ParseEnvFileTest, EveryPrefixOfAFileEndsCleanly) {
    // The sample packs in CRLF, an escaped quote, multi-byte blanks, an invalid byte, unpaired
    // brackets and an open quote at the end, so some cuts land inside an escape, a line ending or
    // a UTF-8 sequence.
    constexpr std::string_view kFile =
        "# settings\r\nexport A=1 # c\nB : \"x\\\"$A\\n\"\nC='y'\u00a0D=${A}}$(\n"
        "E=caf\xe9\u3000\nexport \t\"";
    // The 1 MiB error is not listed because a text this short, with its few references, cannot
    // expand that far.
    constexpr std::array<std::string_view, 3> kErrorPrefixes = {
        "unexpected character ", "zero length string", "unterminated quoted value "};
    // The bound is inclusive: length 0 is the empty file, and the last round parses the whole
    // text.
    for (std::size_t length = 0; length <= kFile.size(); ++length) {
        const auto parsed = ParseEnvFile(kFile.substr(0, length));
        // A successful parse is accepted whatever it holds; only the kind of error is checked.
        if (!parsed.ok()) {
            const std::string message = parsed.error().message();
            EXPECT_TRUE(std::ranges::any_of(
                kErrorPrefixes, [&](std::string_view p) { return message.starts_with(p); }))
                << length << ": " << message;
        }
    }
}

// Runs each test in a fresh working directory with the named variables restored afterwards.
class LoadEnvFileTest : public ::testing::Test {
  protected:
    // LoadEnvFile changes the real process environment, so a variable that a test puts in its .env
    // has to be listed here, or it would leak into later tests.
    static constexpr std::array<const char*, 4> kVariables = {
        "TALVORA_TEST_NEW", "TALVORA_TEST_SET", "TALVORA_TEST_EMPTY", "TALVORA_TEST_REF"};

    void SetUp() override { isolation_.emplace(kVariables); }
    void TearDown() override { isolation_.reset(); }

    static void WriteEnvFile(std::string_view contents) {
        test::IsolatedEnvironment::WriteEnvFile(contents);
    }

    // Copies the text at once, because a later change to the environment may invalidate the
    // pointer from getenv. An unset variable gives nullopt, which keeps it apart from an empty
    // one.
    static std::optional<std::string> Get(const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }

  private:
    std::optional<test::IsolatedEnvironment> isolation_;
};

TEST_F(LoadEnvFileTest, FillsOnlyVariablesTheProcessLacks) {
    ::setenv("TALVORA_TEST_SET", "process", 1);
    ::setenv("TALVORA_TEST_EMPTY", "", 1);
    // The last line parses under an empty name, which no environment variable can have; loading
    // must still succeed.
    WriteEnvFile(
        "TALVORA_TEST_NEW=file\nTALVORA_TEST_SET=file\nTALVORA_TEST_EMPTY=file\n=nameless\n");

    const Error error = LoadEnvFile();

    EXPECT_TRUE(error.ok()) << error.message();
    EXPECT_EQ(Get("TALVORA_TEST_NEW"), "file");
    EXPECT_EQ(Get("TALVORA_TEST_SET"), "process");
    // An empty process variable counts as present, so the file does not fill it.
    EXPECT_EQ(Get("TALVORA_TEST_EMPTY"), "");
}

TEST_F(LoadEnvFileTest, ReferencesIgnoreTheProcessEnvironment) {
    ::setenv("TALVORA_TEST_SET", "process", 1);
    // The file never assigns TALVORA_TEST_SET, so the reference expands to nothing and leaves
    // "[]". A lookup in the environment would give "[process]".
    WriteEnvFile("TALVORA_TEST_REF=[$TALVORA_TEST_SET]");

    EXPECT_TRUE(LoadEnvFile().ok());
    EXPECT_EQ(Get("TALVORA_TEST_REF"), "[]");
}

TEST_F(LoadEnvFileTest, SetsNothingOnError) {
    struct Case {
        std::string_view name;
        std::optional<std::string_view> file;  // none: no .env at all
        std::string_view error;
    };
    constexpr auto kCases = std::to_array<Case>({
        {"missing file", std::nullopt, "open .env: No such file or directory"},
        {"parse error after a valid line", "TALVORA_TEST_NEW=1\nbroken line\n",
         R"(unexpected character "\n" in variable name near "broken line\n")"},
        {"unterminated quote", "TALVORA_TEST_NEW=1\nTALVORA_TEST_REF='x",
         "unterminated quoted value 'x"},
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the previous case, so the missing-file case works at any place in the
        // table; remove does not throw when there is nothing to delete.
        std::filesystem::remove(".env");
        if (c.file) {
            WriteEnvFile(*c.file);
        }
        // A missing file is an error at this level, although Load succeeds in a directory without
        // one.
        EXPECT_EQ(LoadEnvFile().message(), c.error);
        // In the two parse errors a valid assignment of this variable comes first, so finding it
        // unset shows that nothing is applied before the whole file has been parsed.
        EXPECT_EQ(Get("TALVORA_TEST_NEW"), std::nullopt);
    }
}

TEST_F(LoadEnvFileTest, ReportsUnreadableFile) {
    // On Linux a directory can be opened for reading but not read, which reaches the read error
    // without relying on file permissions, since root would pass those.
    std::filesystem::create_directory(".env");
    EXPECT_EQ(LoadEnvFile().message(), "read .env: Is a directory");
}

}  // namespace
}  // namespace talvora::config
