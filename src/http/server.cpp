#include "http/server.h"

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/path.h"
#include "http/socket_options.h"
#include "http/worker_pool.h"

namespace quillane::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t headerLimit = 1 << 20;

// A request body type that throws every byte away as it arrives, so memory stays flat whatever
// the client sends.
struct DiscardBody {
    struct value_type {};
    struct reader {
        template <bool isRequest, class Fields>
        reader(beast::http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, beast::error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }
        void finish(beast::error_code& ec) { ec = {}; }
    };
};

// The parser keeps the request line and the fields in an arena of the connection's, emptied for each
// request: a request costs no allocation unless its header block outgrows the arena.
using FieldAllocator = std::pmr::polymorphic_allocator<char>;
using RequestParser = beast::http::request_parser<DiscardBody, FieldAllocator>;
constexpr std::size_t fieldArenaSize = 2048;

// What a connection reuses from request to request.
struct ConnectionScratch {
    std::string wire;                   // the answer's bytes
    std::vector<std::string> segments;  // the decoded path
};

void closeAfterAnswer(tcp::socket& socket) {
    // Drain for a moment what the client is still sending, so that closing does not reset the
    // connection before the client has read the answer. Bounded in bytes and in time whatever the
    // client does: polled without blocking, since a blocking read with a receive timeout goes on
    // waiting inside Asio once the timeout expires.
    using namespace std::chrono_literals;
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.non_blocking(true, ec);
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    constexpr std::size_t chunk = 4096;
    const auto sink = std::make_unique_for_overwrite<char[]>(chunk);
    for (std::size_t drained = 0; drained < (1u << 20) && std::chrono::steady_clock::now() < deadline;) {
        const std::size_t n = socket.read_some(asio::buffer(sink.get(), chunk), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(10ms);
        } else if (ec) {
            break;
        }
        drained += n;
    }
    socket.close(ec);
}

void appendLocationValue(std::string& wire, std::string_view location) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : location) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F) {
            wire += c;
        } else {
            wire += '%';
            wire += hex[byte >> 4];
            wire += hex[byte & 0x0F];
        }
    }
}

// closeAsAsked: the client asked to close, so it sends nothing more and its socket needs no draining.
enum class Outcome { keepServing, close, closeAsAsked };

Outcome badRequest(std::string& wire, unsigned version) {
    appendServerAnswer(wire, version, "400 Bad Request", "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n",
                       "400 Bad Request");
    return Outcome::close;
}

// The Connection field of an answer the server makes by itself: an HTTP/1.0 client takes the
// connection for closed without "keep-alive", an HTTP/1.1 one for open without "close".
std::string_view connectionField(unsigned version, bool keepAlive) {
    if (version == 10) return keepAlive ? "Connection: keep-alive\r\n" : "";
    return keepAlive ? "" : "Connection: close\r\n";
}

// The path part of an origin-form or absolute-form target; nothing for any other form.
std::optional<std::string_view> targetPath(std::string_view target) {
    if (target.starts_with('/')) return target;
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (target.starts_with(scheme)) {
            const std::size_t slash = target.find('/', scheme.size());
            return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
    }
    return std::nullopt;
}

// Routes one parsed request and appends its answer to wire.
Outcome answer(const RequestParser::value_type& message, const Router& router, ConnectionScratch& scratch) {
    std::string& wire = scratch.wire;
    const unsigned version = message.version() >= 11 ? 11 : 10;
    const auto methodText = message.method_string();
    const auto targetText = message.target();
    const std::string_view method(methodText.data(), methodText.size());
    const std::string_view target(targetText.data(), targetText.size());
    const bool keepAlive = message.keep_alive();

    if (version == 11 && message.find(beast::http::field::host) == message.end()) return badRequest(wire, version);
    if (target == "*") {
        if (method != "OPTIONS") return badRequest(wire, version);
        appendServerAnswer(wire, version, "200 OK", connectionField(version, keepAlive), {});
        return keepAlive ? Outcome::keepServing : Outcome::closeAsAsked;
    }
    const auto pathAndQuery = targetPath(target);
    if (!pathAndQuery) return badRequest(wire, version);
    const std::size_t queryStart = pathAndQuery->find('?');
    const std::string_view path = pathAndQuery->substr(0, queryStart);
    const std::string_view query =
        queryStart == std::string_view::npos ? std::string_view() : pathAndQuery->substr(queryStart + 1);
    if (!decodeSegmentsInto(path, scratch.segments)) return badRequest(wire, version);

    const std::string cleaned = cleanPath(path);
    if (cleaned != path) {
        std::string location = "Location: ";
        appendLocationValue(location, cleaned);
        if (!query.empty()) {
            location += '?';
            appendLocationValue(location, query);
        }
        location += "\r\n";
        location += connectionField(version, keepAlive);
        appendServerAnswer(wire, version, "301 Moved Permanently", location, {});
        return keepAlive ? Outcome::keepServing : Outcome::closeAsAsked;
    }

    ResponseWriter writer(wire, method == "HEAD", version, keepAlive);
    if (const Handler handler = router.match(scratch.segments)) {
        handler(writer, Request{method, target, version});
    }
    writer.finish();
    if (!keepAlive) return Outcome::closeAsAsked;
    return writer.keepAlive() ? Outcome::keepServing : Outcome::close;
}

// A parser failure on the bytes received, as against the connection ending or breaking.
bool isMalformedRequest(const beast::error_code& ec) {
    namespace http = beast::http;
    return ec && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool isTemporaryAcceptFailure(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
           ec == asio::error::would_block;
}

std::string addressText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

// Accepts until accepting fails for good, retrying temporary failures after a growing pause.
std::string acceptLoop(tcp::acceptor& acceptor, WorkerPool& workers) {
    std::chrono::milliseconds pause{0};
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = acceptor.accept(ec);
        if (!ec) {
            pause = std::chrono::milliseconds{0};
            setConnectionNoDelay(socket);
            workers.serve(std::move(socket));
            continue;
        }
        if (!isTemporaryAcceptFailure(ec)) {
            return "accept tcp " + addressText(acceptor.local_endpoint(ec)) + ": " + ec.message();
        }
        pause = std::min(std::max(pause * 2, std::chrono::milliseconds{5}), std::chrono::milliseconds{1000});
        std::this_thread::sleep_for(pause);
    }
}

struct ListenFailure {
    std::string text;
    beast::error_code code;
};

std::optional<ListenFailure> openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    const auto failed = [&](std::string_view call, const beast::error_code& ec) {
        return ListenFailure{"listen tcp " + addressText(endpoint) + ": " + std::string(call) + ": " + ec.message(), ec};
    };
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return failed("socket", ec);
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) setExclusiveListenerOptions(acceptor, ec);
    if (ec) return failed("setsockopt", ec);
    acceptor.bind(endpoint, ec);
    if (ec) return failed("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed("listen", ec);
    setListenerNoDelay(acceptor);
    return std::nullopt;
}

// Without IPv6 the socket cannot be made, or ::1 is not an address of this machine.
bool meansNoIpv6(const beast::error_code& ec) {
    return ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available;
}

}  // namespace

Listeners openListeners(asio::io_context& io, std::uint16_t port) {
    Listeners listeners;
    tcp::acceptor v4(io);
    if (auto failure = openListener(v4, {asio::ip::address_v4::loopback(), port})) {
        listeners.error = std::move(failure->text);
        return listeners;
    }
    listeners.acceptors.push_back(std::move(v4));
    tcp::acceptor v6(io);
    if (auto failure = openListener(v6, {asio::ip::address_v6::loopback(), port})) {
        if (!meansNoIpv6(failure->code)) listeners.error = std::move(failure->text);
    } else {
        listeners.acceptors.push_back(std::move(v6));
    }
    return listeners;
}

void serveConnection(tcp::socket socket, const Router& router) {
    beast::flat_buffer buffer;
    ConnectionScratch scratch;
    std::string& wire = scratch.wire;
    // Buffers live on the heap, not on the worker's stack: a parked worker keeps every stack page it
    // has touched.
    const auto fieldArena = std::make_unique_for_overwrite<std::byte[]>(fieldArenaSize);
    for (;;) {
        std::pmr::monotonic_buffer_resource fields(fieldArena.get(), fieldArenaSize);
        RequestParser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator(&fields)));
        parser.header_limit(headerLimit);
        // No limit: bodies are thrown away as they arrive. (boost::none would refuse every body
        // here: this Beast compares the length against the empty optional.)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        beast::error_code ec;
        beast::http::read(socket, buffer, parser, ec);
        wire.clear();
        Outcome outcome;
        if (ec == beast::http::error::header_limit) {
            appendServerAnswer(wire, 11, "431 Request Header Fields Too Large",
                               "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n",
                               "431 Request Header Fields Too Large");
            outcome = Outcome::close;
        } else if (isMalformedRequest(ec)) {
            outcome = badRequest(wire, 11);
        } else if (ec) {
            return;  // the client went away or the connection broke
        } else {
            outcome = answer(parser.get(), router, scratch);
        }
        asio::write(socket, asio::buffer(wire), ec);
        if (ec) return;
        if (outcome == Outcome::keepServing) continue;
        // Closing with unread bytes would reset the connection, which may cost the client the answer.
        if (outcome == Outcome::closeAsAsked && buffer.size() == 0 && socket.available(ec) == 0 && !ec) {
            socket.close(ec);
        } else {
            closeAfterAnswer(socket);
        }
        return;
    }
}

std::string listenAndServe(std::uint16_t port, const Router& router) {
    // The process ends right after serving ends, while other threads may still be serving: the
    // serving state is never destroyed.
    struct Serving {
        explicit Serving(const Router& router) : workers(router) {}
        asio::io_context io;
        Listeners listeners;
        WorkerPool workers;
        std::promise<std::string> firstFailure;
        std::once_flag reported;
    };
    auto* serving = new Serving(router);
    serving->listeners = openListeners(serving->io, port);
    if (serving->listeners.error) return *serving->listeners.error;

    for (auto& acceptor : serving->listeners.acceptors) {
        std::thread([serving, &acceptor] {
            std::string failure = acceptLoop(acceptor, serving->workers);
            std::call_once(serving->reported, [&] { serving->firstFailure.set_value(std::move(failure)); });
        }).detach();
    }
    return serving->firstFailure.get_future().get();
}

}  // namespace quillane::http
