/*
 * Builds the report tree and writes it as JSON, as text for a terminal and as lines for the
 * channel, which it also reads back. The three writers walk the members recursively, in the order
 * they were added. decodeReport splits and checks each line, leaf makes a node from it, and
 * Builder puts the node in its place by depth. The line format is shared by appendEncoded,
 * appendEscaped, unescaped and decodeReport, so a change to one needs the others.
 */
#include "service/report.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "json/json_string.h"

namespace quillane::service {

// Each scalar keeps its finished spelling as a string, so that the writers need not convert it
// again; containers keep an empty one.
Report Report::text(std::string value) { return {Kind::text, std::move(value)}; }
Report Report::number(std::int64_t value) { return {Kind::number, std::to_string(value)}; }
Report Report::boolean(bool value) { return {Kind::boolean, value ? "true" : "false"}; }
Report Report::null() { return {Kind::null, "null"}; }
Report Report::object() { return {Kind::object, {}}; }
Report Report::list() { return {Kind::list, {}}; }

Report& Report::add(std::string key, Report value) {
    // Members are neither sorted nor merged: a key added twice appears twice.
    members_.push_back({kind_ == Kind::list ? std::string() : std::move(key), std::move(value)});
    return *this;
}

namespace {

void appendJson(std::string& out, const Report& report) {
    switch (report.kind()) {
        case Report::Kind::text: json::appendString(out, report.value()); return;
        case Report::Kind::number:
        case Report::Kind::boolean:
        // These spellings are valid JSON as they stand, so they go out without quotes.
        case Report::Kind::null: out += report.value(); return;
        case Report::Kind::object:
        case Report::Kind::list: break;
    }
    const bool object = report.kind() == Report::Kind::object;
    out += object ? '{' : '[';
    bool first = true;
    for (const Report::Member& member : report.members()) {
        if (!first) out += ',';
        first = false;
        if (object) {
            json::appendString(out, member.key);
            out += ':';
        }
        appendJson(out, member.value);
    }
    out += object ? '}' : ']';
}

// A text's controls and other unprintable bytes would garble a terminal: shown as \xNN.
void appendPrintable(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const char c : text) {
        // Through unsigned char, as a signed char would make bytes from 0x80 up negative and so
        // less than 0x20; UTF-8 text passes unchanged. An escape character (0x1b) comes out as
        // \x1b, and a line feed as \x0a, which keeps a member on its line.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        } else {
            out += c;
        }
    }
}

bool isScalar(const Report& report) { return report.kind() != Report::Kind::object && report.kind() != Report::Kind::list; }

void appendScalar(std::string& out, const Report& value) {
    appendPrintable(out, value.kind() == Report::Kind::null ? std::string_view("-") : std::string_view(value.value()));
}

// Writes the members only, not the node's own value, so a scalar at the root gives no text.
void appendText(std::string& out, const Report& report, std::size_t depth) {
    std::size_t item = 0;
    for (const Report::Member& member : report.members()) {
        out.append(depth * 2, ' ');
        if (report.kind() == Report::Kind::list) {
            out += std::to_string(++item);
        } else {
            appendPrintable(out, member.key);
        }
        out += ':';
        const Report& value = member.value;
        const auto& items = value.members();
        // Tested before the empty case, because a scalar has no members either and would be shown
        // as "(none)".
        if (isScalar(value)) {
            out += ' ';
            appendScalar(out, value);
        } else if (items.empty()) {
            out += " (none)";
        } else if (value.kind() == Report::Kind::list &&
                   std::all_of(items.begin(), items.end(), [](const auto& m) { return isScalar(m.value); })) {
            // A list of texts (flags, origins) on one line.
            for (std::size_t i = 0; i < items.size(); ++i) {
                out += i == 0 ? " " : ", ";
                appendScalar(out, items[i].value);
            }
        } else {
            out += '\n';
            // The nested members end their own lines, so the line feed below is skipped.
            appendText(out, value, depth + 1);
            continue;
        }
        out += '\n';
    }
}

// Tab ends a key and line feed ends a member on the channel, so neither may appear raw; the
// backslash is doubled to keep the escapes unambiguous.
void appendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

// Undoes appendEscaped. A backslash at the end, or before any other character than the three
// written there, makes the whole text invalid.
std::optional<std::string> unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

// A list "readers" holding one object with slot 1 gives the lines "0 l readers\t", "1 o \t" and "2
// n slot\t1", where \t is a real tab. The root has no line, so its kind is not carried: decoding
// starts from an object.
void appendEncoded(std::string& out, const Report& report, std::size_t depth) {
    for (const Report::Member& member : report.members()) {
        out += std::to_string(depth);
        out += ' ';
        out += static_cast<char>(member.value.kind());
        out += ' ';
        appendEscaped(out, member.key);
        out += '\t';
        appendEscaped(out, member.value.value());
        out += '\n';
        appendEncoded(out, member.value, depth + 1);
    }
}

// Deep enough for any report; a deeper one is not one this side made.
constexpr std::size_t maxDepth = 16;

std::optional<Report> leaf(char kind, std::string value) {
    // Kind has char as its fixed underlying type, so any byte may be cast; one that names no kind
    // matches no case and ends at the last return.
    switch (static_cast<Report::Kind>(kind)) {
        case Report::Kind::text: return Report::text(std::move(value));
        case Report::Kind::boolean:
            if (value != "true" && value != "false") return std::nullopt;
            return Report::boolean(value == "true");
        case Report::Kind::null: return Report::null();
        // Containers start empty and Builder fills them; a value on their line is ignored, as it
        // is for null.
        case Report::Kind::object: return Report::object();
        case Report::Kind::list: return Report::list();
        case Report::Kind::number: {
            std::int64_t number = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
            // The whole value must be a number that fits 64 bits: "12x" and an overflowing number
            // are refused.
            if (error != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
            return Report::number(number);
        }
    }
    return std::nullopt;
}

// Adds the member to the last open container at depth - 1, closing deeper ones.
struct Builder {
    // The containers from the root to the innermost open one: open[d] takes the members of depth
    // d.
    std::vector<std::pair<std::string, Report>> open{{std::string(), Report::object()}};

    bool add(std::size_t depth, std::string key, Report value) {
        // A level may not be skipped: right after a list at depth 0, two containers are open, so
        // depth 1 fits and depth 2 is refused.
        if (depth + 1 > open.size()) return false;
        while (open.size() > depth + 1) close();
        const bool container = value.kind() == Report::Kind::object || value.kind() == Report::Kind::list;
        if (container && open.size() < maxDepth) {
            // Kept open and not yet added to its parent, since the next lines may be its members.
            // It joins the parent when closed, which happens before the parent gets its next
            // member, so the order is kept.
            open.emplace_back(std::move(key), std::move(value));
            return true;
        }
        if (container) return false;
        open.back().second.add(std::move(key), std::move(value));
        return true;
    }
    void close() {
        // Moved out before pop_back destroys it; after that, back() is the parent.
        auto [key, value] = std::move(open.back());
        open.pop_back();
        open.back().second.add(std::move(key), std::move(value));
    }
    Report finish() {
        while (open.size() > 1) close();
        return std::move(open.front().second);
    }
};

}  // namespace

std::string toJson(const Report& report) {
    std::string out;
    appendJson(out, report);
    out += '\n';
    return out;
}

std::string toText(const Report& report) {
    std::string out;
    appendText(out, report, 0);
    return out;
}

std::string encodeReport(const Report& report) {
    std::string out;
    appendEncoded(out, report, 0);
    return out;
}

std::optional<Report> decodeReport(std::string_view encoded) {
    Builder builder;
    while (!encoded.empty()) {
        const std::size_t end = encoded.find('\n');
        // The last line needs its line feed too, so a form cut off within a line is refused. Empty
        // input gives an empty object.
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = encoded.substr(0, end);
        encoded.remove_prefix(end + 1);
        std::size_t depth = 0;
        const auto [afterDepth, error] = std::from_chars(line.data(), line.data() + line.size(), depth);
        const std::size_t at = afterDepth - line.data();
        // The length is tested before the two blanks and the kind between them are looked at.
        if (error != std::errc() || at + 3 > line.size() || line[at] != ' ' || line[at + 2] != ' ') return std::nullopt;
        const std::string_view rest = line.substr(at + 3);
        // The first tab is the separator, since one inside a key was escaped.
        const std::size_t tab = rest.find('\t');
        if (tab == std::string_view::npos) return std::nullopt;
        auto key = unescaped(rest.substr(0, tab));
        auto value = unescaped(rest.substr(tab + 1));
        if (!key || !value) return std::nullopt;
        auto member = leaf(line[at + 1], std::move(*value));
        if (!member || !builder.add(depth, std::move(*key), std::move(*member))) return std::nullopt;
    }
    return builder.finish();
}

}  // namespace quillane::service
