#include "http/worker_pool.h"

#include <system_error>
#include <thread>

namespace quillane::http {

WorkerPool::WorkerPool(std::chrono::seconds idleLimit) : idleLimit_(idleLimit) {}

bool WorkerPool::run(std::function<void()> job) {
    {
        std::unique_lock lock(mutex_);
        if (parked_ > pending_.size()) {
            pending_.push_back(std::move(job));
            lock.unlock();
            wake_.notify_one();  // unlocked first: the worker must not wake into a lock still held
            return true;
        }
    }
    try {
        std::thread([this, first = std::move(job)]() mutable { work(std::move(first)); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void WorkerPool::work(std::function<void()> job) {
    for (;;) {
        job();
        job = nullptr;  // what the job holds goes now, not when the worker ends
        std::unique_lock lock(mutex_);
        ++parked_;
        const bool handedOne = wake_.wait_for(lock, idleLimit_, [this] { return !pending_.empty(); });
        --parked_;
        if (!handedOne) return;
        job = std::move(pending_.front());
        pending_.pop_front();
    }
}

}  // namespace quillane::http
