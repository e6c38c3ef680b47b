/*
 * Stamps each message with the current time and writes it to standard error in the caller's own
 * thread, past the queue that standard output uses. The fatal path drains that queue first,
 * because std::_Exit runs no atexit handlers.
 */
#include "internal/platform/log/standard_logger.hpp"

#include <cstdlib>
#include <string>

#include "internal/platform/log/output.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::logging {
namespace {

void AppendTwo(std::string& out, int v) {
    // The tens digit is taken modulo 10, so two digits always come out: 7 gives "07", and 2024
    // arrives as 20 and 24.
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

std::string Line(std::string_view message) {
    const datetime::CivilTime c = datetime::ToCivil(datetime::Now());
    std::string line;
    // "2024/03/07 09:05:02 " is 20 characters; the last one is the line feed.
    line.reserve(20 + message.size() + 1);
    AppendTwo(line, static_cast<int>(c.year / 100));
    AppendTwo(line, static_cast<int>(c.year % 100));
    line.push_back('/');
    AppendTwo(line, c.month);
    line.push_back('/');
    AppendTwo(line, c.day);
    line.push_back(' ');
    AppendTwo(line, c.hour);
    line.push_back(':');
    AppendTwo(line, c.minute);
    line.push_back(':');
    AppendTwo(line, c.second);
    line.push_back(' ');
    line.append(message);
    if (message.empty() || message.back() != '\n') {
        line.push_back('\n');
    }
    return line;
}

}  // namespace

void Print(std::string_view message) {
    // A logger has nowhere to report its own failure.
    static_cast<void>(WriteStderr(Line(message)));
}

void Fatal(std::string_view message) {
    FlushStdout();
    Print(message);
    std::_Exit(1);
}

}  // namespace talvora::logging
