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

// A CKR_ constant name, or a number in decimal or 0x hexadecimal.
std::optional<CK_RV> parseReturnValue(std::string_view word);

}  // namespace quillane::virtualcard
