#include <winsock2.h>

#include "http/accept_errors.h"

namespace quillane::http {

bool isRetryableAcceptError(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case WSAEMFILE: case WSAENOBUFS: case WSAECONNABORTED: case WSAECONNRESET: case WSAEINTR:
        case WSAEWOULDBLOCK: case WSAEINPROGRESS: case WSAEACCES: case WSAENETDOWN: case WSAEHOSTDOWN:
        case WSAEHOSTUNREACH: case WSAENETUNREACH: case WSAENETRESET: case WSAETIMEDOUT:
        case ERROR_NETNAME_DELETED: case ERROR_CONNECTION_ABORTED: case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return true;
        default:
            return false;
    }
}

}  // namespace quillane::http
