#pragma once

#include "support/HttpClient.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace vorne {

class MixingStationClient;
class PublishedState;
struct MixingStationSnapshot;

// What the window shows while a probe of Mixing Station runs.
MixingStationSnapshot mixingStationCheckingPlaceholder(const std::string& host, int restPort);

// Keeps the published Mixing Station snapshot current: probes at launch and then every interval,
// and once more on the user's request. Bound to the main executor.
class MixingStationWatch : public std::enable_shared_from_this<MixingStationWatch> {
public:
    MixingStationWatch(asio::any_io_executor main, asio::any_io_executor pool,
                       std::shared_ptr<PublishedState> published, std::string host, int restPort, HttpClient session,
                       std::chrono::milliseconds interval);

    // Starts the polling loop, ending one that runs. Each round holds `owner`, so the owner (and
    // whoever observes it) outlives a probe in flight; the loop ends once the owner has gone.
    void start(std::weak_ptr<const void> owner);
    // Ends the loop at its next step and cuts its sleep short.
    void cancel();
    // Shows the checking placeholder, probes once and shows the result; the loop runs on.
    asio::awaitable<void> refresh();

private:
    struct PollingTask;

    asio::any_io_executor main_;
    asio::any_io_executor pool_;
    std::shared_ptr<PublishedState> published_;
    std::string host_;
    int restPort_;
    std::chrono::milliseconds interval_;
    std::shared_ptr<MixingStationClient> client_;
    std::shared_ptr<PollingTask> pollingTask_;
};

} // namespace vorne
