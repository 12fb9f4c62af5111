#include "http/worker_pool.h"

#include <system_error>
#include <thread>

#include "http/server.h"
#include "http/thread_class.h"

namespace quillane::http {

WorkerPool::WorkerPool(const Router& router, std::chrono::seconds idleLimit) : router_(router), idleLimit_(idleLimit) {}

void WorkerPool::serve(boost::asio::ip::tcp::socket socket) {
    {
        std::unique_lock lock(mutex_);
        if (parked_ > pending_.size()) {
            pending_.push_back(std::move(socket));
            lock.unlock();
            wake_.notify_one();  // unlocked first: the worker must not wake into a lock still held
            return;
        }
    }
    try {
        std::thread([this, s = std::move(socket)]() mutable { work(std::move(s)); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: this connection closes unanswered; the next one may fare better.
    }
}

void WorkerPool::work(boost::asio::ip::tcp::socket socket) {
    preferRunningToCompletion();
    for (;;) {
        serveConnection(std::move(socket), router_);
        std::unique_lock lock(mutex_);
        ++parked_;
        const bool handedOne = wake_.wait_for(lock, idleLimit_, [this] { return !pending_.empty(); });
        --parked_;
        if (!handedOne) return;
        socket = std::move(pending_.front());
        pending_.pop_front();
    }
}

}  // namespace quillane::http
