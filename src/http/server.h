#pragma once
// The HTTP/1.1 server: loopback listeners, one worker per connection, the router's path policy.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"

namespace quillane::http {

// Opens a listener on 127.0.0.1:port and, where the system has IPv6, on [::1]:port (IPv6 only).
// Returns the error text ("listen tcp 127.0.0.1:4001: bind: ...") when either cannot be opened.
struct Listeners {
    std::vector<boost::asio::ip::tcp::acceptor> acceptors;
    std::optional<std::string> error;
};
Listeners openListeners(boost::asio::io_context& io, std::uint16_t port);

// Serves until accepting fails for good; returns that failure's text. Never returns otherwise.
std::string listenAndServe(std::uint16_t port, const Router& router);

// Serves requests on one connection until it closes or a request ends it.
void serveConnection(boost::asio::ip::tcp::socket socket, const Router& router);

}  // namespace quillane::http
