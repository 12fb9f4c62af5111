#include "http/router.h"

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "http/server_answers.h"
#include "text/ascii.h"

namespace quillane::http {
namespace {

using Segments = boost::container::small_vector<std::string, 4>;
using KeptSegments = boost::container::small_vector<std::string_view, 16>;

using text::hexValue;

// Appends text to out with its escapes decoded; false when an escape is malformed.
bool appendDecoded(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

enum class PathForm { malformed, clean, unclean };

// The one look at an absolute path: its segments decoded ("/a/b%20c/" gives "a", "b c", ""), and
// the escaped segments that its cleaned form keeps. A clean path has no "." or ".." segment and no
// empty one but after a trailing slash.
PathForm examinePath(std::string_view path, Segments& decoded, KeptSegments& kept) {
    bool clean = true;
    std::size_t pos = path.starts_with('/') ? 1 : 0;
    for (;;) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(pos, end - pos);
        if (!appendDecoded(segment, decoded.emplace_back())) return PathForm::malformed;
        const bool last = end == path.size();
        if (segment == "..") {
            clean = false;
            if (!kept.empty()) kept.pop_back();  // never above the root
        } else if (segment == ".") {
            clean = false;
        } else if (segment.empty()) {
            clean = clean && last;
        } else {
            kept.push_back(segment);
        }
        if (last) return clean ? PathForm::clean : PathForm::unclean;
        pos = end + 1;
    }
}

// The path and query of an origin-form target, or of an absolute-form one that names this service
// (where an empty path, as in "http://localhost:4001?q", means "/"); nothing for any other target.
std::optional<std::string_view> pathAndQueryOf(std::string_view target, const LoopbackAuthority& own) {
    if (target.starts_with('/')) return target;
    constexpr std::string_view scheme = "http://";
    if (target.size() < scheme.size() || text::lowerCase(target.substr(0, scheme.size())) != scheme) return std::nullopt;
    target.remove_prefix(scheme.size());
    const std::size_t authorityEnd = std::min(target.find_first_of("/?"), target.size());
    if (!own.names(target.substr(0, authorityEnd))) return std::nullopt;
    return target.substr(authorityEnd);
}

// Escapes every byte that is not visible ASCII, and the backslash, which browsers read as a slash.
void appendLocationText(std::string& location, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F && c != '\\') {
            location += c;
        } else {
            location += '%';
            location += hex[byte >> 4];
            location += hex[byte & 0x0F];
        }
    }
}

// The cleaned path, which always starts with "/" and keeps a trailing slash, and the query.
std::string cleanedLocation(const KeptSegments& kept, bool trailingSlash, std::string_view query) {
    std::string location;
    for (const auto segment : kept) {
        location += '/';
        appendLocationText(location, segment);
    }
    if (location.empty() || trailingSlash) location += '/';
    if (!query.empty()) {
        location += '?';
        appendLocationText(location, query);
    }
    return location;
}

}  // namespace

Router::Router(Route catchAll, std::uint16_t port, Answer otherUser, OriginPolicy origins)
    : catchAll_(std::move(catchAll)), own_(port), otherUser_(std::move(otherUser)), origins_(std::move(origins)) {}

void Router::handle(std::string_view pattern, Route route) {
    Segments decoded;
    KeptSegments kept;
    examinePath(pattern, decoded, kept);
    entries_.push_back({{decoded.begin(), decoded.end()}, std::move(route)});
}

Routing Router::route(const RoutedRequest& request) const {
    if (!origins_.allows(request.source)) return forbidden(origins_.refusal());
    if (request.target == "*") return request.method == "OPTIONS" ? asteriskOptions() : badRequest();
    const auto pathAndQuery = pathAndQueryOf(request.target, own_);
    if (!pathAndQuery) return badRequest();
    const std::size_t queryStart = pathAndQuery->find('?');
    std::string_view path = pathAndQuery->substr(0, queryStart);
    if (path.empty()) path = "/";
    Segments decoded;
    KeptSegments kept;
    switch (examinePath(path, decoded, kept)) {
        case PathForm::malformed: return badRequest();
        case PathForm::unclean: {
            const std::string_view query = queryStart == std::string_view::npos ? "" : pathAndQuery->substr(queryStart + 1);
            return redirect(cleanedLocation(kept, path.ends_with('/'), query));
        }
        case PathForm::clean: break;
    }
    for (const auto& entry : entries_) {
        if (std::equal(entry.segments.begin(), entry.segments.end(), decoded.begin(), decoded.end())) return &entry.route;
    }
    return &catchAll_;
}

}  // namespace quillane::http
