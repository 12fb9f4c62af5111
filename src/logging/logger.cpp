#include "logging/logger.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "logging/local_time.h"
#include "logging/printable.h"
#include "logging/stderr.h"
#include "text/utf8.h"

namespace quillane::logging {

namespace {

constexpr Level minimumLevel = Level::info;

std::string_view levelName(Level level) {
    switch (level) {
        case Level::panic: return "panic";
        case Level::fatal: return "fatal";
        case Level::error: return "error";
        case Level::warning: return "warning";
        case Level::info: return "info";
        case Level::debug: return "debug";
        case Level::trace: return "trace";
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

// Every entry of one second carries the same time text, and making it (local time conversion and
// formatting) is most of a short line's cost: about 5,000 of the 6,400 instructions of a "Status
// requested" line. So each thread makes the text once per second, without a lock.
void appendCachedTime(std::string& out, std::time_t now) {
    thread_local std::optional<std::time_t> second;
    thread_local std::string text;
    if (second != now) {
        text = quotedTime(now);
        second = now;
    }
    out += text;
}

// Everything after the time value: level, message, fields sorted by key, line feed.
void appendEntryRest(std::string& out, Level level, std::string_view msg, std::span<const Field> fields) {
    appendPair(out, "level", levelName(level));
    if (!msg.empty()) appendPair(out, "msg", msg);
    const auto byKey = [](const Field& a, const Field& b) { return a.key < b.key; };
    std::vector<Field> sorted;
    if (!std::is_sorted(fields.begin(), fields.end(), byKey)) {
        sorted.assign(fields.begin(), fields.end());
        std::stable_sort(sorted.begin(), sorted.end(), byKey);
        fields = sorted;
    }
    for (const Field& field : fields) appendPair(out, field.key, field.value);
    out += '\n';
}

std::size_t expectedLength(std::string_view msg, std::span<const Field> fields) {
    std::size_t size = 64 + msg.size();
    for (const Field& field : fields) size += field.key.size() + field.value.size() + 4;
    return size;
}

void writeLine(std::string_view line) {
    static std::mutex outputMutex;
    std::lock_guard lock(outputMutex);
    if (const auto failure = writeStandardError(line)) {
        // Most likely fails the same way; the line is lost either way and logging carries on.
        writeStandardError("Failed to write to log, " + *failure + "\n");
    }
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
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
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
    std::string line;
    line.reserve(expectedLength(msg, fields));
    line += "time=";
    line += quotedTime(when);
    appendEntryRest(line, level, msg, fields);
    return line;
}

void log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
    if (level > minimumLevel) return;
    std::string line;
    line.reserve(expectedLength(msg, fields));
    line += "time=";
    appendCachedTime(line, std::time(nullptr));
    appendEntryRest(line, level, msg, fields);
    writeLine(line);
    if (level == Level::fatal) std::_Exit(1);
}

void fatal(std::string_view msg, std::initializer_list<Field> fields) {
    log(Level::fatal, msg, fields);
    std::_Exit(1);  // log ends the process already; this tells the compiler
}

}  // namespace quillane::logging
