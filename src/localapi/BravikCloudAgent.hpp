#pragma once

#include "localapi/BravikAgentRequest.hpp"
#include "localapi/BravikAgentResponse.hpp"
#include "mixer/BravikCloudAgentState.hpp"
#include "support/Json.hpp"
#include "support/ServiceStatus.hpp"
#include "support/Time.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorne {

class LoopbackHttpTransport;
class OfflineShowStore;

// Time-outs and the clock, for tests; the defaults are the product's.
struct BravikCloudAgentOptions {
    std::chrono::milliseconds connectionDeadline = kBravikAgentConnectionDeadline;
    std::chrono::milliseconds exchangeTimeout = kX32OSCExchangeTimeout;
    BravikCloudAgentState::Clock clock = currentTime;
};

// The loopback HTTP API on 127.0.0.1: the offline show packages and live states of the store, a
// health check, and the X32 bridge (monitor mixes and reviewed parametric-EQ writes). Make it with
// std::make_shared; its callbacks hold it weakly. Releasing it closes its listener and connections,
// but the owner is expected to stop() it first.
class BravikCloudAgent : public std::enable_shared_from_this<BravikCloudAgent> {
public:
    // `poolExecutor` is the worker pool that carries the server's strand, the request tasks and the
    // console exchanges. The mixer state is made here, one per server.
    BravikCloudAgent(std::shared_ptr<OfflineShowStore> store, ServiceStatusHandler onStatus,
                     asio::any_io_executor poolExecutor, BravikCloudAgentOptions options = {});
    ~BravikCloudAgent();
    BravikCloudAgent(const BravikCloudAgent&) = delete;
    BravikCloudAgent& operator=(const BravikCloudAgent&) = delete;

    // Reports `starting` here and `ready` with the port from the strand; throws LoopbackHttpListenerError when
    // the listener cannot be made. Does nothing while a listener is in place, also a failed one.
    void start(std::uint16_t port);
    // Closes every connection without a reply and the listener, then reports `stopped`. Must not be
    // called from work that runs on the server's strand.
    void stop();

    // How many connections are open now (same rule as stop()).
    std::size_t connectionCount();

    struct ChannelAddress {
        std::int64_t bus = 0;
        std::int64_t channel = 0;
        friend bool operator==(const ChannelAddress&, const ChannelAddress&) = default;
    };

    // Path readers of the routes; all compare case-sensitively.
    static std::optional<std::int64_t> showPackageID(std::string_view path);
    static std::optional<std::int64_t> showStateID(std::string_view path);
    static std::optional<std::int64_t> bus(std::string_view path, std::string_view suffix);
    static std::optional<ChannelAddress> channelAddress(std::string_view path);

    // A record as plain JSON, as its own encoder writes it (times in ISO 8601).
    template <class Record>
    static Json jsonObject(const Record& record);

private:
    // Picks the route; never fails, every error is already a status and a payload.
    asio::awaitable<BravikAgentResponse> handle(BravikAgentRequest request);

    asio::awaitable<BravikAgentResponse> health();
    // The health reply's body changes only with the console's state, so the last one is kept.
    std::shared_ptr<const std::string> healthBody(const std::optional<BravikAgentMixerTarget>& target, bool connected);
    asio::awaitable<BravikAgentResponse> packageIndex();
    asio::awaitable<BravikAgentResponse> package(std::int64_t showID);
    asio::awaitable<BravikAgentResponse> liveState(std::int64_t showID);
    asio::awaitable<BravikAgentResponse> configure(const BravikAgentRequest& request);
    asio::awaitable<BravikAgentResponse> connect(const BravikAgentRequest& request);
    asio::awaitable<BravikAgentResponse> readCheck();
    asio::awaitable<BravikAgentResponse> armPEQ(const BravikAgentRequest& request);
    asio::awaitable<BravikAgentResponse> applyPEQ(const BravikAgentRequest& request);
    asio::awaitable<BravikAgentResponse> monitorMix(const BravikAgentRequest& request);
    asio::awaitable<BravikAgentResponse> writeChannel(const BravikAgentRequest& request, ChannelAddress address,
                                                      BravikAgentMixerTarget target);

    std::shared_ptr<OfflineShowStore> store_;
    asio::any_io_executor poolExecutor_;
    BravikCloudAgentOptions options_;
    std::shared_ptr<BravikCloudAgentState> state_;
    std::shared_ptr<LoopbackHttpTransport> transport_;

    struct KeptHealth {
        std::optional<BravikAgentMixerTarget> target;
        bool connected = false;
        std::shared_ptr<const std::string> body;
    };
    std::mutex healthMutex_;
    std::optional<KeptHealth> keptHealth_; // guarded by healthMutex_
};

template <class Record>
Json BravikCloudAgent::jsonObject(const Record& record) {
    auto document = parseJson(writeCompact(toJson(record)));
    return document.is_object() ? document : Json::object();
}

} // namespace vorne
