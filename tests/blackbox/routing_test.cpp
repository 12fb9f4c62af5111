// Routing, header set, framing and connection handling of the running service, over raw sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness.h"

namespace quillane::test {
namespace {

// Sends raw HTTP requests to one running service and checks the status line, header fields, body
// and framing of the answers, and the log lines they leave. The suite starts the service once and
// its tests share it, so the log grows from test to test and log checks count from a mark taken
// before the request. SetUp first lets the log settle, since a late line of an earlier test would
// otherwise be counted after the next mark. expectStatusAnswer holds the exact shape of the
// liveness answer, which tests use to show that a request reached the handler or that the service
// still works.
constexpr std::string_view liveness = "{\"success\":true}\n";

class Routing : public testing::Test {
protected:
    // Log lines reach the log after their answers: each test starts once every line of the tests
    // before it is there. The lines of a card read come after all of those, and are told apart.
    void SetUp() override {
        const auto reads = [] {
            std::size_t count = 0;
            for (const auto& line : service->logLines()) count += logField(line, "msg") == "JSON data found";
            return count;
        };
        // The count is taken before the request. Taken after it, the new line might already be
        // included, and the loop below would wait out its 20 seconds for another.
        const std::size_t before = reads();
        ASSERT_TRUE(exchange(get("/readeid")));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (reads() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        // A fatal failure in SetUp keeps the test body from running, so no test counts lines
        // against a log that is still moving.
        ASSERT_GT(reads(), before) << "the log never caught up";
    }
    static void SetUpTestSuite() { service = new Service(); }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    // The log lines written since the mark.
    static std::vector<std::string> linesSince(std::size_t mark) {
        auto lines = service->logLines();
        // The clamp keeps the start inside the vector: with a mark of 10 and 8 lines, begin + 8 is
        // end and the result is empty.
        return {lines.begin() + static_cast<long>(std::min(mark, lines.size())), lines.end()};
    }
    static inline Service* service = nullptr;
};

void expectStatusAnswer(const Response& response) {
    EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
    const std::vector<std::string> names = {"Access-Control-Allow-Headers",
                                            "Access-Control-Allow-Methods",
                                            "Access-Control-Allow-Origin",
                                            "Content-Type",
                                            "Date",
                                            "Content-Length"};
    // The count must match before the loop below indexes the headers. It also means that one extra
    // field, such as Connection, fails the check. The assertion leaves only this helper, not the
    // calling test.
    ASSERT_EQ(response.headers.size(), names.size()) << response.raw;
    // The order of the fields is part of the check, not just their presence.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(response.headers[i].first, names[i]);
    EXPECT_EQ(response.header("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    // The 16 characters of the JSON object and its newline make 17.
    EXPECT_EQ(response.header("Content-Length"), "17");
    EXPECT_EQ(response.body, liveness);
}

TEST_F(Routing, StatusAndCatchAllAnswerTheLivenessObjectOnBothLoopbackAddresses) {
    for (const std::string host : {"127.0.0.1", "::1"}) {
        // Near misses of /readeid (a trailing slash, upper case, an escaped slash) must fall to
        // the catch-all and not start a card read. "/stat%75s" decodes to "/status", as %75 is
        // "u".
        for (const char* target : {"/", "/status", "/status/", "/readeid/", "/READEID", "/favicon.ico", "/a/b/c", "/status?x=1",
                                   "/stat%75s", "/readeid%2F"}) {
            const std::size_t mark = service->logLines().size();
            const auto response = exchange(get(target), host);
            ASSERT_TRUE(response) << host << " " << target;
            SCOPED_TRACE(host + " " + target);
            expectStatusAnswer(*response);
            const auto lines = service->waitForLogLines(mark + 1);
            // Exactly one line per request: more would mean double logging, and only with this
            // count is the last line surely the one of this request.
            ASSERT_EQ(lines.size(), mark + 1);
            EXPECT_EQ(logField(lines.back(), "msg"), "Status requested");
            EXPECT_EQ(logField(lines.back(), "level"), "info");
        }
    }
}

TEST_F(Routing, DateFieldIsAnImfFixdate) {
    const auto response = exchange(get("/status"));
    ASSERT_TRUE(response);
    const auto date = response->header("Date");
    ASSERT_TRUE(date);
    // e.g. "Tue, 15 Dec 2026 05:20:57 GMT"
    EXPECT_EQ(date->size(), 29u);
    EXPECT_TRUE(date->ends_with(" GMT"));
    EXPECT_EQ((*date)[3], ',');
}

TEST_F(Routing, EveryMethodReachesTheHandler) {
    // BREW is no registered method, and OPTIONS on a path gets the same answer as GET, with no
    // preflight answer of its own. HEAD is left to the next test because its answer has no body.
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
        const auto response = exchange(get("/status", method));
        ASSERT_TRUE(response) << method;
        SCOPED_TRACE(method);
        expectStatusAnswer(*response);
    }
}

TEST_F(Routing, HeadRunsTheHandlerAndSendsNoBody) {
    Connection connection;
    const std::size_t mark = service->logLines().size();
    // Both requests go out together, so a stray body after the HEAD answer would sit where the
    // second status line is expected.
    ASSERT_TRUE(connection.send(get("/status", "HEAD") + get("/status")));
    // The flag marks an answer to HEAD: its Content-Length of 17 states what GET would send, and
    // no such bytes follow.
    const auto head = connection.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "17");
    EXPECT_EQ(head->header("Content-Type"), "application/json");
    // The next answer on the connection starts right after the header block of the HEAD answer.
    const auto next = connection.read();
    ASSERT_TRUE(next);
    expectStatusAnswer(*next);
    EXPECT_EQ(service->waitForLogLines(mark + 2).size(), mark + 2);
}

TEST_F(Routing, UncleanPathsAreRedirectedWithoutRunningAHandler) {
    struct Case {
        const char* target;
        const char* location;
    };
    // The query survives cleaning, a trailing slash stays ("/a//b/") but a trailing dot leaves
    // none ("/status/."), and steps above the root stop there: in "/a/b/../../../c" two steps use
    // up a and b, the third has nothing to remove, and "/c" is left.
    for (const auto& [target, location] : std::initializer_list<Case>{
             {"//readeid", "/readeid"},
             {"/x/../readeid?y=1", "/readeid?y=1"},
             {"/./status", "/status"},
             {"/a//b/", "/a/b/"},
             {"/..", "/"},
             {"/a/b/../../../c", "/c"},
             {"/status/.", "/status"},
         }) {
        const std::size_t mark = service->logLines().size();
        const auto response = exchange(get(target));
        ASSERT_TRUE(response) << target;
        EXPECT_EQ(response->status, 301) << target;
        EXPECT_EQ(response->header("Location"), location) << target;
        EXPECT_TRUE(response->hasHeader("Date"));
        // The status handler's answers carry this field, so its absence shows that the redirect
        // was made before routing to a handler.
        EXPECT_FALSE(response->hasHeader("Access-Control-Allow-Origin"));
        EXPECT_EQ(linesSince(mark).size(), 0u) << target;
    }
}

TEST_F(Routing, EscapedDotsAreNotCleaned) {
    // "%2e%2e" is a segment named "..", not a step up: no redirect, and it falls to "/".
    const auto response = exchange(get("/%2e%2e/status"));
    ASSERT_TRUE(response);
    expectStatusAnswer(*response);
}

TEST_F(Routing, AsteriskTarget) {
    const std::size_t mark = service->logLines().size();
    Connection options;
    // The GET follows in the same write: it is answered properly only if the empty answer before
    // it is framed with its zero length.
    ASSERT_TRUE(options.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n" + get("/status")));
    const auto first = options.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->header("Content-Length"), "0");
    EXPECT_TRUE(first->hasHeader("Date"));
    EXPECT_FALSE(first->hasHeader("Content-Type"));
    EXPECT_EQ(first->body, "");
    const auto second = options.read();  // the connection stays usable
    ASSERT_TRUE(second);
    expectStatusAnswer(*second);

    Connection other;
    // The asterisk form belongs to OPTIONS alone, so with GET it is a malformed request, which
    // also ends the connection.
    ASSERT_TRUE(other.send("GET * HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const auto refused = other.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->header("Connection"), "close");
    EXPECT_TRUE(refused->hasHeader("Date"));
    EXPECT_TRUE(other.closedByServer());
    EXPECT_EQ(service->waitForLogLines(mark + 1).size(), mark + 1);  // only the /status request logged
}

TEST_F(Routing, KeepAliveAndPipelining) {
    Connection connection;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(connection.send(get("/status")));
        const auto response = connection.read();
        ASSERT_TRUE(response) << round;
        expectStatusAnswer(*response);
    }
    std::string pipelined;
    for (const char* target : {"/", "/status", "//status", "/x"}) pipelined += get(target);
    ASSERT_TRUE(connection.send(pipelined));
    // Answers must come back in the order of the requests. The 301 for "//status" stands third,
    // and the 200 after it shows that a redirect does not end the connection.
    for (const int status : {200, 200, 301, 200}) {
        const auto response = connection.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, status);
    }
}

TEST_F(Routing, ConnectionCloseIsHonoured) {
    Connection connection;
    ASSERT_TRUE(connection.send("GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const auto response = connection.read();
    ASSERT_TRUE(response);
    // The fields are checked one by one here, since the added Connection field would break the
    // exact count in expectStatusAnswer.
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_EQ(response->body, liveness);
    EXPECT_TRUE(connection.closedByServer());
}

TEST_F(Routing, Http10) {
    Connection plain;
    // HTTP/1.0 needs no Host field, and without keep-alive the server closes after the answer.
    ASSERT_TRUE(plain.send("GET /status HTTP/1.0\r\n\r\n"));
    const auto response = plain.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(response->header("Content-Length"), "17");
    EXPECT_EQ(response->body, liveness);
    EXPECT_TRUE(plain.closedByServer());

    Connection keepAlive;
    ASSERT_TRUE(keepAlive.send("GET /status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto first = keepAlive.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header("Connection"), "keep-alive");
    // The second request on the same socket proves that the connection was really kept, not just
    // announced as kept.
    ASSERT_TRUE(keepAlive.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto second = keepAlive.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, liveness);
}

TEST_F(Routing, RequestBodiesAreDiscardedAndTheConnectionGoesOn) {
    Connection connection;
    const std::string body(100000, 'x');
    ASSERT_TRUE(connection.send("POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body));
    // One chunk of 5 bytes, then the zero chunk and the blank line that end the body.
    ASSERT_TRUE(connection.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
    ASSERT_TRUE(connection.send(get("/status")));
    // Three requests must give three liveness answers. Body bytes left unread would be parsed as
    // the start of the next request and spoil the answer after it.
    for (int i = 0; i < 3; ++i) {
        const auto response = connection.read();
        ASSERT_TRUE(response) << i;
        expectStatusAnswer(*response);
    }
}

TEST_F(Routing, MalformedRequestsGet400AndCloseWithoutALogLine) {
    for (const std::string& request : {
             std::string("GARBAGE\r\n\r\n"),
             std::string("GET /status HTTP/1.1\r\n\r\n"),  // no Host
             std::string("GET /sta%zztus HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("GET status HTTP/1.1\r\nHost: x\r\n\r\n"),
             std::string("GET /status HTTP/9.9\r\nHost: x\r\n\r\n"),
             std::string("GET /status HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"),
             std::string("GET /status HTTP/1.1\r\nHost: x\r\nBad Field: y\r\n\r\n"),
             std::string("GET /st\x01tus HTTP/1.1\r\nHost: x\r\n\r\n"),
             std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a TLS hello
         }) {
        // The mark comes before the malformed request, so a line logged for that request would
        // count against the single one allowed below.
        const std::size_t mark = service->logLines().size();
        Connection connection;
        ASSERT_TRUE(connection.send(request));
        const auto response = connection.read();
        ASSERT_TRUE(response) << request;
        EXPECT_EQ(response->status, 400) << request;
        EXPECT_TRUE(response->hasHeader("Date"));
        EXPECT_TRUE(connection.closedByServer()) << request;
        // The service goes on serving the next connection, whose line is the only one since the mark.
        const auto next = exchange(get("/status"));
        ASSERT_TRUE(next);
        expectStatusAnswer(*next);
        const auto lines = service->waitForLogLines(mark + 1);
        ASSERT_EQ(lines.size(), mark + 1) << request;
        // If the refused request were logged, its line could make up the count before the next one
        // arrives. The message tells which of the two it is.
        EXPECT_EQ(logField(lines.back(), "msg"), "Status requested") << request;
    }
}

TEST_F(Routing, OversizedHeaderBlockGets431) {
    Connection connection;
    // The field value alone is 1,100,000 bytes, a little over 1 MiB (1,048,576). The block is
    // otherwise well formed, so size is the only ground for refusal.
    ASSERT_TRUE(connection.send("GET /status HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n"));
    const auto response = connection.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 431);
    EXPECT_TRUE(connection.closedByServer());
    const auto next = exchange(get("/status"));
    ASSERT_TRUE(next);
    expectStatusAnswer(*next);
}

TEST_F(Routing, ClientThatVanishesMidRequestLeavesTheServiceServing) {
    {
        // The inner scope drops the connection in the middle of a field name, before the blank
        // line that would complete the request.
        Connection half;
        ASSERT_TRUE(half.send("GET /status HTTP/1.1\r\nHo"));
    }
    const auto next = exchange(get("/status"));
    ASSERT_TRUE(next);
    expectStatusAnswer(*next);
}

}  // namespace
}  // namespace quillane::test
