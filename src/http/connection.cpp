#include "http/connection.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "http/answers.h"
#include "http/path.h"
#include "http/request_parser.h"

namespace quillane::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Room for the largest header block, trailer block or chunk line the server takes, and a read.
constexpr std::size_t readBufferLimit = RequestParser::headerLimit + 64 * 1024;
// A buffer that grew past this for one large request is given back once that request is done.
constexpr std::size_t readBufferKept = 16 * 1024;
constexpr std::size_t drainLimit = 1 << 20;

// closeAsAsked: the client asked to close, so it sends nothing more and its socket needs no draining.
enum class AfterAnswer { keepServing, close, closeAsAsked };

// A parser failure on the bytes received, as against the connection ending or breaking.
bool isMalformedRequest(const beast::error_code& ec) {
    namespace http = beast::http;
    return ec && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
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

// A request that the server answers by itself into wire, or the route whose handler answers it.
struct Dispatch {
    Route route;
    AfterAnswer after = AfterAnswer::keepServing;
};

Dispatch dispatch(const RequestParser& request, const Router& router, const OriginPolicy& origins, std::string& wire) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    const AfterAnswer afterOwnAnswer = keepAlive ? AfterAnswer::keepServing : AfterAnswer::closeAsAsked;
    // Before anything else: a refused page must not even learn which paths exist.
    if (!origins.allows({request.origin(), request.host(), request.fetchSite()})) {
        appendForbidden(wire, version, keepAlive, request.method() == "HEAD", origins.refusal());
        return {{}, afterOwnAnswer};
    }
    if (request.target() == "*") {
        if (request.method() != "OPTIONS") {
            appendBadRequest(wire, version);
            return {{}, AfterAnswer::close};
        }
        appendAsteriskOptions(wire, version, keepAlive);
        return {{}, afterOwnAnswer};
    }
    const auto pathAndQuery = targetPath(request.target());
    const std::size_t queryStart = pathAndQuery ? pathAndQuery->find('?') : std::string_view::npos;
    const std::string_view path = pathAndQuery.value_or("").substr(0, queryStart);
    const auto segments = pathAndQuery ? decodeSegments(path) : std::nullopt;
    if (!segments) {
        appendBadRequest(wire, version);
        return {{}, AfterAnswer::close};
    }
    if (const std::string cleaned = cleanPath(path); cleaned != path) {
        const std::string_view query = queryStart == std::string_view::npos ? "" : pathAndQuery->substr(queryStart + 1);
        appendRedirect(wire, version, keepAlive, cleaned, query);
        return {{}, afterOwnAnswer};
    }
    return {router.match(*segments)};
}

// Runs job on a worker thread; the coroutine awaiting it resumes on its own executor, and holds
// no loop thread meanwhile. What job throws is thrown here.
template <class Job>
asio::awaitable<void> onWorker(WorkerPool& workers, Job& job) {
    auto initiate = [&workers, &job](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // The loop counts the job as its own work until the coroutine has resumed.
        auto work = asio::make_work_guard(asio::get_associated_executor(*shared));
        auto complete = [shared, work](std::exception_ptr failure) {
            asio::post(work.get_executor(), [shared, failure] { (*shared)(failure); });
        };
        const bool started = workers.run([&job, complete] {
            std::exception_ptr failure;
            try {
                job();
            } catch (...) {
                failure = std::current_exception();
            }
            complete(failure);
        });
        if (!started) complete(std::make_exception_ptr(std::runtime_error("no thread for a worker")));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(initiate,
                                                                                         asio::use_awaitable);
}

class Connection {
public:
    Connection(tcp::socket socket, ConnectionContext& context)
        : socket_(std::move(socket)), context_(context), watch_(context.deadlines, socket_), buffer_(readBufferLimit) {
        beast::error_code ignored;
        socket_.non_blocking(true, ignored);  // writes on the loop never block it
    }

    asio::awaitable<void> serve() {
        for (;;) {
            wire_.clear();
            const AfterAnswer after = co_await readAndAnswer();
            if (wire_.empty()) co_return;  // the client went away, broke the connection or took too long
            beast::error_code ec;
            co_await send(ec);
            if (ec) co_return;
            if (after == AfterAnswer::keepServing) {
                if (buffer_.size() == 0 && buffer_.capacity() > readBufferKept) buffer_.shrink_to_fit();
                continue;
            }
            co_await close(after);
            co_return;
        }
    }

private:
    // Reads one request and builds its answer in wire_; wire_ stays empty when there is none to send.
    asio::awaitable<AfterAnswer> readAndAnswer() {
        beast::error_code ec;
        if (buffer_.size() == 0) {  // nothing of the next request yet: the connection is idle
            watch_.expireAfter(context_.limits.idle);
            const std::size_t received = co_await socket_.async_read_some(
                buffer_.prepare(512), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return AfterAnswer::close;
            buffer_.commit(received);
        }
        RequestParser parser;
        watch_.expireAfter(context_.limits.header);
        parseBuffered(parser, ec);
        if (!ec && !parser.is_header_done()) {
            co_await beast::http::async_read_header(socket_, buffer_, parser,
                                                    asio::redirect_error(asio::use_awaitable, ec));
        }
        while (!ec && !parser.is_done()) {
            watch_.expireAfter(context_.limits.idle);
            co_await beast::http::async_read_some(socket_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == beast::http::error::header_limit || ec == beast::http::error::buffer_overflow) {
            appendHeaderTooLarge(wire_);
            co_return AfterAnswer::close;
        }
        if (isMalformedRequest(ec)) {
            appendBadRequest(wire_);
            co_return AfterAnswer::close;
        }
        if (ec) co_return AfterAnswer::close;
        co_return co_await answer(parser);
    }

    // Parses what the buffer already holds: a whole header usually arrives in one read, and needs
    // no read operation of its own.
    void parseBuffered(RequestParser& parser, beast::error_code& ec) {
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (ec == beast::http::error::need_more) ec = {};
    }

    // Writes the answer, waiting on the loop only for what the socket cannot take at once.
    asio::awaitable<void> send(beast::error_code& ec) {
        std::size_t written = socket_.write_some(asio::buffer(wire_), ec);
        if (ec == asio::error::would_block) ec = {};
        if (ec || written == wire_.size()) co_return;
        watch_.expireAfter(context_.limits.write);
        co_await asio::async_write(socket_, asio::buffer(wire_.data() + written, wire_.size() - written),
                                   asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<AfterAnswer> answer(const RequestParser& request) {
        const Dispatch dispatched = dispatch(request, context_.router, context_.origins, wire_);
        if (!dispatched.route.handler) co_return dispatched.after;
        ResponseWriter writer(wire_, request.method() == "HEAD", request.version(), request.keep_alive());
        if (context_.origins.hasList()) writer.restrictOrigin(request.origin().value_or(""));
        const Request handlerRequest{request.method(), request.target(), request.version()};
        auto handle = [&] { dispatched.route.handler(writer, handlerRequest); };
        if (dispatched.route.runs == Runs::onWorker) {
            watch_.never();  // the handler's time is not the client's
            co_await onWorker(context_.workers, handle);
        } else {
            handle();
        }
        writer.finish();
        if (!request.keep_alive()) co_return AfterAnswer::closeAsAsked;
        co_return writer.keepAlive() ? AfterAnswer::keepServing : AfterAnswer::close;
    }

    // Closing with unread bytes would reset the connection, which may cost the client the answer:
    // unless the client asked to close and left nothing unread, what it still sends is read and
    // dropped for a moment, bounded in bytes and in time, before closing.
    asio::awaitable<void> close(AfterAnswer after) {
        beast::error_code ec;
        if (after == AfterAnswer::closeAsAsked && buffer_.size() == 0 && socket_.available(ec) == 0 && !ec) {
            socket_.close(ec);
            co_return;
        }
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        watch_.expireAfter(context_.limits.drain);
        buffer_.clear();
        for (std::size_t drained = 0; drained < drainLimit && !ec;) {
            const std::size_t received = co_await socket_.async_read_some(
                buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
            drained += received;
        }
        socket_.close(ec);
    }

    tcp::socket socket_;
    ConnectionContext& context_;
    Deadlines::Watch watch_;
    beast::flat_buffer buffer_;
    std::string wire_;
};

}  // namespace

void startConnection(tcp::socket socket, ConnectionContext& context) {
    auto executor = socket.get_executor();
    auto serve = [](tcp::socket socket, ConnectionContext& context) -> asio::awaitable<void> {
        Connection connection(std::move(socket), context);
        co_await connection.serve();
    };
    // An exception from this connection's work ends this connection only.
    asio::co_spawn(executor, serve(std::move(socket), context), [](std::exception_ptr) {});
}

}  // namespace quillane::http
