#pragma once

#include "support/HttpEndpoint.hpp"
#include "support/Serialized.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorne {

struct MixingStationSnapshot {
    enum class ConnectionState {
        checking,  // only the application's placeholder while a probe runs; a probe never returns it
        connected, // Mixing Station answered and reports its mixer connected
        available, // Mixing Station answered, its mixer is in any other state
        unavailable,
    };

    ConnectionState state = ConnectionState::checking;
    std::string detail;
    std::string host;
    int restPort = 0;
    int oscPort = 3000;
    std::string manufacturer;
    std::string model;
    std::string mixerState;
    std::int64_t channelCount = 0;
    std::int64_t rtaBandCount = 0;

    // "Behringer · X32", leaving out an empty part; empty when both are.
    std::string mixerLabel() const;
    // "REST 127.0.0.1:8080 · OSC UDP 3000"
    std::string endpointLabel() const;

    friend bool operator==(const MixingStationSnapshot&, const MixingStationSnapshot&) = default;
};

// Stays inside the client: it only ever reaches the user as text in a snapshot's detail.
class MixingStationClientError : public std::runtime_error {
public:
    enum class Kind { invalidResponse };

    explicit MixingStationClientError(Kind kind = Kind::invalidResponse);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// The parts of Mixing Station's three replies that the probe reads.
struct MixingStationMixerReply {
    std::string manufacturer;
    std::string name;
    std::string currentModel;
};

struct MixingStationAppStateReply {
    std::string state;
};

struct MixingStationConsoleReply {
    std::int64_t totalChannels = 0;
    std::vector<double> rtaFrequencies;
};

// Watches Mixing Station's local REST interface: asks its three questions at once and folds the
// answers into one snapshot. A serialized object: requests are built and replies decoded on its
// own strand, while the requests themselves are in flight together.
class MixingStationClient {
public:
    static constexpr std::chrono::milliseconds requestTimeout{1500};
    // Whatever else runs on 127.0.0.1:8080 may stream without end; a poll ends by this time and
    // keeps no more than this of any reply.
    static constexpr std::chrono::milliseconds requestDeadline{3000};
    static constexpr std::size_t largestReplyBody = std::size_t{1} << 20;
    static constexpr int oscPort = 3000;
    static constexpr const char* defaultHost = "127.0.0.1";
    static constexpr int defaultRestPort = 8080;

    // Throws std::invalid_argument when the host and port form no URL.
    MixingStationClient(asio::any_io_executor poolExecutor, std::string host, int restPort, HttpClient session,
                        std::chrono::milliseconds timeout = requestTimeout,
                        std::chrono::milliseconds deadline = requestDeadline,
                        std::size_t largestBody = largestReplyBody);

    const std::string& baseURL() const noexcept { return endpoint_.baseURL(); }

    // Never throws; the state is connected, available or unavailable.
    asio::awaitable<MixingStationSnapshot> probe();

    // The readers of the three reply bodies, as the probe uses them; each throws DecodingError
    // for a body that does not read.
    static MixingStationMixerReply readMixerReply(std::string_view body);
    static MixingStationAppStateReply readAppStateReply(std::string_view body);
    static MixingStationConsoleReply readConsoleReply(std::string_view body);

private:
    asio::awaitable<MixingStationSnapshot> probeOnStrand();
    template <class Reply>
    asio::awaitable<Reply> get(std::string route, Reply (*read)(std::string_view));
    MixingStationSnapshot endpointSnapshot() const;
    MixingStationSnapshot unavailable(const std::exception_ptr& failure) const;

    Strand strand_;
    HttpEndpoint endpoint_;
};

} // namespace vorne
