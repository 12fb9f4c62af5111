#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "service/startup.h"

namespace quillane::service {

void preparePlatform() {
    // A standard stream the process was started without is held by /dev/null, so that no socket or
    // event descriptor of the server takes its number and receives log lines meant for it.
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (fcntl(stream, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDWR);
    }
    // A client or a log reader that went away must not end the process through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Large blocks (a big header's read buffer, a read's values) go back to the system when freed,
    // so that what the service holds is what it uses; by default the threshold grows with each
    // such block freed, and freed large blocks stay in the heap as fragments.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Every connection holds a descriptor: the usual soft limit of 1,024 would lock every page out
    // after as many idle connections, where the hard limit allows many more. Where raising is not
    // allowed (the systemd unit filters setrlimit), the unit's LimitNOFILE sets it.
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
        descriptors.rlim_cur = descriptors.rlim_max;
        setrlimit(RLIMIT_NOFILE, &descriptors);
    }
}

}  // namespace quillane::service
