#include <csignal>

#include "service/startup.h"

namespace quillane {

void preparePlatform() {
    // A client or a log reader that went away must not end the process through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace quillane
