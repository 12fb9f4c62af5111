#include "logging/local_time.h"

#include <time.h>

namespace quillane::logging {

std::optional<LocalTime> toLocalTime(std::time_t when) {
    LocalTime local{};
    if (localtime_s(&local.fields, &when) != 0) return std::nullopt;
    // Reading the local fields as if they were UTC gives the moment shifted by the offset in force.
    std::tm copy = local.fields;
    const std::time_t shifted = _mkgmtime(&copy);
    if (shifted == static_cast<std::time_t>(-1)) return std::nullopt;
    local.utcOffsetSeconds = static_cast<long>(shifted - when);
    return local;
}

}  // namespace quillane::logging
