#pragma once
// The platform's local time conversion, with the zone offset that std::tm does not carry portably.
#include <ctime>
#include <optional>

namespace quillane::logging {

struct LocalTime {
    std::tm fields;
    long utcOffsetSeconds;  // local time minus UTC: positive east of Greenwich
};

// The moment in the process's local time zone; empty when the platform cannot convert it.
std::optional<LocalTime> toLocalTime(std::time_t when);

}  // namespace quillane::logging
