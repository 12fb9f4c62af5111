#include "http/response_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

namespace quillane::http {
namespace {

bool sameName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

void appendNumber(std::string& out, std::size_t value, int base = 10) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    out.append(digits, end);
}

void appendStatusLine(std::string& wire, unsigned version, std::string_view status) {
    wire += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    wire += status;
    wire += "\r\n";
}

std::tm utcTime(std::time_t when) {
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &when);
#else
    gmtime_r(&when, &parts);
#endif
    return parts;
}

}  // namespace

std::string_view dateField() {
    // Formatted once per second per thread: answers on one connection share it without a lock.
    thread_local std::time_t cachedSecond = -1;
    thread_local char field[64];
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        const std::tm parts = utcTime(now);
        length = std::strftime(field, sizeof field, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &parts);
        cachedSecond = now;
    }
    return {field, length};
}

void appendServerAnswer(std::string& wire, unsigned version, std::string_view status, std::string_view extraFields,
                        std::string_view body) {
    appendStatusLine(wire, version, status);
    wire += extraFields;
    wire += dateField();
    wire += "Content-Length: ";
    appendNumber(wire, body.size());
    wire += "\r\n\r\n";
    wire += body;
}

ResponseWriter::ResponseWriter(std::string& wire, bool isHead, unsigned version, bool keepAliveRequested)
    : wire_(wire), isHead_(isHead), version_(version), keepAlive_(keepAliveRequested) {
    appendStatusLine(wire_, version_, "200 OK");
    fieldsEnd_ = wire_.size();
}

void ResponseWriter::resizeField(std::size_t index, std::ptrdiff_t delta) {
    const auto by = static_cast<std::size_t>(delta);  // wraps around for a shrink, as intended
    fields_[index].length += by;
    for (std::size_t later = index + 1; later < fields_.size(); ++later) fields_[later].start += by;
    fieldsEnd_ += by;
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
    if (committed_) return;
    for (std::size_t index = 0; index < fields_.size(); ++index) {
        const Field& field = fields_[index];
        if (!sameName(nameOf(field), name)) continue;
        const std::size_t valueStart = field.start + field.nameLength + 2;
        const std::size_t valueLength = field.length - field.nameLength - 4;
        wire_.replace(valueStart, valueLength, value);
        resizeField(index, static_cast<std::ptrdiff_t>(value.size()) - static_cast<std::ptrdiff_t>(valueLength));
        return;
    }
    std::size_t next = 0;
    while (next < fields_.size() && nameOf(fields_[next]) < name) ++next;
    const std::size_t start = next == fields_.size() ? fieldsEnd_ : fields_[next].start;
    const std::size_t length = name.size() + value.size() + 4;
    wire_.insert(start, length, ' ');
    char* line = wire_.data() + start;
    line = std::copy(name.begin(), name.end(), line);
    *line++ = ':';
    ++line;
    line = std::copy(value.begin(), value.end(), line);
    *line++ = '\r';
    *line = '\n';
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(next), Field{start, name.size(), 0});
    resizeField(next, static_cast<std::ptrdiff_t>(length));
}

void ResponseWriter::write(std::string_view body) {
    if (committed_) {
        appendBody(body);
        return;
    }
    wire_ += body;
    if (wire_.size() - fieldsEnd_ > holdBackLimit) commitHeaders(false);
}

void ResponseWriter::finish() {
    if (!committed_) {
        commitHeaders(true);
        return;
    }
    if (chunked_) wire_ += "0\r\n\r\n";
}

void ResponseWriter::appendBody(std::string_view body) {
    if (isHead_ || body.empty()) return;
    if (!chunked_) {
        wire_ += body;
        return;
    }
    appendNumber(wire_, body.size(), 16);
    wire_ += "\r\n";
    wire_ += body;
    wire_ += "\r\n";
}

// Puts Date, the framing fields and the end of the header between the fields and the held-back
// body, which becomes the body (or the first chunk), or goes when the answer is to a HEAD.
void ResponseWriter::commitHeaders(bool lengthKnown) {
    committed_ = true;
    const std::size_t heldBack = wire_.size() - fieldsEnd_;
    if (isHead_) wire_.resize(fieldsEnd_);  // no body, though its length is told
    // The tail is appended after the held-back body, then moved in front of it.
    const std::size_t tailStart = wire_.size();
    wire_ += dateField();
    if (lengthKnown) {
        wire_ += "Content-Length: ";
        appendNumber(wire_, heldBack);
        wire_ += "\r\n";
    } else if (version_ >= 11 && !isHead_) {
        chunked_ = true;
        wire_ += "Transfer-Encoding: chunked\r\n";
    } else if (!isHead_) {
        // An HTTP/1.0 body of unknown length ends when the connection closes.
        if (keepAlive_) wire_ += "Connection: close\r\n";
        keepAlive_ = false;
    }
    if (lengthKnown || isHead_ || chunked_) {
        if (version_ >= 11 && !keepAlive_) wire_ += "Connection: close\r\n";
        if (version_ == 10 && keepAlive_) wire_ += "Connection: keep-alive\r\n";
    }
    wire_ += "\r\n";
    if (chunked_) {
        appendNumber(wire_, heldBack, 16);
        wire_ += "\r\n";
    }
    if (isHead_ || heldBack == 0) return;
    char tail[256];  // Date, one framing field, one Connection field, a chunk size: well within
    const std::size_t tailLength = wire_.size() - tailStart;
    std::memcpy(tail, wire_.data() + tailStart, tailLength);
    char* body = wire_.data() + fieldsEnd_;
    std::memmove(body + tailLength, body, heldBack);
    std::memcpy(body, tail, tailLength);
    if (chunked_) wire_ += "\r\n";
}

}  // namespace quillane::http
