#pragma once
// Routing in one place: a request target comes to a bad request, a redirect to its cleaned path, or
// the route whose handler answers it. Routes are exact paths, matched segment by segment after
// decoding; every other path goes to the catch-all.
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/answer.h"

namespace quillane::http {

class Stream;

// A handler that answers at once, on the event loop.
using Handler = Answer (*)();
// What a waiting handler may know of its request besides its path. Views into the request, valid
// until the handler returns.
struct RequestView {
    std::string_view query;                  // the target's part after "?", empty without one
    std::optional<std::string_view> origin;  // the Origin field, as received
};
// A handler that waits for something (a card read takes seconds): a coroutine on the connection's
// event loop, which serves everybody else meanwhile.
using WaitingHandler = boost::asio::awaitable<Answer> (*)(RequestView);
// A handler that streams its answer (stream.h) for as long as the client stays, and then returns
// nothing; or answers once, returning the answer, without starting the stream. head: the request
// is HEAD, whose answer has no body.
using StreamingHandler = boost::asio::awaitable<std::optional<Answer>> (*)(Stream&, bool head);

using Route = std::variant<Handler, WaitingHandler, StreamingHandler>;

// The target is neither "/..." nor "http(s)://host/...", or a segment of its path holds a
// malformed escape.
struct BadTarget {};
// The path is not clean (repeated slashes, "." or ".." segments): the client is sent to the cleaned
// path, with the query. The location holds visible ASCII only, and never starts with "//" or "/\",
// which a browser would take for another host.
struct Redirect {
    std::string location;
};
using Routing = std::variant<BadTarget, Redirect, Route>;

class Router {
public:
    // catchAll answers every path that no other route takes, "/" among them.
    explicit Router(Route catchAll) : catchAll_(catchAll) {}

    // Adds a route for pattern, an absolute path.
    void handle(std::string_view pattern, Route route);

    // Where a request target (other than "*") goes. The path is looked at once: each segment is
    // decoded for matching and, in its escaped form, checked for cleanness, so "%2e" is no dot.
    Routing route(std::string_view target) const;

private:
    struct Entry {
        std::vector<std::string> segments;  // decoded
        Route route;
    };
    std::vector<Entry> entries_;
    Route catchAll_;
};

}  // namespace quillane::http
