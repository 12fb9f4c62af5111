/*
 * Tries one immediate write and, only when bytes remain, charges the budget, arms the deadline and
 * suspends until the rest is written or fails.
 */
#include "http/sending.h"

#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging/logger.h"

namespace quillane::http {
namespace asio = boost::asio;

asio::awaitable<void> sendHeld(asio::ip::tcp::socket& socket, std::string_view wire, Deadlines::Watch& watch,
                               std::chrono::milliseconds writeLimit, Budget& answers, boost::system::error_code& ec) {
    const std::size_t written = socket.write_some(asio::buffer(wire), ec);
    // A full socket buffer is no failure: written is 0, and all of wire goes on to wait.
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec || written == wire.size()) co_return;
    if (!answers.take(wire.size())) {
        logging::error("Answer dropped: answers waiting for their clients hold the whole budget",
                       {{"bytes", std::to_string(wire.size())},
                        {"held", std::to_string(answers.held())},
                        {"limit", std::to_string(answers.limit())}});
        ec = asio::error::no_buffer_space;
        co_return;
    }
    watch.expireAfter(writeLimit);
    co_await asio::async_write(socket, asio::buffer(wire.substr(written)), asio::redirect_error(asio::use_awaitable, ec));
    // Reached after a failed write too, because redirect_error stores the error in ec instead of
    // throwing; the amount must match the one taken.
    answers.giveBack(wire.size());
}

}  // namespace quillane::http
