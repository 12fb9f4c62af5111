#include "logging/stderr.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillane::logging {

namespace {

// Holds SIGPIPE back for this thread while it writes, so that a standard error whose reader went
// away costs the line, not the process. MSG_NOSIGNAL exists only for sockets, and the logger must
// not depend on the entry point having ignored SIGPIPE before the first line.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    }
    ~SigpipeHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

    // Takes away the SIGPIPE that a failed write left pending on this thread, unless the thread had
    // it blocked already: then it stays pending, as it would have without us.
    void discardRaised() {
        if (sigismember(&previous_, SIGPIPE)) return;
        const timespec noWait{};
        while (sigtimedwait(&pipeOnly_, nullptr, &noWait) == -1 && errno == EINTR) {
        }
    }

private:
    sigset_t pipeOnly_;
    sigset_t previous_;
};

// The entry point ignores SIGPIPE process-wide before serving, and nothing sets it back; from then
// on holding the signal back would only cost two system calls per line.
bool sigpipeIgnored() {
    static std::atomic<bool> ignored{false};
    if (ignored.load(std::memory_order_relaxed)) return true;
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) ignored = true;
    return ignored;
}

std::string errorText(int code) { return std::generic_category().message(code); }

// Where log lines go: standard error, or the copy keepLogAside made of it.
std::atomic<int> logDescriptor{STDERR_FILENO};

}  // namespace

std::optional<std::string> keepLogAside() {
    const int log = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (log < 0) return errorText(errno);
    const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nothing < 0) {
        const int code = errno;
        close(log);
        return errorText(code);
    }
    logDescriptor = log;
    const bool moved = dup2(nothing, STDOUT_FILENO) >= 0 && dup2(nothing, STDERR_FILENO) >= 0;
    const int code = errno;
    close(nothing);
    if (!moved) return errorText(code);
    return std::nullopt;
}

std::optional<std::string> writeStandardError(std::string_view text) {
    std::optional<SigpipeHeld> held;
    if (!sigpipeIgnored()) held.emplace();
    while (!text.empty()) {
        const ssize_t written = ::write(logDescriptor, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written == 0) {
            return errorText(EIO);  // no progress and no error: do not spin
        } else if (errno != EINTR) {
            const int code = errno;
            if (code == EPIPE && held) held->discardRaised();
            return errorText(code);
        }
    }
    return std::nullopt;
}

bool standardErrorNeverStalls() {
    struct stat target {};
    if (fstat(logDescriptor, &target) != 0) return false;
    if (S_ISREG(target.st_mode)) return true;
    struct stat null {};
    return S_ISCHR(target.st_mode) && stat("/dev/null", &null) == 0 && target.st_rdev == null.st_rdev;
}

void runInForkChildren(void (*handler)()) { pthread_atfork(nullptr, nullptr, handler); }

}  // namespace quillane::logging
