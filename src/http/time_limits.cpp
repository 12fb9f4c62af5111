#include "http/time_limits.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace quillane::http {

TimeLimits timeLimits() {
    TimeLimits limits;
    const char* setting = std::getenv("QUILLANE_TEST_TIME_LIMITS");
    if (setting == nullptr) return limits;
    std::string_view text(setting);
    std::array<long, 4> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), values[i]);
        if (ec != std::errc() || values[i] <= 0) return limits;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (i + 1 < values.size()) {
            if (!text.starts_with(',')) return limits;
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return limits;
    using std::chrono::milliseconds;
    return {milliseconds(values[0]), milliseconds(values[1]), milliseconds(values[2]), milliseconds(values[3])};
}

}  // namespace quillane::http
