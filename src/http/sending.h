#pragma once
// Sending an answer, or a piece of a stream, on a connection's non-blocking socket.
#include <chrono>
#include <string_view>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "http/budgets.h"
#include "http/deadlines.h"

namespace quillane::http {

// Sends wire. What the socket takes at once costs nothing; what it cannot take waits for the
// client within the write limit (the watch closes the socket after it), the whole of wire charged
// to answers meanwhile. When answers cannot hold it, the rest is not sent: ec says no buffer
// space, and the log says why. ec is also set when the client has gone.
boost::asio::awaitable<void> sendHeld(boost::asio::ip::tcp::socket& socket, std::string_view wire, Deadlines::Watch& watch,
                                      std::chrono::milliseconds writeLimit, Budget& answers, boost::system::error_code& ec);

}  // namespace quillane::http
