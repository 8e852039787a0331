#pragma once

#include "fakes/X32Responder/X32Responder.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorne::fakes {

// A musician's monitor-mix app on the same console: it registers for the console's updates with
// "/xremote" from a socket of its own on 127.0.0.1 and reads what the console sends it.
class X32MonitorApp {
public:
    X32MonitorApp();
    ~X32MonitorApp();
    X32MonitorApp(const X32MonitorApp&) = delete;
    X32MonitorApp& operator=(const X32MonitorApp&) = delete;

    std::uint16_t port() const noexcept { return port_; }

    // Sends "/xremote" to the console on 127.0.0.1:`consolePort`; joins, or renews the registration.
    void join(std::uint16_t consolePort);
    // An integer write of `value` to `path`, as the app sends when its user moves a switch.
    void send(std::uint16_t consolePort, const std::string& path, std::int32_t value);
    // The next datagram the console sends, decoded; none when nothing readable came in time.
    std::optional<X32DecodedMessage> nextUpdate(std::chrono::milliseconds within);

private:
    void sendTo(std::uint16_t consolePort, const std::vector<std::uint8_t>& datagram);

    int socket_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace vorne::fakes
