#pragma once
// Which accept failures pass. Platform files: accept_errors_posix.cpp, accept_errors_windows.cpp.
#include <boost/system/error_code.hpp>

namespace quillane::http {

// True for a failure of accept that is transient (descriptors or memory short for a moment, a signal)
// or the peer's doing (a connection that broke or was refused before it was taken, a network error
// the system passes on): accepting goes on after a pause. False when the listener itself is unusable.
bool isRetryableAcceptError(const boost::system::error_code& ec);

}  // namespace quillane::http
