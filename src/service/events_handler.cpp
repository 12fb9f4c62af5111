/*
 * Serves reader and card events as a long-lived event stream. A request takes a subscription,
 * starts the stream, and then loops: send what the subscription has gathered, or wait until woken
 * or until a keep-alive is due. The loop ends once the client is gone, and the handler then
 * returns no answer, as the stream has carried it; HEAD requests and refusals return an ordinary
 * answer instead.
 */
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

http::Answer unavailable(const std::string& message) {
    http::Answer answer = jsonAnswer(document::failureDocument(message));
    answer.status = "503 Service Unavailable";
    return answer;
}

// Called right after subscribe refused, with no suspension between, to find which limit was met.
// The origin's own limit is tested first, so its message wins when both are reached.
http::Answer refusedStream(const CardEvents& events, std::string_view origin) {
    if (events.openFrom(origin) >= maxEventStreamsPerOrigin) {
        const std::string limit = std::to_string(maxEventStreamsPerOrigin);
        logging::error("Too many event streams from one origin", {{"origin", std::string(origin)}, {"limit", limit}});
        return unavailable("Too many event streams from this origin: at most " + limit + " may be open at once; close one first");
    }
    logging::error("Too many event streams", {{"limit", std::to_string(maxEventStreams)}});
    return unavailable("Too many event streams: at most " + std::to_string(maxEventStreams) +
                       " may be open at once; close one first");
}

}  // namespace

boost::asio::awaitable<std::optional<http::Answer>> eventsHandler(CardEvents& events, http::Stream& stream,
                                                                  http::RequestView request, bool head) {
    // Answered before subscribing, so a HEAD request takes up none of the allowed streams.
    if (head) co_return streamAnswer("");
    const std::string_view origin = request.origin.value_or("");
    // Subscribing comes before the stream's start, while a refusal can still go out as a 503. The
    // subscription lives until the coroutine ends.
    const auto subscription = events.subscribe(origin, stream.waker());
    if (!subscription) co_return refusedStream(events, origin);
    logging::info("Event stream opened");
    bool open = co_await stream.start(streamAnswer(std::string(streamStart)));
    auto keepAliveAt = http::Stream::Clock::now() + keepAlivePeriod;
    while (open) {
        std::string pieces;
        // Events gathered since the last turn go out joined in one send, and a keep-alive is added
        // only when there are none.
        for (const std::string& event : subscription->take()) pieces += event;
        if (pieces.empty() && http::Stream::Clock::now() >= keepAliveAt) pieces = keepAliveComment;
        if (!pieces.empty()) {
            open = co_await stream.send(pieces);
            // Events put the keep-alive off too: after a send that ends at second 10, the next
            // comment is due at second 25.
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
