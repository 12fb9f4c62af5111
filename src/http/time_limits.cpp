#include "http/time_limits.h"

#include "text/milliseconds.h"

namespace quillane::http {

TimeLimits timeLimits() {
    std::vector<std::chrono::milliseconds> values = text::millisecondsSetting("QUILLANE_TEST_TIME_LIMITS");
    if (values.size() == 4) values.push_back(values[1]);  // the body limit is the idle one
    if (values.size() != 5) return {};
    return {values[0], values[1], values[2], values[3], values[4]};
}

}  // namespace quillane::http
