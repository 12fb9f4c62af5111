#include "http/stream.h"

#include <array>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/sending.h"

namespace quillane::http {
namespace asio = boost::asio;
using boost::system::error_code;

// What outlives the stream for the operations and wakers still holding it.
struct Stream::Shared {
    explicit Shared(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool woken = false;
    bool gone = false;
    std::array<char, 256> received{};  // whatever a client sends on a stream, never looked at

    void wake() {
        woken = true;
        timer.cancel();
    }
};

Stream::Stream(asio::ip::tcp::socket& socket, Deadlines::Watch& watch, std::chrono::milliseconds writeLimit, Budget& answers,
               const Framing& framing, std::string& wire)
    : socket_(socket),
      watch_(watch),
      writeLimit_(writeLimit),
      answers_(answers),
      framing_(framing),
      wire_(wire),
      shared_(std::make_shared<Shared>(socket.get_executor())) {}

Stream::~Stream() { shared_->gone = true; }

bool Stream::gone() const { return shared_->gone; }

std::function<void()> Stream::waker() const {
    return [weak = std::weak_ptr<Shared>(shared_)] {
        if (const auto shared = weak.lock()) shared->wake();
    };
}

// A client of an event stream sends nothing more: a read that completes, with bytes, an end or an
// error, means it has gone (or broke the protocol, which ends the stream too).
void Stream::watchForClientLeaving() {
    socket_.async_read_some(asio::buffer(shared_->received), [shared = shared_](error_code, std::size_t) {
        shared->gone = true;
        shared->timer.cancel();
    });
}

asio::awaitable<bool> Stream::start(const Answer& answer) {
    if (shared_->gone) co_return false;
    frame(wire_, answer, framing_, Body::streamed);
    watchForClientLeaving();
    co_return co_await sendWire();
}

asio::awaitable<bool> Stream::send(std::string_view piece) {
    if (shared_->gone) co_return false;
    appendPiece(wire_, piece, framing_);
    co_return co_await sendWire();
}

asio::awaitable<bool> Stream::sendWire() {
    error_code ec;
    co_await sendHeld(socket_, wire_, watch_, writeLimit_, answers_, ec);  // a client that stops reading is closed
    watch_.never();
    wire_.clear();
    if (ec) shared_->gone = true;  // the client went: the handler learns it from the result
    co_return !shared_->gone;
}

asio::awaitable<void> Stream::wait(Clock::time_point until) {
    if (!shared_->woken && !shared_->gone) {
        shared_->timer.expires_at(until);
        error_code ignored;  // cancelled by the waker or by the client leaving: either way the wait is over
        co_await shared_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    shared_->woken = false;
}

}  // namespace quillane::http
