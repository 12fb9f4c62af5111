#include <winsock2.h>

#include <boost/asio/error.hpp>

#include "http/accept_errors.h"

namespace quillane::http {

// Everything else (WSAECONNRESET, ERROR_NETNAME_DELETED, ERROR_UNEXP_NET_ERR when a client leaves
// while AcceptEx completes, any code a driver invents) passes.
bool isListenerUnusable(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return true;  // the acceptor was closed
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case WSAENOTSOCK:
        case WSAEBADF:
        case WSAEINVAL:
        case WSAEFAULT:
        case WSANOTINITIALISED:
        case WSAEOPNOTSUPP:
        case ERROR_INVALID_HANDLE: return true;
        default: return false;
    }
}

bool isOutOfDescriptors(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() && (ec.value() == WSAEMFILE || ec.value() == WSAENOBUFS);
}

bool hasWaitingConnection(boost::asio::ip::tcp::acceptor& acceptor) {
    WSAPOLLFD listener{acceptor.native_handle(), POLLRDNORM, 0};
    return WSAPoll(&listener, 1, 0) == 1 && (listener.revents & POLLRDNORM) != 0;
}

}  // namespace quillane::http
