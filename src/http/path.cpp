/*
 * Cleans request paths and splits them into decoded segments. Both functions cut at '/' while the
 * text is still escaped, so an escaped slash does not split a segment: decodeSegments turns
 * "/a%2Fb" into the single segment "a/b".
 */
#include "http/path.h"

#include <boost/container/small_vector.hpp>

namespace quillane::http {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends text to out with its escapes decoded; false when an escape is malformed.
bool appendDecoded(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the '%': "%4" fails as 0 + 2 >= 2, while "%41" gives 4 * 16 +
        // 1 = 65, an 'A'.
        if (i + 2 >= text.size()) return false;
        const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    // Segments are kept as views into path; ".." drops the last kept one, never above the root.
    boost::container::small_vector<std::string_view, 16> kept;
    std::size_t pos = 0;
    // pos may equal the size, for the empty segment after a final slash; the step to size + 1 then
    // ends the loop.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(pos, end - pos);
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!segment.empty() && segment != ".") {
            kept.push_back(segment);
        }
        pos = end + 1;
    }
    std::string cleaned;
    cleaned.reserve(path.size() + 1);
    for (const auto segment : kept) {
        cleaned += '/';
        cleaned += segment;
    }
    // The kept segments have lost the final slash, so it is put back: "/a/b/../" becomes "/a/",
    // and "/a/..", which keeps nothing, becomes "/".
    if (cleaned.empty() || (!path.empty() && path.back() == '/')) cleaned += '/';
    return cleaned;
}

std::optional<std::vector<std::string>> decodeSegments(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t pos = path.starts_with('/') ? 1 : 0;
    for (;;) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (!appendDecoded(path.substr(pos, end - pos), segments.emplace_back())) return std::nullopt;
        // Reached after at least one segment: "/" and an empty path both give one empty segment.
        if (end == path.size()) return segments;
        pos = end + 1;
    }
}

}  // namespace quillane::http
