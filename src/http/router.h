#pragma once
// Routing in one place: every request comes to the server's own answer (a refused origin, "*", a
// bad target, a redirect to its cleaned path) or to the route whose handler answers it. Routes are
// exact paths, matched segment by segment after decoding; every other path goes to the catch-all.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/answer.h"
#include "http/loopback_authority.h"
#include "http/origin_policy.h"

namespace quillane::http {

class Stream;

// A handler that answers at once, on the event loop.
using Handler = std::function<Answer()>;
// What a waiting handler may know of its request besides its path. Views into the request, valid
// until the handler returns.
struct RequestView {
    std::string_view query;                  // the target's part after "?", empty without one
    std::optional<std::string_view> origin;  // the Origin field, as received
    std::function<bool()> clientLeft;        // whether the client has closed its connection, now
};
// A handler that waits for something (a card read takes seconds): a coroutine on the connection's
// event loop, which serves everybody else meanwhile.
using WaitingHandler = std::function<boost::asio::awaitable<Answer>(RequestView)>;
// A handler that streams its answer (stream.h) for as long as the client stays, and then returns
// nothing; or answers once, returning the answer, without starting the stream. head: the request
// is HEAD, whose answer has no body.
using StreamingHandler = std::function<boost::asio::awaitable<std::optional<Answer>>(Stream&, RequestView, bool head)>;

using Route = std::variant<Handler, WaitingHandler, StreamingHandler>;

// What routing looks at of a request.
struct RoutedRequest {
    std::string_view method;
    std::string_view target;
    RequestSource source;
};

// The server's own answer, or the route whose handler answers (owned by the router).
using Routing = std::variant<Answer, const Route*>;

class Router {
public:
    // catchAll answers every path that no other route takes, "/" among them; port is the service's,
    // which an absolute-form target must name; otherUser answers, in place of a route that touches
    // the card, a caller who is not the service's own user (caller_gate.h); origins decides which
    // requests are served at all.
    Router(Route catchAll, std::uint16_t port, Answer otherUser, OriginPolicy origins = {});

    // Adds a route for pattern, an absolute path.
    void handle(std::string_view pattern, Route route);

    // Where a request goes. Before anything else, the origin policy: a refused page must not even
    // learn which paths exist. Then "*", which only OPTIONS may ask for. Then the target: neither
    // "/..." nor "http://<this service>/...", or a segment with a malformed escape, is a bad
    // request (a proxy's request for another host is not for this service to answer); a
    // path that is not clean (repeated slashes, "." or ".." segments) is redirected to its cleaned
    // form, with the query, whose location holds visible ASCII only and never starts with "//" or
    // "/\", which a browser would take for another host. The path is looked at once: each segment
    // is decoded for matching and, in its escaped form, checked for cleanness, so "%2e" is no dot.
    Routing route(const RoutedRequest& request) const;

    const OriginPolicy& origins() const { return origins_; }
    const Answer& otherUser() const { return otherUser_; }

    // Whether the route touches the card, and so is served to the service's own user only: every
    // route but one that answers at once (Handler), which has nothing of the card to give.
    static bool touchesCard(const Route& route) { return !std::holds_alternative<Handler>(route); }

private:
    struct Entry {
        std::vector<std::string> segments;  // decoded
        Route route;
    };
    std::vector<Entry> entries_;
    Route catchAll_;
    LoopbackAuthority own_;
    Answer otherUser_;
    OriginPolicy origins_;
};

}  // namespace quillane::http
