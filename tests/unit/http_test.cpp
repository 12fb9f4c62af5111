// Routing, framing and the server's own answers, without sockets.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/error.hpp>

#include "http/accept_errors.h"
#include "http/framing.h"
#include "http/router.h"
#include "http/server_answers.h"

namespace quillane::http {
namespace {

// Each route answers its own name, so that a test can tell which one a request came to.
Answer named(std::string name) {
    Answer answer;
    answer.body = std::move(name);
    return answer;
}

Router table() {
    Router router([] { return named("fallback"); }, 4001, named("other user"));
    router.handle("/status", [] { return named("first"); });
    router.handle("/readeid", [](RequestView) -> boost::asio::awaitable<Answer> { co_return named("waiting"); });
    router.handle("/second", [] { return named("second"); });
    router.handle("/a%2Fb/c", [] { return named("second"); });
    router.handle("/%00%FF", [] { return named("second"); });
    return router;
}

Routing routeTarget(const Router& router, std::string_view target, std::string_view method = "GET") {
    return router.route({method, target, {std::nullopt, "localhost:4001", std::nullopt}});
}

// Where a target goes: "route" for a route, "bad" for a bad request, else the redirect's location.
std::string outcome(const Routing& routing) {
    if (std::holds_alternative<const Route*>(routing)) return "route";
    const Answer& own = std::get<Answer>(routing);
    if (own.status.starts_with("400")) return "bad";
    if (own.status.starts_with("301")) return own.location;
    return std::string(own.status);
}

TEST(Router, CleanPathsAreRoutedOthersRedirectedToTheirCleanedForm) {
    struct Case {
        const char* target;
        const char* outcome;
    };
    const Router router = table();
    for (const auto& [target, expected] : std::initializer_list<Case>{
             {"/", "route"},
             {"//", "/"},
             {"/status", "route"},
             {"/status/", "route"},
             {"//readeid", "/readeid"},
             {"/x/../readeid", "/readeid"},
             {"/a/./b", "/a/b"},
             {"/a/b/..", "/a"},
             {"/a/b/../", "/a/"},
             {"/../..", "/"},
             {"/a//b///c/", "/a/b/c/"},
             {"/%2e%2e/x", "route"},  // an escaped dot is no dot
             {"/...", "route"},
             {"/a/.b", "route"},
             {"//readeid?x=1", "/readeid?x=1"},
             {"//x?", "/x"},
             {"/x/../a\\b/?q r\\", "/a%5Cb/?q%20r%5C"},  // a backslash would read as a slash
             {"/.//\\evil", "/%5Cevil"},                 // never "/\", another host to a browser
             {"//\x01/\xff", "/%01/%FF"},
             // An absolute-form target is served only when it names this service.
             {"http://localhost:4001/status", "route"},
             {"HTTP://[::1]:4001//status?q", "/status?q"},
             {"http://127.0.0.1:4001?q", "route"},  // no path: "/", and the query goes with it
             {"http://LocalHost:4001", "route"},
             {"http://evil.example/status", "bad"},
             {"http://localhost/status", "bad"},  // port 80
             {"http://localhost:4002/status", "bad"},
             {"http://localhost:4001@evil.example/status", "bad"},
             {"https://localhost:4001/status", "bad"},
             {"status", "bad"},
             {"*", "bad"},
             {"", "bad"},
         }) {
        EXPECT_EQ(outcome(routeTarget(router, target)), expected) << target;
    }
}

TEST(Router, MalformedEscapesAreBadRequestsBeforeAnyRedirect) {
    const Router router = table();
    for (const char* bad : {"/%", "/%4", "/%zz", "/a%g1", "/x/%", "//%zz", "/../%4"}) {
        EXPECT_EQ(outcome(routeTarget(router, bad)), "bad") << bad;
    }
}

// The name of the route a target comes to, or nothing for the server's own answer.
std::optional<std::string> routeOf(const Router& router, std::string_view target) {
    const Routing routing = routeTarget(router, target);
    const auto* route = std::get_if<const Route*>(&routing);
    if (route == nullptr) return std::nullopt;
    if (const auto* handler = std::get_if<Handler>(*route)) return (*handler)().body;
    if (std::holds_alternative<WaitingHandler>(**route)) return "waiting";
    return "streaming";
}

TEST(Router, ExactDecodedSegmentsElseCatchAll) {
    const Router router = table();
    struct Case {
        const char* target;
        const char* route;
    };
    for (const auto& [target, expected] : std::initializer_list<Case>{
             {"/status", "first"},
             {"/second", "second"},
             {"/readeid", "waiting"},
             {"/read%65id", "waiting"},
             {"/a%2Fb/c", "second"},
             {"/a%2fb/c", "second"},
             {"/a/b/c", "fallback"},  // a decoded slash is part of its segment
             {"/%00%ff", "second"},
             {"/readeid/", "fallback"},
             {"/READEID", "fallback"},
             {"/", "fallback"},
             {"/a/b", "fallback"},
             {"/status?x=1", "first"},
         }) {
        EXPECT_EQ(routeOf(router, target), expected) << target;
    }
}

// Before the target is even looked at: the origin policy, then "*", which only OPTIONS may ask for.
TEST(Router, RefusedOriginsAndTheAsteriskAreAnsweredByTheServer) {
    Router router([] { return named("fallback"); }, 4001, named("other user"),
                  OriginPolicy({"https://a.example"}, 4001, "{\"refused\":1}"));
    const auto routed = [&](std::string_view method, std::string_view target, std::optional<std::string_view> origin) {
        return router.route({method, target, {origin, "localhost:4001", std::nullopt}});
    };
    const Routing refused = routed("GET", "/status", "https://b.example");
    ASSERT_TRUE(std::holds_alternative<Answer>(refused));
    EXPECT_EQ(std::get<Answer>(refused).status, forbidden("").status);
    EXPECT_EQ(std::get<Answer>(refused).body, "{\"refused\":1}");
    EXPECT_EQ(outcome(routed("OPTIONS", "*", "https://b.example")), std::string(forbidden("").status));  // refusal first
    EXPECT_EQ(outcome(routed("OPTIONS", "*", "https://a.example")), std::string(asteriskOptions().status));
    EXPECT_EQ(outcome(routed("GET", "*", "https://a.example")), "bad");
    EXPECT_EQ(outcome(routed("GET", "//x", "https://a.example")), "/x");
    EXPECT_EQ(outcome(routed("GET", "/status", "https://a.example")), "route");
}

struct Framed {
    std::string wire;
    bool keepAlive;
};

Answer jsonBody(std::size_t bodySize) {
    Answer answer;
    answer.contentType = "application/json";
    answer.body = std::string(bodySize, 'b');
    return answer;
}

Framed framed(const Answer& answer, unsigned version, bool head, bool keepAliveRequested,
              std::optional<std::string_view> listedOrigin = std::nullopt) {
    Framed result;
    result.keepAlive = frame(result.wire, answer, {version, head, keepAliveRequested, listedOrigin});
    return result;
}

Framed framed(std::size_t bodySize, unsigned version, bool head, bool keepAliveRequested) {
    return framed(jsonBody(bodySize), version, head, keepAliveRequested);
}

std::string headerBlock(const std::string& wire) { return wire.substr(0, wire.find("\r\n\r\n") + 4); }
std::string bodyOf(const std::string& wire) { return wire.substr(wire.find("\r\n\r\n") + 4); }
std::string withoutDate(std::string wire) {
    const std::size_t date = wire.find("Date: ");
    if (date != std::string::npos) wire.replace(date, wire.find("\r\n", date) - date, "Date: X");
    return wire;
}

constexpr std::string_view anyOrigin =
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Origin: *\r\n";

TEST(Frame, ShortBodiesGetTheirLength) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{17}, lengthLimit}) {
        const auto answer = framed(size, 11, false, true);
        const std::string head = headerBlock(answer.wire);
        EXPECT_TRUE(
            head.starts_with("HTTP/1.1 200 OK\r\n" + std::string(anyOrigin) + "Content-Type: application/json\r\nDate: "));
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"), std::string::npos) << size;
        EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos);
        EXPECT_EQ(bodyOf(answer.wire), std::string(size, 'b'));
        EXPECT_TRUE(answer.keepAlive);
    }
}

// Decodes a chunked body; what follows its last chunk is left in rest.
std::string dechunked(std::string rest, std::string& after) {
    std::string body;
    for (;;) {
        const std::size_t lineEnd = rest.find("\r\n");
        const std::size_t size = std::stoul(rest.substr(0, lineEnd), nullptr, 16);
        body += rest.substr(lineEnd + 2, size);
        rest = rest.substr(lineEnd + 2 + size + 2);
        if (size == 0) break;
    }
    after = rest;
    return body;
}

TEST(Frame, LongerBodiesAreChunkedForHttp11) {
    const auto answer = framed(2049 * 3, 11, false, true);
    const std::string head = headerBlock(answer.wire);
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    std::string after;
    EXPECT_EQ(dechunked(bodyOf(answer.wire), after), std::string(2049 * 3, 'b'));
    EXPECT_TRUE(after.empty());
    EXPECT_TRUE(answer.keepAlive);
}

// Under an origin list the request's origin is named, or the field left out without one; and
// "Vary: Origin" is added, in name order.
TEST(Frame, ListedOriginReplacesTheWildcard) {
    struct Case {
        std::string_view origin;
        std::string_view originLine;
    };
    for (const auto& [origin, originLine] : std::initializer_list<Case>{
             {"https://portal.example.be", "Access-Control-Allow-Origin: https://portal.example.be\r\n"},
             {"", ""},
         }) {
        Answer answer = jsonBody(2);
        answer.cacheControl = "no-cache";
        const std::string head = headerBlock(framed(answer, 11, false, true, origin).wire);
        EXPECT_TRUE(head.starts_with(
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
            "Access-Control-Allow-Methods: GET, OPTIONS\r\n" +
            std::string(originLine) + "Cache-Control: no-cache\r\nContent-Type: application/json\r\nVary: Origin\r\nDate: "))
            << head;
    }
}

// An event stream's header goes out with its first piece: chunked for HTTP/1.1, each piece its own
// chunk as it comes; ended by the connection for HTTP/1.0.
TEST(Frame, StreamSendsTheHeaderAtOnceAndEachPieceAsItComes) {
    for (const unsigned version : {11u, 10u}) {
        Answer answer;
        answer.contentType = "text/event-stream";
        answer.body = "retry: 1\n\n";
        const Framing framing{version, false, true, std::nullopt};
        std::string wire;
        const bool keepAlive = frame(wire, answer, framing, Body::streamed);
        const std::string head = headerBlock(wire);
        EXPECT_EQ(head.find("Content-Length"), std::string::npos);
        EXPECT_EQ(head.find("Transfer-Encoding: chunked\r\n") != std::string::npos, version == 11);
        EXPECT_EQ(bodyOf(wire), version == 11 ? "a\r\nretry: 1\n\n\r\n" : "retry: 1\n\n");
        wire.clear();
        appendPiece(wire, "data: 1\n\n", framing);
        EXPECT_EQ(wire, version == 11 ? "9\r\ndata: 1\n\n\r\n" : "data: 1\n\n");
        appendPiece(wire, "", framing);  // never the empty chunk that would end the body
        EXPECT_EQ(wire, version == 11 ? "9\r\ndata: 1\n\n\r\n" : "data: 1\n\n");
        EXPECT_EQ(keepAlive, version == 11);
    }
}

TEST(Frame, StatusOtherThan200) {
    Answer answer = jsonBody(2);
    answer.status = "503 Service Unavailable";
    const auto result = framed(answer, 11, false, true);
    EXPECT_TRUE(result.wire.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << result.wire;
    EXPECT_NE(result.wire.find("Content-Length: 2\r\n"), std::string::npos);
}

TEST(Frame, LongerBodiesEndWithTheConnectionForHttp10) {
    for (const bool keepAliveRequested : {false, true}) {
        const auto answer = framed(2049, 10, false, keepAliveRequested);
        const std::string head = headerBlock(answer.wire);
        EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n"));
        EXPECT_EQ(head.find("Content-Length"), std::string::npos);
        EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos);
        EXPECT_EQ(head.find("keep-alive"), std::string::npos);
        EXPECT_EQ(head.find("Connection: close\r\n") != std::string::npos, keepAliveRequested);
        EXPECT_EQ(bodyOf(answer.wire), std::string(2049, 'b'));
        EXPECT_FALSE(answer.keepAlive);
    }
}

TEST(Frame, Http10KeepAliveIsConfirmedWhenTheLengthIsKnown) {
    const auto answer = framed(17, 10, false, true);
    EXPECT_NE(headerBlock(answer.wire).find("Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_TRUE(answer.keepAlive);
    EXPECT_FALSE(framed(17, 10, false, false).keepAlive);
}

TEST(Frame, Http11CloseIsAnnounced) {
    const auto answer = framed(17, 11, false, false);
    EXPECT_NE(headerBlock(answer.wire).find("Connection: close\r\n"), std::string::npos);
    EXPECT_FALSE(answer.keepAlive);
}

TEST(Frame, HeadGetsTheHeaderFieldsOnly) {
    const auto small = framed(17, 11, true, true);
    EXPECT_NE(small.wire.find("Content-Length: 17\r\n"), std::string::npos);
    EXPECT_TRUE(small.wire.ends_with("\r\n\r\n"));
    EXPECT_TRUE(small.keepAlive);
    const auto large = framed(5000, 11, true, true);
    EXPECT_EQ(large.wire.find("Content-Length"), std::string::npos);
    EXPECT_EQ(large.wire.find("Transfer-Encoding"), std::string::npos);
    EXPECT_TRUE(large.wire.ends_with("\r\n\r\n"));
    EXPECT_TRUE(large.keepAlive);
}

// The server's own answers, every byte but the date's: no Access-Control field, the Connection
// field before Date; one that ends the connection goes whole, even to HEAD.
TEST(ServerAnswers, Bytes) {
    struct Case {
        const char* name;
        Answer answer;
        Framing framing;
        std::string_view wire;
        bool keepAlive;
    };
    const Framing http11{11, false, true, std::nullopt};
    const Framing http10KeepAlive{10, false, true, std::nullopt};
    const Framing head11{11, true, true, std::nullopt};
    const Framing http11Close{11, false, false, std::nullopt};
    const Framing listed{11, false, true, std::string_view("https://portal.example.be")};
    const Case cases[] = {
        {"400", badRequest(), http11,
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: X\r\n"
         "Content-Length: 15\r\n\r\n400 Bad Request",
         false},
        {"400 to HEAD", badRequest(), head11,
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: X\r\n"
         "Content-Length: 15\r\n\r\n400 Bad Request",
         false},
        {"400 to HTTP/1.0", badRequest(), http10KeepAlive,
         "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: X\r\n"
         "Content-Length: 15\r\n\r\n400 Bad Request",
         false},
        {"431",
         headerTooLarge(),
         {},
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Date: X\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large",
         false},
        {"503",
         serviceUnavailable(),
         {},
         "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: X\r\n"
         "Content-Length: 23\r\n\r\n503 Service Unavailable",
         false},
        {"OPTIONS *", asteriskOptions(), http11, "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 0\r\n\r\n", true},
        {"OPTIONS * to HTTP/1.0", asteriskOptions(), http10KeepAlive,
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nDate: X\r\nContent-Length: 0\r\n\r\n", true},
        {"301", redirect("/readeid?x=1"), http11Close,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /readeid?x=1\r\nConnection: close\r\nDate: X\r\nContent-Length: 0\r\n\r\n",
         false},
        {"403 under a list", forbidden("{}"), listed,
         "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nDate: X\r\nContent-Length: 2\r\n\r\n{}", true},
        {"403 to HEAD", forbidden("{}"), head11,
         "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nDate: X\r\nContent-Length: 2\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        std::string wire;
        EXPECT_EQ(frame(wire, c.answer, c.framing), c.keepAlive) << c.name;
        EXPECT_EQ(withoutDate(wire), c.wire) << c.name;
    }
}

TEST(AcceptErrors, OnlyAnUnusableListenerEndsServing) {
    using boost::system::error_code;
    using boost::system::system_category;
    for (const int retried :
         {EMFILE,   ENFILE,      ENOBUFS,   ENOMEM, ECONNABORTED, ECONNRESET, EINTR,       EAGAIN,    EPROTO, EPERM,
          ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ETIMEDOUT, EIO,    4242}) {
        EXPECT_FALSE(isListenerUnusable(error_code(retried, system_category()))) << retried;
    }
    for (const int fatal : {EBADF, EINVAL, ENOTSOCK, EFAULT}) {
        EXPECT_TRUE(isListenerUnusable(error_code(fatal, system_category()))) << fatal;
    }
    EXPECT_TRUE(isListenerUnusable(boost::asio::error::operation_aborted));
    EXPECT_FALSE(isListenerUnusable(boost::asio::error::eof));  // no code of another kind ends serving
}

}  // namespace
}  // namespace quillane::http
