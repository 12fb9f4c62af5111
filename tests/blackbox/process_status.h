#pragma once
// What /proc tells of a running service: memory, threads and open descriptors, for the fault and
// load tests. Linux only; under Wine the numbers would describe Wine, so callers skip them there.
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quillane::test {

// A numeric field of /proc/<pid>/status ("VmRSS", "VmHWM" in kB, "Threads"); -1 when absent.
inline long statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
}

inline long residentKilobytes(pid_t pid) { return statusField(pid, "VmRSS"); }
inline long peakResidentKilobytes(pid_t pid) { return statusField(pid, "VmHWM"); }
inline long threadCount(pid_t pid) { return statusField(pid, "Threads"); }

inline long openDescriptors(pid_t pid) {
    std::error_code ec;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
    }
    return count;
}

// The processes whose parent is pid (its reader child, and any child not yet reaped).
inline std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t candidate = static_cast<pid_t>(std::atol(name.c_str()));
        if (statusField(candidate, "PPid") == pid) children.push_back(candidate);
    }
    return children;
}

// The state letter of /proc/<pid>/status ('R', 'S', 'Z', ...); 0 when the process is gone.
inline char processState(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("State:")) {
            const std::size_t letter = line.find_first_not_of(" \t", 6);
            return letter == std::string::npos ? 0 : line[letter];
        }
    }
    return 0;
}

// Raises this program's descriptor limit to wanted, or to what the system allows; returns the limit.
inline long raiseDescriptorLimit(long wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted));
    setrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

// Samples value until it satisfies done or the limit passes; returns the last sample.
inline long settle(const std::function<long()>& value, const std::function<bool(long)>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    long sample = value();
    while (!done(sample) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sample = value();
    }
    return sample;
}

// True when the binary under test was built with a sanitizer, whose allocator keeps freed memory
// (quarantine, shadow) so that resident memory says little about the program's own use.
constexpr bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

}  // namespace quillane::test
