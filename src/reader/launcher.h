#pragma once
// Starts the reader child (launcher_posix.cpp, launcher_windows.cpp): the service's own executable
// with readerChildArgument, its standard input one end of a channel whose other end the service
// reads and writes on its event loop, its standard output and error the service's standard error.
// No other descriptor or handle of the service (a listener, a connection) reaches the child, and
// the child never outlives the service.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace quillane::reader {

#ifdef _WIN32
using Channel = boost::asio::windows::stream_handle;    // an overlapped named pipe
using ExitWatch = boost::asio::windows::object_handle;  // a copy of the process handle
#else
using Channel = boost::asio::posix::stream_descriptor;    // a socket pair
using ExitWatch = boost::asio::posix::stream_descriptor;  // a pidfd, readable once the process ended
#endif

// A started child: the service's end of the channel, the process (a pid, or a process handle), and
// what tells of its end. The channel's end alone does not: a process the module forked may hold
// the child's end of it open.
struct ChildProcess {
    Channel channel;
    std::uintptr_t process;
    std::optional<ExitWatch> exited;  // nothing where the system offers no such watch
};

// Bytes on the channel not yet read; 0 when that cannot be told.
std::size_t unreadBytes(Channel& channel);

// Calls ended once the process has ended; with an error when the watch was closed first.
void watchExit(ExitWatch& watch, std::function<void(const boost::system::error_code&)> ended);

// The child, or the reason it could not be started.
struct Launch {
    std::optional<ChildProcess> child;
    std::string failure;
};
Launch launchReaderChild(const boost::asio::any_io_executor& executor);

// Ends the process at once, with its process group on Linux.
void killChild(std::uintptr_t process);

// Once the process has ended: how it ended ("exit status 3", "signal 11"), and the process is
// released (no zombie), with whatever is left of its process group on Linux (what a module forked).
// Nothing while it still runs.
std::optional<std::string> reapChild(std::uintptr_t process);

}  // namespace quillane::reader
