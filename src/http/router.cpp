#include "http/router.h"

#include "http/path.h"

namespace quillane::http {

void Router::handle(std::string_view pattern, Handler handler, Runs runs) {
    if (pattern == "/") {
        catchAll_ = {handler, runs};
        return;
    }
    entries_.push_back({decodeSegments(pattern).value_or(std::vector<std::string>{}), {handler, runs}});
}

Route Router::match(const std::vector<std::string>& segments) const {
    for (const auto& entry : entries_) {
        if (entry.segments == segments) return entry.route;
    }
    return catchAll_;
}

}  // namespace quillane::http
