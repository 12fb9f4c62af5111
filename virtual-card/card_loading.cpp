/*
 * Picks the card by one environment variable: unset or empty gives the sample, otherwise the named
 * file is read whole and parsed.
 */
#include "card_loading.h"

#include <fstream>
#include <sstream>

#include "description.h"
#include "platform.h"

namespace quillane::virtualcard {

namespace {
constexpr const char* descriptionVariable = "QUILLANE_VIRTUAL_CARD";
}  // namespace

LoadedCard loadCard() {
    const auto path = environmentValue(descriptionVariable);
    // An aliasing pointer around an empty one: it points at the sample but owns nothing, so it
    // never deletes it.
    if (!path || path->empty()) return {CardPtr(CardPtr{}, &sampleCard()), {}};
    std::ifstream file(*path, std::ios::binary);
    if (!file) return {nullptr, "cannot read " + *path};
    std::ostringstream text;
    text << file.rdbuf();
    auto parsed = parseDescription(text.str());
    if (!parsed.card) return {nullptr, *path + ": " + parsed.error};
    return {std::make_shared<const Card>(std::move(*parsed.card)), {}};
}

}  // namespace quillane::virtualcard
