// The real binary against clients that try to make it hold memory, bend its framing or race
// its connection teardown: each is refused or answered as usual, the service's resident size
// stays within a bound while they are served and returns near where it was once they leave,
// and the service goes on serving.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/api_fixture.hpp"
#include "support/http_client.hpp"
#include "support/resident_memory.hpp"

namespace talvora::test {
namespace {

// The sanitizer build pads every allocation, keeps a shadow of memory it touches and holds
// freed blocks for a while, so its figures run higher.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kBuildFactor = 3;
#else
constexpr std::size_t kBuildFactor = 1;
#endif

// A request sent as `head`, then `unit` repeated `repeats` times, then `tail`: large bodies are
// streamed without being built in memory first.
struct Stream {
    std::string head;
    std::string unit;
    std::size_t repeats = 0;
    std::string tail;

    [[nodiscard]] std::size_t Size() const {
        return head.size() + unit.size() * repeats + tail.size();
    }
};

// Sends a stream until it is all sent or the service closes the connection.
void SendStream(HttpConnection& connection, const Stream& stream) {
    try {
        connection.Send(stream.head);
        // Repeated units go out in batches of about 1 MiB.
        std::string batch;
        const std::size_t perBatch =
            stream.unit.empty() ? 0 : std::max<std::size_t>(1, kMiB / stream.unit.size());
        for (std::size_t i = 0; i < perBatch && i < stream.repeats; ++i) {
            batch += stream.unit;
        }
        for (std::size_t sent = 0; sent < stream.repeats; sent += perBatch) {
            const std::size_t units = std::min(perBatch, stream.repeats - sent);
            connection.Send(std::string_view(batch).substr(0, units * stream.unit.size()));
        }
        connection.Send(stream.tail);
    } catch (const std::exception&) {
        // The service refused and closed; what was not sent no longer matters.
    }
}

std::string ChunkedHead(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers = {}) {
    std::string head = std::string(method) + " " + std::string(target) +
                       " HTTP/1.1\r\nHost: hostile.test\r\nTransfer-Encoding: chunked\r\n";
    for (const std::string& header : headers) {
        head += header + "\r\n";
    }
    return head + "\r\n";
}

// A header block of `fields` lines of `fieldSize` bytes each (line ends included).
std::string ManyFields(std::size_t fields, std::size_t fieldSize) {
    std::string block;
    for (std::size_t i = 0; i < fields; ++i) {
        const std::string name = "X-" + std::to_string(i) + ":";
        block += name + std::string(fieldSize - name.size() - 2, 'v') + "\r\n";
    }
    return block;
}

class HostileClientTest : public ApiTest {
  protected:
    [[nodiscard]] pid_t Pid() const { return Service().Pid(); }

    [[nodiscard]] std::size_t Resident() const {
        const auto bytes = ResidentBytes(Pid());
        EXPECT_TRUE(bytes.has_value()) << "the service is gone";
        return bytes.value_or(0);
    }

    // Waits (boundedly) until the resident size is at most `bound`; the last size seen.
    [[nodiscard]] std::size_t ResidentSettlingTo(std::size_t bound) const {
        std::size_t now = Resident();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (now > bound && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            now = Resident();
        }
        return now;
    }

    // Fails the test when a fresh client is not served.
    static void ExpectStillServing() {
        try {
            EXPECT_EQ(Call("GET", "/appointments").status, 401);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the service stopped answering: " << e.what();
        }
    }
};

// Each row: what is sent, on how many connections at once; the answer expected (none: the
// connections are held open, unanswered, while the memory is read, then closed); the most the
// resident size may grow while they are served; and the most it may stay above where it was
// once they have closed.
TEST_F(HostileClientTest, MemoryStaysBoundedAndReturns) {
    struct Row {
        std::string_view name;
        std::size_t connections;
        Stream stream;
        std::optional<int> status;
        std::size_t peakMiB;
        std::size_t afterMiB;
    };
    constexpr std::size_t kStreamed = 64;  // MiB sent by the streaming rows
    const std::vector<Row> rows{
        {"chunk-size line that never ends",
         1,
         {ChunkedHead("POST", "/x") + "1;e=", std::string(4096, 'b'), kStreamed * 256, ""},
         400,
         8,
         4},
        {"endless trailer section of empty fields",
         1,
         {ChunkedHead("POST", "/x") + "0\r\n", "a:\r\n", kStreamed * kMiB / 4, ""},
         431,
         8,
         4},
        {"endless trailer line",
         1,
         {ChunkedHead("POST", "/x") + "0\r\nA: ", std::string(4096, 'v'), kStreamed * 256, ""},
         431,
         8,
         4},
        {"10 header blocks of 1 MiB in empty fields, body never sent",
         10,
         {"POST /x HTTP/1.1\r\nHost: hostile.test\r\nContent-Length: 1\r\n", "a:\r\n",
          kMiB / 4 - 64, "\r\n"},
         431,
         16,
         4},
        {"10 header blocks of 1,000 fields of 1 KiB, body never sent",
         10,
         {"POST /x HTTP/1.1\r\nHost: hostile.test\r\nContent-Length: 1\r\n" + ManyFields(990, 1024),
          "", 0, "\r\n"},
         std::nullopt,
         40,
         4},
        {"30 MB of nested XML elements",
         1,
         {"POST /login HTTP/1.1\r\nHost: hostile.test\r\nContent-Type: application/xml\r\n"
          "Content-Length: 30000000\r\n\r\n",
          "<a>", 10'000'000, ""},
         400,
         56,
         4},
        {"30 MB of distinct XML element names",
         1,
         {"POST /login HTTP/1.1\r\nHost: hostile.test\r\nContent-Type: application/xml\r\n"
          "Content-Length: 30000007\r\n\r\n<r>",
          "", 0,
          [] {
              std::string names;
              for (int i = 0; names.size() + 16 < 30'000'000; ++i) {
                  names += "<n" + std::to_string(i) + "/>";
              }
              names.append(30'000'000 - names.size(), ' ');
              return names + "</r>";
          }()},
         400,
         80,
         4},
        {"32 MiB chunked body, the most a body may hold",
         1,
         {ChunkedHead("POST", "/x"), "1000\r\n" + std::string(4096, 'z') + "\r\n", 8192,
          "0\r\n\r\n"},
         401,
         56,
         4},
        {"chunk declared past the body limit",
         1,
         {ChunkedHead("POST", "/x") + "2000001\r\n", std::string(4096, 'z'), kStreamed * 256, ""},
         413,
         8,
         4},
    };
    // One request beforehand, so that the figures leave out what the first request of the
    // process sets up once.
    ExpectStillServing();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = Resident();
        ASSERT_TRUE(ResetPeakResident(Pid())) << "cannot reset the service's peak resident size";

        std::vector<HttpConnection> connections;
        for (std::size_t i = 0; i < row.connections; ++i) {
            connections.push_back(Connect());
        }
        std::vector<std::optional<HttpResponse>> answers(row.connections);
        std::vector<std::string> failures(row.connections);
        {
            std::vector<std::jthread> clients;
            for (std::size_t i = 0; i < row.connections; ++i) {
                clients.emplace_back([&, i] { SendStream(connections[i], row.stream); });
                if (row.status) {
                    // Read while sending: the refusal comes long before the stream ends.
                    clients.emplace_back([&, i] {
                        try {
                            answers[i] = connections[i].ReadResponse();
                        } catch (const std::exception& e) {
                            failures[i] = e.what();
                        }
                    });
                }
            }
        }
        if (!row.status) {
            // Held open and unanswered: let the service take in what was sent.
            std::this_thread::sleep_for(300ms);
            for (HttpConnection& connection : connections) {
                connection.ShutdownWrite();
            }
        }
        const std::size_t peak = PeakResidentBytes(Pid()).value_or(0);
        connections.clear();
        for (std::size_t i = 0; i < row.connections && row.status; ++i) {
            EXPECT_EQ(failures[i], "") << "connection " << i;
            if (answers[i]) {
                EXPECT_EQ(answers[i]->status, *row.status) << "connection " << i;
            }
        }
        const std::size_t after = ResidentSettlingTo(before + row.afterMiB * kMiB * kBuildFactor);
        std::cout << "[ memory   ] " << row.name << ": " << row.stream.Size() * row.connections
                  << " bytes sent; resident " << before / kMiB << " MiB before, peak "
                  << peak / kMiB << " MiB, " << after / kMiB << " MiB after\n";
        EXPECT_LE(peak, before + row.peakMiB * kMiB * kBuildFactor)
            << "grew " << (peak - std::min(peak, before)) / kMiB << " MiB";
        EXPECT_LE(after, before + row.afterMiB * kMiB * kBuildFactor)
            << "kept " << (after - std::min(after, before)) / kMiB << " MiB";
        ExpectStillServing();
    }
}

// A trailer field arrives after the body it would describe; it must never count as one of the
// request's headers, whatever its name.
TEST_F(HostileClientTest, TrailerFieldsNeverCountAsHeaders) {
    struct Case {
        std::string_view name;
        std::string request;
        int status;
        std::string_view body;
    };
    const std::string credentials = R"({"email":"nobody@clinic.test","password":"secret1"})";
    const std::string chunk = [&] {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", credentials.size());
        return std::string(size) + "\r\n" + credentials + "\r\n";
    }();
    const std::vector<Case> cases{
        {"Content-Type as a trailer",
         ChunkedHead("POST", "/login") + chunk + "0\r\nContent-Type: application/json\r\n\r\n", 400,
         answer::kInvalidRequest},
        {"Content-Type as a header, for comparison",
         ChunkedHead("POST", "/login", {"Content-Type: application/json"}) + chunk + "0\r\n\r\n",
         401, answer::kInvalidCredentials},
        {"Authorization as a trailer",
         ChunkedHead("GET", "/appointments") + "0\r\n" + Bearer(MintToken(1)) + "\r\n\r\n", 401,
         answer::kInvalidToken},
        {"Authorization as a header, for comparison",
         ChunkedHead("GET", "/appointments", {Bearer(MintToken(1))}) + "0\r\n\r\n", 404,
         answer::kAppointmentNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            HttpConnection connection = Connect();
            const HttpResponse response = connection.Exchange(c.request);
            EXPECT_EQ(response.status, c.status);
            EXPECT_EQ(response.body, c.body);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Bytes a client sends with NULs and other control characters in them are refused like any
// other malformed request, and the service serves on.
TEST_F(HostileClientTest, ControlBytesAreRefused) {
    using namespace std::string_literals;
    struct Case {
        std::string_view name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases{
        {"NUL in the target", "GET /app\0ointments HTTP/1.1\r\nHost: h\r\n\r\n"s, 400},
        {"NUL in a header value", "GET /appointments HTTP/1.1\r\nHost: h\r\nX-A: a\0b\r\n\r\n"s,
         400},
        {"NUL in a chunk extension", ChunkedHead("POST", "/login") + "1;a=\0\r\nx\r\n0\r\n\r\n"s,
         400},
        {"NUL in a trailer", ChunkedHead("POST", "/login") + "0\r\nA: \0\r\n\r\n"s, 400},
        {"CR alone in a trailer", ChunkedHead("POST", "/login") + "0\r\nA: 1\rB: 2\r\n\r\n", 400},
        {"bare LF ending a chunk", ChunkedHead("POST", "/login") + "1\r\nx\n0\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            HttpConnection connection = Connect();
            EXPECT_EQ(connection.Exchange(c.request).status, c.status);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    ExpectStillServing();
}

// A refused request is answered, then the service reads what the client still sends for half a
// second before it closes. Clients that close just as that time runs out race the connection's
// teardown against its drain timer; under the sanitizers a handler running after the
// connection was freed is caught at once.
TEST_F(HostileClientTest, ClientsClosingAsTheDrainEndsLeaveTheServiceWhole) {
    constexpr int kClients = 40;
    constexpr int kRounds = 5;
    std::atomic<int> refused{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    {
        std::vector<std::jthread> clients;
        for (int client = 0; client < kClients; ++client) {
            clients.emplace_back([&, client] {
                for (int round = 0; round < kRounds; ++round) {
                    try {
                        HttpConnection connection = Connect();
                        connection.Send("GET x HTTP/1.1\r\nHost: hostile.test\r\n\r\n");
                        // The refusal runs to the close: wait for its first bytes only, then
                        // for the drain to end, give or take ten milliseconds, and close.
                        if (connection.PeerClosed()) {
                            throw std::runtime_error("closed without an answer");
                        }
                        std::this_thread::sleep_for(
                            490ms + std::chrono::milliseconds((client * 7 + round * 3) % 20));
                        connection.Close();
                        refused.fetch_add(1);
                    } catch (const std::exception& e) {
                        const std::scoped_lock guard(failuresLock);
                        failures.emplace_back(e.what());
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(refused.load(), kClients * kRounds);
    if (const auto ended = Service().Wait(0ms)) {
        FAIL() << "the service ended (exit " << ended->code << ", signal " << ended->signal << ")\n"
               << Service().Stderr();
    }
    ExpectStillServing();
}

}  // namespace
}  // namespace talvora::test
