#include "logging/printable.h"

#include <algorithm>

namespace quillane::logging {

bool isPrintable(char32_t rune) {
    if (rune < 0x80) return rune > 0x20 && rune < 0x7F;
    const auto ranges = printableRanges();
    // The first range whose end is not below the rune is the only one that can hold it.
    const auto found =
        std::lower_bound(ranges.begin(), ranges.end(), rune, [](const RuneRange& range, char32_t r) { return range.last < r; });
    return found != ranges.end() && found->first <= rune;
}

}  // namespace quillane::logging
