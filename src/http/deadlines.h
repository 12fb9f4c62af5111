#pragma once
// The open connections of one event loop and the time by which each must have moved on. A sweep
// closes every socket past its time, which ends whatever the connection was waiting for. Storing a
// deadline per step costs nothing, where a timer per step would cost timer operations each time.
// Used from its loop's thread only.
#include <chrono>
#include <list>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quillane::http {

class Deadlines {
    struct Entry;

public:
    using Clock = std::chrono::steady_clock;

    // sweepPeriod: how often overdue connections are looked for while any connection is open.
    Deadlines(boost::asio::io_context& io, Clock::duration sweepPeriod);

    // Closes the idle connection whose idle limit comes first, the one idle the longest; false when
    // no connection is idle.
    bool closeOldestIdle();

    // Watches a socket for as long as the Watch lives; no deadline until one is set.
    class Watch {
    public:
        Watch(Deadlines& deadlines, boost::asio::ip::tcp::socket& socket);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        void expireAfter(Clock::duration limit);
        void expireAt(Clock::time_point deadline);
        // The connection waits for a request, which it may well never send: the first to go when
        // descriptors run out (closeOldestIdle).
        void idleUntil(Clock::time_point deadline);
        void never();

    private:
        Deadlines& deadlines_;
        std::list<Entry>::iterator entry_;
    };

private:
    struct Entry {
        boost::asio::ip::tcp::socket* socket;
        Clock::time_point deadline;
        bool idle = false;
    };

    void sweep();

    boost::asio::steady_timer timer_;
    Clock::duration sweepPeriod_;
    std::list<Entry> entries_;
    bool sweeping_ = false;
};

}  // namespace quillane::http
