#pragma once

#include "support/ServiceStatus.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vorne::testing {

// Gathers status reports from any thread and lets a test wait for one.
class StatusRecorder {
public:
    ServiceStatusHandler handler() {
        return [this](const ServiceStatus& status) {
            std::lock_guard lock{mutex_};
            statuses_.push_back(status);
            changed_.notify_all();
        };
    }

    std::vector<ServiceStatus> statuses() const {
        std::lock_guard lock{mutex_};
        return statuses_;
    }

    // The port of the first `ready` report, waiting up to 5 s for it.
    std::optional<std::uint16_t> waitForReady() {
        std::unique_lock lock{mutex_};
        std::optional<std::uint16_t> port;
        changed_.wait_for(lock, std::chrono::seconds{5}, [&] {
            for (const auto& status : statuses_) {
                if (status.kind() == ServiceStatus::Case::ready) port = status.port();
            }
            return port.has_value();
        });
        return port;
    }

    bool waitForCount(std::size_t count) {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, std::chrono::seconds{5}, [&] { return statuses_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ServiceStatus> statuses_;
};

// Polls `condition` until it holds or `within` has passed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = std::chrono::seconds{5}) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return condition();
}

} // namespace vorne::testing
