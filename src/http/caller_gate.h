#pragma once
// One connection's answer to "may this caller use the card?", asked of the system on the first
// request that touches the card and kept for the connection's life: the client's end, and so its
// owner, cannot change while it lasts.
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace quillane::http {

class CallerGate {
public:
    // Whether the caller at the other end of socket is the service's own (caller_owner.h). Looks
    // the caller up on the first call only; a refusal is logged then, once per connection.
    bool admits(const boost::asio::ip::tcp::socket& socket);

private:
    std::optional<bool> admitted_;
};

}  // namespace quillane::http
