#pragma once

#include "lanagent/LANProtocol.hpp"
#include "lanagent/OwnerLink.hpp"
#include "model/CoreModels.hpp"
#include "model/ShowAuthority.hpp"
#include "support/Serialized.hpp"
#include "support/Time.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorne {

// What VASK peers follow: the playback of the current song fed by accepted states, its transport
// events and the cue timers of the song. Touched on its strand only, but for lateCuesDropped().
class VaskCuePlayback {
public:
    // A cue this far behind the song when its timer runs (after a stall or a sleep) is not sent,
    // unless it is the latest of those: the lights then show the present, not a burst of the past.
    static constexpr std::chrono::milliseconds lateCueLimit{1000};

    struct Senders {
        std::function<void(const VaskLocalTransportEvent&)> transport;
        // Many cues can fall due at once; these go out as each peer takes them in.
        std::function<void(const VaskLocalCueEvent&)> cue;
        // Whether a newer state of this master is still with the receiver.
        std::function<bool(const std::string& sourceDeviceID)> newerStateInHand;
    };

    VaskCuePlayback(Strand strand, OwnerLink owner, std::int64_t showID, std::optional<VaskPlan> plan,
                    const std::optional<LiveShowState>& initialState, Moment constructedAt, Clocks clocks,
                    Senders senders);
    ~VaskCuePlayback();

    VaskCuePlayback(const VaskCuePlayback&) = delete;
    VaskCuePlayback& operator=(const VaskCuePlayback&) = delete;

    // `announce` false: a newer state of the same master is already in hand, and VASK peers hear
    // only that one's transport.
    void apply(const ShowStateEnvelope& envelope, bool announce);
    // Sends the transport that a state held back for a newer one, once no newer one is coming.
    void settleWithheldTransport();
    // What a new VASK subscriber is given beyond "agent.ready".
    VaskLocalTransportEvent snapshot() const { return transportEvent(true); }
    void cancelCues();

    std::uint64_t lateCuesDropped() const noexcept { return lateCuesDropped_.load(); }

private:
    // The transport of the current song, and where it counts from.
    struct State {
        std::optional<std::string> setlistID;
        std::optional<std::string> songID;
        TransportState transportState = TransportState::unknown;
        std::int64_t positionMs = 0;
        // On the boot clock: where `positionMs` was reached while playing.
        std::optional<BootTime> startedAt;
        Time changedAt;
        std::string masterDeviceID = "vorne";
        std::int64_t revision = 0;

        std::int64_t currentPositionMs(BootTime at) const;
    };
    struct CueSchedule;

    static State initialState(const std::optional<LiveShowState>& state, Moment constructedAt);
    Moment moment() const;
    void announceTransport(bool cuesToArm);
    VaskLocalTransportEvent transportEvent(bool snapshot) const;
    void scheduleCues();
    void armNextCue(const std::shared_ptr<CueSchedule>& schedule);
    void fireDueCues(const std::shared_ptr<CueSchedule>& schedule);
    void sendCue(const VaskCueBinding& binding, const std::string& setlistID, const std::string& songID);

    const Strand strand_;
    const OwnerLink owner_;
    const std::int64_t showID_;
    const std::optional<VaskPlan> plan_;
    const Clocks clocks_;
    const Senders senders_;
    State state_;
    // The pending cue timers of the current song; absent when none is armed.
    std::shared_ptr<CueSchedule> scheduled_;
    // A transport held back for a newer state of `withheldFrom_`, and whether its cues want arming.
    std::optional<std::string> withheldFrom_;
    bool withheldCuesToArm_ = false;
    std::atomic<std::uint64_t> lateCuesDropped_{0};
};

} // namespace vorne
