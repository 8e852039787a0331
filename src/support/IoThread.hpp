#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorne {

// One event loop with threads of its own, for I/O that must not wait behind the worker pool (or pay
// a thread hand-over per step). The loop runs until its owner is gone and every operation and task
// started on it has finished, so completions never reach a destroyed loop.
class IoThread {
public:
    // `name` shows in the system's thread list (at most 15 bytes are kept). `finishTime` bounds how
    // long the destructor waits for outstanding work before it stops the loop.
    explicit IoThread(const std::string& name, int threads = 1,
                      std::chrono::milliseconds finishTime = std::chrono::seconds{5});
    // Waits for the outstanding work; called on one of the loop's threads, it lets them end alone.
    ~IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    asio::any_io_executor executor() const { return context_->get_executor(); }

private:
    bool runsOnThisThread() const;

    std::shared_ptr<asio::io_context> context_;
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning_;
    std::chrono::milliseconds finishTime_;
    std::vector<std::future<void>> done_;
    std::vector<std::thread> threads_;
};

} // namespace vorne
