#include <csignal>

#include <malloc.h>

#include "service/startup.h"

namespace quillane {

void preparePlatform() {
    // A client or a log reader that went away must not end the process through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Large blocks (a big header's read buffer, a read's values) go back to the system when freed,
    // so that what the service holds is what it uses; by default the threshold grows with each
    // such block freed, and freed large blocks stay in the heap as fragments.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace quillane
