#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vorne {

// What a listening service (the LAN link, the local API) reports about its listener.
class ServiceStatus {
public:
    enum class Case { ready, failed, stopped, starting };

    static ServiceStatus ready(std::uint16_t port) { return {Case::ready, port, {}}; }
    static ServiceStatus failed(std::string text) { return {Case::failed, 0, std::move(text)}; }
    static ServiceStatus stopped() { return {Case::stopped, 0, {}}; }
    static ServiceStatus starting() { return {Case::starting, 0, {}}; }

    Case kind() const noexcept { return kind_; }
    // The listener's port; 0 unless ready.
    std::uint16_t port() const noexcept { return port_; }
    // The failure's description; empty unless failed.
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;

private:
    ServiceStatus(Case kind, std::uint16_t port, std::string text) : kind_(kind), port_(port), text_(std::move(text)) {}

    Case kind_;
    std::uint16_t port_;
    std::string text_;
};

// Called from the caller's thread (starting, stopped) and from the service's strand (the listener's
// changes), so it must be callable from any thread.
using ServiceStatusHandler = std::function<void(const ServiceStatus&)>;

} // namespace vorne
