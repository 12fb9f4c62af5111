// No libcrypto in this build: the card has no key to sign with.
#include "card_key.h"

namespace quillane::virtualcard {

class CardKey {};

CardKeyPtr sampleCardKey() { return nullptr; }

CardKeyPtr freshCardKey() { return nullptr; }

std::optional<std::string> signHash(const CardKey&, std::string_view) { return std::nullopt; }

}  // namespace quillane::virtualcard
