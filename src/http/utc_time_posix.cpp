/*
 * Converts with gmtime_r, whose caller-owned result keeps concurrent calls apart.
 */
#include "http/utc_time.h"

namespace quillane::http {

std::tm toUtcTime(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    return parts;
}

}  // namespace quillane::http
