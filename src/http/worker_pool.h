#pragma once
// One worker per connection, without the cost of a new thread per connection: a worker whose
// connection ended parks and takes the next connection; a thread is created only when no parked
// worker is free, so no connection ever waits for another. Parked workers sleep on a condition
// variable (no CPU while idle) and end after a long idle spell.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"

namespace quillane::http {

class WorkerPool {
public:
    explicit WorkerPool(const Router& router, std::chrono::seconds idleLimit = std::chrono::seconds(30));
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands the connection to a parked worker, or to a new one when none is free.
    void serve(boost::asio::ip::tcp::socket socket);

private:
    void work(boost::asio::ip::tcp::socket socket);

    const Router& router_;
    const std::chrono::seconds idleLimit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<boost::asio::ip::tcp::socket> pending_;
    std::size_t parked_ = 0;
};

}  // namespace quillane::http
