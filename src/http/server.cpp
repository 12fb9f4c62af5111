#include "http/server.h"

#include <algorithm>
#include <exception>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>

#include "http/connection.h"
#include "http/listener.h"
#include "logging/logger.h"

namespace quillane::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

Deadlines::Clock::duration sweepPeriod(const TimeLimits& limits) {
    const auto shortest = std::min({limits.header, limits.idle, limits.write, limits.drain, limits.body});
    return std::clamp<Deadlines::Clock::duration>(shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

std::string exceptionText(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace

// One event loop, run on the calling thread: a request costs a few microseconds of CPU, and a
// second loop would only add hand-offs between threads.
std::string listenAndServe(asio::io_context& loop, std::uint16_t port, const Router& router, Budgets& budgets) {
    // The process ends right after serving ends, while connections are still suspended on the loop:
    // the serving state is never destroyed, so nothing that refers to it outlives it.
    struct Serving {
        Serving(asio::io_context& loop, const Router& router, Budgets& budgets)
            : deadlines(loop, sweepPeriod(limits)), context{router, limits, deadlines, budgets} {}
        TimeLimits limits = timeLimits();
        Deadlines deadlines;
        ConnectionContext context;
        std::string failure;
    };
    auto* serving = new Serving(loop, router, budgets);
    Listeners listeners = openListeners(loop, port);
    if (listeners.error) return *listeners.error;

    const auto serve = [serving](tcp::socket socket) { startConnection(std::move(socket), serving->context); };
    for (auto& acceptor : listeners.acceptors) {
        const auto makeRoom = [serving] { return serving->deadlines.closeOldestIdle(); };
        asio::co_spawn(loop, acceptConnections(acceptor, serve, makeRoom),
                       [serving, &loop](std::exception_ptr thrown, std::string failure) {
                           if (serving->failure.empty()) serving->failure = thrown ? "accept: " + exceptionText(thrown) : failure;
                           loop.stop();
                       });
    }
    // Runs until accepting ends. An exception that escapes a handler of the loop ends that handler
    // only: the loop goes on serving everybody else.
    for (;;) {
        try {
            loop.run();
            return serving->failure;
        } catch (...) {
            logging::error("Event loop: a handler failed, serving on", {{"err", exceptionText(std::current_exception())}});
        }
    }
}

}  // namespace quillane::http
