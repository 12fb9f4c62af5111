#include "http/framing.h"

#include <charconv>
#include <ctime>

#include "http/utc_time.h"
#include "text/per_second.h"

namespace quillane::http {
namespace {

// Any web origin may call the service from the user's browser. Under an origin list the last line
// gives way to the request's own origin.
constexpr std::string_view accessControlFields =
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Origin: *\r\n";
constexpr std::string_view anyOriginLine = "Access-Control-Allow-Origin: *\r\n";

void appendNumber(std::string& wire, std::size_t value, int base) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    wire.append(digits, end);
}

std::string makeDateField(std::time_t when) {
    const std::tm parts = toUtcTime(when);
    char field[64];
    const std::size_t length = std::strftime(field, sizeof field, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &parts);
    return {field, length};
}

void appendField(std::string& wire, std::string_view name, std::string_view value) {
    if (value.empty()) return;
    wire += name;
    wire += ": ";
    wire += value;
    wire += "\r\n";
}

void appendAccessControl(std::string& wire, const std::optional<std::string_view>& listedOrigin) {
    if (!listedOrigin) {
        wire += accessControlFields;
        return;
    }
    wire += accessControlFields.substr(0, accessControlFields.size() - anyOriginLine.size());
    appendField(wire, "Access-Control-Allow-Origin", *listedOrigin);
}

// The Connection field that makes the client keep the connection open, or not, as the server will:
// HTTP/1.0 closes without "keep-alive", HTTP/1.1 stays open without "close".
std::string_view connectionField(unsigned version, bool keepAlive) {
    if (version == 10) return keepAlive ? "Connection: keep-alive\r\n" : "";
    return keepAlive ? "" : "Connection: close\r\n";
}

}  // namespace

bool frame(std::string& wire, const Answer& answer, const Framing& framing, Body body) {
    const bool byHandler = answer.maker == Answer::Maker::handler;
    const bool bodyless = framing.head && !answer.closes;
    const bool lengthKnown = body == Body::whole && answer.body.size() <= lengthLimit;
    const bool chunked = !lengthKnown && !bodyless && framing.version >= 11;
    const bool endsWithConnection = !lengthKnown && !bodyless && framing.version < 11;
    const bool keepAlive = framing.keepAlive && !answer.closes && !endsWithConnection;
    std::string_view connection = connectionField(framing.version, keepAlive);
    if (answer.closes) connection = "Connection: close\r\n";
    // An HTTP/1.0 body without a length: only a client that asked to keep the connection is told.
    if (endsWithConnection) connection = framing.keepAlive ? "Connection: close\r\n" : "";

    wire += framing.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    wire += answer.status;
    wire += "\r\n";
    if (byHandler) appendAccessControl(wire, framing.listedOrigin);
    appendField(wire, "Cache-Control", answer.cacheControl);
    appendField(wire, "Content-Type", answer.contentType);
    appendField(wire, "Location", answer.location);
    if (byHandler && framing.listedOrigin) wire += "Vary: Origin\r\n";
    // The server's own answers name the connection's fate before Date, as they always have.
    if (!byHandler) wire += connection;
    wire += text::perSecond<makeDateField>(std::time(nullptr));
    if (lengthKnown) {
        wire += "Content-Length: ";
        appendNumber(wire, answer.body.size(), 10);
        wire += "\r\n";
    } else if (chunked) {
        wire += "Transfer-Encoding: chunked\r\n";
    }
    if (byHandler) wire += connection;
    wire += "\r\n";

    if (bodyless) return keepAlive;
    if (lengthKnown) {
        wire += answer.body;
        return keepAlive;
    }
    appendPiece(wire, answer.body, framing);
    if (chunked && body == Body::whole) wire += "0\r\n\r\n";
    return keepAlive;
}

void appendPiece(std::string& wire, std::string_view piece, const Framing& framing) {
    if (framing.head || piece.empty()) return;
    if (framing.version < 11) {
        wire += piece;
        return;
    }
    appendNumber(wire, piece.size(), 16);
    wire += "\r\n";
    wire += piece;
    wire += "\r\n";
}

}  // namespace quillane::http
