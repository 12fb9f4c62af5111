#include "http/listener.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/accept_errors.h"
#include "http/socket_options.h"
#include "logging/logger.h"

namespace quillane::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string addressText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

struct ListenFailure {
    std::string text;
    error_code code;
};

std::optional<ListenFailure> openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    const auto failed = [&](std::string_view call, const error_code& ec) {
        return ListenFailure{"listen tcp " + addressText(endpoint) + ": " + std::string(call) + ": " + ec.message(), ec};
    };
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return failed("socket", ec);
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) setExclusiveListenerOptions(acceptor, ec);
    if (ec) return failed("setsockopt", ec);
    acceptor.bind(endpoint, ec);
    if (ec) return failed("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed("listen", ec);
    return std::nullopt;
}

// Without IPv6 the socket cannot be made, or ::1 is not an address of this machine.
bool meansNoIpv6(const error_code& ec) {
    return ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available;
}

}  // namespace

Listeners openListeners(asio::io_context& io, std::uint16_t port) {
    Listeners listeners;
    tcp::acceptor v4(io);
    if (auto failure = openListener(v4, {asio::ip::address_v4::loopback(), port})) {
        listeners.error = std::move(failure->text);
        return listeners;
    }
    listeners.acceptors.push_back(std::move(v4));
    tcp::acceptor v6(io);
    if (auto failure = openListener(v6, {asio::ip::address_v6::loopback(), port})) {
        if (!meansNoIpv6(failure->code)) listeners.error = std::move(failure->text);
    } else {
        listeners.acceptors.push_back(std::move(v6));
    }
    return listeners;
}

asio::awaitable<std::string> acceptConnections(tcp::acceptor& acceptor, std::function<void(tcp::socket)> serve,
                                               std::function<bool()> makeRoom) {
    using namespace std::chrono_literals;
    asio::steady_timer pauseTimer(acceptor.get_executor());
    std::chrono::milliseconds pause{0};
    std::set<error_code> logged;  // each kind of failure is logged once: a flood of them is no flood of lines
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            pause = 0ms;
            error_code ignored;  // Nagle off, so that every answer leaves at once; a refusal costs only time
            socket.set_option(tcp::no_delay(true), ignored);
            try {
                serve(std::move(socket));
            } catch (const std::exception& e) {
                // Most likely no memory for this connection: it closes unanswered; the next one may
                // fare better. A line that cannot be logged either is not worth ending accepting for.
                try {
                    logging::error("Connection dropped", {{"err", e.what()}});
                } catch (const std::exception&) {
                }
            }
            continue;
        }
        error_code ignored;  // without its address the failure is still told, naming 0.0.0.0:0
        const std::string failure = "accept tcp " + addressText(acceptor.local_endpoint(ignored)) + ": " + ec.message();
        if (isListenerUnusable(ec)) co_return failure;
        if (isOutOfDescriptors(ec) && !hasWaitingConnection(acceptor)) {
            // Nobody to make room for: wait for a client rather than close a connection for nothing.
            co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (isOutOfDescriptors(ec) && makeRoom()) {
            if (logged.insert(ec).second)
                logging::error("Out of descriptors: closing idle connections to accept", {{"err", failure}});
            continue;
        }
        if (logged.insert(ec).second) logging::error("Accept failed, retrying", {{"err", failure}});
        pause = std::min(std::max(pause * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
        pauseTimer.expires_after(pause);
        co_await pauseTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace quillane::http
