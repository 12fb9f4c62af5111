// Requests built to break the server: fields, lines, chunk extensions and trailers of every size,
// framing that two parsers could read two ways, redirects aimed at another host, descriptors running
// out. Each gets its answer, and the service goes on serving the next connection.
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "harness.h"
#include "process_status.h"

namespace quillane::test {
namespace {

const std::string liveness = "{\"success\":true}\n";
constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

std::string head(std::string_view requestLine, std::string_view fields) {
    return std::string(requestLine) + "\r\nHost: localhost:4001\r\n" + std::string(fields) + "\r\n";
}

std::string chunkedPost(std::string_view extraFields, std::string_view chunks) {
    return head("POST /status HTTP/1.1", "Transfer-Encoding: chunked\r\n" + std::string(extraFields)) + std::string(chunks);
}

std::string manyCookies() {
    std::string fields;
    for (int i = 0; i < 20; ++i) fields += "Cookie: c" + std::to_string(i) + "=" + std::string(3500, 'c') + "\r\n";
    return fields;
}

std::string smallTrailerFields(std::size_t total) {
    std::string fields;
    for (int i = 0; fields.size() < total; ++i) fields += "X-T" + std::to_string(i) + ": v\r\n";
    return fields;
}

void expectServing(Service& service, const std::string& context) {
    EXPECT_FALSE(service.waitForExit(0ms)) << "the service ended after: " << context;
    const auto next = exchange(get("/status"));
    ASSERT_TRUE(next) << "no answer on the next connection after: " << context;
    EXPECT_EQ(next->body, liveness) << context;
}

// One request on a connection of its own, and the status it must get: 200 with the liveness
// answer, or any other status and the connection closed.
struct StatusCase {
    std::string name;
    std::string request;
    int status;
};

void expectStatus(const StatusCase& c) {
    Connection connection;
    ASSERT_TRUE(connection.connected()) << c.name;
    connection.send(c.request);  // may be cut short once the server has answered and closed
    const auto response = connection.read();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    if (c.status == 200) {
        EXPECT_EQ(response->body, liveness) << c.name;
    } else {
        EXPECT_TRUE(connection.closedByServer()) << c.name;
    }
}

TEST(HostileRequests, EachGetsItsAnswerAndTheServiceGoesOn) {
    const std::vector<StatusCase> cases = {
        {"a field of 64 KiB - 2", head("GET /status HTTP/1.1", "X: " + std::string(64 * KiB - 2, 'a') + "\r\n"), 200},
        {"a field of 64 KiB", head("GET /status HTTP/1.1", "X: " + std::string(64 * KiB, 'a') + "\r\n"), 200},
        {"a field of 1 MiB - 1", head("GET /status HTTP/1.1", "X: " + std::string(MiB - 1, 'a') + "\r\n"), 431},
        {"a field of 1 MiB + 1", head("GET /status HTTP/1.1", "X: " + std::string(MiB + 1, 'a') + "\r\n"), 431},
        {"a page's POST with a 70,000-byte Content-Type",
         head("POST /status HTTP/1.1", "Content-Type: " + std::string(70000, 'a') + "\r\nContent-Length: 1\r\n") + "x", 200},
        {"20 cookies of 3.5 KB", head("GET /status HTTP/1.1", manyCookies()), 200},
        {"an HTTP/1.0 User-Agent of 70 KB", "GET /status HTTP/1.0\r\nUser-Agent: " + std::string(70 * KiB, 'u') + "\r\n\r\n",
         200},
        {"a trailer field of 70 KB", chunkedPost("", "1\r\nx\r\n0\r\nX-T: " + std::string(70 * KiB, 't') + "\r\n\r\n"), 200},
        {"a chunk extension past the 1 MiB budget", chunkedPost("", "1;e=" + std::string(MiB + 100 * KiB, 'e')), 431},
        {"small trailer fields past the 1 MiB budget", chunkedPost("", "1\r\nx\r\n0\r\n" + smallTrailerFields(MiB + 100 * KiB)),
         431},
        {"Transfer-Encoding: gzip", head("POST /status HTTP/1.1", "Transfer-Encoding: gzip\r\n") + "x", 400},
        {"Transfer-Encoding: chunked, gzip",
         head("POST /status HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n") + "1\r\nx\r\n0\r\n\r\n", 400},
        {"Transfer-Encoding: xchunked", head("POST /status HTTP/1.1", "Transfer-Encoding: xchunked\r\n") + "x", 400},
        {"Transfer-Encoding: chunked, chunked",
         head("POST /status HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n") + "0\r\n\r\n", 400},
        {"Transfer-Encoding in HTTP/1.0", "POST /status HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 400},
        {"two Host fields", head("GET /status HTTP/1.1", "Host: evil.example\r\n"), 400},
        {"two Sec-Fetch-Site fields", head("GET /status HTTP/1.1", "Sec-Fetch-Site: cross-site\r\nsec-fetch-site: none\r\n"),
         400},
        {"an absolute-form target for another host", head("GET http://evil.example/status HTTP/1.1", ""), 400},
        {"Transfer-Encoding: gzip, chunked (a body the server can frame)",
         head("POST /status HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n") + "1\r\nx\r\n0\r\n\r\n", 200},
    };
    Service service;
    for (const StatusCase& c : cases) {
        expectStatus(c);
        expectServing(service, c.name);
    }
}

// Each Transfer-Encoding below ends in "chunked" by a loose reading of the list, but the parser
// would not frame the body as chunked: the body must never run as a second request.
TEST(HostileRequests, ABodyTheServerCannotFrameIsNeverReadAsARequest) {
    ServiceOptions options;
    options.environment["PYKCS11LIB"] = virtualCardModule();
    Service service(options);
    const std::string smuggled = get("/readeid");
    for (const char* codings : {"gzip", "gzip;level=1, chunked", "x y, chunked", "\"gzip\", chunked", "gzip/1, chunked",
                                "@, chunked", "chunked;x=1, chunked"}) {
        const std::size_t mark = service.logLines().size();
        Connection connection;
        ASSERT_TRUE(
            connection.send(head("POST /status HTTP/1.1", "Transfer-Encoding: " + std::string(codings) + "\r\n") + smuggled));
        const auto response = connection.read();
        ASSERT_TRUE(response) << codings;
        EXPECT_EQ(response->status, 400) << codings;
        EXPECT_TRUE(connection.closedByServer()) << codings << ": a second answer or an open connection";
        expectServing(service, codings);
        // The lines of a body run as a request would come before the next request's line.
        const auto lines = service.waitForLogLines(mark + 1);
        ASSERT_GT(lines.size(), mark) << codings;
        EXPECT_EQ(logField(lines.back(), "msg"), "Status requested") << codings;
        for (std::size_t i = mark; i < lines.size(); ++i) {
            EXPECT_NE(logField(lines[i], "msg"), "Reading data...") << codings << ": the body ran";
        }
    }
    // The control: a list the parser reads as chunked too gets its body framed, and one answer.
    Connection connection;
    ASSERT_TRUE(
        connection.send(head("POST /status HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n" + get("/status")));
    for (int i = 0; i < 2; ++i) {
        const auto response = connection.read();
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->body, liveness) << i;
    }
}

// Host must be a URI authority (RFC 9112 section 3.2, RFC 3986): a host and an optional port.
// A field folded onto the next line is refused whatever its size.
TEST(HostileRequests, InvalidHostsAndFoldedFieldsAreRefused) {
    const auto withHost = [](std::string_view host) { return "GET /status HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n"; };
    const std::vector<StatusCase> cases = {
        {"Host: x, y", withHost("x, y"), 400},
        {"Host: a b", withHost("a b"), 400},
        {"Host: @evil", withHost("@evil"), 400},
        {"Host: user@localhost", withHost("user@localhost"), 400},
        {"Host: [::1", withHost("[::1"), 400},
        {"Host: []", withHost("[]"), 400},
        {"Host: [::1]x", withHost("[::1]x"), 400},
        {"Host: localhost:port", withHost("localhost:port"), 400},
        {"Host: a%zz", withHost("a%zz"), 400},
        {"Host: localhost/x", withHost("localhost/x"), 400},
        {"Host: localhost:4001", withHost("localhost:4001"), 200},
        {"Host: [::1]:4001", withHost("[::1]:4001"), 200},
        {"Host: 127.0.0.1", withHost("127.0.0.1"), 200},
        {"Host: my-host.example%41", withHost("my-host.example%41"), 200},
        {"an empty Host", withHost(""), 200},
        {"a folded field of 10 bytes", head("GET /status HTTP/1.1", "X: aaaa\r\n bbbb\r\n"), 400},
        {"a folded field with a tab", head("GET /status HTTP/1.1", "X: aaaa\r\n\tbbbb\r\n"), 400},
        {"a folded field of 4096 bytes",
         head("GET /status HTTP/1.1", "X: " + std::string(2048, 'a') + "\r\n " + std::string(2048, 'b') + "\r\n"), 400},
        {"a folded field of 100 KB",
         head("GET /status HTTP/1.1", "X: " + std::string(50000, 'a') + "\r\n " + std::string(50000, 'b') + "\r\n"), 400},
        {"a folded Host", "GET /status HTTP/1.1\r\nHost:\r\n localhost\r\n\r\n", 400},
        {"a body starting with a blank after the header", head("POST /status HTTP/1.1", "Content-Length: 3\r\n") + " \r\n", 200},
    };
    Service service;
    for (const StatusCase& c : cases) expectStatus(c);
    expectServing(service, "invalid hosts and folded fields");
}

// Resolves each location as a browser does (the WHATWG URL parser of Node.js) against the
// service's origin; returns the origins, one per location.
std::vector<std::string> browserOrigins(const std::vector<std::string>& locations) {
    const std::string list = testing::TempDir() + "locations.txt";
    std::ofstream(list) << [&] {
        std::string text;
        for (const auto& location : locations) text += location + "\n";
        return text;
    }();
    const std::string command =
        "node -e 'for (const l of require(\"fs\").readFileSync(process.argv[1], \"latin1\").split(\"\\n\").filter(Boolean))"
        " console.log(new URL(l, \"http://localhost:4001/readeid\").origin)' " +
        list;
    std::vector<std::string> origins;
    if (FILE* node = popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, node)) origins.emplace_back(line, std::strcspn(line, "\n"));
        pclose(node);
    }
    return origins;
}

TEST(HostileRequests, EveryRedirectStaysOnThisOrigin) {
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no Node.js for the URL parser";
    Service service;
    std::vector<std::string> locations;
    for (const char* target :
         {"/.//\\evil.example/", "//evil.example/", "/./\\evil.example", "/..//evil.example", "/x/..//\\evil.example",
          "/\\\\evil.example/..", "/.\\./evil.example/.", "/%5C/evil.example/..", "/a/../..//evil.example?x=//y",
          "/./%2F%2Fevil.example", "/.//\\/evil.example", "/./\\\\evil.example", "/.//%09/evil.example"}) {
        const auto response = exchange(get(target));
        ASSERT_TRUE(response) << target;
        ASSERT_EQ(response->status, 301) << target;
        locations.push_back(response->header("Location").value_or(""));
        EXPECT_FALSE(locations.back().starts_with("/\\")) << target;
    }
    EXPECT_EQ(locations.front(), "/%5Cevil.example/");
    const auto origins = browserOrigins(locations);
    ASSERT_EQ(origins.size(), locations.size());
    for (std::size_t i = 0; i < origins.size(); ++i) EXPECT_EQ(origins[i], "http://localhost:4001") << locations[i];
}

TEST(HostileRequests, LargeRequestsLeaveNothingHeldOnIdleConnections) {
    if (underWine() || underSanitizer()) GTEST_SKIP() << "memory of the service process";
    Service service;
    const long before = residentKilobytes(service.pid());
    std::vector<std::unique_ptr<Connection>> kept;
    for (int i = 0; i < 4; ++i) {
        kept.push_back(std::make_unique<Connection>());
        ASSERT_TRUE(kept.back()->send(chunkedPost("", "1\r\nx\r\n0\r\n" + smallTrailerFields(900 * KiB) + "\r\n")));
        const auto response = kept.back()->read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, liveness);
    }
    std::this_thread::sleep_for(200ms);
    const long held = residentKilobytes(service.pid()) - before;
    EXPECT_LT(held, 2048) << "kilobytes held by four idle connections after 900 KB trailers";
    expectServing(service, "large trailers");
}

// How many of the connections have nothing to read yet.
int unanswered(const std::vector<std::unique_ptr<Connection>>& open) {
    std::vector<pollfd> ready;
    for (const auto& connection : open) ready.push_back({connection->fd(), POLLIN, 0});
    return static_cast<int>(ready.size()) - poll(ready.data(), ready.size(), 0);
}

// Many connections, each holding an unfinished header just under the per-request ceiling: what
// they make the service hold stays within the shared budget (64 MiB, plus 4 KiB per connection),
// those past it get 503, and a plain request is answered all along.
TEST(HostileRequests, UnfinishedHeadersOfAThousandConnectionsStayWithinTheBudget) {
    constexpr int connections = 1000;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < connections + 64) GTEST_SKIP() << "descriptors for " << connections << " connections";
    ServiceOptions options;
    options.descriptorLimit = connections + 64;
    options.environment["QUILLANE_TEST_TIME_LIMITS"] = "600000,600000,60000,1000";  // no limit passes meanwhile
    Service service(options);
    const bool measure = !underWine() && !underSanitizer();
    const long before = measure ? residentKilobytes(service.pid()) : 0;
    const std::string unfinished = "GET /status HTTP/1.1\r\nHost: x\r\nX: " + std::string(MiB - 1024, 'h');
    std::vector<std::unique_ptr<Connection>> open;
    long peak = 0;
    for (int i = 0; i < connections; ++i) {
        open.push_back(std::make_unique<Connection>());
        ASSERT_TRUE(open.back()->connected()) << i;
        open.back()->send(unfinished);  // cut short when the server refuses the connection
        if (i % 100 == 99) {
            expectServing(service, std::to_string(i + 1) + " unfinished headers");
            if (measure) peak = std::max(peak, residentKilobytes(service.pid()));
        }
    }
    // The service reads the connections in its own time; a slow one (a sanitizer, a busy machine) may
    // still hold unread headers here. Finishing a held header gives its share back, so wait until no
    // more than the budget's room is left without an answer, lest one read late fit in a freed share.
    constexpr int room = 64;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (unanswered(open) > room && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    // Each connection gets one answer: 503 at once, or 200 once its header is finished.
    std::map<int, int> answers;
    for (auto& connection : open) {
        pollfd ready{connection->fd(), POLLIN, 0};
        if (poll(&ready, 1, 0) == 0) connection->send("\r\n\r\n");
        const auto response = connection->read();
        ++answers[response ? response->status : 0];
    }
    std::printf(
        "answers: %d with 503 at once, %d with 200 once finished, %d none; resident memory %ld kB before, "
        "%ld kB at most\n",
        answers[503], answers[200], answers[0], before, peak);
    EXPECT_EQ(answers[503] + answers[200], connections);
    EXPECT_GT(answers[503], 0) << "the budget never ran out";
    EXPECT_LE(answers[200], room) << "more unfinished headers held than the budget has room for";
    if (measure) {
        EXPECT_LE(peak - before, 64 * 1024 + connections * 4 + 8 * 1024) << "kilobytes";
    }
}

// Every descriptor held by an idle connection: the one idle the longest is closed to make room, so
// that a new client is served long before any idle limit.
TEST(HostileRequests, OutOfDescriptorsTheOldestIdleConnectionMakesRoom) {
    if (underWine()) GTEST_SKIP() << "descriptor limit of the service process";
    ServiceOptions options;
    options.descriptorLimit = 48;
    options.environment["QUILLANE_TEST_TIME_LIMITS"] = "600000,600000,60000,1000";  // no limit passes meanwhile
    Service service(options);
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 60; ++i) {
        idle.push_back(std::make_unique<Connection>());
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    const auto response = exchange(get("/status"));
    ASSERT_TRUE(response) << "no descriptor was freed for a new client";
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(idle.front()->closedByServer(10s)) << "the oldest idle connection made room";
    const auto lines = service.logLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return logField(line, "msg") == "Out of descriptors: closing idle connections to accept";
                            }),
              1);
}

TEST(HostileRequests, RunningOutOfDescriptorsPassesAndServingGoesOn) {
    if (underWine()) GTEST_SKIP() << "descriptor limit of the service process";
    ServiceOptions options;
    options.descriptorLimit = 48;
    Service service(options);
    std::vector<std::unique_ptr<Connection>> flood;
    for (int i = 0; i < 80; ++i) flood.push_back(std::make_unique<Connection>());
    std::this_thread::sleep_for(500ms);  // the server accepts until it has no descriptor left
    EXPECT_FALSE(service.waitForExit(0ms)) << "accepting without a descriptor ended the service";
    flood.clear();
    expectServing(service, "running out of descriptors");
    for (const auto& line : service.logLines()) EXPECT_EQ(line.find("Server failed"), std::string::npos) << line;
}

}  // namespace
}  // namespace quillane::test
