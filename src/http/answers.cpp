/*
 * Appends pieces of HTTP answers, and the server's own complete answers, to the end of the
 * caller's wire string, leaving what it already holds in place. The complete answers all go
 * through appendServerAnswer, which fixes the order of status line, fields, blank line and body.
 * Each header piece brings its own "\r\n", so pieces are joined without separators. A version of
 * 10 means HTTP/1.0, and any other value is treated as HTTP/1.1.
 */
#include "http/answers.h"

#include <charconv>
#include <ctime>

#include "http/utc_time.h"
#include "text/per_second.h"

namespace quillane::http {
namespace {

void appendNumber(std::string& wire, std::size_t value, int base) {
    // A 64-bit value has at most 20 decimal digits, so to_chars cannot run out of room and its
    // error code is not looked at.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    wire.append(digits, end);
}

std::string makeDateField(std::time_t when) {
    const std::tm parts = toUtcTime(when);
    char field[64];
    // %a and %b follow the C locale. HTTP wants the English names, so the process has to keep the
    // default "C" time locale.
    const std::size_t length = std::strftime(field, sizeof field, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &parts);
    return {field, length};
}

// A complete answer: status line, the extra fields (each ending in "\r\n"), Date, Content-Length
// and the body.
void appendServerAnswer(std::string& wire, unsigned version, std::string_view status, std::string_view extraFields,
                        std::string_view body) {
    appendStatusLine(wire, version, status);
    wire += extraFields;
    wire += dateField();
    appendContentLength(wire, body.size());
    // This empty line ends the header. An extra field without its own "\r\n" would run into the
    // Date field.
    wire += "\r\n";
    wire += body;
}

// Escapes every byte that is not visible ASCII, and the backslash, which browsers read as a slash.
void appendLocationValue(std::string& wire, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A space becomes "%20" and a backslash "%5C". Line breaks are escaped as well, so the
        // text cannot start a new field. A '%' passes unchanged, so an escape already in the text
        // is not escaped twice.
        if (byte > 0x20 && byte < 0x7F && c != '\\') {
            wire += c;
        } else {
            wire += '%';
            wire += hex[byte >> 4];
            wire += hex[byte & 0x0F];
        }
    }
}

}  // namespace

void appendStatusLine(std::string& wire, unsigned version, std::string_view status) {
    wire += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    wire += status;
    wire += "\r\n";
}

std::string_view dateField() { return text::perSecond<makeDateField>(std::time(nullptr)); }

void appendContentLength(std::string& wire, std::size_t length) {
    wire += "Content-Length: ";
    appendNumber(wire, length, 10);
    wire += "\r\n";
}

void appendChunkSize(std::string& wire, std::size_t size) {
    appendNumber(wire, size, 16);
    wire += "\r\n";
}

std::string_view connectionField(unsigned version, bool keepAlive) {
    if (version == 10) return keepAlive ? "Connection: keep-alive\r\n" : "";
    return keepAlive ? "" : "Connection: close\r\n";
}

void appendBadRequest(std::string& wire, unsigned version) {
    appendServerAnswer(wire, version, "400 Bad Request", "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n",
                       "400 Bad Request");
}

void appendHeaderTooLarge(std::string& wire) {
    appendServerAnswer(wire, 11, "431 Request Header Fields Too Large",
                       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n",
                       "431 Request Header Fields Too Large");
}

void appendServiceUnavailable(std::string& wire) {
    appendServerAnswer(wire, 11, "503 Service Unavailable", "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n",
                       "503 Service Unavailable");
}

void appendAsteriskOptions(std::string& wire, unsigned version, bool keepAlive) {
    appendServerAnswer(wire, version, "200 OK", connectionField(version, keepAlive), {});
}

void appendForbidden(std::string& wire, unsigned version, bool keepAlive, bool isHead, std::string_view body) {
    std::string fields = "Content-Type: application/json\r\n";
    fields += connectionField(version, keepAlive);
    appendServerAnswer(wire, version, "403 Forbidden", fields, body);
    // The body is first written and then cut off, so that Content-Length still tells its size: a
    // 20-byte body leaves "Content-Length: 20" with nothing after the blank line. Only the tail is
    // removed, so earlier bytes in wire remain.
    if (isHead) wire.resize(wire.size() - body.size());
}

void appendRedirect(std::string& wire, unsigned version, bool keepAlive, std::string_view path,
                    std::string_view query) {
    std::string fields = "Location: ";
    // Slashes pass through unchanged, so path must arrive already cleaned, with a single slash at
    // its start.
    appendLocationValue(fields, path);
    if (!query.empty()) {
        // The '?' is added here, so query comes without it, and an empty query leaves no trailing
        // '?'.
        fields += '?';
        appendLocationValue(fields, query);
    }
    fields += "\r\n";
    fields += connectionField(version, keepAlive);
    appendServerAnswer(wire, version, "301 Moved Permanently", fields, {});
}

}  // namespace quillane::http
