// Connections over time, with the server's time limits shortened for the test: silent, slow and
// stalled clients are closed without an answer, a client that stops reading is dropped, thousands
// of idle connections cost little and are all given back, and pipelined requests mixing card reads
// and status checks come back in order.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "harness.h"
#include "process_status.h"

namespace quillane::test {
namespace {

const std::string liveness = "{\"success\":true}\n";

// Milliseconds: header, idle, write, drain.
constexpr const char* shortLimits = "1000,2000,1000,300";

ServiceOptions withShortLimits() {
    ServiceOptions options;
    options.environment["QUILLANE_TEST_TIME_LIMITS"] = shortLimits;
    options.environment["PYKCS11LIB"] = virtualCardModule();
    options.environment["QUILLANE_VIRTUAL_CARD"] = std::nullopt;
    return options;
}

// True when the server closed the connection without sending a byte.
bool closedSilently(Connection& connection) { return connection.closedByServer(15s) && !connection.read(false, 0ms); }

TEST(TimeLimits, ClientsThatTakeTooLongAreClosedWithoutAnAnswer) {
    Service service(withShortLimits());
    Connection silent, halfHeader, kept;
    ASSERT_TRUE(halfHeader.send("GET /status HTTP/1.1\r\nHo"));
    ASSERT_TRUE(kept.send(get("/status")));
    const auto first = kept.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, liveness);
    EXPECT_TRUE(closedSilently(silent)) << "a connection that never sends";
    EXPECT_TRUE(closedSilently(halfHeader)) << "half a header, then nothing";
    EXPECT_TRUE(closedSilently(kept)) << "a kept-alive connection, idle after its answer";
    const auto next = exchange(get("/status"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, liveness);
}

TEST(TimeLimits, HeaderTricklingInCountsFromItsFirstByte) {
    Service service(withShortLimits());
    Connection slowloris;
    const std::string header = "GET /status HTTP/1.1\r\nHost: localhost:4001\r\n";
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {  // a byte every 100 ms would take 10 s and more
        closed = !slowloris.send(header.substr(i % header.size(), 1)) || slowloris.closedByServer(100ms);
    }
    EXPECT_TRUE(closed) << "a header trickling in was never cut off";
}

// Header-like parts of a body count like a header: a chunk extension just under the per-request
// ceiling, topped up a byte at a time, is cut off at the header limit of its first byte, long
// before the body limit. A body as a whole is held to the body limit however steadily it trickles.
TEST(TimeLimits, TricklingBodiesAreCutOff) {
    struct Case {
        const char* name;
        std::string start;
        const char* limits;  // header, idle, write, drain, body
    };
    const std::string post = "POST /status HTTP/1.1\r\nHost: x\r\n";
    const std::vector<Case> cases = {
        {"a chunk extension", post + "Transfer-Encoding: chunked\r\n\r\n1;e=" + std::string((1 << 20) - 1024, 'e'),
         "1000,2000,1000,300,600000"},
        {"trailer fields", post + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: t", "1000,2000,1000,300,600000"},
        {"a body with a length", post + "Content-Length: 1000000\r\n\r\nx", "1000,5000,1000,300,2000"},
    };
    for (const Case& c : cases) {
        ServiceOptions options = withShortLimits();
        options.environment["QUILLANE_TEST_TIME_LIMITS"] = c.limits;
        Service service(options);
        Connection trickle;
        ASSERT_TRUE(trickle.send(c.start)) << c.name;
        bool closed = false;
        for (int i = 0; i < 150 && !closed; ++i) {  // a byte every 100 ms: 15 s and more
            closed = !trickle.send("t") || trickle.closedByServer(100ms);
        }
        EXPECT_TRUE(closed) << c.name << " trickling in was never cut off";
        const auto next = exchange(get("/status"));
        ASSERT_TRUE(next) << c.name;
        EXPECT_EQ(next->body, liveness) << c.name;
    }
}

TEST(TimeLimits, ClientThatStopsReadingIsDropped) {
    if (underWine()) GTEST_SKIP() << "descriptors of the service process";
    Service service(withShortLimits());
    ASSERT_TRUE(exchange(get("/readeid")));  // the reader child's channel is open before counting
    std::this_thread::sleep_for(300ms);      // the start-up check's connection is gone
    const long idle = openDescriptors(service.pid());
    // A small receive window and thousands of pipelined card reads: the answers stop fitting soon.
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const int window = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4001);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string requests;
    for (int i = 0; i < 2000; ++i) requests += get("/readeid");
    for (std::string_view rest = requests; !rest.empty();) {
        const ssize_t sent = send(client, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent <= 0) break;  // the server has stopped reading
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    const long accepted = settle([&] { return openDescriptors(service.pid()); }, [&](long n) { return n > idle; }, 5s);
    ASSERT_GT(accepted, idle);
    // Each read goes to the reader child and back: under a sanitizer on a busy machine, filling the
    // socket's buffers with answers takes a good while (a minute was seen not to be enough) before
    // the write limit can strike.
    const long open = settle([&] { return openDescriptors(service.pid()); }, [&](long n) { return n <= idle; }, 180s);
    EXPECT_EQ(open, idle) << "the server still holds a connection whose client stopped reading";
    close(client);
    const auto next = exchange(get("/status"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, liveness);
}

TEST(IdleConnections, ThousandsCostLittleAndAreAllGivenBack) {
    if (underWine()) GTEST_SKIP() << "threads, memory and descriptors of the service process";
    const long allowed = raiseDescriptorLimit(8192);
    // Idle ones, and as many stalled ones; fewer under a sanitizer, whose service accepts slowly.
    const long each = std::min<long>(underSanitizer() ? 500 : 2500, (allowed - 64) / 2);
    // Limits long enough that every connection is open at once when counted, however slowly a busy
    // machine lets the test open them; short enough that the test sees them all given back.
    ServiceOptions options = withShortLimits();
    options.environment["QUILLANE_TEST_TIME_LIMITS"] = "20000,20000,1000,300";
    options.descriptorLimit = 2 * each + 64;
    Service service(options);
    std::this_thread::sleep_for(300ms);  // the start-up check's connection is gone
    const long idleDescriptors = openDescriptors(service.pid());
    std::vector<std::unique_ptr<Connection>> connections;
    for (long i = 0; i < 2 * each; ++i) {
        connections.push_back(std::make_unique<Connection>());
        ASSERT_TRUE(connections.back()->connected()) << i;
        if (i % 2 == 1) {
            ASSERT_TRUE(connections.back()->send("GET /status HTTP/1.1\r\nHost: loc"));
        }
    }
    settle([&] { return openDescriptors(service.pid()); }, [&](long n) { return n >= idleDescriptors + 2 * each; }, 20s);
    const struct {
        long threads, descriptors, residentKb;
    } held{threadCount(service.pid()), openDescriptors(service.pid()), residentKilobytes(service.pid())};
    std::printf("%ld idle and %ld stalled connections: threads %ld, descriptors %ld, resident %ld kB\n", each, each, held.threads,
                held.descriptors, held.residentKb);
    EXPECT_EQ(held.descriptors, idleDescriptors + 2 * each) << "every connection accepted";
    EXPECT_LE(held.threads, static_cast<long>(std::thread::hardware_concurrency()) + 2);
    if (!underSanitizer()) {
        EXPECT_LE(held.residentKb, 20 * 1024);
    }
    // All gone once the limits have passed, without the clients doing anything.
    const long open = settle([&] { return openDescriptors(service.pid()); }, [&](long n) { return n <= idleDescriptors; }, 60s);
    EXPECT_EQ(open, idleDescriptors);
    const auto next = exchange(get("/status"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, liveness);
}

TEST(Pipelining, ReadsAndStatusChecksComeBackInOrder) {
    ServiceOptions options = withShortLimits();
    options.environment["QUILLANE_VIRTUAL_CARD"] = fixture("virtual-card/search-hangs.txt");
    Service service(options);
    const std::string sample = readFile(fixture("sample-card-document.json"));
    Connection connection;
    ASSERT_TRUE(connection.send(get("/readeid") + get("/status") + get("/readeid") + get("/status")));
    for (const std::string* expected : {&sample, &liveness, &sample, &liveness}) {
        const auto response = connection.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body.substr(0, 40), expected->substr(0, 40));
        EXPECT_EQ(response->body, *expected);
    }
}

}  // namespace
}  // namespace quillane::test
