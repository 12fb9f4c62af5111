#pragma once
// The process's standard error, written without any buffering of the C or C++ library.
#include <optional>
#include <string>
#include <string_view>

namespace quillane::logging {

// Writes all of text to standard error, continuing after partial writes and interruptions.
// Returns the system's text of the error when it could not (for instance "Bad file descriptor", or
// the platform's message when the process has no standard error at all).
// On POSIX a reader that went away yields "Broken pipe" and never raises SIGPIPE: until the process
// ignores SIGPIPE (the entry point does, because sockets raise it as well; nothing may set it back),
// the signal is held back for the writing thread during the write.
std::optional<std::string> writeStandardError(std::string_view text);

// Keeps the log on what standard error is now, and points standard output and standard error at the
// null device: what a library loaded after this prints there goes nowhere, and never waits for a
// reader of the log. The system's text of the error when it could not.
std::optional<std::string> keepLogAside();

// Whether standard error is a regular file (on POSIX also the null device): a write there never
// waits for a reader, so the caller may write a line itself rather than hand it to another thread.
bool standardErrorNeverStalls();

// Has handler run in the child of every later fork, before the child goes on (POSIX); nothing on
// Windows, which has no fork. The child has only the forking thread: state that another thread
// kept (a lock it held, a thread it was) must be made anew there.
void runInForkChildren(void (*handler)());

}  // namespace quillane::logging
