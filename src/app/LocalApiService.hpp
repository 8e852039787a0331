#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace vorne {

class BravikCloudAgent;
class OfflineShowStore;
class PublishedState;

// The local API server's lifecycle as the window sees it: started at launch and before the LAN
// link, stopped by the user, its status and start failures published. Bound to the main executor.
class LocalApiService : public std::enable_shared_from_this<LocalApiService> {
public:
    LocalApiService(asio::any_io_executor main, asio::any_io_executor pool, std::shared_ptr<PublishedState> published,
                    std::shared_ptr<OfflineShowStore> store, std::uint16_t port,
                    std::chrono::milliseconds connectionDeadline);

    // Starts the server unless it runs; false when it could not start (the failure is published).
    bool startIfNeeded();
    void stop();

private:
    asio::any_io_executor main_;
    asio::any_io_executor pool_;
    std::shared_ptr<PublishedState> published_;
    std::shared_ptr<OfflineShowStore> store_;
    std::uint16_t port_;
    std::chrono::milliseconds connectionDeadline_;
    std::shared_ptr<BravikCloudAgent> server_;

    // Each server gets a number when it is made; its status reports carry it, and only reports of
    // the server held here are published. So a start that threw stays `failed`.
    std::uint64_t nextServerNumber_ = 1;
    std::uint64_t serverNumber_ = 0;
};

} // namespace vorne
