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

IoThread::IoThread(const std::string& name, std::chrono::milliseconds finishTime)
    : context_(std::make_shared<asio::io_context>(1)), keepRunning_(context_->get_executor()),
      finishTime_(finishTime) {
    // The thread holds the loop too: a loop left by an owner that ended on it must outlive that owner.
    thread_ = std::thread([context = context_, finished = std::make_shared<std::promise<void>>(std::move(finished_))] {
        context->run();
        finished->set_value();
    });
    ::pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

IoThread::~IoThread() {
    keepRunning_.reset();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    if (done_.wait_for(finishTime_) == std::future_status::timeout) {
        // A task still waits for a pool that no longer runs (the program is ending). Its frame keeps
        // pointing at this loop, so the loop is stopped but not freed yet.
        context_->stop();
        keepUntilExit(context_);
    }
    thread_.join();
}

} // namespace vorne
