#pragma once
// The process-wide levelled logger. One entry becomes one logfmt line on standard error:
//   time="2026-12-15T06:01:02+01:00" level=info msg="Status requested" key=value ...
// The line is formatted outside the logger's lock and written with one write under it, so lines of
// concurrent requests never mix. Entries below info are dropped. A line that cannot be written is
// lost (after one "Failed to write to log, ..." attempt) and nothing else changes.
// The logger never lets a closed standard error pipe raise SIGPIPE (see stderr.h).
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace quillane::logging {

// Most severe first. The system writes info, error and fatal; panic exists only as a name.
enum class Level { panic, fatal, error, warning, info, debug, trace };

struct Field {
    std::string_view key;
    std::string_view value;
};

// Formats one entry as a whole line, line feed included: time, level, msg (left out when empty),
// then the fields sorted by key in ascending byte order (fields with equal keys keep their order).
std::string formatEntry(std::time_t when, Level level, std::string_view msg, std::span<const Field> fields);

// Appends a value bare or quoted by the logfmt quoting rules: bare when empty or made only of ASCII
// letters, digits and - . _ / @ ^ +; otherwise quoted, escaping quotes, backslashes, controls,
// bytes that are not UTF-8 (\xNN) and characters outside Unicode categories L, M, N, P, S other
// than the blank (\uNNNN, \UNNNNNNNN).
void appendValue(std::string& out, std::string_view value);

// The moment in the local time zone, RFC 3339 to the second: 2026-12-15T06:01:02+01:00 or ...Z.
// Empty when the platform cannot convert the moment.
std::string formatTime(std::time_t when);

// Writes an entry stamped with the current time, unless its level is below info. A fatal entry
// ends the process with exit status 1 right after its line, whether the line could be written or not.
void log(Level level, std::string_view msg, std::initializer_list<Field> fields = {});
inline void info(std::string_view msg, std::initializer_list<Field> fields = {}) { log(Level::info, msg, fields); }
inline void error(std::string_view msg, std::initializer_list<Field> fields = {}) { log(Level::error, msg, fields); }
// Writes the entry, then ends the process with exit status 1: nothing else runs first.
[[noreturn]] void fatal(std::string_view msg, std::initializer_list<Field> fields = {});

}  // namespace quillane::logging
