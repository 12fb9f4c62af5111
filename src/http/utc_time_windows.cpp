/*
 * Converts with the Windows gmtime_s, which takes the destination first.
 */
#include "http/utc_time.h"

#include <time.h>

namespace quillane::http {

std::tm toUtcTime(std::time_t when) {
    std::tm parts{};
    gmtime_s(&parts, &when);
    return parts;
}

}  // namespace quillane::http
