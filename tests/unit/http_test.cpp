// Path policy, routing and the response writer's framing, without sockets.
#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/error.hpp>

#include "http/accept_errors.h"
#include "http/path.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace quillane::http {
namespace {

TEST(CleanPath, Table) {
    struct Case {
        const char* path;
        const char* cleaned;
    };
    for (const auto& [path, cleaned] : std::initializer_list<Case>{
             {"/", "/"},
             {"", "/"},
             {"//", "/"},
             {"/status", "/status"},
             {"/status/", "/status/"},
             {"//readeid", "/readeid"},
             {"/x/../readeid", "/readeid"},
             {"/a/./b", "/a/b"},
             {"/a/b/..", "/a"},
             {"/a/b/../", "/a/"},
             {"/../..", "/"},
             {"/a//b///c/", "/a/b/c/"},
             {"/%2e%2e/x", "/%2e%2e/x"},
             {"/...", "/..."},
             {"/a/.b", "/a/.b"},
         }) {
        EXPECT_EQ(cleanPath(path), cleaned) << path;
    }
}

TEST(DecodeSegments, DecodesEachSegmentAndRefusesBadEscapes) {
    using Segments = std::vector<std::string>;
    EXPECT_EQ(decodeSegments("/read%65id"), Segments{"readeid"});
    EXPECT_EQ(decodeSegments("/a%2Fb/c"), (Segments{"a/b", "c"}));
    EXPECT_EQ(decodeSegments("/status/"), (Segments{"status", ""}));
    EXPECT_EQ(decodeSegments("/"), Segments{""});
    EXPECT_EQ(decodeSegments("/%00%ff"), Segments{std::string("\0\xff", 2)});
    for (const char* bad : {"/%", "/%4", "/%zz", "/a%g1", "/x/%"}) EXPECT_FALSE(decodeSegments(bad)) << bad;
}

void first(ResponseWriter&, const Request&) {}
void second(ResponseWriter&, const Request&) {}
void fallback(ResponseWriter&, const Request&) {}
boost::asio::awaitable<void> waiting(ResponseWriter&, const Request&) { co_return; }

TEST(Router, ExactSegmentsElseCatchAll) {
    Router router;
    router.handle("/", fallback);
    router.handle("/status", first);
    router.handle("/readeid", waiting);
    router.handle("/second", second);
    using Segments = std::vector<std::string>;
    EXPECT_EQ(router.match(Segments{"status"}).handler, first);
    EXPECT_EQ(router.match(Segments{"second"}).handler, second);
    EXPECT_EQ(router.match(Segments{"readeid"}).waiting, waiting);
    EXPECT_EQ(router.match(Segments{"readeid"}).handler, nullptr);
    EXPECT_EQ(router.match(Segments{"readeid", ""}).handler, fallback);
    EXPECT_EQ(router.match(Segments{"READEID"}).handler, fallback);
    EXPECT_EQ(router.match(Segments{""}).handler, fallback);
    EXPECT_EQ(router.match(Segments{"a", "b"}).handler, fallback);
    EXPECT_EQ(router.match(Segments{"status"}).waiting, nullptr);
}

struct Framed {
    std::string wire;
    bool keepAlive;
};

Framed answer(std::size_t bodySize, unsigned version, bool head, bool keepAliveRequested,
              std::size_t writes = 1) {
    Framed framed;
    ResponseWriter writer(framed.wire, head, version, keepAliveRequested);
    writer.setHeader("Content-Type", "text/plain");
    writer.setHeader("Access-Control-Allow-Origin", "x");
    writer.setHeader("content-type", "application/json");  // replaces, whatever the case
    const std::string body(bodySize, 'b');
    for (std::size_t i = 0; i < writes; ++i) writer.write(std::string_view(body).substr(i * bodySize / writes, bodySize / writes));
    writer.finish();
    framed.keepAlive = writer.keepAlive();
    return framed;
}

std::string headerBlock(const std::string& wire) { return wire.substr(0, wire.find("\r\n\r\n") + 4); }
std::string bodyOf(const std::string& wire) { return wire.substr(wire.find("\r\n\r\n") + 4); }

TEST(ResponseWriter, HeldBackBodiesGetTheirLength) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{17}, std::size_t{2048}}) {
        const auto framed = answer(size, 11, false, true);
        const std::string head = headerBlock(framed.wire);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: x\r\nContent-Type: application/json\r\nDate: "));
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"), std::string::npos) << size;
        EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos);
        EXPECT_EQ(bodyOf(framed.wire), std::string(size, 'b'));
        EXPECT_TRUE(framed.keepAlive);
    }
}

TEST(ResponseWriter, LongerBodiesAreChunkedForHttp11) {
    for (const std::size_t writes : {std::size_t{1}, std::size_t{3}}) {
        const auto framed = answer(2049 * 3, 11, false, true, writes);
        const std::string head = headerBlock(framed.wire);
        EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
        EXPECT_EQ(head.find("Content-Length"), std::string::npos);
        // Decode the chunks back into the body.
        std::string body, rest = bodyOf(framed.wire);
        for (;;) {
            const std::size_t lineEnd = rest.find("\r\n");
            const std::size_t size = std::stoul(rest.substr(0, lineEnd), nullptr, 16);
            body += rest.substr(lineEnd + 2, size);
            rest = rest.substr(lineEnd + 2 + size + 2);
            if (size == 0) break;
        }
        EXPECT_EQ(body, std::string(2049 * 3, 'b'));
        EXPECT_TRUE(rest.empty());
        EXPECT_TRUE(framed.keepAlive);
    }
}

// An event stream's header goes out before any piece: chunked for HTTP/1.1, each piece its own
// chunk as it comes; ended by the connection for HTTP/1.0.
TEST(ResponseWriter, StreamSendsTheHeaderAtOnceAndEachPieceAsItComes) {
    for (const unsigned version : {11u, 10u}) {
        std::string wire;
        ResponseWriter writer(wire, false, version, true);
        writer.setHeader("Content-Type", "text/event-stream");
        writer.stream();
        const std::string head = headerBlock(wire);
        EXPECT_EQ(head.find("Content-Length"), std::string::npos);
        EXPECT_EQ(head.find("Transfer-Encoding: chunked\r\n") != std::string::npos, version == 11);
        EXPECT_EQ(bodyOf(wire), "");
        wire.clear();
        writer.write("data: 1\n\n");
        EXPECT_EQ(wire, version == 11 ? "9\r\ndata: 1\n\n\r\n" : "data: 1\n\n");
        EXPECT_EQ(writer.keepAlive(), version == 11);
    }
}

TEST(ResponseWriter, StatusOtherThan200) {
    std::string wire;
    ResponseWriter writer(wire, false, 11, true);
    writer.setStatus("503 Service Unavailable");
    writer.write("{}");
    writer.finish();
    EXPECT_TRUE(wire.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << wire;
    EXPECT_NE(wire.find("Content-Length: 2\r\n"), std::string::npos);
}

TEST(ResponseWriter, LongerBodiesEndWithTheConnectionForHttp10) {
    for (const bool keepAliveRequested : {false, true}) {
        const auto framed = answer(2049, 10, false, keepAliveRequested);
        const std::string head = headerBlock(framed.wire);
        EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n"));
        EXPECT_EQ(head.find("Content-Length"), std::string::npos);
        EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos);
        EXPECT_EQ(head.find("keep-alive"), std::string::npos);
        EXPECT_EQ(bodyOf(framed.wire), std::string(2049, 'b'));
        EXPECT_FALSE(framed.keepAlive);
    }
}

TEST(ResponseWriter, Http10KeepAliveIsConfirmedWhenTheLengthIsKnown) {
    const auto framed = answer(17, 10, false, true);
    EXPECT_NE(headerBlock(framed.wire).find("Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_TRUE(framed.keepAlive);
    EXPECT_FALSE(answer(17, 10, false, false).keepAlive);
}

TEST(ResponseWriter, Http11CloseIsAnnounced) {
    const auto framed = answer(17, 11, false, false);
    EXPECT_NE(headerBlock(framed.wire).find("Connection: close\r\n"), std::string::npos);
    EXPECT_FALSE(framed.keepAlive);
}

TEST(ResponseWriter, HeadGetsTheHeaderFieldsOnly) {
    const auto small = answer(17, 11, true, true);
    EXPECT_NE(small.wire.find("Content-Length: 17\r\n"), std::string::npos);
    EXPECT_TRUE(small.wire.ends_with("\r\n\r\n"));
    EXPECT_TRUE(small.keepAlive);
    const auto large = answer(5000, 11, true, true);
    EXPECT_EQ(large.wire.find("Content-Length"), std::string::npos);
    EXPECT_EQ(large.wire.find("Transfer-Encoding"), std::string::npos);
    EXPECT_TRUE(large.wire.ends_with("\r\n\r\n"));
    EXPECT_TRUE(large.keepAlive);
}

TEST(AcceptErrors, OnlyAnUnusableListenerEndsServing) {
    using boost::system::error_code;
    using boost::system::system_category;
    for (const int retried : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, ECONNRESET, EINTR, EAGAIN, EPROTO, EPERM,
                              ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ETIMEDOUT,
                              EIO, 4242}) {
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
