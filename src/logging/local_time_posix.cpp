/*
 * Gets fields and offset from one localtime_r call.
 */
#include "logging/local_time.h"

namespace quillane::logging {

std::optional<LocalTime> toLocalTime(std::time_t when) {
    LocalTime local{};
    if (localtime_r(&when, &local.fields) == nullptr) return std::nullopt;
    // Already includes daylight saving: 7200 for +02:00.
    local.utcOffsetSeconds = local.fields.tm_gmtoff;
    return local;
}

}  // namespace quillane::logging
