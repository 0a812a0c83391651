#include "platform/loop_tasks.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <vector>

namespace quorvo {

namespace {

// The event loop this thread runs, and the tasks it is to run before it next waits.
thread_local boost::asio::io_context* runningLoop = nullptr;
thread_local std::vector<void (*)()> tasksBeforeWait;

void runTasksBeforeWait() {
    std::vector<void (*)()> tasks;
    tasks.swap(tasksBeforeWait);
    for (auto task : tasks) task();
}

}  // namespace

void runLoop(boost::asio::io_context& loop) {
    runningLoop = &loop;
    {
        auto work = boost::asio::make_work_guard(loop);
        loop.run();
    }
    runningLoop = nullptr;
    runTasksBeforeWait();
}

bool runBeforeLoopWaits(void (*task)()) {
    if (!runningLoop) return false;
    // A handler posted from the loop's own thread runs before the loop polls the network again,
    // and the loop does not block while one is waiting.
    if (tasksBeforeWait.empty()) boost::asio::post(*runningLoop, runTasksBeforeWait);
    tasksBeforeWait.push_back(task);
    return true;
}

}  // namespace quorvo
