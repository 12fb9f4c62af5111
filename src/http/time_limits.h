#pragma once
// How long a connection may take over each step before the server closes it, sending nothing.
#include <chrono>

namespace quillane::http {

struct TimeLimits {
    // The request line and header block, from the request's first byte.
    std::chrono::milliseconds header{std::chrono::seconds(30)};
    // Waiting for a request's first byte (a kept-alive or new connection), and each wait for more
    // of a body.
    std::chrono::milliseconds idle{std::chrono::seconds(120)};
    // Taking one answer, for a client that stops reading.
    std::chrono::milliseconds write{std::chrono::seconds(60)};
    // Reading what a client still sends after its connection's last answer, before closing.
    std::chrono::milliseconds drain{std::chrono::seconds(1)};
};

// The limits above, or, for tests only, those of QUILLANE_TEST_TIME_LIMITS: four numbers of
// milliseconds, "header,idle,write,drain". A malformed value is ignored.
TimeLimits timeLimits();

}  // namespace quillane::http
