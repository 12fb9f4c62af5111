#pragma once
// The connection's side of a streamed answer (an event stream), handed to a streaming handler. The
// answer's status line and fields go out with the first piece; then each piece is sent as it comes,
// each within the write time limit, while no idle limit applies. The stream lasts until the handler returns or the client
// goes (closes, breaks the connection, sends anything more, or takes too long over a piece).
// Used on the connection's loop only, the waker too.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/budgets.h"
#include "http/deadlines.h"
#include "http/answer.h"
#include "http/framing.h"

namespace quillane::http {

class Stream {
public:
    using Clock = std::chrono::steady_clock;

    // wire: the connection's buffer for bytes to send, empty between sends. What the socket cannot
    // take at once is charged to answers until the client takes it.
    Stream(boost::asio::ip::tcp::socket& socket, Deadlines::Watch& watch, std::chrono::milliseconds writeLimit, Budget& answers,
           const Framing& framing, std::string& wire);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Sends the answer's status line and fields, with its body as the first piece (Body::streamed).
    // Call once, before send. False once the client is gone.
    boost::asio::awaitable<bool> start(const Answer& answer);
    // Sends one more piece; false once the client is gone.
    boost::asio::awaitable<bool> send(std::string_view piece);
    // Returns when the waker is called (or was, since the last wait), at `until`, or when the
    // client goes.
    boost::asio::awaitable<void> wait(Clock::time_point until);
    // Ends the current or next wait early; callable for as long as anybody holds it, the stream gone
    // or not.
    std::function<void()> waker() const;
    bool gone() const;

private:
    struct Shared;
    void watchForClientLeaving();
    boost::asio::awaitable<bool> sendWire();

    boost::asio::ip::tcp::socket& socket_;
    Deadlines::Watch& watch_;
    std::chrono::milliseconds writeLimit_;
    Budget& answers_;
    const Framing& framing_;
    std::string& wire_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quillane::http
