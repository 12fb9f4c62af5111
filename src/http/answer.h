#pragma once
// An answer as a handler, or the server itself, makes it: what framing.h turns into bytes.
#include <string>
#include <string_view>

namespace quillane::http {

struct Answer {
    // Who made the answer. A handler's answer carries the Access-Control fields (framing.h), so that
    // a page may read it; the server's own answers carry none, so that a page sees them as failed
    // cross-origin calls.
    enum class Maker { handler, server };

    std::string_view status = "200 OK";
    // The fields that differ between answers; each is left out when empty.
    std::string_view cacheControl;
    std::string_view contentType;
    std::string location;  // visible ASCII only
    std::string body;
    Maker maker = Maker::handler;
    // The connection ends after this answer, whatever the request asked.
    bool closes = false;
};

}  // namespace quillane::http
