#pragma once
// Socket options that differ between platforms, each behind one plain function.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quillane::http {

// Makes a listener the only one on its port. On Linux that is SO_REUSEADDR (a restart is not
// refused by connections of the previous run in TIME_WAIT, a second listener still is); on Windows
// exclusive address use (no other process may bind the port beside it).
void setExclusiveListenerOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Turns Nagle's algorithm off for the listener's connections, so that every answer leaves at once.
// Where accepted sockets inherit the option (Linux) it is set once on the listener and
// setConnectionNoDelay does nothing, saving a system call per connection; elsewhere
// setConnectionNoDelay sets it on each connection. Best effort: a refusal changes only timing.
void setListenerNoDelay(boost::asio::ip::tcp::acceptor& acceptor);
void setConnectionNoDelay(boost::asio::ip::tcp::socket& socket);

}  // namespace quillane::http
