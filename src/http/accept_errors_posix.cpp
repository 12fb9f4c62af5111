#include <cerrno>

#include <boost/asio/error.hpp>

#include "http/accept_errors.h"

namespace quillane::http {

bool isRetryableAcceptError(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) {
        return false;
    }
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EPROTO: case EPERM:
        // Network errors that Linux passes on from the connection being accepted.
        case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
#ifdef ENONET
        case ENONET:
#endif
        case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace quillane::http
