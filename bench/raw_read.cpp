// The card read alone, in process: readRecord() in a loop against the module named by PYKCS11LIB,
// making exactly the PKCS#11 calls and the document of one read of the service's reader child,
// without HTTP, the channel or the log.
//   raw_read <seconds>
// Prints "reads=N wall_us=W cpu_us=C": the count and the wall and CPU time per read.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/card_read.h"

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool succeeded(const std::string& document) { return document.find("\"success\":true") != std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    // The first read loads and initialises the module, which the child's later reads find done.
    if (const std::string first = quillane::service::readRecord().MarshalJSON(); !succeeded(first)) {
        std::fprintf(stderr, "read failed: %s\n", first.c_str());
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    const double cpuBegin = cpuSeconds();
    long reads = 0;
    while (reads < 10 || Clock::now() - begin < std::chrono::duration<double>(seconds)) {
        if (!succeeded(quillane::service::readRecord().MarshalJSON())) return 1;
        ++reads;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = cpuSeconds() - cpuBegin;
    std::printf("reads=%ld wall_us=%.1f cpu_us=%.1f\n", reads, wall / reads * 1e6, cpu / reads * 1e6);
}
