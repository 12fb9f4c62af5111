// The bytes a client sends on one connection, through the whole server: request parsing, path
// cleaning and decoding, routing and framing. The route table holds the real status handler and a
// read handler whose body is long enough to be chunked, each wrapped as a streaming route that never
// starts its stream, which is the kind of handler told whether the request is HEAD. Whatever the client sends, what comes
// back is a series of well-formed HTTP answers, each of a handler's answers carrying the body that
// handler wrote, and nothing follows an answer that ends the connection; then the connection closes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fuzz_check.h"
#include "http/connection.h"
#include "service/handlers.h"
#include "service/json_answer.h"

using namespace quillane::service;

namespace {

using namespace quillane;
using tcp = boost::asio::ip::tcp;

const std::string statusBody = "{\"success\":true}\n";
const std::string readBody = [] {
    std::string body;
    for (int i = 0; body.size() < 4500; ++i) body += "{\"field" + std::to_string(i) + "\":\"value\"}";
    return body;
}();

// What each handler call answered, in order: whether the request was HEAD and the body written.
struct HandledRequest {
    bool head;
    const std::string* body;
};
std::deque<HandledRequest> handled;  // filled by the server thread, read after it ended

boost::asio::awaitable<std::optional<http::Answer>> recordedStatus(http::Stream&, http::RequestView, bool head) {
    handled.push_back({head, &statusBody});
    co_return statusHandler();
}

// Waits a turn of the loop, as a read waits for its document.
boost::asio::awaitable<std::optional<http::Answer>> longRead(http::Stream&, http::RequestView, bool head) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    handled.push_back({head, &readBody});
    co_return jsonAnswer(readBody);
}

const http::Router& router() {
    static const http::Router table = [] {
        http::Router r(recordedStatus, 4001, otherUserAnswer());
        r.handle("/status", recordedStatus);
        r.handle("/readeid", longRead);
        return r;
    }();
    return table;
}

// Sends the input on the client's end, closes its sending side, and collects everything the server
// sends until it closes the connection. Never blocks on one direction while the other could move.
std::string converse(int client, std::string_view input) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string received;
    bool sending = !input.empty();
    if (!sending) shutdown(client, SHUT_WR);
    for (;;) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);  // the server answers or closes in time
        pollfd waiting{client, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (poll(&waiting, 1, 1000) <= 0) continue;  // also when libFuzzer's timer signal interrupts
        if (sending && (waiting.revents & (POLLOUT | POLLERR))) {
            const ssize_t sent = send(client, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) input.remove_prefix(static_cast<std::size_t>(sent));
            if (sent < 0 && errno != EAGAIN && errno != EINTR) input = {};  // the server closed: stop sending
            if (input.empty()) {
                shutdown(client, SHUT_WR);
                sending = false;
            }
        }
        if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[65536];
            const ssize_t got = recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return received;
            if (got > 0) received.append(chunk, static_cast<std::size_t>(got));
        }
    }
}

// ---- Checking the answers.

struct Answer {
    unsigned version = 0;  // 10 or 11
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;

    std::optional<std::string> field(std::string_view name) const {
        std::optional<std::string> found;
        for (const auto& [key, value] : fields) {
            if (equalIgnoringCase(key, name)) {
                FUZZ_CHECK(!found);  // no field twice
                found = value;
            }
        }
        return found;
    }
    static bool equalIgnoringCase(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
        }
        return true;
    }
};

bool isTokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Cuts one line ending in CRLF off the front of wire; nothing when no CRLF is left.
std::optional<std::string_view> takeLine(std::string_view& wire) {
    const std::size_t end = wire.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = wire.substr(0, end);
    wire.remove_prefix(end + 2);
    return line;
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

std::size_t parseNumber(std::string_view digits, int base) {
    FUZZ_CHECK(!digits.empty() && digits.size() <= 8);
    std::size_t value = 0;
    for (const char c : digits) {
        FUZZ_CHECK(digitValue(c) < base);
        value = value * base + digitValue(c);
    }
    return value;
}

Answer takeHead(std::string_view& wire) {
    Answer answer;
    const auto statusLine = takeLine(wire);
    FUZZ_CHECK(statusLine);
    FUZZ_CHECK(statusLine->starts_with("HTTP/1.1 ") || statusLine->starts_with("HTTP/1.0 "));
    answer.version = (*statusLine)[7] == '1' ? 11 : 10;
    FUZZ_CHECK(statusLine->size() > 13 && (*statusLine)[12] == ' ');
    answer.status = static_cast<int>(parseNumber(statusLine->substr(9, 3), 10));
    for (;;) {
        const auto line = takeLine(wire);
        FUZZ_CHECK(line);
        if (line->empty()) break;
        const std::size_t colon = line->find(": ");
        FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
        const std::string_view name = line->substr(0, colon);
        FUZZ_CHECK(std::all_of(name.begin(), name.end(), isTokenCharacter));
        const std::string_view value = line->substr(colon + 2);
        const auto breaksTheLine = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
        FUZZ_CHECK(std::none_of(value.begin(), value.end(), breaksTheLine));
        answer.fields.emplace_back(name, value);
    }
    FUZZ_CHECK(answer.field("Date"));
    return answer;
}

std::string takeChunkedBody(std::string_view& wire) {
    std::string body;
    for (;;) {
        const auto sizeLine = takeLine(wire);
        FUZZ_CHECK(sizeLine);
        const std::size_t size = parseNumber(*sizeLine, 16);
        if (size == 0) break;
        FUZZ_CHECK(wire.size() >= size + 2 && wire.substr(size, 2) == "\r\n");
        body.append(wire.substr(0, size));
        wire.remove_prefix(size + 2);
    }
    const auto trailerEnd = takeLine(wire);
    FUZZ_CHECK(trailerEnd && trailerEnd->empty());
    return body;
}

// Checks one answer at the front of wire and cuts it off. Returns whether the connection may carry
// another answer after it.
bool checkAnswer(std::string_view& wire) {
    const Answer answer = takeHead(wire);
    const auto length = answer.field("Content-Length");
    const auto transferEncoding = answer.field("Transfer-Encoding");
    const auto connection = answer.field("Connection");
    FUZZ_CHECK(!(length && transferEncoding));
    bool endsConnection = answer.version == 10 ? connection != "keep-alive" : connection == "close";

    if (answer.field("Content-Type") == "application/json") {  // a handler's answer
        FUZZ_CHECK(answer.status == 200);
        FUZZ_CHECK(!handled.empty());
        const HandledRequest request = handled.front();
        handled.pop_front();
        FUZZ_CHECK(answer.field("Access-Control-Allow-Origin") == "*");
        if (request.head) {
            FUZZ_CHECK(!transferEncoding || answer.version == 11);
            return !endsConnection;
        }
        std::string body;
        if (length) {
            const std::size_t size = parseNumber(*length, 10);
            FUZZ_CHECK(wire.size() >= size);
            body = wire.substr(0, size);
            wire.remove_prefix(size);
        } else if (transferEncoding) {
            FUZZ_CHECK(answer.version == 11 && transferEncoding == "chunked");
            body = takeChunkedBody(wire);
        } else {  // ends with the connection: HTTP/1.0 only
            FUZZ_CHECK(answer.version == 10 && endsConnection);
            body = wire;
            wire = {};
        }
        FUZZ_CHECK(body == *request.body);
        return !endsConnection;
    }

    // An answer the server made by itself: always with a length, never a handler's header set.
    FUZZ_CHECK(!transferEncoding && length);
    FUZZ_CHECK(!answer.field("Access-Control-Allow-Origin"));
    const std::size_t size = parseNumber(*length, 10);
    switch (answer.status) {
        case 200:  // OPTIONS *
        case 301:
            FUZZ_CHECK(size == 0);
            if (answer.status == 301) {
                const auto location = answer.field("Location");
                FUZZ_CHECK(location && location->starts_with('/') && !location->starts_with("//"));
                FUZZ_CHECK(location->find('\\') == std::string::npos);  // browsers read it as a slash
                const auto isVisibleAscii = [](char c) { return c > 0x20 && c < 0x7F; };
                FUZZ_CHECK(std::all_of(location->begin(), location->end(), isVisibleAscii));
            }
            return !endsConnection;
        case 400:
        case 431:
            // The request may have been HEAD, whose answer has no body: the body is there or not.
            FUZZ_CHECK(endsConnection);
            FUZZ_CHECK(wire.empty() || wire.size() == size);
            wire = {};
            return false;
        default: FUZZ_CHECK(!"an unexpected status"); return false;
    }
}

// The two ends of a loopback TCP connection, as a client's would be: the server asks the kernel who
// owns the client's end before a route that touches the card runs, which a socket pair has no owner for.
struct LoopbackPair {
    int client;
    int server;
};

LoopbackPair loopbackPair() {
    static const int listener = [] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && listen(fd, 4) == 0);
        return fd;
    }();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    FUZZ_CHECK(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    FUZZ_CHECK(server >= 0);
    return {client, server};
}

// Closes the client's end with a reset once the server's end is closed: neither end stays in
// TIME_WAIT, so that a long run does not use up the loopback's ports.
void closeWithReset(int fd) {
    const linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const http::TimeLimits limits;
    boost::asio::io_context io;
    http::Deadlines deadlines(io, std::chrono::seconds(1));
    http::Budgets budgets;
    http::ConnectionContext context{router(), limits, deadlines, budgets};
    const LoopbackPair ends = loopbackPair();
    tcp::socket serverEnd(io);
    boost::system::error_code ec;
    serverEnd.assign(tcp::v4(), ends.server, ec);
    FUZZ_CHECK(!ec);

    handled.clear();
    http::startConnection(std::move(serverEnd), context);
    std::thread server([&io] { io.run(); });
    const std::string received = converse(ends.client, {reinterpret_cast<const char*>(data), size});
    server.join();
    closeWithReset(ends.client);

    std::string_view wire = received;
    while (!wire.empty()) {
        if (!checkAnswer(wire)) FUZZ_CHECK(wire.empty());
    }
    FUZZ_CHECK(handled.empty());  // every handler's answer was sent whole
    return 0;
}
