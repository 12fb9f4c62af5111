#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "logging/logger.h"
#include "service/card_events.h"
#include "service/handlers.h"
#include "service/json_answer.h"
#include "document/read_record.h"

namespace quillane::service {
namespace {

// A comment this often keeps proxies and the browser from taking a quiet stream for a dead one.
constexpr auto keepAlivePeriod = std::chrono::seconds(15);
// The first piece: how soon a browser's EventSource comes back after the stream broke.
constexpr std::string_view streamStart = "retry: 2000\n\n";
constexpr std::string_view keepAliveComment = ": keep-alive\n\n";

// The stream's fields, and the first piece as its body.
http::Answer streamAnswer(std::string body) {
    http::Answer answer;
    answer.cacheControl = "no-cache";
    answer.contentType = "text/event-stream";
    answer.body = std::move(body);
    return answer;
}

http::Answer refusedStream() {
    logging::error("Too many event streams", {{"limit", std::to_string(maxEventStreams)}});
    http::Answer answer = jsonAnswer(document::failureDocument(
        "Too many event streams: at most " + std::to_string(maxEventStreams) + " may be open at once; close one first"));
    answer.status = "503 Service Unavailable";
    return answer;
}

}  // namespace

boost::asio::awaitable<std::optional<http::Answer>> eventsHandler(CardEvents& events, http::Stream& stream, bool head) {
    if (head) co_return streamAnswer("");
    const auto subscription = events.subscribe(stream.waker());
    if (!subscription) co_return refusedStream();
    logging::info("Event stream opened");
    bool open = co_await stream.start(streamAnswer(std::string(streamStart)));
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
    co_return std::nullopt;
}

}  // namespace quillane::service
