#include <sys/socket.h>
#include <sys/time.h>

#include "http/socket_options.h"

namespace quillane::http {

void setExclusiveListenerOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

void setReceiveTimeout(boost::asio::ip::tcp::socket& socket, int milliseconds) {
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace quillane::http
