/*
 * Turns allow-list entries into the text browsers send as Origin, and decides by it whether a
 * request is served. originOfEntry normalises case, a trailing slash and the default port, so that
 * allows can compare whole strings. The constructor does not repeat this: an entry passed in with
 * a capital or a default port would match no browser's Origin.
 */
#include "http/origin_policy.h"

#include <algorithm>
#include <charconv>

#include "text/ascii.h"

namespace quillane::http {
namespace {

using text::lowerCase;
using text::trimmed;

// prefix must be in lower case, as only text is lowered.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lowerCase(text.substr(0, prefix.size())) == prefix;
}

// A DNS name or IPv4 address as browsers serialise it: lower-case labels, none empty.
bool isNameHost(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
}

// "[...]" holding an IPv6 address's characters.
bool isBracketedHost(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    return host.find(':') != std::string_view::npos && std::all_of(host.begin(), host.end(), [](char c) {
               return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.';
           });
}

}  // namespace

std::optional<std::string> originOfEntry(std::string_view entry) {
    entry = trimmed(entry);
    std::string_view scheme;
    unsigned defaultPort = 0;
    if (startsWithNoCase(entry, "https://")) {
        scheme = "https://";
        defaultPort = 443;
    } else if (startsWithNoCase(entry, "http://")) {
        scheme = "http://";
        defaultPort = 80;
    } else {
        return std::nullopt;
    }
    std::string_view authority = entry.substr(scheme.size());
    if (authority.ends_with('/')) authority.remove_suffix(1);  // "https://site/" names the same origin
    // The port's colon is looked for from the closing bracket on, as an IPv6 address has colons of
    // its own: in "[::1]:8080" the bracket is at 4 and the colon at 5.
    const std::size_t bracketEnd = authority.starts_with('[') ? authority.find(']') : 0;
    if (bracketEnd == std::string_view::npos) return std::nullopt;
    const std::size_t colon = authority.find(':', bracketEnd);
    const std::string host = lowerCase(authority.substr(0, colon));
    // A path, query or user left in the host part is refused here, since neither check admits '/',
    // '?' or '@'.
    if (!isNameHost(host) && !isBracketedHost(host)) return std::nullopt;
    std::string origin = std::string(scheme) + host;
    if (colon == std::string_view::npos) return origin;
    const std::string_view portText = authority.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The whole text must be a number: an empty port, "*" and "80/a" are refused.
    if (ec != std::errc() || end != portText.data() + portText.size() || portText.size() > 5 || port == 0 || port > 65535) {
        return std::nullopt;
    }
    if (port != defaultPort) origin += ":" + std::to_string(port);
    return origin;
}

OriginPolicy::OriginPolicy(std::vector<std::string> origins, std::uint16_t port, std::string refusal)
    : hasList_(true), origins_(std::move(origins)), loopback_(port), refusal_(std::move(refusal)) {}

bool OriginPolicy::allows(const RequestSource& source) const {
    if (!hasList_) return true;
    // An Origin decides alone, whatever the Host says; an empty one matches nothing originOfEntry
    // gives.
    if (source.origin) return std::find(origins_.begin(), origins_.end(), *source.origin) != origins_.end();
    // "none": the user's own navigation (the address bar, a bookmark); any other value: a page.
    if (source.fetchSite && *source.fetchSite != "none") return false;
    return loopback_.names(source.host);
}

}  // namespace quillane::http
