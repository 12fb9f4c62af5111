// Reference for the benchmark: a bare thread-per-connection server on 127.0.0.1:4001 (a new thread
// for every connection, ended with it) that answers every request with the service's liveness
// answer and writes one log line per request.
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "reference.h"

namespace {

void serve(int fd) {
    thread_local reference::PerSecond date;
    thread_local reference::PerSecond logTime;
    std::string pending;
    std::string out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        out.clear();
        const bool keepOpen = reference::answerRequests(pending, out, date, logTime);
        if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
        if (!keepOpen) break;
    }
    ::close(fd);
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = reference::listenLoopback(SOCK_CLOEXEC);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        reference::setNoDelay(fd);
        std::thread(serve, fd).detach();
    }
}
