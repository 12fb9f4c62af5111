#include "http/socket_options.h"

namespace quillane::http {
namespace {

#ifdef __linux__
constexpr bool connectionsInheritNoDelay = true;
#else
constexpr bool connectionsInheritNoDelay = false;
#endif

}  // namespace

void setExclusiveListenerOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

void setListenerNoDelay(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code ignored;
    if (connectionsInheritNoDelay) acceptor.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

void setConnectionNoDelay(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    if (!connectionsInheritNoDelay) socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace quillane::http
