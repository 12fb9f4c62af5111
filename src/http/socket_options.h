#pragma once
// Socket options that differ between platforms, each behind one plain function.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quillane::http {

// Makes a listener the only one on its port. On Linux that is SO_REUSEADDR (a restart is not
// refused by connections of the previous run in TIME_WAIT, a second listener still is); on Windows
// exclusive address use (no other process may bind the port beside it).
void setExclusiveListenerOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace quillane::http
