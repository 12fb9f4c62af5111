#include "logging/logger.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/local_time.h"
#include "logging/printable.h"
#include "logging/stderr.h"
#include "text/per_second.h"
#include "text/utf8.h"

namespace quillane::logging {

namespace {

std::string_view levelName(Level level) {
    switch (level) {
        case Level::fatal: return "fatal";
        case Level::error: return "error";
        case Level::info: return "info";
    }
    return "unknown";
}

// The bytes a value may hold and still be written bare: ASCII letters, digits and - . _ / @ ^ +.
constexpr std::array<bool, 256> bareBytes = [] {
    std::array<bool, 256> bare{};
    for (int c = 0; c < 256; ++c) {
        bare[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("-._/@^+").find(static_cast<char>(c)) != std::string_view::npos;
    }
    return bare;
}();

bool isBare(char c) { return bareBytes[static_cast<unsigned char>(c)]; }

// The bytes that stand as they are inside quotes: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> plainBytes = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
}();

bool isPlainInQuotes(char c) { return plainBytes[static_cast<unsigned char>(c)]; }

void appendHex(std::string& out, std::uint32_t value, int digits) {
    constexpr char hexDigits[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xF];
}

void appendQuotedAscii(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
    }
    if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        appendHex(out, c, 2);
    } else {
        out += static_cast<char>(c);
    }
}

void appendRuneEscape(std::string& out, char32_t rune) {
    if (rune <= 0xFFFF) {
        out += "\\u";
        appendHex(out, rune, 4);
    } else {
        out += "\\U";
        appendHex(out, rune, 8);
    }
}

// Appends the character that starts at value[pos] inside quotes; returns the bytes it took.
std::size_t appendQuotedCharacter(std::string& out, std::string_view value, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(value[pos]);
    if (lead < 0x80) {
        appendQuotedAscii(out, lead);
        return 1;
    }
    const text::DecodedRune decoded = text::decodeRune(value, pos);
    if (!decoded.valid) {
        out += "\\x";
        appendHex(out, lead, 2);
    } else if (isPrintable(decoded.rune)) {
        out += value.substr(pos, decoded.length);
    } else {
        appendRuneEscape(out, decoded.rune);
    }
    return decoded.length;
}

void appendPair(std::string& out, std::string_view key, std::string_view value) {
    out += ' ';
    out += key;
    out += '=';
    appendValue(out, value);
}

std::string quotedTime(std::time_t when) {
    std::string quoted;
    appendValue(quoted, formatTime(when));
    return quoted;
}

// The whole line: time, level, message, fields sorted by key, line feed.
std::string entryLine(std::string_view quotedTime, Level level, std::string_view msg, std::span<const Field> fields) {
    std::size_t expected = 64 + msg.size();
    for (const Field& field : fields) expected += field.key.size() + field.value.size() + 4;
    std::string line;
    line.reserve(expected);
    line += "time=";
    line += quotedTime;
    appendPair(line, "level", levelName(level));
    if (!msg.empty()) appendPair(line, "msg", msg);
    const auto byKey = [](const Field& a, const Field& b) { return a.key < b.key; };
    std::vector<Field> sorted;
    if (!std::is_sorted(fields.begin(), fields.end(), byKey)) {
        sorted.assign(fields.begin(), fields.end());
        std::stable_sort(sorted.begin(), sorted.end(), byKey);
        fields = sorted;
    }
    for (const Field& field : fields) appendPair(line, field.key, field.value);
    line += '\n';
    return line;
}

// A line stamped with the current second, whose time text every line of that second shares.
std::string lineNow(Level level, std::string_view msg, std::span<const Field> fields) {
    return entryLine(text::perSecond<quotedTime>(std::time(nullptr)), level, msg, fields);
}

void writeLine(std::string_view line) {
    if (const auto failure = writeStandardError(line)) {
        // Most likely fails the same way; the line is lost either way and logging carries on.
        writeStandardError("Failed to write to log, " + *failure + "\n");
    }
}

// The lines on their way to standard error, and the thread that writes them. Made on the first line
// and never destroyed: the writer may still be in a write when the process ends.
class LineQueue {
public:
    // Writes the line at once where standard error never stalls. Otherwise queues the line, or
    // drops and counts it when the queue is full and mayDrop. Once lines were dropped, every line
    // is, until the writer has emptied the queue: the log moves again, and the count goes first.
    void push(std::string line, bool mayDrop) {
        std::unique_lock lock(mutex_);
        if (writesInPlace()) {  // held across the write, so lines of concurrent callers stay whole and in order
            writeLine(line);
            return;
        }
        if (!startWriterOnce()) {  // no thread to be had: the caller writes, as it must wait anyway
            lock.unlock();
            writeLine(line);
            return;
        }
        const bool full = lines_.size() >= queuedLinesLimit || bytes_ + line.size() > queuedBytesLimit;
        if (mayDrop && bytes_ > 0 && (full || dropped_ > 0)) {
            ++dropped_;
            return;
        }
        if (dropped_ > 0) {
            const std::string count = std::to_string(dropped_);
            const Field countField[] = {{"count", count}};
            enqueue(lineNow(Level::error, "Log lines dropped", countField));
            dropped_ = 0;
        }
        enqueue(std::move(line));
    }

    bool flush(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = queued_;
        return done_.wait_for(lock, limit, [&] { return written_ >= target; });
    }

private:
    void enqueue(std::string line) {
        bytes_ += line.size();
        lines_.push_back(std::move(line));
        ++queued_;
        if (lines_.size() == 1) ready_.notify_one();  // the writer waits only for an empty queue
    }

    // Whether standard error is a file or the null device, known from the first line on. Then the
    // caller writes: a write there costs less than waking the writer, and each line is in the file
    // by the time the caller answers whatever the line is about.
    bool writesInPlace() {
        if (!inPlace_) inPlace_ = standardErrorNeverStalls();
        return *inPlace_;
    }

    // Whether the writer runs; a thread that cannot be made now is tried again at the next line.
    bool startWriterOnce() {
        if (writerStarted_) return true;
        try {
            std::thread([this] { writeForever(); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        writerStarted_ = true;
        std::atexit([] { logging::flush(fatalWait); });
        return true;
    }

    void writeForever() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return !lines_.empty(); });
            // All that was queued meanwhile goes in one write.
            std::deque<std::string> taken;
            taken.swap(lines_);
            lock.unlock();
            std::string batch;
            for (const std::string& line : taken) batch += line;
            writeLine(batch);
            lock.lock();
            bytes_ -= batch.size();
            written_ += taken.size();
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;  // a line was queued
    std::condition_variable done_;   // a line was written or given up
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;      // of the queued lines and those being written
    std::uint64_t queued_ = 0;   // lines queued so far
    std::uint64_t written_ = 0;  // lines written or given up so far
    std::uint64_t dropped_ = 0;  // since the queue was last empty
    bool writerStarted_ = false;
    std::optional<bool> inPlace_;
};

// The queue of this process. A forked child starts a queue of its own: the parent's writer thread
// is not in the child, and the parent's lock may have been held at the fork.
std::atomic<LineQueue*> currentQueue{nullptr};

LineQueue& lineQueue() {
    static const bool made = [] {
        currentQueue = new LineQueue;
        runInForkChildren([] { currentQueue = new LineQueue; });
        return true;
    }();
    (void)made;
    return *currentQueue.load();
}

}  // namespace

void appendValue(std::string& out, std::string_view value) {
    if (std::all_of(value.begin(), value.end(), isBare)) {
        out += value;
        return;
    }
    out += '"';
    for (std::size_t pos = 0; pos < value.size();) {
        // Printable ASCII other than the quote and the backslash stands as it is: copied a run at a time.
        const std::size_t run = std::find_if_not(value.begin() + pos, value.end(), isPlainInQuotes) - value.begin();
        out.append(value, pos, run - pos);
        pos = run;
        if (pos == value.size()) break;
        if (value[pos] == '"' || value[pos] == '\\') {  // the common escapes of a JSON document, inline
            const char escaped[2] = {'\\', value[pos]};
            out.append(escaped, 2);
            ++pos;
        } else {
            pos += appendQuotedCharacter(out, value, pos);
        }
    }
    out += '"';
}

std::string formatTime(std::time_t when) {
    const std::optional<LocalTime> local = toLocalTime(when);
    if (!local) return {};
    const std::tm& t = local->fields;
    char text[80];  // room for any int fields, though real years have four digits
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    std::string formatted = text;
    const long offset = local->utcOffsetSeconds;
    if (offset == 0) return formatted + 'Z';
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    formatted += offset < 0 ? '-' : '+';
    formatted += static_cast<char>('0' + minutes / 600 % 10);
    formatted += static_cast<char>('0' + minutes / 60 % 10);
    formatted += ':';
    formatted += static_cast<char>('0' + minutes % 60 / 10);
    formatted += static_cast<char>('0' + minutes % 10);
    return formatted;
}

std::string formatEntry(std::time_t when, Level level, std::string_view msg, std::span<const Field> fields) {
    return entryLine(quotedTime(when), level, msg, fields);
}

void log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
    if (level == Level::fatal) fatal(msg, fields);
    lineQueue().push(lineNow(level, msg, fields), true);
}

void fatal(std::string_view msg, std::initializer_list<Field> fields) {
    lineQueue().push(lineNow(Level::fatal, msg, fields), false);
    lineQueue().flush(fatalWait);
    std::_Exit(1);
}

bool flush(std::chrono::milliseconds limit) { return lineQueue().flush(limit); }

}  // namespace quillane::logging
