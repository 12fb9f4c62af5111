#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "http/connection.h"
#include "http/listener.h"

namespace quillane::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Event loops, each run by one thread. One loop serves best here: a request costs a few
// microseconds of CPU, and a second loop only adds hand-offs between threads.
constexpr std::size_t loopCount = 1;

// One event loop: its connections, their deadlines, and the thread that runs it.
struct Loop {
    Loop(const Router& router, const TimeLimits& limits, RequestBudget& budget,
         const OriginPolicy& origins)
        : deadlines(io, sweepPeriod(limits)), context{router, limits, deadlines, budget, origins} {}

    static Deadlines::Clock::duration sweepPeriod(const TimeLimits& limits) {
        const auto shortest = std::min({limits.header, limits.idle, limits.write, limits.drain, limits.body});
        return std::clamp<Deadlines::Clock::duration>(shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    }

    // Runs until stopped. An exception that escapes a handler of the loop is dropped, and the loop
    // goes on serving everybody else.
    void run() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (...) {
            }
        }
    }

    asio::io_context io{1};  // one thread each: no locking inside the loop
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(io);
    Deadlines deadlines;
    ConnectionContext context;
};

}  // namespace

std::string listenAndServe(std::uint16_t port, const Router& router, const OriginPolicy& origins) {
    // The process ends right after serving ends, while other threads may still be serving: the
    // serving state is never destroyed.
    struct Serving {
        Serving(const Router& router, const OriginPolicy& origins) : origins(origins) {
            for (std::size_t i = 0; i < loopCount; ++i) {
                loops.push_back(std::make_unique<Loop>(router, limits, budget, this->origins));
            }
        }
        OriginPolicy origins;
        TimeLimits limits = timeLimits();
        RequestBudget budget;
        std::vector<std::unique_ptr<Loop>> loops;
        std::size_t accepted = 0;  // connections accepted so far; the first loop's thread only
        std::string failure;
        Loop& loopOfNext() { return *loops[accepted % loops.size()]; }
    };
    auto* serving = new Serving(router, origins);
    Loop& first = *serving->loops.front();
    Listeners listeners = openListeners(first.io, port);
    if (listeners.error) return *listeners.error;

    // Connections are dealt to the loops in turn: accepted into the next loop, served by it.
    const auto nextLoop = [serving]() -> asio::io_context& { return serving->loopOfNext().io; };
    const auto serve = [serving](tcp::socket socket) {
        startConnection(std::move(socket), serving->loopOfNext().context);
        ++serving->accepted;
    };
    for (auto& acceptor : listeners.acceptors) {
        asio::co_spawn(first.io, acceptConnections(acceptor, nextLoop, serve),
                       [serving, &first](std::exception_ptr thrown, std::string failure) {
                           if (serving->failure.empty()) serving->failure = thrown ? "accept: out of memory" : failure;
                           first.io.stop();
                       });
    }
    for (std::size_t i = 1; i < serving->loops.size(); ++i) {
        std::thread([loop = serving->loops[i].get()] { loop->run(); }).detach();
    }
    first.run();
    return serving->failure;
}

}  // namespace quillane::http
