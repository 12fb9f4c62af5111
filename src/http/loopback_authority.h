#pragma once
// The authorities (host and port, as a Host field or an absolute-form target writes them) that name
// this service: its loopback names with its port. A page on a rebound DNS name cannot send them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillane::http {

class LoopbackAuthority {
public:
    explicit LoopbackAuthority(std::uint16_t port);
    // Whether authority names the service; a host name is case-insensitive.
    bool names(std::string_view authority) const;

private:
    std::vector<std::string> names_;  // lower case
};

}  // namespace quillane::http
