#pragma once
// The description file that replaces the sample card: one directive per line (see README.md).
#include <optional>
#include <string>
#include <string_view>

#include "card.h"

namespace quillane::virtualcard {

struct ParsedDescription {
    std::optional<Card> card;
    std::string error;  // "line N: what is wrong", set when card is empty
};

ParsedDescription parseDescription(std::string_view text);

// "0aff" → the bytes 0x0A 0xFF; nothing for an odd length or a non-hexadecimal digit.
std::optional<std::string> decodeHex(std::string_view hex);

// The bytes as a description file writes a label or value: a bare word when they are one (printable
// UTF-8, no blank, quote or backslash, not starting hex:), else quoted text with escapes, so that
// reading it back gives the same bytes.
std::string writtenValue(std::string_view bytes);

// A CKR_ constant name, or a number in decimal or 0x hexadecimal.
std::optional<CK_RV> parseReturnValue(std::string_view word);

}  // namespace quillane::virtualcard
