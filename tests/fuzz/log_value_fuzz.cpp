// The log formatter's quoting on any bytes: a value never breaks its line, is bare exactly when the
// rules allow, and a quoted value unquotes to the input; a whole entry is one line.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "logging/logger.h"
#include "utf8_reference.h"

namespace {

using namespace quillane;

bool isBareCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._/@^+").find(c) != std::string_view::npos;
}

// The character that a backslash and kind stand for, when kind is not followed by digits.
std::optional<char> simpleEscape(char kind) {
    switch (kind) {
        case '"': return '"';
        case '\\': return '\\';
        case 'a': return '\a';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'v': return '\v';
        default: return std::nullopt;
    }
}

// Undoes the quoting of a whole quoted value; nothing when it is not one.
std::optional<std::string> unquote(std::string_view quoted) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    const std::string_view content = quoted.substr(1, quoted.size() - 2);
    std::string out;
    for (std::size_t pos = 0; pos < content.size();) {
        const auto byte = static_cast<std::uint8_t>(content[pos]);
        if (byte < 0x20 || byte == 0x7F || byte == '"') return std::nullopt;  // must have been escaped
        if (byte != '\\') {
            out += content[pos++];
            continue;
        }
        if (++pos == content.size()) return std::nullopt;
        const char kind = content[pos++];
        if (const std::optional<char> escaped = simpleEscape(kind)) {
            out += *escaped;
            continue;
        }
        const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
        std::uint32_t value = 0;
        if (digits == 0 || content.size() - pos < digits || !fuzz::parseHex(content.substr(pos, digits), value)) {
            return std::nullopt;
        }
        pos += digits;
        if (kind == 'x') {
            out += static_cast<char>(value);
        } else if (!fuzz::appendCodePoint(out, value)) {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string value;
    logging::appendValue(value, input);

    FUZZ_CHECK(value.find_first_of("\n\r") == std::string::npos);
    FUZZ_CHECK(fuzz::isWellFormed(value));
    const bool mayBeBare = std::all_of(input.begin(), input.end(), isBareCharacter);
    if (mayBeBare) {
        FUZZ_CHECK(value == input);
    } else {
        FUZZ_CHECK(unquote(value) == input);
    }

    // As message and as field value, in a whole entry: one line, the value written the same way.
    const logging::Field fields[] = {{"value", input}};
    const std::string line = logging::formatEntry(0, logging::Level::info, input, fields);
    FUZZ_CHECK(line.find_first_of("\n\r") == line.size() - 1 && line.back() == '\n');
    FUZZ_CHECK(line.ends_with(" value=" + value + "\n"));
    FUZZ_CHECK(input.empty() || line.find(" level=info msg=" + value + " value=") != std::string::npos);
    return 0;
}
