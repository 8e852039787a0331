#pragma once

#include "common/SteppedDeadlines.hpp"
#include "fakes/LanPeer/LanPeer.hpp"
#include "lanagent/LANShowAgent.hpp"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorne::testing {

inline constexpr std::string_view pairingCode = "0123456789abcdef0123456789abcdef";
inline constexpr std::int64_t agentShowID = 42;

// Everything a callback hands over, with the thread it came from, for waiting on from the test.
template <class Entry>
class CallbackLog {
public:
    struct Record {
        Entry entry;
        std::thread::id thread;
    };

    void add(Entry entry) {
        {
            std::lock_guard lock{mutex_};
            records_.push_back({std::move(entry), std::this_thread::get_id()});
        }
        changed_.notify_all();
    }

    // Waits until at least `count` entries came; false on time-out.
    bool waitForCount(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds{3}) {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, wait, [&] { return records_.size() >= count; });
    }

    std::vector<Record> records() const {
        std::lock_guard lock{mutex_};
        return records_;
    }

    std::size_t size() const {
        std::lock_guard lock{mutex_};
        return records_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Record> records_;
};

struct ReceivedEnvelope {
    ShowStateEnvelope envelope;
    ShowStateReply reply;
};

using StatusLog = CallbackLog<ServiceStatus>;
using EnvelopeLog = CallbackLog<ReceivedEnvelope>;

inline std::vector<ServiceStatus> statusesOf(const StatusLog& log) {
    std::vector<ServiceStatus> out;
    for (const auto& record : log.records()) out.push_back(record.entry);
    return out;
}

// A "show.state" line; the show id and the command id are left out when absent.
inline std::string stateLine(std::optional<std::int64_t> showID, std::int64_t revision,
                             std::optional<std::string> commandID = std::nullopt) {
    nlohmann::ordered_json line;
    line["type"] = "show.state";
    line["revision"] = revision;
    if (showID) line["show_id"] = *showID;
    line["source_device_id"] = "tolv-1";
    line["occurred_at"] = "2025-03-01T19:30:00Z";
    if (commandID) line["command_id"] = *commandID;
    line["control_authority"] = {
        {"state", "connected"},
        {"detail", ""},
        {"song_selection", {{"mode", "external"}, {"source", "tolv"}, {"source_label", "TOLV"}}},
        {"transport", {{"mode", "external"}, {"source", "tolv"}, {"source_label", "TOLV"}}}};
    line["show_state"] = {{"transport_state", "playing"}, {"position_ms", 0}};
    return line.dump();
}

// The wall and boot clocks, standing still until the test moves them.
class ManualClock {
public:
    explicit ManualClock(Time start) : micros_(start.time_since_epoch().count()) {}

    Time now() const { return Time{std::chrono::microseconds{micros_.load()}}; }
    BootTime boot() const { return BootTime{std::chrono::microseconds{bootMicros_.load()}}; }
    // The wall clock alone, as NTP or a user sets it.
    void set(Time time) { micros_ = time.time_since_epoch().count(); }
    void stepWall(std::chrono::microseconds step) { micros_ += step.count(); }
    // Time passing: both clocks.
    void advance(std::chrono::microseconds step) {
        micros_ += step.count();
        bootMicros_ += step.count();
    }

private:
    std::atomic<std::int64_t> micros_;
    // An uptime of its own, far from the wall clock's count.
    std::atomic<std::int64_t> bootMicros_{std::chrono::microseconds{std::chrono::hours{5}}.count()};
};

inline Time timeAt(std::string_view iso8601) {
    const auto time = parseIso8601(iso8601);
    if (!time) throw std::invalid_argument("not an ISO 8601 time");
    return *time;
}

inline AgentControlAuthority tolvAuthority() {
    const ControlAuthority tolv{AuthorityMode::external, "tolv", "TOLV"};
    return {IntegrationConnectionState::connected, "", tolv, tolv};
}

// An accepted state for show 42 from "tolv-1", sent at 10:00:00 on the sender's clock.
inline ShowStateEnvelope acceptedEnvelope(std::int64_t revision, ShowStateDelta change) {
    ShowStateEnvelope envelope;
    envelope.type = "show.state";
    envelope.showID = agentShowID;
    envelope.revision = revision;
    envelope.sourceDeviceID = "tolv-1";
    envelope.occurredAt = timeAt("2025-03-01T10:00:00Z");
    envelope.controlAuthority = tolvAuthority();
    envelope.showState = std::move(change);
    return envelope;
}

inline ShowStateDelta transportChange(TransportState state, std::optional<std::int64_t> positionMs = std::nullopt) {
    ShowStateDelta change;
    change.transportState = state;
    change.positionMs = positionMs;
    return change;
}

inline ShowStateDelta songChange(std::string setlistID, std::string songID, std::optional<TransportState> state,
                                 std::optional<std::int64_t> positionMs = std::nullopt) {
    ShowStateDelta change;
    change.setlistID = std::move(setlistID);
    change.songID = std::move(songID);
    change.hasSetlistID = true;
    change.hasSongID = true;
    change.transportState = state;
    change.positionMs = positionMs;
    return change;
}

// One agent for show 42 on a small worker pool, listening on a free port of the loopback.
class AgentTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (agent) agent->stop();
        agent.reset();
        pool.join();
        linkThread.join();
    }

    // With `onLinkThread`, paired peers and cue timers run on `linkThread` and only the pairing on the pool,
    // as in the product.
    std::shared_ptr<LANShowAgent> makeAgent(LANShowAgentTiming timing = {}, bool onLinkThread = false) {
        if (clock) {
            timing.clock = [clock = clock] { return clock->now(); };
            timing.bootClock = [clock = clock] { return clock->boot(); };
        }
        return std::make_shared<LANShowAgent>(
            onLinkThread ? linkThread.get_executor() : pool.get_executor(), std::string{pairingCode}, agentShowID,
            vaskPlan, initialState,
            [envelopes = envelopes](const ShowStateEnvelope& envelope, ShowStateReply reply) {
                envelopes->add({envelope, std::move(reply)});
            },
            [statuses = statuses](const ServiceStatus& status) { statuses->add(status); }, timing,
            onLinkThread ? pool.get_executor() : asio::any_io_executor{});
    }

    // Time passing for the agent: its deadlines and cue timers fall due, and the manual clock, where
    // there is one, moves with them.
    void passTime(std::chrono::microseconds step) {
        if (clock) clock->advance(step);
        stepDeadlines(step, {pool.get_executor(), linkThread.get_executor()});
    }

    // Starts on port 0 and hands back the port the agent reported ready on.
    std::uint16_t startAgent(LANShowAgentTiming timing = {}) {
        agent = makeAgent(timing);
        agent->start(0);
        return waitForReady();
    }

    std::uint16_t waitForReady(std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{3};
        for (std::size_t seen = from;; ++seen) {
            if (!statuses->waitForCount(seen + 1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()))) {
                ADD_FAILURE() << "the agent did not report ready";
                return 0;
            }
            const auto status = statuses->records()[seen].entry;
            if (status.kind() == ServiceStatus::Case::ready) return status.port();
        }
    }

    // A subscribed peer past its "agent.ready" and, for a VASK peer, past its transport snapshot.
    std::unique_ptr<LanPeer> joined(std::uint16_t port, std::string_view adapter) {
        auto peer = std::make_unique<LanPeer>(port);
        EXPECT_TRUE(peer->join(pairingCode, adapter));
        if (adapter == "vask") {
            EXPECT_EQ(peer->readMessage()["type"], "vask.transport");
        }
        return peer;
    }

    asio::thread_pool pool{2};
    asio::thread_pool linkThread{1};
    std::shared_ptr<StatusLog> statuses = std::make_shared<StatusLog>();
    std::shared_ptr<EnvelopeLog> envelopes = std::make_shared<EnvelopeLog>();
    std::shared_ptr<LANShowAgent> agent;
    // What the next agent is made with; a test sets them before it starts one.
    std::optional<VaskPlan> vaskPlan;
    std::optional<LiveShowState> initialState;
    std::shared_ptr<ManualClock> clock;
};

} // namespace vorne::testing
