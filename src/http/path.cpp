#include "http/path.h"

namespace quillane::http {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace

bool hasValidEscapes(std::string_view text) { return percentDecode(text).has_value(); }

std::string cleanPath(std::string_view path) {
    // Segments are kept as views into path; ".." drops the last kept one, never above the root.
    std::vector<std::string_view> kept;
    std::size_t pos = 0;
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
    if (cleaned.empty() || (!path.empty() && path.back() == '/')) cleaned += '/';
    return cleaned;
}

std::optional<std::vector<std::string>> decodeSegments(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t pos = path.starts_with('/') ? 1 : 0;
    while (true) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        auto segment = percentDecode(path.substr(pos, end - pos));
        if (!segment) return std::nullopt;
        segments.push_back(std::move(*segment));
        if (end == path.size()) break;
        pos = end + 1;
    }
    return segments;
}

}  // namespace quillane::http
