#include <chrono>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "logging/logger.h"
#include "service/card_events.h"
#include "service/handlers.h"
#include "service/read_result.h"

namespace quillane {
namespace {

// A comment this often keeps proxies and the browser from taking a quiet stream for a dead one.
constexpr auto keepAlivePeriod = std::chrono::seconds(15);
// The first piece: how soon a browser's EventSource comes back after the stream broke.
constexpr std::string_view streamStart = "retry: 2000\n\n";
constexpr std::string_view keepAliveComment = ": keep-alive\n\n";

CardEvents& cardEvents(const boost::asio::any_io_executor& executor) {
    static auto* const events = new CardEvents(cardReader(executor), executor);  // never destroyed, as the reader
    return *events;
}

void setStreamHeaders(http::ResponseWriter& writer) {
    setResponseHeaders(writer);
    writer.setHeader("Content-Type", "text/event-stream");
    writer.setHeader("Cache-Control", "no-cache");
}

void refuseStream(http::ResponseWriter& writer) {
    logging::error("Too many event streams", {{"limit", std::to_string(maxEventStreams)}});
    setResponseHeaders(writer);
    writer.setStatus("503 Service Unavailable");
    writer.write(failureDocument("Too many event streams: at most " + std::to_string(maxEventStreams) +
                                 " may be open at once; close one first"));
}

}  // namespace

boost::asio::awaitable<void> eventsHandler(http::ResponseWriter& writer, http::Stream& stream, const http::Request& request) {
    if (request.method == "HEAD") {
        setStreamHeaders(writer);
        co_return;
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto subscription = cardEvents(executor).subscribe(stream.waker());
    if (!subscription) {
        refuseStream(writer);
        co_return;
    }
    logging::info("Event stream opened");
    setStreamHeaders(writer);
    bool open = co_await stream.send(streamStart);
    auto keepAliveAt = http::Stream::Clock::now() + keepAlivePeriod;
    while (open) {
        std::string pieces;
        for (const std::string& event : subscription->take()) pieces += event;
        if (pieces.empty() && http::Stream::Clock::now() >= keepAliveAt) pieces = keepAliveComment;
        if (!pieces.empty()) {
            open = co_await stream.send(pieces);
            keepAliveAt = http::Stream::Clock::now() + keepAlivePeriod;
            continue;  // events may have come during the send
        }
        co_await stream.wait(keepAliveAt);
        open = !stream.gone();
    }
    logging::info("Event stream closed");
}

}  // namespace quillane
