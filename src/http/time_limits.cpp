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
    std::array<long, 5> values{};
    std::size_t count = 0;  // numbers read
    for (;;) {
        if (count == values.size()) return limits;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), values[count]);
        if (ec != std::errc() || values[count] <= 0) return limits;
        ++count;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (text.empty()) break;
        if (!text.starts_with(',')) return limits;
        text.remove_prefix(1);
    }
    if (count < 4) return limits;
    if (count == 4) values[4] = values[1];
    using std::chrono::milliseconds;
    return {milliseconds(values[0]), milliseconds(values[1]), milliseconds(values[2]), milliseconds(values[3]),
            milliseconds(values[4])};
}

}  // namespace quillane::http
