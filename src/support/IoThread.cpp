#include "support/IoThread.hpp"

#include <pthread.h>

#include <mutex>
#include <vector>

namespace vorne {

namespace {

// Loops stopped with tasks still suspended on them; they are freed only when the program ends,
// after the pools whose queues hold those tasks.
void keepUntilExit(std::shared_ptr<asio::io_context> context) {
    static std::mutex mutex;
    static std::vector<std::shared_ptr<asio::io_context>> abandoned;
    std::lock_guard lock{mutex};
    abandoned.push_back(std::move(context));
}

} // namespace

IoThread::IoThread(const std::string& name, int threads, std::chrono::milliseconds finishTime)
    : context_(std::make_shared<asio::io_context>(threads)), keepRunning_(context_->get_executor()),
      finishTime_(finishTime) {
    for (int i = 0; i < threads; ++i) {
        auto finished = std::make_shared<std::promise<void>>();
        done_.push_back(finished->get_future());
        // Each thread holds the loop too: a loop left by an owner that ended on it must outlive that owner.
        threads_.emplace_back([context = context_, finished] {
            context->run();
            finished->set_value();
        });
        ::pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
    }
}

bool IoThread::runsOnThisThread() const {
    for (const auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
}

IoThread::~IoThread() {
    keepRunning_.reset();
    if (runsOnThisThread()) {
        for (auto& thread : threads_) thread.detach();
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + finishTime_;
    for (auto& finished : done_) {
        if (finished.wait_until(deadline) == std::future_status::timeout) {
            // A task still waits for a pool that no longer runs (the program is ending). Its frame
            // keeps pointing at this loop, so the loop is stopped but not freed yet.
            context_->stop();
            keepUntilExit(context_);
            break;
        }
    }
    for (auto& thread : threads_) thread.join();
}

} // namespace vorne
