#pragma once
// Which web origins may use the service, as the computer's administrator decides. Without a list
// every origin may ("Access-Control-Allow-Origin: *"). With one, a request is served only when its
// Origin is on the list or, without an Origin, when it comes from a local program: its Host is the
// service's loopback name, which a page on a rebound DNS name cannot send, and it does not say that
// a web page sent it (browsers send no Origin on a plain GET such as an image's, but they mark it
// with Sec-Fetch-Site).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/loopback_authority.h"

namespace quillane::http {

// An allow-list entry written as browsers write an Origin field: "http://" or "https://", the host
// in lower case (a name, an IPv4 address or a bracketed IPv6 address), and the port unless it is
// the scheme's default; no path, query, user or trailing slash. Blanks around the entry are
// ignored. Nothing when the text is not an exact origin (patterns included).
std::optional<std::string> originOfEntry(std::string_view entry);

// What a request says of where it comes from.
struct RequestSource {
    std::optional<std::string_view> origin;     // the Origin field; nothing when absent
    std::string_view host;                      // the Host field
    std::optional<std::string_view> fetchSite;  // the Sec-Fetch-Site field; nothing when absent
};

class OriginPolicy {
public:
    // No list: every request is served.
    OriginPolicy() = default;
    // A list, which may be empty: origins are as originOfEntry gives them; port is the service's,
    // which the loopback Host names carry; refusal is the body of every refused request's answer.
    OriginPolicy(std::vector<std::string> origins, std::uint16_t port, std::string refusal);

    bool hasList() const { return hasList_; }
    // Whether a request from there is served.
    bool allows(const RequestSource& source) const;
    const std::string& refusal() const { return refusal_; }

private:
    bool hasList_ = false;
    std::vector<std::string> origins_;
    LoopbackAuthority loopback_{0};
    std::string refusal_;
};

}  // namespace quillane::http
