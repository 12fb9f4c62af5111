#include "http/router.h"

#include "http/path.h"

namespace quillane::http {

void Router::handle(std::string_view pattern, Handler handler) {
    if (pattern == "/") {
        catchAll_ = handler;
        return;
    }
    routes_.push_back({decodeSegments(pattern).value_or(std::vector<std::string>{}), handler});
}

Handler Router::match(const std::vector<std::string>& segments) const {
    for (const auto& route : routes_) {
        if (route.segments == segments) return route.handler;
    }
    return catchAll_;
}

}  // namespace quillane::http
