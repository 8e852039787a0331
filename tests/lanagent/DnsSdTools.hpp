#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vorne::testing {

// One resolved DNS-SD service as avahi-browse reports it.
struct BrowsedService {
    std::string name;
    std::string type;
    std::uint16_t port = 0;
    std::string txt;
};

// The system bus the test services run on, whatever this process's environment says now.
std::string realSystemBusAddress();

// Resolves every service of `type` on the real system bus's Avahi daemon, once.
std::vector<BrowsedService> browseServices(const std::string& type);

// Browses again and again until `wanted` holds for the services seen, or the wait is over.
bool waitForServices(const std::string& type, const std::function<bool(const std::vector<BrowsedService>&)>& wanted,
                     std::chrono::milliseconds wait);

// A program run beside the test, ended with SIGTERM when the object goes.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> arguments);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void terminate();

private:
    pid_t pid_ = -1;
};

} // namespace vorne::testing
