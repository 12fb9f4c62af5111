#pragma once
// Turns an answer into the bytes on the wire: the status line; the header fields in name order,
// then Date, then the framing fields; then the body.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/answer.h"

namespace quillane::http {

// What of the request, and of the server's origin policy, shapes its answer's bytes.
struct Framing {
    unsigned version = 11;   // 10 or 11
    bool head = false;       // a HEAD request: the answer's fields without its body
    bool keepAlive = false;  // the client may send another request on the connection
    // Without an origin list, nothing: a handler's answer says "Access-Control-Allow-Origin: *".
    // Under one, the request's Origin (empty without one): Access-Control-Allow-Origin names it, or
    // is left out when it is empty, and "Vary: Origin" is added.
    std::optional<std::string_view> listedOrigin;
};

// A body up to this long gets "Content-Length"; a longer one goes chunked to HTTP/1.1 clients and
// ends with the connection for HTTP/1.0 ones, as does a streamed body of any length.
constexpr std::size_t lengthLimit = 2048;

enum class Body {
    whole,     // the answer's body is all of it
    streamed,  // the answer's body is the first piece; appendPiece adds the others, until the connection ends
};

// Appends the answer to wire. A HEAD answer gets the fields of the GET answer and no body, unless
// the answer closes the connection (it answers a request the server did not understand: the whole
// answer goes, and nothing follows it). Returns whether the connection can carry another request
// after this answer.
bool frame(std::string& wire, const Answer& answer, const Framing& framing, Body body = Body::whole);

// Appends one more piece of a streamed body: a chunk of its own to HTTP/1.1 clients, the bytes as
// they are to HTTP/1.0 ones, nothing to HEAD. An empty piece adds nothing (an empty chunk would end
// the body).
void appendPiece(std::string& wire, std::string_view piece, const Framing& framing);

}  // namespace quillane::http
