#include "json/json_string.h"

#include <array>
#include <cstdint>

#include "text/utf8.h"

namespace quillane::json {

namespace {

// ASCII bytes written as they are: printable ASCII and DEL, except the quotation mark, the backslash
// and the three characters that could close a <script> element or start an HTML entity.
constexpr std::array<bool, 256> safeAscii = [] {
    std::array<bool, 256> safe{};
    for (int byte = 0x20; byte <= 0x7F; ++byte) safe[byte] = true;
    for (char special : {'"', '\\', '<', '>', '&'}) safe[static_cast<std::uint8_t>(special)] = false;
    return safe;
}();

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t unit) {
    const char escape[] = {'\\',
                           'u',
                           hexDigits[(unit >> 12) & 0xF],
                           hexDigits[(unit >> 8) & 0xF],
                           hexDigits[(unit >> 4) & 0xF],
                           hexDigits[unit & 0xF]};
    out.append(escape, sizeof escape);
}

// A byte below 0x80 that is not safe ASCII.
void appendEscapedAscii(std::string& out, std::uint8_t byte) {
    switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendUnicodeEscape(out, byte);  // <, >, & and the other control bytes
    }
}

bool isLineOrParagraphSeparator(char32_t rune) { return rune == U'\u2028' || rune == U'\u2029'; }

}  // namespace

void appendString(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t runStart = 0;  // first byte not yet copied; bytes up to pos are written unchanged
    std::size_t pos = 0;
    const auto flushRun = [&] { out.append(text.data() + runStart, pos - runStart); };
    while (pos < text.size()) {
        const auto byte = static_cast<std::uint8_t>(text[pos]);
        if (safeAscii[byte]) {
            ++pos;
            continue;
        }
        if (byte < 0x80) {
            flushRun();
            appendEscapedAscii(out, byte);
            runStart = ++pos;
            continue;
        }
        const text::DecodedRune decoded = text::decodeRune(text, pos);
        if (decoded.valid && !isLineOrParagraphSeparator(decoded.rune)) {
            pos += decoded.length;
            continue;
        }
        flushRun();
        appendUnicodeEscape(out, decoded.valid ? decoded.rune : U'\uFFFD');
        runStart = pos += decoded.length;
    }
    flushRun();
    out.push_back('"');
}

}  // namespace quillane::json
