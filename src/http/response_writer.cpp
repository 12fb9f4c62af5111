#include "http/response_writer.h"

#include <algorithm>

#include "http/answers.h"

namespace quillane::http {
namespace {

bool sameName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

}  // namespace

ResponseWriter::ResponseWriter(std::string& wire, bool isHead, unsigned version, bool keepAliveRequested)
    : wire_(wire), isHead_(isHead), version_(version), keepAlive_(keepAliveRequested) {}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
    if (committed_) return;
    for (auto& [fieldName, fieldValue] : fields_) {
        if (sameName(fieldName, name)) {
            fieldValue = value;
            return;
        }
    }
    fields_.emplace_back(name, value);
}

void ResponseWriter::write(std::string_view body) {
    if (committed_) {
        appendBody(body);
        return;
    }
    heldBack_ += body;
    if (heldBack_.size() > holdBackLimit) commitHeader(false);
}

void ResponseWriter::finish() {
    if (!committed_) {
        commitHeader(true);
    } else if (chunked_) {
        wire_ += "0\r\n\r\n";
    }
}

void ResponseWriter::appendBody(std::string_view body) {
    if (isHead_ || body.empty()) return;
    if (chunked_) appendChunkSize(wire_, body.size());
    wire_ += body;
    if (chunked_) wire_ += "\r\n";
}

// The status line, the fields in name order, Date and the framing; then the held-back body
// becomes the body, or its first chunk.
void ResponseWriter::commitHeader(bool lengthKnown) {
    committed_ = true;
    appendStatusLine(wire_, version_, "200 OK");
    std::sort(fields_.begin(), fields_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : fields_) {
        wire_.append(name).append(": ").append(value).append("\r\n");
    }
    wire_ += dateField();
    if (lengthKnown) {
        appendContentLength(wire_, heldBack_.size());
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
    appendBody(heldBack_);
    heldBack_.clear();
}

}  // namespace quillane::http
