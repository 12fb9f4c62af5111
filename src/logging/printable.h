#pragma once
// Which characters the log formatter may write unescaped inside a quoted value.
#include <span>

namespace quillane::logging {

struct RuneRange {
    char32_t first;
    char32_t last;  // inclusive
};

// The code points of Unicode general categories L, M, N, P and S (letters, marks, numbers,
// punctuation, symbols), as sorted, disjoint, non-adjacent ranges. Generated into
// printable_table.cpp by scripts/gen-unicode-print-table.
std::span<const RuneRange> printableRanges();

// True when the rune is a letter, mark, number, punctuation or symbol. Separators (the ASCII blank
// included), controls, format characters, private use and unassigned code points are not.
bool isPrintable(char32_t rune);

}  // namespace quillane::logging
