// The caller's owner lookup alone, as a connection's first request to a card route makes it:
// lookUpCaller() in a loop on one real loopback connection (the kernel's socket diagnostics, one
// netlink round trip each), with as many other connections open beside it as asked.
//   owner_lookup <seconds> [other connections]
// Prints "lookups=N wall_us=W cpu_us=C": the count and the wall and CPU time per lookup.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/caller_owner.h"

namespace {

using tcp = boost::asio::ip::tcp;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Pair {
    explicit Pair(boost::asio::io_context& io, tcp::acceptor& acceptor) : client(io), server(io) {
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    tcp::socket client;
    tcp::socket server;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int others = argc > 2 ? std::atoi(argv[2]) : 0;
    rlimit descriptors{};  // two per connection beside
    getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = descriptors.rlim_max;
    setrlimit(RLIMIT_NOFILE, &descriptors);
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    std::vector<std::unique_ptr<Pair>> beside;
    for (int i = 0; i < others; ++i) beside.push_back(std::make_unique<Pair>(io, acceptor));
    const Pair measured(io, acceptor);
    const auto client = measured.server.remote_endpoint();
    const auto service = measured.server.local_endpoint();
    quillane::http::prepareCallerLookups();

    const auto began = std::chrono::steady_clock::now();
    const double cpuBegan = cpuSeconds();
    const auto until = began + std::chrono::duration<double>(seconds);
    long lookups = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (!quillane::http::ownerVerdict(quillane::http::lookUpCaller(client, service)).admitted) {
            std::fprintf(stderr, "owner_lookup: this process's own connection was not admitted\n");
            return 1;
        }
        ++lookups;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("lookups=%ld wall_us=%.2f cpu_us=%.2f\n", lookups, wall / lookups * 1e6,
                (cpuSeconds() - cpuBegan) / lookups * 1e6);
}
