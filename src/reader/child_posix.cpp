#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "reader/child.h"

namespace quillane::reader {
namespace {

int channel = -1;
constexpr int arenas = 4;

}  // namespace

void takeChannel() {
    // The service ending (even by SIGKILL) ends the child; the channel closing does too, which
    // also covers a service that ended before this line ran.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Started from /proc/self/exe, the child would show as "exe" in ps and top.
    prctl(PR_SET_NAME, "quillane-reader");
    // Standard input becomes /dev/null, so that nothing a module reads there is taken from the
    // channel; what a module prints goes to /dev/null too, so that a log nobody reads can never
    // stall a read (keepLogAside).
    channel = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing >= 0) {
        dup2(nothing, STDIN_FILENO);
        close(nothing);
    }
    std::signal(SIGPIPE, SIG_IGN);  // a closed channel is an error of write, not a signal
    // A process a module forks must not hold the channel open: the service would see no end of it
    // when this child ends. (A raw fork escapes this; the service watches the process itself too.)
    pthread_atfork(nullptr, nullptr, [] {
        if (channel >= 0) close(channel);
        channel = -1;
    });
}

bool readChannel(void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = read(channel, bytes, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writeChannel(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = write(channel, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

void endChild(int status) { _exit(status); }

// The address space: what a module can reserve, not only what it touches. Soft and hard alike, so
// that a module cannot raise it again; never above a hard limit already lower.
std::optional<std::string> limitMemory(std::uint64_t bytes) {
    // glibc reserves 64 MiB of address space for each thread's arena, up to eight per core: 16 reads
    // at once would take the whole bound in reservations. A few arenas shared by the read threads
    // cost nothing a card read feels.
    mallopt(M_ARENA_MAX, arenas);
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return std::string("getrlimit: ") + std::strerror(errno);
    limit.rlim_max = std::min<rlim_t>(limit.rlim_max, bytes);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit: ") + std::strerror(errno);
    return std::nullopt;
}

std::optional<std::uint64_t> memoryInUse() {
    std::ifstream statm("/proc/self/statm");  // its first field: the address space, in pages
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return std::nullopt;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace quillane::reader
