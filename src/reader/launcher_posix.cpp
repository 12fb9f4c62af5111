#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "reader/child.h"
#include "reader/launcher.h"

extern char** environ;

namespace quillane::reader {
namespace {

std::string systemError(const char* call, int error) { return std::string(call) + ": " + std::strerror(error); }

bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

}  // namespace

Launch launchReaderChild(const boost::asio::any_io_executor& executor) {
    // The child gets exactly the three descriptors set here: every other is closed in it, whether
    // close-on-exec or not (Asio opens and accepts sockets without it), so that no listener or
    // client connection of the service lives on in the child.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {std::nullopt, systemError("socketpair", errno)};
    // The first call that fails makes the start a failure with its text: a child without one of
    // these (the channel, its standard error, its signals at their defaults) is not to be run.
    std::string failure;
    const auto check = [&failure](const char* call, int error) {
        if (error != 0 && failure.empty()) failure = systemError(call, error);
    };
    posix_spawn_file_actions_t actions;
    const int actionsMade = posix_spawn_file_actions_init(&actions);
    check("posix_spawn_file_actions_init", actionsMade);
    posix_spawnattr_t attributes;
    const int attributesMade = posix_spawnattr_init(&attributes);
    check("posix_spawnattr_init", attributesMade);
    if (failure.empty()) {
        check("posix_spawn_file_actions_adddup2", posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO));
        check("posix_spawn_file_actions_addclosefrom_np", posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1));
        if (isOpen(STDERR_FILENO)) {
            check("posix_spawn_file_actions_adddup2", posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO));
        } else {
            check("posix_spawn_file_actions_addopen",
                  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
            check("posix_spawn_file_actions_addopen",
                  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
        }
        // The service ignores SIGPIPE; the child starts with every signal at its default.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        check("posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault(&attributes, &defaults));
        // The child leads a process group of its own, which ends with it: whatever a module forks
        // cannot outlive the child.
        check("posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(&attributes, 0));
        check("posix_spawnattr_setflags", posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    }

    // /proc/self/exe is the file this process runs, even after an upgrade replaced it on disk: the
    // child always speaks the service's own framing.
    char name[] = "quillane-reader";
    char argument[64];
    std::strncpy(argument, readerChildArgument, sizeof argument - 1);
    argument[sizeof argument - 1] = '\0';
    char* arguments[] = {name, argument, nullptr};
    pid_t pid = -1;
    if (failure.empty()) check("posix_spawn", posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, arguments, environ));
    if (attributesMade == 0) posix_spawnattr_destroy(&attributes);
    if (actionsMade == 0) posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (!failure.empty()) {
        close(ends[0]);
        return {std::nullopt, failure};
    }
    ChildProcess child{Channel(executor, ends[0]), static_cast<std::uintptr_t>(pid), std::nullopt};
    // Without a pidfd (a kernel before 5.3), the channel's end alone tells of the child's.
    const int exitDescriptor = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (exitDescriptor >= 0) child.exited.emplace(executor, exitDescriptor);
    return {std::move(child), {}};
}

std::size_t unreadBytes(Channel& channel) {
    int bytes = 0;
    return ioctl(channel.native_handle(), FIONREAD, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

void watchExit(ExitWatch& watch, std::function<void(const boost::system::error_code&)> ended) {
    watch.async_wait(boost::asio::posix::descriptor_base::wait_read, std::move(ended));
}

void killChild(std::uintptr_t process) {
    const auto pid = static_cast<pid_t>(process);
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);  // should the group not be its own yet
}

std::optional<std::string> reapChild(std::uintptr_t process) {
    int status = 0;
    const pid_t ended = waitpid(static_cast<pid_t>(process), &status, WNOHANG);
    if (ended == 0) return std::nullopt;
    if (ended < 0) return "gone";  // reaped already: nothing is left of it
    // The group outlives its leader while a member lives, so its number is nobody else's yet.
    kill(-static_cast<pid_t>(process), SIGKILL);
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace quillane::reader
