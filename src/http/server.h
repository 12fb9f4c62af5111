#pragma once
// The HTTP/1.1 server: loopback listeners, every connection a coroutine on one event loop; handlers
// that wait do so as coroutines on that loop.
#include <cstdint>
#include <string>

#include "http/origin_policy.h"
#include "http/router.h"

namespace quillane::http {

// Serves until accepting fails for good; returns that failure's text, or the listen failure's
// when the listeners cannot be opened. Never returns otherwise. Every request passes the origin
// policy before anything of it runs.
std::string listenAndServe(std::uint16_t port, const Router& router, const OriginPolicy& origins = {});

}  // namespace quillane::http
