#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "service/startup.h"

namespace quillane {

void preparePlatform() {
    // A client or a log reader that went away must not end the process through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Standard input, output or error that the process was started without become /dev/null:
    // otherwise a socket of the service would take the number, and the reader child, which is given
    // descriptors 0 to 2, would inherit it.
    int null;
    while ((null = open("/dev/null", O_RDWR)) >= 0 && null <= STDERR_FILENO) {
    }
    if (null > STDERR_FILENO) close(null);
}

}  // namespace quillane
