#pragma once
// The connection's side of a streamed answer (an event stream), handed to a streaming handler. The
// header goes out with the first piece; then each piece is sent as it comes, each within the write
// time limit, while no idle limit applies. The stream lasts until the handler returns or the client
// goes (closes, breaks the connection, sends anything more, or takes too long over a piece).
// Used on the connection's loop only, but for the waker, which any thread may call.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/deadlines.h"
#include "http/response_writer.h"

namespace quillane::http {

class Stream {
public:
    using Clock = std::chrono::steady_clock;

    Stream(boost::asio::ip::tcp::socket& socket, Deadlines::Watch& watch, std::chrono::milliseconds writeLimit,
           ResponseWriter& writer, std::string& wire);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Sends the piece (the header first, once); false once the client is gone.
    boost::asio::awaitable<bool> send(std::string_view piece);
    // Returns when the waker is called (or was, since the last wait), at `until`, or when the
    // client goes.
    boost::asio::awaitable<void> wait(Clock::time_point until);
    // Ends the current or next wait early; callable from any thread, for as long as anybody holds it.
    std::function<void()> waker() const;
    bool started() const { return started_; }
    bool gone() const;

private:
    struct Shared;
    void watchForClientLeaving();

    boost::asio::ip::tcp::socket& socket_;
    Deadlines::Watch& watch_;
    std::chrono::milliseconds writeLimit_;
    ResponseWriter& writer_;
    std::string& wire_;
    std::shared_ptr<Shared> shared_;
    bool started_ = false;
};

}  // namespace quillane::http
