#include "support/IoThread.hpp"

#include <pthread.h>

#include <asio/error.hpp>

#include <condition_variable>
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

// Loop threads still running when the program ends: a loop whose owner went on one of its own
// threads is left to finish alone, and its last completions may still compare error codes. Made
// after the error categories those use, so it is destroyed first and waits (bounded) while they stand.
class RunningLoops {
public:
    static RunningLoops& instance() {
        (void)asio::error::get_misc_category();
        (void)asio::error::get_netdb_category();
        (void)asio::error::get_addrinfo_category();
        (void)asio::system_category();
        static RunningLoops loops;
        return loops;
    }
    void started() {
        std::lock_guard lock{mutex_};
        ++running_;
    }
    void ended() {
        std::lock_guard lock{mutex_};
        --running_;
        changed_.notify_all();
    }
    ~RunningLoops() {
        std::unique_lock lock{mutex_};
        changed_.wait_for(lock, std::chrono::seconds{2}, [this] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
};

} // namespace

IoThread::IoThread(const std::string& name, int threads, std::chrono::milliseconds finishTime)
    : context_(std::make_shared<asio::io_context>(threads)), keepRunning_(context_->get_executor()),
      finishTime_(finishTime) {
    for (int i = 0; i < threads; ++i) {
        auto finished = std::make_shared<std::promise<void>>();
        done_.push_back(finished->get_future());
        // Each thread holds the loop too: a loop left by an owner that ended on it must outlive that owner.
        auto& loops = RunningLoops::instance();
        loops.started();
        threads_.emplace_back([context = context_, finished, &loops]() mutable {
            context->run();
            finished->set_value();
            context.reset();
            loops.ended();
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
