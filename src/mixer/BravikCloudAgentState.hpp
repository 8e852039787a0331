#pragma once

#include "mixer/X32OSC.hpp"
#include "support/Json.hpp"
#include "support/Serialized.hpp"
#include "support/Time.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorne {

// The last known send of one input channel to one monitor bus.
struct BravikAgentMixerSend {
    double level = 0.0;
    bool on = false;

    friend bool operator==(const BravikAgentMixerSend&, const BravikAgentMixerSend&) = default;
};

// The one-shot permission for one parametric-EQ write.
struct BravikAgentPEQArm {
    std::string token; // upper-case canonical UUID text
    Time expiresAt;

    friend bool operator==(const BravikAgentPEQArm&, const BravikAgentPEQArm&) = default;
};

// One row of a bus read.
struct BravikAgentMixerChannel {
    std::string id; // "ch-7"
    std::int64_t channel = 0;
    std::string label; // "CH 07"
    double level = 0.0;
    bool on = false;

    friend bool operator==(const BravikAgentMixerChannel&, const BravikAgentMixerChannel&) = default;
};

template <>
struct JsonCoding<BravikAgentMixerChannel> {
    static BravikAgentMixerChannel decode(const JsonReader& r);
    static OrderedJson encode(const BravikAgentMixerChannel& v);
};

// An arm admits a write for this long.
inline constexpr std::chrono::seconds kOrmiPEQArmLifetime{60};

// The local API's mixer state: the console target, the cache of monitor-mix sends keyed "bus:channel"
// and the parametric-EQ arm. Every step that changes these runs on the object's strand; the console
// traffic runs off it, so a slow console never holds up the other operations. Every request reads
// the target, so it has a lock of its own and is read without a hand-over to the strand.
class BravikCloudAgentState {
public:
    using Clock = std::function<Time()>;

    // `poolExecutor` hosts the object's strand and the exchanges; `exchangeTimeout` and `clock` are for tests.
    explicit BravikCloudAgentState(asio::any_io_executor poolExecutor,
                                   std::chrono::milliseconds exchangeTimeout = kX32OSCExchangeTimeout,
                                   Clock clock = currentTime);

    asio::awaitable<std::optional<BravikAgentMixerTarget>> target();
    asio::awaitable<std::map<std::string, BravikAgentMixerSend>> cache();
    asio::awaitable<std::optional<BravikAgentPEQArm>> ormiPEQArm();

    // Points the object at a console; forgets every cached send and any arm.
    asio::awaitable<void> configure(std::string type, std::string host, std::uint16_t port);

    // The 32 input channels' sends to `bus`, channels 1 to 32. Never fails: a channel whose console
    // reply does not come keeps its cached values, or 0.0 and off.
    asio::awaitable<std::vector<BravikAgentMixerChannel>> channels(int bus, BravikAgentMixerTarget target);

    // One console write each, a single datagram; the cache follows only a write that could be sent.
    asio::awaitable<void> setLevel(double level, int channel, int bus, BravikAgentMixerTarget target);
    asio::awaitable<void> setOn(bool on, int channel, int bus, BravikAgentMixerTarget target);

    // A new token valid for kOrmiPEQArmLifetime; replaces any earlier arm.
    asio::awaitable<BravikAgentPEQArm> armOrmiPEQ();
    // True only for the current, unexpired token. Always drops the arm, so one arm admits one attempt.
    asio::awaitable<bool> consumeOrmiPEQArm(std::string token);

    // What callers use for their own exchanges with the console, so they share this object's settings.
    const asio::any_io_executor& poolExecutor() const noexcept { return poolExecutor_; }
    std::chrono::milliseconds exchangeTimeout() const noexcept { return exchangeTimeout_; }

private:
    struct ChannelRead;
    static asio::awaitable<ChannelRead> readChannel(asio::any_io_executor poolExecutor, int bus, int channel,
                                                    BravikAgentMixerTarget target, std::chrono::milliseconds timeout);
    void merge(int bus, const ChannelRead& read);
    std::vector<BravikAgentMixerChannel> rows(int bus) const;

    asio::any_io_executor poolExecutor_;
    Strand strand_;
    std::chrono::milliseconds exchangeTimeout_;
    Clock clock_;

    std::optional<BravikAgentMixerTarget> currentTarget() const;

    mutable std::mutex targetMutex_;
    std::optional<BravikAgentMixerTarget> target_; // written on the strand, under targetMutex_
    std::map<std::string, BravikAgentMixerSend> cache_;
    std::optional<BravikAgentPEQArm> ormiPEQArm_;
};

} // namespace vorne
