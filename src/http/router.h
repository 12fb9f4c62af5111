#pragma once
// The route table: exact paths, matched segment by segment after decoding, and the "/" catch-all.
#include <string>
#include <string_view>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/response_writer.h"

namespace quillane::http {

// A handler that answers at once, on the event loop.
using Handler = void (*)(ResponseWriter&, const Request&);
// A handler that waits for something (a card read takes seconds): a coroutine on the connection's
// event loop, which serves everybody else meanwhile.
using WaitingHandler = boost::asio::awaitable<void> (*)(ResponseWriter&, const Request&);

class Stream;
// A handler that streams its answer (stream.h) for as long as the client stays, or answers once
// through the writer without starting the stream.
using StreamingHandler = boost::asio::awaitable<void> (*)(ResponseWriter&, Stream&, const Request&);

// One of the three, or none when nothing matched.
struct Route {
    Handler handler = nullptr;
    WaitingHandler waiting = nullptr;
    StreamingHandler streaming = nullptr;
    explicit operator bool() const { return handler != nullptr || waiting != nullptr || streaming != nullptr; }
};

class Router {
public:
    // Registers pattern, an absolute path; "/" takes every path that no other pattern takes.
    void handle(std::string_view pattern, Handler handler);
    void handle(std::string_view pattern, WaitingHandler handler);
    void handle(std::string_view pattern, StreamingHandler handler);
    // The route for a path given as decoded segments; an empty route when nothing matches.
    Route match(const std::vector<std::string>& segments) const;

private:
    void add(std::string_view pattern, Route route);
    struct Entry {
        std::vector<std::string> segments;
        Route route;
    };
    std::vector<Entry> entries_;
    Route catchAll_;
};

}  // namespace quillane::http
