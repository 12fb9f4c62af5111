/*
 * Turns a handler's calls into response bytes at the end of a shared wire string. Until the header
 * is committed, field lines gather in a separate string while body bytes go straight onto the
 * wire; the first write past the hold-back limit, or else finish, lifts that body off, writes the
 * header in its place and puts the body back through the chosen framing. After that, writes append
 * directly.
 */
#include "http/response_writer.h"

#include <algorithm>

#include "http/answers.h"

namespace quillane::http {
namespace {

bool sameName(std::string_view a, std::string_view b) {
    // Setting bit 0x20 folds ASCII letter case: "V" (0x56) and "v" (0x76) both give 0x76. Names of
    // different lengths never match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

}  // namespace

ResponseWriter::ResponseWriter(std::string& wire, bool isHead, unsigned version, bool keepAliveRequested)
    : wire_(wire), bodyStart_(wire.size()), isHead_(isHead), version_(version), keepAlive_(keepAliveRequested) {
    fields_.reserve(256);  // room for the usual few fields at once
}

void ResponseWriter::restrictOrigin(std::string_view origin) {
    setHeader("Vary", "Origin");
    originRestricted_ = true;
    allowedOrigin_ = origin;
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
    if (committed_) return;
    if (originRestricted_ && sameName(name, "Access-Control-Allow-Origin")) {
        if (allowedOrigin_.empty()) return;
        value = allowedOrigin_;
    }
    std::size_t line = 0;
    while (line < fields_.size()) {
        const std::size_t colon = fields_.find(':', line);
        const std::size_t end = fields_.find("\r\n", colon);
        const std::string_view lineName(fields_.data() + line, colon - line);
        if (sameName(lineName, name)) {
            // Only the value is replaced, between ": " and the line end. In "Vary: Origin" colon
            // is 4 and end 12, so 6 characters from index 6 go.
            fields_.replace(colon + 2, end - colon - 2, value);
            return;
        }
        if (name < lineName) break;
        line = end + 2;
    }
    // The 4 counts ": " and the line break. The filler space after the colon is skipped below and
    // stays as the separator.
    fields_.insert(line, name.size() + value.size() + 4, ' ');  // room for the line, filled in here
    char* at = std::copy(name.begin(), name.end(), fields_.data() + line);
    *at++ = ':';
    at = std::copy(value.begin(), value.end(), at + 1);
    *at++ = '\r';
    *at = '\n';
}

void ResponseWriter::write(std::string_view body) {
    if (committed_) {
        appendBody(body);
        return;
    }
    wire_ += body;
    // Exactly 2048 held bytes still wait for a known length; the 2049th commits the header.
    if (wire_.size() - bodyStart_ > holdBackLimit) commitHeader(false);
}

void ResponseWriter::finish() {
    if (!committed_) {
        commitHeader(true);
    } else if (chunked_) {
        wire_ += "0\r\n\r\n";
    }
}

void ResponseWriter::appendBody(std::string_view body) {
    // An empty chunk would have size 0, which marks the end of a chunked body.
    if (isHead_ || body.empty()) return;
    if (chunked_) appendChunkSize(wire_, body.size());
    wire_ += body;
    if (chunked_) wire_ += "\r\n";
}

// The status line, the fields, Date and the framing go in front of the held-back body, which
// becomes the body, or the first chunk.
void ResponseWriter::commitHeader(bool lengthKnown) {
    committed_ = true;
    // Copied before the resize cuts it off; bytes before bodyStart_ stay untouched.
    const std::string heldBack = wire_.substr(bodyStart_);
    wire_.resize(bodyStart_);
    appendStatusLine(wire_, version_, "200 OK");
    wire_ += fields_;
    wire_ += dateField();
    if (lengthKnown) {
        // HEAD gets the length too, though appendBody then drops the bytes.
        appendContentLength(wire_, heldBack.size());
    } else if (version_ >= 11 && !isHead_) {
        chunked_ = true;
        wire_ += "Transfer-Encoding: chunked\r\n";
    } else if (!isHead_) {
        // An HTTP/1.0 body of unknown length ends when the connection closes.
        if (keepAlive_) wire_ += "Connection: close\r\n";
        keepAlive_ = false;
    }
    if (lengthKnown || isHead_ || chunked_) wire_ += connectionField(version_, keepAlive_);
    wire_ += "\r\n";
    appendBody(heldBack);
}

}  // namespace quillane::http
