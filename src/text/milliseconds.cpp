/*
 * Parses a comma-separated list element by element, all or nothing: one bad element discards the
 * values already read.
 */
#include "text/milliseconds.h"

#include <charconv>
#include <cstdlib>

namespace quillane::text {

std::vector<std::chrono::milliseconds> millisecondsList(std::string_view text) {
    std::vector<std::chrono::milliseconds> values;
    for (;;) {
        long value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars accepts a minus sign, so "-5" is refused here by its value; blanks, "+" and
        // overflow set ec.
        if (ec != std::errc() || value <= 0) return {};
        values.emplace_back(value);
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (text.empty()) return values;
        if (!text.starts_with(',')) return {};
        // Another number must follow the comma: "300," fails on the next pass.
        text.remove_prefix(1);
    }
}

std::vector<std::chrono::milliseconds> millisecondsSetting(const char* variable) {
    const char* setting = std::getenv(variable);
    return setting == nullptr ? std::vector<std::chrono::milliseconds>() : millisecondsList(setting);
}

}  // namespace quillane::text
