// The asynchronous task runtime: a fixed pool of worker threads that runs
// queued tasks in order of arrival. Local content requests and the handlers
// of commands added with `onWorker` run here, off the event loop; the update
// commands, which wait on the network, have threads of their own
// (`onOwnThread`) and never hold the workers.
//
// Thread safety: `spawn` may be called from any thread. `mutex_` guards
// `queue_` and `stopping_`; workers wait on `ready_`.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace solvane {

class TaskRuntime {
public:
    // Called on each worker as it starts, with its name ("worker-0", ...).
    using NameThread = std::function<void(std::string_view)>;

    // 0 workers: one per core, at least two.
    explicit TaskRuntime(unsigned workers = 0, NameThread nameThread = {});
    ~TaskRuntime();  // finishes queued tasks, then joins
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    void spawn(std::function<void()> task);

private:
    void work();

    std::mutex mutex_;  // guards queue_ and stopping_
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace solvane
