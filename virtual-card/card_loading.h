#pragma once
// The card the module presents: the sample card, or the one the file that QUILLANE_VIRTUAL_CARD
// names describes, read afresh whenever the module loads it.
#include <memory>
#include <string>

#include "card.h"

namespace quillane::virtualcard {

using CardPtr = std::shared_ptr<const Card>;

struct LoadedCard {
    CardPtr card;       // null when the description cannot be read or parsed
    std::string error;  // "<path>: line N: <what>" or "cannot read <path>"
};

// The card as the environment describes it now.
LoadedCard loadCard();

}  // namespace quillane::virtualcard
