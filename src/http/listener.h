#pragma once
// The service's listeners: loopback only, and accepting for as long as the listener is usable.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quillane::http {

// Opens a listener on 127.0.0.1:port and, where the system has IPv6, on [::1]:port (IPv6 only).
// Returns the error text ("listen tcp 127.0.0.1:4001: bind: ...") when either cannot be opened.
struct Listeners {
    std::vector<boost::asio::ip::tcp::acceptor> acceptors;
    std::optional<std::string> error;
};
Listeners openListeners(boost::asio::io_context& io, std::uint16_t port);

// Accepts connections and hands each to serve, on the acceptor's event loop. Out of descriptors,
// makeRoom is asked to close a connection (an idle one), and accepting goes on at once when it did.
// Every other failure is retried after a growing pause (each kind logged once) until one says the
// listener is unusable; returns that one's text ("accept tcp 127.0.0.1:4001: ...").
boost::asio::awaitable<std::string> acceptConnections(boost::asio::ip::tcp::acceptor& acceptor,
                                                      std::function<void(boost::asio::ip::tcp::socket)> serve,
                                                      std::function<bool()> makeRoom);

}  // namespace quillane::http
