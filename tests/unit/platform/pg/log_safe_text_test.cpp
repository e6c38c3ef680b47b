// Database texts on their way into log lines: one line each, control characters escaped,
// printable text and UTF-8 untouched.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/pg/message_text.hpp"

namespace talvora::pg {
namespace {

TEST(LogSafeTextTest, EscapesControlsAndKeepsPrintableText) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain text", "plain text"},
        {"Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82",
         "Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"},
        {"quote \" and backslash \\", "quote \" and backslash \\"},
        // An echoed value that would clear a terminal and paint it red.
        {"syntax: \"\x1b[2J\x1b[31mFAKE\"", "syntax: \"\\x1b[2J\\x1b[31mFAKE\""},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"bell\a del\x7f", "bell\\x07 del\\x7f"},
        // libpq's multi-line messages become one line.
        {"failed: Connection refused\n\tIs the server running?\n",
         "failed: Connection refused Is the server running?"},
        {"a\r\nb", "a b"},
        // C1 controls (a CSI among them) and direction overrides are escaped as code points.
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u009b31m"},
        {"rtl \xe2\x80\xae"
         "txt",
         "rtl \\u202etxt"},
        // Bytes that are not UTF-8 are escaped one by one.
        {"bad \xff\xfe end", "bad \\xff\\xfe end"},
        {"cut \xe6\x97", "cut \\xe6\\x97"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(LogSafeText(c.in), c.out);
    }
}

}  // namespace
}  // namespace talvora::pg
