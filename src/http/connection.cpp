#include "http/connection.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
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

// Room for the largest head-like part the server takes (RequestParser::headerLimit), and a read.
constexpr std::size_t readSize = 64 * 1024;
constexpr std::size_t readBufferLimit = RequestParser::headerLimit + readSize;
// A buffer that grew past the allowance for one large request is given back once that request is done.
constexpr std::size_t readBufferKept = RequestBudget::connectionAllowance;
constexpr std::size_t drainLimit = 1 << 20;

// closeAsAsked: the client asked to close, so it sends nothing more and its socket needs no draining.
enum class AfterAnswer { keepServing, close, closeAsAsked };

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

class Connection {
public:
    Connection(tcp::socket socket, ConnectionContext& context)
        : socket_(std::move(socket)), context_(context), watch_(context.deadlines, socket_), buffer_(readBufferLimit) {
        beast::error_code ignored;
        socket_.non_blocking(true, ignored);  // writes on the loop never block it
    }

    ~Connection() { context_.budget.giveBack(charged_); }

    asio::awaitable<void> serve() {
        for (;;) {
            wire_.clear();
            const AfterAnswer after = co_await readAndAnswer();
            if (wire_.empty()) co_return;  // the client went away, broke the connection or took too long
            beast::error_code ec;
            co_await send(ec);
            if (ec) co_return;
            if (after == AfterAnswer::keepServing) {
                if (buffer_.size() == 0 && buffer_.capacity() > readBufferKept) {
                    buffer_.shrink_to_fit();
                    chargeBuffer();  // a smaller buffer always fits
                }
                continue;
            }
            co_await close(after);
            co_return;
        }
    }

private:
    // How reading one request ended.
    enum class ReadEnd { whole, malformed, tooLarge, overBudget, gone };

    // Reads one request and builds its answer in wire_; wire_ stays empty when there is none to send.
    asio::awaitable<AfterAnswer> readAndAnswer() {
        RequestParser parser;
        switch (co_await readRequest(parser)) {
            case ReadEnd::whole: co_return co_await answer(parser);
            case ReadEnd::malformed: appendBadRequest(wire_); break;
            case ReadEnd::tooLarge: appendHeaderTooLarge(wire_); break;
            case ReadEnd::overBudget: appendServiceUnavailable(wire_); break;
            case ReadEnd::gone: break;
        }
        co_return AfterAnswer::close;
    }

    // Reads until the parser has the whole request. Time: the first byte within the idle limit; the
    // header block within the header limit of its first byte; the body within the body limit of the
    // header's end, and each chunk line or trailer block within the header limit of its first byte.
    // Memory: what the request holds besides body data stays within RequestParser::headerLimit, and
    // the read buffer beyond the connection's allowance within the service's budget.
    asio::awaitable<ReadEnd> readRequest(RequestParser& parser) {
        RequestProgress progress;
        for (;;) {
            beast::error_code ec;
            parseBuffered(parser, progress, ec);
            if (ec == beast::http::error::header_limit) co_return ReadEnd::tooLarge;
            if (ec) co_return ReadEnd::malformed;
            if (parser.is_done()) co_return ReadEnd::whole;
            if (progress.headerBytes + parser.extensionAndTrailerBytes() + buffer_.size() > RequestParser::headerLimit) {
                co_return ReadEnd::tooLarge;
            }
            watch_.expireAt(deadline(parser, progress));
            const auto space = buffer_.prepare(readRoom());
            if (!chargeBuffer()) co_return ReadEnd::overBudget;
            const std::size_t received =
                co_await socket_.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ReadEnd::gone;  // also a request cut short: nobody is left to answer
            buffer_.commit(received);
        }
    }

    // Where the request being read stands, for its limits.
    struct RequestProgress {
        std::size_t headerBytes = 0;      // of the request line and fields, parsed so far
        std::size_t foldScanned = 0;      // bytes at the buffer's start already searched for a fold
        std::optional<Deadlines::Clock::time_point> headLikeSince;  // first byte of the part arriving
        std::optional<Deadlines::Clock::time_point> bodyDeadline;
    };

    // Parses what the buffer holds, one step at a time so that the header's bytes can be told from
    // the body's. A whole header usually arrives in one read, and needs no read operation of its own.
    void parseBuffered(RequestParser& parser, RequestProgress& progress, beast::error_code& ec) {
        for (;;) {
            const bool inHeader = !parser.is_header_done();
            if (inHeader && hasObsoleteFold(progress)) {
                ec = beast::http::error::bad_value;
                return;
            }
            const std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (inHeader) progress.headerBytes += used;
            progress.foldScanned -= std::min(used, progress.foldScanned);
            if (ec == beast::http::error::need_more) ec = {};
            if (ec || parser.is_done() || used == 0) return;
        }
    }

    // A field line folded onto the next (RFC 9112 section 5.2), before the header block's end. The
    // parser would join the lines; the server refuses them, whatever their size. Each byte is looked
    // at once, however slowly the header arrives.
    bool hasObsoleteFold(RequestProgress& progress) {
        const std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        for (std::size_t i = progress.foldScanned > 2 ? progress.foldScanned - 2 : 0; i + 2 < text.size(); ++i) {
            if (text[i] != '\r' || text[i + 1] != '\n') continue;
            if (text[i + 2] == ' ' || text[i + 2] == '\t') return true;
            if (text[i + 2] == '\r') break;  // the blank line: what follows is the body
        }
        progress.foldScanned = text.size();
        return false;
    }

    Deadlines::Clock::time_point deadline(const RequestParser& parser, RequestProgress& progress) {
        const auto now = Deadlines::Clock::now();
        const bool headerStarted = buffer_.size() > 0 || parser.got_some();
        if (!headerStarted) return now + context_.limits.idle;
        if (parser.is_header_done() && !progress.bodyDeadline) progress.bodyDeadline = now + context_.limits.body;
        const bool headLikeArriving = !parser.is_header_done() || buffer_.size() > 0;
        if (!headLikeArriving) {
            progress.headLikeSince.reset();
            return *progress.bodyDeadline;
        }
        if (!progress.headLikeSince) progress.headLikeSince = now;
        const auto headLikeDeadline = *progress.headLikeSince + context_.limits.header;
        return progress.bodyDeadline ? std::min(headLikeDeadline, *progress.bodyDeadline) : headLikeDeadline;
    }

    // The free room of the buffer when there is a fair amount, else room that doubles the buffer:
    // an idle connection holds a small buffer, a large header takes a few reads of up to readSize.
    std::size_t readRoom() const {
        constexpr std::size_t smallest = 512;
        const std::size_t size = buffer_.size();
        const std::size_t free = buffer_.capacity() - size;
        const std::size_t room = free >= smallest ? free : std::clamp(size, smallest, readSize);
        return std::min({room, readSize, readBufferLimit - size});
    }

    // Brings the budget's share of this connection in line with its read buffer; false when the
    // budget cannot give what the buffer grew by.
    bool chargeBuffer() {
        const std::size_t capacity = buffer_.capacity();
        const std::size_t share = capacity > RequestBudget::connectionAllowance
                                      ? capacity - RequestBudget::connectionAllowance
                                      : 0;
        if (share > charged_ && !context_.budget.take(share - charged_)) return false;
        if (share < charged_) context_.budget.giveBack(charged_ - share);
        charged_ = share;
        return true;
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
        if (!dispatched.route) co_return dispatched.after;
        ResponseWriter writer(wire_, request.method() == "HEAD", request.version(), request.keep_alive());
        if (context_.origins.hasList()) writer.restrictOrigin(request.origin().value_or(""));
        const Request handlerRequest{request.method(), request.target(), request.version()};
        if (dispatched.route.waiting) {
            watch_.never();  // the handler's time is not the client's
            co_await dispatched.route.waiting(writer, handlerRequest);
        } else {
            dispatched.route.handler(writer, handlerRequest);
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
    std::size_t charged_ = 0;  // taken from the budget for buffer_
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
