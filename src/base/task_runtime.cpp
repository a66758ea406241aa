/*
 * Starts threads that each loop in work(), taking tasks from the front of one shared queue; the
 * destructor wakes them all, and each leaves its loop only when the queue is empty.
 */
#include "base/task_runtime.h"

#include <algorithm>

namespace solvane {

TaskRuntime::TaskRuntime(unsigned workers, NameThread nameThread) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i)
        workers_.emplace_back([this, i, nameThread] {
            if (nameThread) nameThread("worker-" + std::to_string(i));
            work();
        });
}

TaskRuntime::~TaskRuntime() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_) t.join();
}

void TaskRuntime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void TaskRuntime::work() {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping and drained
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with the lock released, so other workers can take tasks meanwhile and a task may
        // itself call spawn().
        task();
    }
}

}  // namespace solvane
