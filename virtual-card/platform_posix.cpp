/*
 * Reads the environment, appends to files, forks a sleeping child and creates marker files
 * straight through POSIX calls.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "platform.h"

namespace quillane::virtualcard {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void appendToFile(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

void startSleeper(std::chrono::seconds sleep) {
    // The parent gets the child's pid and a failed fork gives -1, so only the child goes on.
    if (syscall(SYS_fork) != 0) return;
    ::sleep(static_cast<unsigned>(sleep.count()));
    // Ends the child without running the host's atexit handlers or flushing its copied stdio
    // buffers.
    _exit(0);
}

bool claimMarker(const std::string& path) {
    // O_EXCL with O_CREAT makes the existence check and the creation one atomic step.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace quillane::virtualcard
