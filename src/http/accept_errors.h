#pragma once
// Which accept failures end serving, and whether a client waits. Platform files: accept_errors_posix.cpp, accept_errors_windows.cpp.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quillane::http {

// True only for a failure that says the listener itself is unusable (closed, not a socket, not
// listening, a bad argument). Every other failure (descriptors or memory short, a signal, a
// connection that broke or a network error passed on from the connection being accepted, codes no
// one foresaw) is retried after a pause: no client can end serving.
bool isListenerUnusable(const boost::system::error_code& ec);

// True for a failure that says the process (or the system) has no descriptor left for the
// connection; closing one of ours makes room.
bool isOutOfDescriptors(const boost::system::error_code& ec);

// True when a client waits in the listener's queue. Linux says EMFILE before it looks at the queue,
// so out of descriptors alone does not mean that anyone is waiting to be served.
bool hasWaitingConnection(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace quillane::http
