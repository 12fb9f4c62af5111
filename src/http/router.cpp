#include "http/router.h"

#include "http/path.h"

namespace quillane::http {

void Router::handle(std::string_view pattern, Handler handler) { add(pattern, {handler, nullptr}); }

void Router::handle(std::string_view pattern, WaitingHandler handler) { add(pattern, {nullptr, handler}); }

void Router::handle(std::string_view pattern, StreamingHandler handler) { add(pattern, {nullptr, nullptr, handler}); }

void Router::add(std::string_view pattern, Route route) {
    if (pattern == "/") {
        catchAll_ = route;
        return;
    }
    entries_.push_back({decodeSegments(pattern).value_or(std::vector<std::string>{}), route});
}

Route Router::match(const std::vector<std::string>& segments) const {
    for (const auto& entry : entries_) {
        if (entry.segments == segments) return entry.route;
    }
    return catchAll_;
}

}  // namespace quillane::http
