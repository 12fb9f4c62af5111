// Measures the time from starting a server to its first answer on 127.0.0.1:4001.
//   startup_time <runs> <server-cpu> <program> [args...]
// Each run forks, pins the child to server-cpu, sends its standard error to /dev/null and execs the
// program; this process polls GET /status until a whole answer arrives, then kills the child.
// Prints each run's time in microseconds, one per line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

pid_t start(int cpu, char** argv) {
    const pid_t child = fork();
    if (child != 0) return child;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    execv(argv[0], argv);
    _exit(127);
}

// One attempt: connect, ask, read the whole liveness answer. False when any step fails.
bool answered() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4001);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    constexpr std::string_view request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ok = ok && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string received;
    char buffer[4096];
    while (ok && !std::string_view(received).ends_with("{\"success\":true}\n")) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        ok = n > 0;
        if (ok) received.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return ok;
}

// Microseconds from fork to the first whole answer; negative when none came within 10 s.
double timeOneStart(int cpu, char** argv) {
    const auto begin = Clock::now();
    const pid_t child = start(cpu, argv);
    double elapsed = -1;
    while (Clock::now() - begin < std::chrono::seconds(10)) {
        if (answered()) {
            elapsed = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
            break;
        }
        usleep(50);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <runs> <server-cpu> <program> [args...]\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const int cpu = std::atoi(argv[2]);
    for (int i = 0; i < runs; ++i) {
        const double elapsed = timeOneStart(cpu, argv + 3);
        if (elapsed < 0) {
            std::fprintf(stderr, "%s gave no answer within 10 s\n", argv[3]);
            return 1;
        }
        std::printf("%.0f\n", elapsed);
    }
}
