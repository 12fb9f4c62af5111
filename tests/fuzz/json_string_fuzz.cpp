// The JSON string writer on any bytes: the output is one JSON string (RFC 8259) in well-formed UTF-8,
// HTML-safe, and it decodes to the input with each byte that is not part of well-formed UTF-8
// replaced by U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/json_string.h"
#include "utf8_reference.h"

namespace {

using namespace quillane;

std::string withReplacements(std::string_view input) {
    std::string out;
    for (std::size_t pos = 0; pos < input.size();) {
        const std::size_t length = fuzz::wellFormedLength(input, pos);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++pos;
        } else {
            out.append(input.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

// The four hexadecimal digits of a \u escape at text[pos].
std::optional<std::uint32_t> unicodeEscape(std::string_view text, std::size_t pos) {
    std::uint32_t unit = 0;
    if (text.size() - pos < 4 || !fuzz::parseHex(text.substr(pos, 4), unit)) return std::nullopt;
    return unit;
}

// Decodes a whole text that must be exactly one JSON string; nothing when it is not.
std::optional<std::string> decodeJsonString(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
    const std::string_view content = text.substr(1, text.size() - 2);
    std::string out;
    for (std::size_t pos = 0; pos < content.size();) {
        const auto byte = static_cast<std::uint8_t>(content[pos]);
        if (byte < 0x20 || byte == '"') return std::nullopt;
        if (byte != '\\') {
            out += content[pos++];
            continue;
        }
        if (++pos == content.size()) return std::nullopt;
        switch (content[pos++]) {
            case '"': out += '"'; continue;
            case '\\': out += '\\'; continue;
            case '/': out += '/'; continue;
            case 'b': out += '\b'; continue;
            case 'f': out += '\f'; continue;
            case 'n': out += '\n'; continue;
            case 'r': out += '\r'; continue;
            case 't': out += '\t'; continue;
            case 'u': break;
            default: return std::nullopt;
        }
        const auto unit = unicodeEscape(content, pos);
        if (!unit) return std::nullopt;
        pos += 4;
        std::uint32_t codePoint = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF && content.substr(pos, 2) == "\\u") {
            const auto low = unicodeEscape(content, pos + 2);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                codePoint = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
                pos += 6;
            }
        }
        if (!fuzz::appendCodePoint(out, codePoint)) return std::nullopt;  // a lone surrogate
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view before = "{";
    std::string out(before);
    json::appendString(out, input);
    FUZZ_CHECK(out.starts_with(before));  // appends, never replaces
    const std::string_view written = std::string_view(out).substr(before.size());

    FUZZ_CHECK(fuzz::isWellFormed(written));
    FUZZ_CHECK(written.find_first_of("<>&") == std::string_view::npos);
    FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string_view::npos);  // U+2028
    FUZZ_CHECK(written.find("\xE2\x80\xA9") == std::string_view::npos);  // U+2029
    const auto decoded = decodeJsonString(written);
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(*decoded == withReplacements(input));
    return 0;
}
