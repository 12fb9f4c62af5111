#pragma once
// The process-wide logger. One entry becomes one logfmt line on standard error:
//   time="2026-12-15T06:01:02+01:00" level=info msg="Status requested" key=value ...
// The line is formatted by the calling thread. When standard error is a file or the null device,
// the caller writes it at once, under a lock, so lines of concurrent requests never mix. Anything
// else may stall (a pipe nobody reads, a paused terminal, a full socket to a journal): there the
// line is handed to a writer thread of the logger's own, which never holds up the caller.
// The queue to the writer is bounded: once it is full, lines are dropped and counted until the writer
// has emptied it, and the next line is preceded by one "Log lines dropped" entry with the count. A line that
// cannot be written is lost (after one "Failed to write to log, ..." attempt) and nothing else
// changes. The logger never lets a closed standard error pipe raise SIGPIPE (see stderr.h).
#include <chrono>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace quillane::logging {

enum class Level { fatal, error, info };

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

// Queues an entry stamped with the current time. A fatal entry is fatal() itself.
void log(Level level, std::string_view msg, std::initializer_list<Field> fields = {});
inline void info(std::string_view msg, std::initializer_list<Field> fields = {}) { log(Level::info, msg, fields); }
inline void error(std::string_view msg, std::initializer_list<Field> fields = {}) { log(Level::error, msg, fields); }
// Queues the entry whatever the queue holds, waits until it is written (at most fatalWait, for a
// standard error that takes nothing), then ends the process with exit status 1: nothing else runs.
[[noreturn]] void fatal(std::string_view msg, std::initializer_list<Field> fields = {});
constexpr std::chrono::seconds fatalWait{5};

// Waits until every line queued before the call has been written or given up, at most limit.
// Returns whether they all were. The process's normal exit (std::exit) waits this way for fatalWait.
bool flush(std::chrono::milliseconds limit = fatalWait);

// Bounds of the queue to the writer: a line that would pass either is dropped, unless the queue is
// empty (a line of any length is written when nothing waits before it).
constexpr std::size_t queuedLinesLimit = 1024;
constexpr std::size_t queuedBytesLimit = std::size_t{128} << 10;

}  // namespace quillane::logging
