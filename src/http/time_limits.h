#pragma once
// How long a connection may take over each step before the server closes it, sending nothing.
#include <chrono>

namespace quillane::http {

struct TimeLimits {
    // The request line and header block, from the request's first byte.
    std::chrono::milliseconds header{std::chrono::seconds(30)};
    // Waiting for a request's first byte (a kept-alive or new connection).
    std::chrono::milliseconds idle{std::chrono::seconds(120)};
    // Taking one answer, for a client that stops reading.
    std::chrono::milliseconds write{std::chrono::seconds(60)};
    // Reading what a client still sends after its connection's last answer, before closing.
    std::chrono::milliseconds drain{std::chrono::seconds(1)};
    // The whole body, from the end of the header block. Each chunk line and the trailer block,
    // being header-like, must also arrive within the header limit of their first byte.
    std::chrono::milliseconds body{std::chrono::seconds(120)};
};

// The limits above, or, for tests only, those of QUILLANE_TEST_TIME_LIMITS: four or five numbers of
// milliseconds, "header,idle,write,drain[,body]" (without the fifth, the body limit is the idle
// one). A malformed value is ignored.
TimeLimits timeLimits();

}  // namespace quillane::http
