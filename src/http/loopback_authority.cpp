/*
 * Builds the three loopback names with the port once, then compares whole authorities in lower
 * case, so one without the port matches nothing.
 */
#include "http/loopback_authority.h"

#include <algorithm>

#include "text/ascii.h"

namespace quillane::http {

LoopbackAuthority::LoopbackAuthority(std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) names_.push_back(host + suffix);
}

bool LoopbackAuthority::names(std::string_view authority) const {
    return std::find(names_.begin(), names_.end(), text::lowerCase(authority)) != names_.end();
}

}  // namespace quillane::http
