/*
 * Gathers what a POSIX system can tell the diagnostics report and writes the report's text to
 * standard output. Each probe stands alone: one that fails leaves its field empty, gives a
 * fallback text or carries the system's error message, so the others still fill in their part. The
 * PC/SC probe is compiled for Linux only.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "service/diagnostics.h"

namespace quillane::service {
namespace {

// PRETTY_NAME of os-release, unquoted; empty without one.
std::string distributionName() {
    std::ifstream file("/etc/os-release");
    std::string line;
    while (std::getline(file, line)) {
        // Searching back from position 0 can match only at the start of the line, so this is a
        // prefix test; 12 below is the prefix's length.
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        std::string value = line.substr(12);
        // The length test keeps a lone quote from counting as both its own ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return {};
}

// What standard error is: a file's path, "pipe:[…]", "socket:[…]" (the journal), "/dev/null".
std::string standardErrorTarget() {
    char target[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/fd/2", target, sizeof target - 1);
    if (length <= 0) return "standard error";
    return "standard error: " + std::string(target, static_cast<std::size_t>(length));
}

}  // namespace

PlatformFacts platformFacts() {
    PlatformFacts facts;
    utsname names{};
    if (uname(&names) == 0) {
        facts.system = names.sysname;
        facts.systemVersion = names.release;
    }
    facts.distribution = distributionName();
    facts.log = standardErrorTarget();
    return facts;
}

std::optional<PcscState> pcscState() {
#ifdef __linux__
    // pcsclite's clients find the daemon here; the variable moves it, as it does for them.
    const char* configured = std::getenv("PCSCLITE_CSOCK_NAME");
    // A variable that is set but empty counts as unset.
    PcscState state{configured != nullptr && *configured != '\0' ? configured : "/run/pcscd/pcscd.comm", std::nullopt};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, because the copy below also takes the terminating zero.
    if (state.socket.size() >= sizeof address.sun_path) {
        state.failure = std::generic_category().message(ENAMETOOLONG);
        return state;
    }
    std::memcpy(address.sun_path, state.socket.c_str(), state.socket.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        state.failure = std::generic_category().message(errno);
        return state;
    }
    // Connecting is the whole test; nothing is sent. The error text is taken before close, which
    // may change errno.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        state.failure = std::generic_category().message(errno);
    }
    close(fd);
    return state;
#else
    return std::nullopt;
#endif
}

// write may take only part of the text, so the loop drops what was taken and goes on; a call
// interrupted by a signal is repeated.
bool writeStandardOutput(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace quillane::service
