#include <winsock2.h>

#include "http/socket_options.h"

namespace quillane::http {

// Exclusive address use, and never SO_REUSEADDR, which on Windows would let another socket bind the
// same port beside ours and take the card holder's requests. The start-up probe opens its listeners
// the same way: exclusive use reuses nothing, so the probe still relies on the system refusing a
// second listener. Windows does not hold a port back for TIME_WAIT, so a restart needs no reuse.
void setExclusiveListenerOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) !=
        0) {
        ec.assign(::WSAGetLastError(), boost::system::system_category());
    }
}

}  // namespace quillane::http
