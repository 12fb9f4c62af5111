/*
 * Sets address reuse on an acceptor, which must happen before it is bound.
 */
#include "http/socket_options.h"

namespace quillane::http {

void setExclusiveListenerOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace quillane::http
