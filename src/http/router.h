#pragma once
// The route table: exact paths, matched segment by segment after decoding, and the "/" catch-all.
#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.h"

namespace quillane::http {

using Handler = void (*)(ResponseWriter&, const Request&);

// Where a handler runs: on the event loop when it never blocks, on a worker thread when it may
// (a card read waits on the module for seconds).
enum class Runs { onLoop, onWorker };

struct Route {
    Handler handler = nullptr;
    Runs runs = Runs::onLoop;
};

class Router {
public:
    // Registers pattern, an absolute path; "/" takes every path that no other pattern takes.
    void handle(std::string_view pattern, Handler handler, Runs runs = Runs::onLoop);
    // The route for a path given as decoded segments; an empty route when nothing matches.
    Route match(const std::vector<std::string>& segments) const;

private:
    struct Entry {
        std::vector<std::string> segments;
        Route route;
    };
    std::vector<Entry> entries_;
    Route catchAll_;
};

}  // namespace quillane::http
