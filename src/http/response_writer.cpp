#include "http/response_writer.h"

#include <algorithm>
#include <charconv>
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
    headers_.reserve(4);
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
    for (auto& [existing, old] : headers_) {
        if (sameName(existing, name)) {
            old = value;
            return;
        }
    }
    headers_.emplace_back(name, value);
}

void ResponseWriter::write(std::string_view body) {
    if (committed_) {
        appendBody(body);
        return;
    }
    heldBack_ += body;
    if (heldBack_.size() > holdBackLimit) {
        commitHeaders(false);
        appendBody(heldBack_);
        heldBack_.clear();
    }
}

void ResponseWriter::finish() {
    if (!committed_) {
        commitHeaders(true);
        if (!isHead_) wire_ += heldBack_;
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

void ResponseWriter::commitHeaders(bool lengthKnown) {
    committed_ = true;
    appendStatusLine(wire_, version_, "200 OK");
    std::sort(headers_.begin(), headers_.end());
    for (const auto& [name, value] : headers_) {
        wire_ += name;
        wire_ += ": ";
        wire_ += value;
        wire_ += "\r\n";
    }
    wire_ += dateField();
    if (lengthKnown) {
        wire_ += "Content-Length: ";
        appendNumber(wire_, heldBack_.size());
        wire_ += "\r\n";
    } else if (version_ >= 11 && !isHead_) {
        chunked_ = true;
        wire_ += "Transfer-Encoding: chunked\r\n";
    } else if (!isHead_) {
        // An HTTP/1.0 body of unknown length ends when the connection closes.
        if (keepAlive_) wire_ += "Connection: close\r\n";
        keepAlive_ = false;
        wire_ += "\r\n";
        return;
    }
    if (version_ >= 11 && !keepAlive_) wire_ += "Connection: close\r\n";
    if (version_ == 10 && keepAlive_) wire_ += "Connection: keep-alive\r\n";
    wire_ += "\r\n";
}

}  // namespace quillane::http
