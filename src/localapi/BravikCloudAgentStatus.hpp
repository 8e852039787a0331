#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vorne {

// What the local API server reports about its listener.
class BravikCloudAgentStatus {
public:
    enum class Case { ready, failed, stopped, starting };

    static BravikCloudAgentStatus ready(std::uint16_t port) { return BravikCloudAgentStatus{Case::ready, port, {}}; }
    static BravikCloudAgentStatus failed(std::string text) {
        return BravikCloudAgentStatus{Case::failed, 0, std::move(text)};
    }
    static BravikCloudAgentStatus stopped() { return BravikCloudAgentStatus{Case::stopped, 0, {}}; }
    static BravikCloudAgentStatus starting() { return BravikCloudAgentStatus{Case::starting, 0, {}}; }

    Case kind() const noexcept { return case_; }
    // The listening port of `ready`; 0 for the other cases.
    std::uint16_t port() const noexcept { return port_; }
    // The error text of `failed`; empty for the other cases.
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const BravikCloudAgentStatus&, const BravikCloudAgentStatus&) = default;

private:
    BravikCloudAgentStatus(Case c, std::uint16_t port, std::string text) : case_(c), port_(port), text_(std::move(text)) {}

    Case case_;
    std::uint16_t port_;
    std::string text_;
};

// Called from the caller's thread (starting, stopped) and from the server's strand (the listener's
// changes), so it must be callable from any thread.
using BravikCloudAgentStatusHandler = std::function<void(const BravikCloudAgentStatus&)>;

} // namespace vorne
