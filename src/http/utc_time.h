#pragma once
// The platform's UTC conversion.
#include <ctime>

namespace quillane::http {

// The moment's calendar fields in UTC; all zero when the platform cannot convert it.
std::tm toUtcTime(std::time_t when);

}  // namespace quillane::http
