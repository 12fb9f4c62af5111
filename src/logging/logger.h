#pragma once
// The process-wide levelled logger. One entry becomes one logfmt line on standard error:
//   time="2026-12-15T06:01:02+01:00" level=info msg="Status requested" key=value ...
// The line is formatted outside the logger's lock and written with one write under it, so lines of
// concurrent requests never mix. Entries below info are dropped. A line that cannot be written is
// lost (after one "Failed to write to log, ..." attempt) and nothing else changes.
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace quillane::logging {

enum class Level { panic, fatal, error, warning, info, debug, trace };

struct Field {
    std::string_view key;
    std::string_view value;
};

// Formats one entry as a whole line, line feed included. Fields are written sorted by key.
std::string formatEntry(std::time_t when, Level level, std::string_view msg, std::span<const Field> fields);

// Appends a value bare or quoted by the logfmt quoting rules.
void appendValue(std::string& out, std::string_view value);

// The moment in the local time zone, RFC 3339 to the second: 2026-12-15T06:01:02+01:00 or ...Z.
std::string formatTime(std::time_t when);

void log(Level level, std::string_view msg, std::initializer_list<Field> fields = {});
inline void info(std::string_view msg, std::initializer_list<Field> fields = {}) { log(Level::info, msg, fields); }
inline void error(std::string_view msg, std::initializer_list<Field> fields = {}) { log(Level::error, msg, fields); }
// Writes the entry, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view msg, std::initializer_list<Field> fields = {});

}  // namespace quillane::logging
