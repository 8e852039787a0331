/*
 * Keeps the mixer state for the local API and reads and writes monitor-mix sends on an X32 console
 * over OSC. A bus read starts 32 channel reads at once on the pool executor. Each read queries
 * level and on together, and each result is merged into the cache on the strand as it arrives; the
 * returned rows are then built from the cache alone. Level and switch writes send one datagram
 * first and touch the cache only after the exchange returns. The parametric-EQ arm is a single
 * optional token: armOrmiPEQ sets it, and consumeOrmiPEQArm or configure always clears it.
 */
#include "mixer/BravikCloudAgentState.hpp"

#include "mixer/X32OSCExchange.hpp"
#include "support/Uuid.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <memory>
#include <utility>

namespace vorne {
namespace {

// Sets how many reads channels() spawns, the capacity of its result channel, how many results it
// waits for and how many rows rows() builds.
constexpr int kChannelsPerBus = 32;

// Bus first with no padding, so bus 3, channel 7 gives "3:7"; merge, rows, setLevel and setOn must
// all build keys here to hit the same entry.
std::string cacheKey(int bus, int channel) { return std::to_string(bus) + ":" + std::to_string(channel); }

// Two-digit fields, so channel 7, bus 3, leaf "level" gives "/ch/07/mix/03/level"; snprintf
// truncates rather than overflowing the buffer.
std::string sendPath(int channel, int bus, const char* leaf) {
    char path[64];
    std::snprintf(path, sizeof path, "/ch/%02d/mix/%02d/%s", channel, bus, leaf);
    return path;
}

// Channel 7 gives "CH 07".
std::string channelLabel(int channel) {
    char label[16];
    std::snprintf(label, sizeof label, "CH %02d", channel);
    return label;
}

} // namespace

BravikAgentMixerChannel JsonCoding<BravikAgentMixerChannel>::decode(const JsonReader& r) {
    return {.id = r.get<std::string>("id"),
            .channel = r.get<std::int64_t>("channel"),
            .label = r.get<std::string>("label"),
            .level = r.get<double>("level"),
            .on = r.get<bool>("on")};
}

// Writes the same five keys that decode reads.
OrderedJson JsonCoding<BravikAgentMixerChannel>::encode(const BravikAgentMixerChannel& v) {
    OrderedJson out = OrderedJson::object();
    out["id"] = v.id;
    out["channel"] = v.channel;
    out["label"] = v.label;
    out["level"] = v.level;
    out["on"] = v.on;
    return out;
}

struct BravikCloudAgentState::ChannelRead {
    int channel = 0;
    std::optional<double> level;
    std::optional<bool> on;
};

// The strand is made from the pool executor, so strand steps and console traffic share one pool.
BravikCloudAgentState::BravikCloudAgentState(asio::any_io_executor poolExecutor,
                                             std::chrono::milliseconds exchangeTimeout, Clock clock)
    : poolExecutor_(std::move(poolExecutor)), strand_(asio::make_strand(poolExecutor_)),
      exchangeTimeout_(exchangeTimeout), clock_(std::move(clock)) {}

// Reads the target under targetMutex_ on the caller's executor, without a hop to the strand.
asio::awaitable<std::optional<BravikAgentMixerTarget>> BravikCloudAgentState::target() { co_return currentTarget(); }

std::optional<BravikAgentMixerTarget> BravikCloudAgentState::currentTarget() const {
    std::lock_guard lock{targetMutex_};
    return target_;
}

// Copies the map inside the strand step, so the caller gets a snapshot that later merges do not
// change.
asio::awaitable<std::map<std::string, BravikAgentMixerSend>> BravikCloudAgentState::cache() {
    co_return co_await runSerialized(strand_, [this] { return cache_; });
}

asio::awaitable<std::optional<BravikAgentPEQArm>> BravikCloudAgentState::ormiPEQArm() {
    co_return co_await runSerialized(strand_, [this] { return ormiPEQArm_; });
}

asio::awaitable<void> BravikCloudAgentState::configure(std::string type, std::string host, std::uint16_t port) {
    // The steps capture by reference: the caller's frame outlives them, and g++ 12 destroys a
    // temporary closure with owning captures twice when it sits in a co_await expression.
    co_await runSerialized(strand_, [this, &type, &host, port] {
        {
            // The target is replaced under the mutex even though this runs on the strand, because
            // target() reads it from off the strand.
            std::lock_guard lock{targetMutex_};
            target_ = BravikAgentMixerTarget{std::move(type), std::move(host), port};
        }
        // Sends cached from the previous console would otherwise show as values of the new one.
        cache_.clear();
        ormiPEQArm_.reset();
    });
}

// Static and given copies of the executor and target, so a read never touches the object's members
// while it is off the strand.
asio::awaitable<BravikCloudAgentState::ChannelRead> BravikCloudAgentState::readChannel(
    asio::any_io_executor poolExecutor, int bus, int channel, BravikAgentMixerTarget target,
    std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    // The && operator waits for both queries; an exception from either one reaches the completion
    // handler in channels() instead of a value.
    const auto [level, on] = co_await (X32OSC::query(poolExecutor, sendPath(channel, bus, "level"), target, timeout) &&
                                       X32OSC::query(poolExecutor, sendPath(channel, bus, "on"), target, timeout));
    // Any reported number above zero counts as on, so 1 gives true and 0 gives false; a missing
    // reply stays nullopt.
    co_return ChannelRead{channel, level, on ? std::optional<bool>(*on > 0) : std::nullopt};
}

// Falls back field by field: with a cached {0.5, true} and a read of level 0.7 with no switch
// value, the entry becomes {0.7, true}; with no entry at all it becomes {0.7, false}. Touches
// cache_, so it must run on the strand.
void BravikCloudAgentState::merge(int bus, const ChannelRead& read) {
    const std::string key = cacheKey(bus, read.channel);
    const auto cached = cache_.find(key);
    BravikAgentMixerSend send;
    send.level = read.level.value_or(cached != cache_.end() ? cached->second.level : 0.0);
    send.on = read.on.value_or(cached != cache_.end() ? cached->second.on : false);
    cache_.insert_or_assign(key, send);
}

// Built from the cache only, so a channel that was never read successfully shows 0.0 and off.
// Reads cache_, so callers run it on the strand.
std::vector<BravikAgentMixerChannel> BravikCloudAgentState::rows(int bus) const {
    std::vector<BravikAgentMixerChannel> out;
    out.reserve(kChannelsPerBus);
    for (int channel = 1; channel <= kChannelsPerBus; ++channel) {
        const auto cached = cache_.find(cacheKey(bus, channel));
        const BravikAgentMixerSend send = cached != cache_.end() ? cached->second : BravikAgentMixerSend{};
        out.push_back({.id = "ch-" + std::to_string(channel),
                       .channel = channel,
                       .label = channelLabel(channel),
                       .level = send.level,
                       .on = send.on});
    }
    return out;
}

asio::awaitable<std::vector<BravikAgentMixerChannel>> BravikCloudAgentState::channels(int bus,
                                                                                      BravikAgentMixerTarget target) {
    // All 64 queries are in flight together, so a silent console costs one time-out, not 64. Each
    // channel's result is merged as soon as it comes, in the order the channels finish.
    using Results = asio::experimental::concurrent_channel<void(std::error_code, ChannelRead)>;
    // The buffer holds all 32 results, so every try_send succeeds even while this coroutine is
    // busy merging. The shared_ptr keeps the channel alive for handlers that finish after this
    // frame has moved on.
    auto results = std::make_shared<Results>(poolExecutor_, kChannelsPerBus);
    for (int channel = 1; channel <= kChannelsPerBus; ++channel) {
        // Spawned on the pool executor, not the strand, so the console round trips never occupy
        // the strand.
        asio::co_spawn(poolExecutor_, readChannel(poolExecutor_, bus, channel, target, exchangeTimeout_),
                       [results, channel](std::exception_ptr, ChannelRead read) {
                           // A channel that could not even be read still counts, with no values.
                           read.channel = channel;
                           // On an exception `read` is default-constructed with no values, which
                           // is why the channel number is restored first. The send result is not
                           // checked; with exactly 32 sends into 32 slots the buffer never fills.
                           results->try_send(std::error_code{}, std::move(read));
                       });
    }
    // Exactly one result arrives per spawned read, so 32 receives wait for every channel.
    for (int received = 0; received < kChannelsPerBus; ++received) {
        const ChannelRead read = co_await results->async_receive(asio::use_awaitable);
        // Capturing `read` by reference is sound because this frame waits for the step to finish.
        co_await runSerialized(strand_, [this, bus, &read] { merge(bus, read); });
    }
    co_return co_await runSerialized(strand_, [this, bus] { return rows(bus); });
}

asio::awaitable<void> BravikCloudAgentState::setLevel(double level, int channel, int bus,
                                                      BravikAgentMixerTarget target) {
    const std::string path = sendPath(channel, bus, "level");
    // A path ending in "level" is not an integer address, so the level goes out as a float.
    std::vector<X32OSCBytes> messages{X32OSC::message(path, level, X32OSC::isIntegerAddress(path))};
    // If the exchange throws, the cache update below never runs.
    co_await X32OSC::exchange(poolExecutor_, std::move(messages), std::move(target), std::nullopt, exchangeTimeout_);
    const std::string key = cacheKey(bus, channel);
    co_await runSerialized(strand_, [this, &key, level] {
        // A missing entry starts as 0.0 and off, so the switch is kept or false.
        cache_[key].level = level;
    });
}

asio::awaitable<void> BravikCloudAgentState::setOn(bool on, int channel, int bus, BravikAgentMixerTarget target) {
    const std::string path = sendPath(channel, bus, "on");
    // The path ends in "/on", so the switch is encoded as the integer 1 or 0.
    std::vector<X32OSCBytes> messages{X32OSC::message(path, on ? 1.0 : 0.0, X32OSC::isIntegerAddress(path))};
    co_await X32OSC::exchange(poolExecutor_, std::move(messages), std::move(target), std::nullopt, exchangeTimeout_);
    const std::string key = cacheKey(bus, channel);
    co_await runSerialized(strand_, [this, &key, on] { cache_[key].on = on; });
}

asio::awaitable<BravikAgentPEQArm> BravikCloudAgentState::armOrmiPEQ() {
    co_return co_await runSerialized(strand_, [this] {
        // A fresh random token with an expiry taken from clock_, so any earlier token stops
        // matching.
        ormiPEQArm_ = BravikAgentPEQArm{Uuid::random().text(), clock_() + kOrmiPEQArmLifetime};
        return *ormiPEQArm_;
    });
}

asio::awaitable<bool> BravikCloudAgentState::consumeOrmiPEQArm(std::string token) {
    co_return co_await runSerialized(strand_, [this, &token] {
        // The check and the reset happen in one strand step, so two concurrent calls with the same
        // token cannot both be admitted. The expiry test is strict: a token presented at exactly
        // expiresAt is refused.
        const bool admitted = ormiPEQArm_ && ormiPEQArm_->token == token && ormiPEQArm_->expiresAt > clock_();
        ormiPEQArm_.reset();
        return admitted;
    });
}

} // namespace vorne
