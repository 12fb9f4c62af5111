#pragma once
// What a handler sees of the request, and the writer it answers through.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillane::http {

struct Request {
    std::string_view method;
    std::string_view target;
    unsigned version = 11;  // 10 or 11
};

// Builds one answer with status 200 into a wire buffer. Up to 2048 bytes of body are held back:
// an answer that ends within them gets "Content-Length"; a longer body is sent chunked to HTTP/1.1
// clients and close-delimited to HTTP/1.0 ones. Header fields go out sorted by name, then "Date"
// and the framing fields. A HEAD answer gets the same header fields and no body. Fields set once
// the header has gone out (past the hold-back) are ignored.
class ResponseWriter {
public:
    static constexpr std::size_t holdBackLimit = 2048;

    // wire receives the bytes to send; keepAliveRequested says whether the client may send more.
    ResponseWriter(std::string& wire, bool isHead, unsigned version, bool keepAliveRequested);

    // Sets a field, replacing any value set before under the same name (in any case).
    void setHeader(std::string_view name, std::string_view value);
    // Under the administrator's origin list, before the handler runs: whatever the handler sets,
    // Access-Control-Allow-Origin names only this origin, and is left out when it is empty (a
    // request without Origin); "Vary: Origin" is added.
    void restrictOrigin(std::string_view origin);
    void write(std::string_view body);
    // Completes the answer. Call once, after the handler returned.
    void finish();
    // Whether the connection can carry another request after this answer.
    bool keepAlive() const { return keepAlive_; }

private:
    void commitHeader(bool lengthKnown);
    void appendBody(std::string_view body);

    std::string& wire_;
    std::size_t bodyStart_;  // where the held-back body starts in wire_
    std::string fields_;     // "name: value\r\n" lines, in name order
    bool isHead_;
    unsigned version_;
    bool keepAlive_;
    bool committed_ = false;
    bool chunked_ = false;
    bool originRestricted_ = false;
    std::string allowedOrigin_;
};

}  // namespace quillane::http
