// Requests built to break the server: fields, lines, chunk extensions and trailers of every size,
// framing that two parsers could read two ways, redirects aimed at another host, descriptors running
// out. Each gets its answer, and the service goes on serving the next connection.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
    return head("POST /status HTTP/1.1", "Transfer-Encoding: chunked\r\n" + std::string(extraFields)) +
           std::string(chunks);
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

TEST(HostileRequests, EachGetsItsAnswerAndTheServiceGoesOn) {
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"a field of 64 KiB - 2", head("GET /status HTTP/1.1", "X: " + std::string(64 * KiB - 2, 'a') + "\r\n"), 200},
        {"a field of 64 KiB", head("GET /status HTTP/1.1", "X: " + std::string(64 * KiB, 'a') + "\r\n"), 200},
        {"a field of 1 MiB - 1", head("GET /status HTTP/1.1", "X: " + std::string(MiB - 1, 'a') + "\r\n"), 431},
        {"a field of 1 MiB + 1", head("GET /status HTTP/1.1", "X: " + std::string(MiB + 1, 'a') + "\r\n"), 431},
        {"a page's POST with a 70,000-byte Content-Type",
         head("POST /status HTTP/1.1", "Content-Type: " + std::string(70000, 'a') + "\r\nContent-Length: 1\r\n") + "x",
         200},
        {"20 cookies of 3.5 KB", head("GET /status HTTP/1.1", manyCookies()), 200},
        {"an HTTP/1.0 User-Agent of 70 KB",
         "GET /status HTTP/1.0\r\nUser-Agent: " + std::string(70 * KiB, 'u') + "\r\n\r\n", 200},
        {"a trailer field of 70 KB", chunkedPost("", "1\r\nx\r\n0\r\nX-T: " + std::string(70 * KiB, 't') + "\r\n\r\n"),
         200},
        {"a chunk extension past the 1 MiB budget", chunkedPost("", "1;e=" + std::string(MiB + 100 * KiB, 'e')), 431},
        {"small trailer fields past the 1 MiB budget",
         chunkedPost("", "1\r\nx\r\n0\r\n" + smallTrailerFields(MiB + 100 * KiB)), 431},
        {"Transfer-Encoding: gzip", head("POST /status HTTP/1.1", "Transfer-Encoding: gzip\r\n") + "x", 400},
        {"Transfer-Encoding: chunked, gzip",
         head("POST /status HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n") + "1\r\nx\r\n0\r\n\r\n", 400},
        {"Transfer-Encoding: xchunked", head("POST /status HTTP/1.1", "Transfer-Encoding: xchunked\r\n") + "x", 400},
        {"Transfer-Encoding: chunked, chunked",
         head("POST /status HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n") + "0\r\n\r\n", 400},
        {"Transfer-Encoding in HTTP/1.0",
         "POST /status HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 400},
        {"two Host fields", head("GET /status HTTP/1.1", "Host: evil.example\r\n"), 400},
        {"Transfer-Encoding: gzip, chunked (a body the server can frame)",
         head("POST /status HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n") + "1\r\nx\r\n0\r\n\r\n", 200},
    };
    Service service;
    for (const Case& c : cases) {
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
        expectServing(service, c.name);
    }
}

TEST(HostileRequests, ABodyTheServerCannotFrameIsNeverReadAsARequest) {
    ServiceOptions options;
    options.environment["PYKCS11LIB"] = virtualCardModule();
    Service service(options);
    const std::size_t mark = service.logLines().size();
    const std::string smuggled = get("/readeid");
    Connection connection;
    ASSERT_TRUE(connection.send(head("POST /status HTTP/1.1", "Transfer-Encoding: gzip\r\n") + smuggled));
    const auto response = connection.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_TRUE(connection.closedByServer());
    expectServing(service, "a smuggled request");
    for (std::size_t i = mark; i < service.logLines().size(); ++i) {
        EXPECT_NE(logField(service.logLines()[i], "msg"), "Reading data...") << "the body was read as a request";
    }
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
        " console.log(new URL(l, \"http://localhost:4001/readeid\").origin)' " + list;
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
    for (const char* target : {"/.//\\evil.example/", "//evil.example/", "/./\\evil.example", "/..//evil.example",
                               "/x/..//\\evil.example", "/\\\\evil.example/..", "/.\\./evil.example/.",
                               "/%5C/evil.example/..", "/a/../..//evil.example?x=//y", "/./%2F%2Fevil.example",
                               "/.//\\/evil.example", "/./\\\\evil.example", "/.//%09/evil.example"}) {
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
