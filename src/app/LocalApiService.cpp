/*
 * Starts the BravikCloudAgent on demand and publishes its status. startIfNeeded makes a server
 * with a fresh number and a status callback that posts each report to the main executor. There a
 * report is published only while that number belongs to the held server. A failed start publishes
 * the failure and a notice instead; stop stops and drops the server, clears the number so late
 * reports are ignored, and publishes stopped.
 */
#include "app/LocalApiService.hpp"

#include "app/PublishedState.hpp"
#include "localapi/BravikCloudAgent.hpp"
#include "support/Outcome.hpp"

#include <asio/post.hpp>

#include <exception>
#include <utility>

namespace vorne {

namespace {

constexpr const char* serverStartFailedPrefix = "BRAVIK Cloud Serveriä ei voitu käynnistää. ";

} // namespace

LocalApiService::LocalApiService(asio::any_io_executor main, asio::any_io_executor pool,
                                 std::shared_ptr<PublishedState> published, std::shared_ptr<OfflineShowStore> store,
                                 std::uint16_t port, std::chrono::milliseconds connectionDeadline)
    : main_(std::move(main)), pool_(std::move(pool)), published_(std::move(published)), store_(std::move(store)),
      port_(port), connectionDeadline_(connectionDeadline) {}

bool LocalApiService::startIfNeeded() {
    if (server_) return true;

    // Taken before the start, so a start that throws still uses up its number and its reports
    // never match a later server.
    const std::uint64_t number = nextServerNumber_++;
    auto onStatus = [weak = weak_from_this(), main = main_, number](const ServiceStatus& status) {
        // Posted, never run inline: a report made inside start() must not be judged before the
        // service knows whether that start succeeded.
        asio::post(main, [weak, number, status] {
            const auto self = weak.lock();
            // Reports are dropped once the service is gone, or when they come from a server that
            // was stopped or never kept.
            if (!self || self->serverNumber_ != number) return;
            VORNE_PUBLISH(*self->published_, bravikCloudAgentStatus, status);
        });
    };
    BravikCloudAgentOptions serverOptions;
    serverOptions.connectionDeadline = connectionDeadline_;
    auto server = std::make_shared<BravikCloudAgent>(store_, std::move(onStatus), pool_, serverOptions);
    try {
        server->start(port_);
    } catch (...) {
        // The server is not kept, so serverNumber_ stays 0 and this attempt's own reports cannot
        // overwrite the failed status.
        const std::string text = describe(std::current_exception());
        VORNE_PUBLISH(*published_, bravikCloudAgentStatus, ServiceStatus::failed(text));
        VORNE_PUBLISH(*published_, notice, serverStartFailedPrefix + text);
        return false;
    }
    // Kept and numbered only after a successful start, which lets reports posted during start() be
    // published once they run.
    server_ = std::move(server);
    serverNumber_ = number;
    return true;
}

void LocalApiService::stop() {
    if (server_) server_->stop();
    server_.reset();
    // Zero matches no server, since numbering starts at 1.
    serverNumber_ = 0;
    VORNE_PUBLISH(*published_, bravikCloudAgentStatus, ServiceStatus::stopped());
}

} // namespace vorne
