#pragma once
// The route table: exact paths, matched segment by segment after decoding, and the "/" catch-all.
#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.h"

namespace quillane::http {

using Handler = void (*)(ResponseWriter&, const Request&);

class Router {
public:
    // Registers pattern, an absolute path; "/" takes every path that no other pattern takes.
    void handle(std::string_view pattern, Handler handler);
    // The handler for a path given as decoded segments, or nullptr when nothing matches.
    Handler match(const std::vector<std::string>& segments) const;

private:
    struct Route {
        std::vector<std::string> segments;
        Handler handler;
    };
    std::vector<Route> routes_;
    Handler catchAll_ = nullptr;
};

}  // namespace quillane::http
