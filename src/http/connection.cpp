#include "http/connection.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "http/caller_gate.h"
#include "http/framing.h"
#include "http/request_parser.h"
#include "http/sending.h"
#include "http/server_answers.h"
#include "http/stream.h"
#include "logging/logger.h"

namespace quillane::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Room for the largest head-like part the server takes (RequestParser::headerLimit), and a read.
constexpr std::size_t readSize = 64 * 1024;
constexpr std::size_t readBufferLimit = RequestParser::headerLimit + readSize;
// A buffer that grew past the allowance for one large request is given back once that request is done.
constexpr std::size_t readBufferKept = Budgets::connectionAllowance;
constexpr std::size_t drainLimit = 1 << 20;
// The answer buffer a connection keeps between answers: any usual answer but a card's document.
constexpr std::size_t wireKept = 16 * 1024;

// closeAsAsked: the client asked to close, so it sends nothing more and its socket needs no draining.
enum class AfterAnswer { keepServing, close, closeAsAsked };

// The framing of an answer to a request that was not read whole: its version is not known, and the
// connection closes after it.
constexpr Framing unreadRequest{};

class Connection {
public:
    Connection(tcp::socket socket, ConnectionContext& context)
        : socket_(std::move(socket)), context_(context), watch_(context.deadlines, socket_), buffer_(readBufferLimit) {}

    ~Connection() { context_.budgets.requests.giveBack(charged_); }

    asio::awaitable<void> serve() {
        beast::error_code ec;
        socket_.non_blocking(true, ec);  // writes on the loop never block it
        if (ec) {
            logging::error("Connection dropped: its socket cannot be made non-blocking", {{"err", ec.message()}});
            co_return;
        }
        for (;;) {
            const std::optional<AfterAnswer> after = co_await readAndAnswer();
            if (!after) co_return;  // nothing to send (see readAndAnswer)
            co_await send(ec);
            // A large answer's buffer is not kept for the next one: an idle connection holds little.
            if (wire_.capacity() > wireKept) std::string().swap(wire_);
            wire_.clear();
            if (ec) co_return;  // the client went away or stopped reading: nobody is left to tell
            if (*after == AfterAnswer::keepServing) {
                if (buffer_.size() == 0 && buffer_.capacity() > readBufferKept) {
                    buffer_.shrink_to_fit();
                    chargeBuffer();  // a smaller buffer always fits
                }
                continue;
            }
            co_await close(*after);
            co_return;
        }
    }

private:
    // How reading one request ended.
    enum class ReadEnd { whole, malformed, tooLarge, overBudget, gone };

    // Reads one request and frames its answer into wire_. Nothing when there is none to send: the
    // client went away, broke the connection or took too long, or a stream ran, which ends with
    // its connection.
    asio::awaitable<std::optional<AfterAnswer>> readAndAnswer() {
        RequestParser parser;
        switch (co_await readRequest(parser)) {
            case ReadEnd::whole: co_return co_await answer(parser);
            case ReadEnd::malformed: co_return put(badRequest(), unreadRequest);
            case ReadEnd::tooLarge: co_return put(headerTooLarge(), unreadRequest);
            case ReadEnd::overBudget: co_return put(serviceUnavailable(), unreadRequest);
            case ReadEnd::gone: co_return std::nullopt;
        }
        co_return std::nullopt;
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
            if (buffer_.size() == 0 && !parser.got_some()) {
                watch_.idleUntil(Deadlines::Clock::now() + context_.limits.idle);
            } else {
                watch_.expireAt(deadline(parser, progress));
            }
            const auto space = buffer_.prepare(readRoom());
            if (!chargeBuffer()) co_return ReadEnd::overBudget;
            const std::size_t received = co_await socket_.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ReadEnd::gone;  // also a request cut short: nobody is left to answer
            buffer_.commit(received);
        }
    }

    // Where the request being read stands, for its limits.
    struct RequestProgress {
        std::size_t headerBytes = 0;                                // of the request line and fields, parsed so far
        std::size_t foldScanned = 0;                                // bytes at the buffer's start already searched for a fold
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
        const std::size_t share = capacity > Budgets::connectionAllowance ? capacity - Budgets::connectionAllowance : 0;
        if (share > charged_ && !context_.budgets.requests.take(share - charged_)) return false;
        if (share < charged_) context_.budgets.requests.giveBack(charged_ - share);
        charged_ = share;
        return true;
    }

    // Writes the answer, waiting on the loop only for what the socket cannot take at once.
    asio::awaitable<void> send(beast::error_code& ec) {
        co_await sendHeld(socket_, wire_, watch_, context_.limits.write, context_.budgets.answers, ec);
    }

    asio::awaitable<std::optional<AfterAnswer>> answer(const RequestParser& request) {
        const Router& router = context_.router;
        const std::optional<std::string_view> listedOrigin =
            router.origins().hasList() ? std::optional(request.origin().value_or("")) : std::nullopt;
        const Framing framing{request.version(), request.method() == "HEAD", request.keep_alive(), listedOrigin};
        const Routing routing =
            router.route({request.method(), request.target(), {request.origin(), request.host(), request.fetchSite()}});
        if (const auto* own = std::get_if<Answer>(&routing)) co_return put(*own, framing);
        const Route& route = *std::get<const Route*>(routing);
        if (Router::touchesCard(route) && !caller_.admits(socket_)) co_return put(router.otherUser(), framing);
        if (const auto* handler = std::get_if<Handler>(&route)) co_return put((*handler)(), framing);
        const std::string_view target = request.target();
        const std::size_t queryStart = target.find('?');
        const RequestView view{queryStart == std::string_view::npos ? "" : target.substr(queryStart + 1), request.origin(),
                               [this] { return clientLeft(); }};
        if (const auto* waiting = std::get_if<WaitingHandler>(&route)) {
            watch_.never();  // the handler's time is not the client's
            const Answer answer = co_await (*waiting)(view);
            co_return put(answer, framing);
        }
        watch_.never();  // a stream waits for events, not for the client; each piece has the write limit
        Stream stream(socket_, watch_, context_.limits.write, context_.budgets.answers, framing, wire_);
        const std::optional<Answer> answer = co_await std::get<StreamingHandler>(route)(stream, view, framing.head);
        if (!answer) co_return std::nullopt;
        // A HEAD's answer is the stream's header, which has no length, as the GET's has none.
        co_return put(*answer, framing, framing.head ? Body::streamed : Body::whole);
    }

    // Whether the client closed its end (or reset it): what it sent after the request is peeked at,
    // never taken, and the socket is non-blocking, so this never waits.
    bool clientLeft() {
        char next;
        beast::error_code ec;
        socket_.receive(asio::buffer(&next, 1), tcp::socket::message_peek, ec);
        return ec && ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::interrupted;
    }

    // Frames the answer into wire_; says what becomes of the connection after it.
    AfterAnswer put(const Answer& answer, const Framing& framing, Body body = Body::whole) {
        const bool keepAlive = frame(wire_, answer, framing, body);
        if (answer.closes) return AfterAnswer::close;
        if (!framing.keepAlive) return AfterAnswer::closeAsAsked;
        return keepAlive ? AfterAnswer::keepServing : AfterAnswer::close;
    }

    // Closing with unread bytes would reset the connection, which may cost the client the answer:
    // unless the client asked to close and left nothing unread, what it still sends is read and
    // dropped for a moment, bounded in bytes and in time, before closing.
    asio::awaitable<void> close(AfterAnswer after) {
        beast::error_code ec;
        // A socket whose unread bytes cannot be counted is drained like one that has some.
        if (after == AfterAnswer::closeAsAsked && buffer_.size() == 0 && socket_.available(ec) == 0 && !ec) {
            closeSocket();
            co_return;
        }
        // A shutdown fails only when the client has gone already: then there is nothing to drain.
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        watch_.expireAfter(context_.limits.drain);
        buffer_.clear();
        // Until the client's end, an error or the limit: each means there is no more to wait for.
        for (std::size_t drained = 0; drained < drainLimit && !ec;) {
            const std::size_t received =
                co_await socket_.async_read_some(buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
            drained += received;
        }
        closeSocket();
    }

    // A close that reports an error still releases the descriptor, and the answer has gone: there
    // is nothing left to do about it.
    void closeSocket() {
        beast::error_code ignored;
        socket_.close(ignored);
    }

    tcp::socket socket_;
    ConnectionContext& context_;
    Deadlines::Watch watch_;
    beast::flat_buffer buffer_;
    std::size_t charged_ = 0;  // taken from the budget for buffer_
    CallerGate caller_;        // asked only by routes that touch the card
    std::string wire_;
};

}  // namespace

void startConnection(tcp::socket socket, ConnectionContext& context) {
    auto executor = socket.get_executor();
    auto serve = [](tcp::socket socket, ConnectionContext& context) -> asio::awaitable<void> {
        Connection connection(std::move(socket), context);
        co_await connection.serve();
    };
    // An exception from this connection's work ends this connection only: rethrown here, it leaves
    // the loop's run, which logs it and serves on (server.cpp).
    asio::co_spawn(executor, serve(std::move(socket), context), [](std::exception_ptr thrown) {
        if (thrown) std::rethrow_exception(thrown);
    });
}

}  // namespace quillane::http
