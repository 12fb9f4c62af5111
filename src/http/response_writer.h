#pragma once
// What a handler sees of the request, and the writer it answers through.
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

namespace quillane::http {

struct Request {
    std::string_view method;
    std::string_view target;
    unsigned version = 11;  // 10 or 11
};

// Builds one answer with status 200 into a wire buffer. Up to 2048 bytes of body are held back:
// an answer that ends within them gets "Content-Length"; a longer body is sent chunked to HTTP/1.1
// clients and close-delimited to HTTP/1.0 ones. Header fields go out sorted by name, then "Date"
// and the framing fields. A HEAD answer gets the same header fields and no body.
// Everything is built in place in the wire buffer, so an answer costs no allocation once the
// buffer has grown to size. Fields set once the header has gone out (past the hold-back) are ignored.
class ResponseWriter {
public:
    static constexpr std::size_t holdBackLimit = 2048;

    // wire receives the bytes to send; keepAliveRequested says whether the client may send more.
    ResponseWriter(std::string& wire, bool isHead, unsigned version, bool keepAliveRequested);

    // Sets a field, replacing any value set before under the same name (in any case).
    void setHeader(std::string_view name, std::string_view value);
    void write(std::string_view body);
    // Completes the answer. Call once, after the handler returned.
    void finish();
    // Whether the connection can carry another request after this answer.
    bool keepAlive() const { return keepAlive_; }

private:
    // One "name: value\r\n" line of the wire, by position.
    struct Field {
        std::size_t start;
        std::size_t nameLength;
        std::size_t length;
    };

    std::string_view nameOf(const Field& field) const { return {wire_.data() + field.start, field.nameLength}; }
    void resizeField(std::size_t index, std::ptrdiff_t delta);
    void commitHeaders(bool lengthKnown);
    void appendBody(std::string_view body);

    std::string& wire_;
    // Until the header goes out the wire ends with the status line, the fields in name order, then
    // the body held back; fieldsEnd_ is where the held-back body starts.
    boost::container::small_vector<Field, 8> fields_;
    std::size_t fieldsEnd_;
    bool isHead_;
    unsigned version_;
    bool keepAlive_;
    bool committed_ = false;
    bool chunked_ = false;
};

// "Date: <IMF-fixdate>\r\n" for the current second.
std::string_view dateField();

// A complete answer the server makes by itself: status line, Date, the extra fields (each ending
// in "\r\n"), Content-Length and the body.
void appendServerAnswer(std::string& wire, unsigned version, std::string_view status, std::string_view extraFields,
                        std::string_view body);

}  // namespace quillane::http
