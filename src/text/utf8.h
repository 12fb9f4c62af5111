#pragma once
// UTF-8 decoding by RFC 3629, shared by the JSON writer and the log formatter.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillane::text {

struct DecodedRune {
    char32_t rune;       // meaningful only when valid
    std::size_t length;  // bytes consumed: the sequence, or 1 for an invalid byte
    bool valid;
};

// Decodes the sequence that starts at text[pos] (pos < text.size()). Overlong forms, surrogates,
// values above U+10FFFF and sequences cut short are invalid; an invalid sequence consumes one byte
// so that the caller replaces it byte by byte.
constexpr DecodedRune decodeRune(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t length;
    char32_t rune;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, rune = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, rune = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, rune = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return {0xFFFD, 1, false};
    }
    if (pos + length > text.size()) return {0xFFFD, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(pos + i);
        if (next < low || next > high) return {0xFFFD, 1, false};
        low = 0x80, high = 0xBF;
        rune = (rune << 6) | (next & 0x3F);
    }
    return {rune, length, true};
}

}  // namespace quillane::text
