/*
 * Sorts accept failures by their errno values, and asks the kernel whether a client is queued on
 * the listener.
 */
#include <poll.h>

#include <cerrno>

#include <boost/asio/error.hpp>

#include "http/accept_errors.h"

namespace quillane::http {

bool isListenerUnusable(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return true;  // the acceptor was closed
    // An errno value has its meaning only in these two categories; the same number in another one
    // is a different error.
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) {
        return false;
    }
    switch (ec.value()) {
        case EBADF:
        case ENOTSOCK:
        case EINVAL:
        case EFAULT: return true;
        default: return false;
    }
}

bool isOutOfDescriptors(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) {
        return false;
    }
    return ec.value() == EMFILE || ec.value() == ENFILE;
}

bool hasWaitingConnection(boost::asio::ip::tcp::acceptor& acceptor) {
    pollfd listener{acceptor.native_handle(), POLLIN, 0};
    // The zero timeout keeps the event loop from blocking. An empty queue (0) and a failed poll
    // (-1) both count as no client, and so does a listener reporting only an error, hence the look
    // at revents.
    return ::poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

}  // namespace quillane::http
