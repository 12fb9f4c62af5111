#include <winsock2.h>

#include "http/socket_options.h"

namespace quillane::http {

void setExclusiveListenerOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0) {
        ec.assign(::WSAGetLastError(), boost::system::system_category());
    }
}

}  // namespace quillane::http
