#pragma once

#include "app/VORNEAppModel.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorne::testing {

// The application's main thread for one test: an io_context run by a thread of its own, so the test
// may block on its peers while the model runs on. Everything that touches the model goes through
// call().
class MainThread {
public:
    MainThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~MainThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs `f` on the main thread and hands back its result (or exception).
    template <class F>
    auto call(F f) -> std::invoke_result_t<F&> {
        using Result = std::invoke_result_t<F&>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(f));
        auto future = task->get_future();
        asio::post(io_, [task] { (*task)(); });
        return future.get();
    }

    // Asks `predicate` on the main thread until it holds; false when `timeout` passed first.
    template <class Predicate>
    bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (call([&] { return static_cast<bool>(predicate()); })) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Every announced assignment, with the value the property held when it was announced.
class AssignmentLog {
public:
    using Property = VORNEAppModel::Property;

    struct Entry {
        Property property;
        std::string value;
    };

    // Call on the main thread.
    void attach(VORNEAppModel& model);

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

    // The values assigned to one property, in order.
    std::vector<std::string> values(Property property) const;
    // Every assignment but the Mixing Station's, which the polling loop makes on its own.
    std::vector<std::string> changesBesidesMixingStation() const;
    // "name=value" for each assignment of the given properties, in order.
    std::vector<std::string> sequence(std::initializer_list<Property> properties) const;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

std::string propertyName(VORNEAppModel::Property property);
std::string describe(VORNEAccessState state);
std::string describe(const ServiceStatus& status);

} // namespace vorne::testing
