#pragma once
// Threads for work that blocks (a card read waits on the module for seconds), as many at once as
// jobs arrive: a job goes to a parked worker, or to a new thread when none is free, so no job ever
// waits for another. Parked workers sleep on a condition variable (no CPU while idle) and end after
// an idle spell.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quillane::http {

class WorkerPool {
public:
    explicit WorkerPool(std::chrono::seconds idleLimit = std::chrono::seconds(30));
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts job on a worker; false when no thread could be had for it (the job then never runs).
    bool run(std::function<void()> job);

private:
    void work(std::function<void()> job);

    const std::chrono::seconds idleLimit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> pending_;
    std::size_t parked_ = 0;
};

}  // namespace quillane::http
