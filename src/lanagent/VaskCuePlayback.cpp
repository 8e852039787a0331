#include "lanagent/VaskCuePlayback.hpp"

#include "lanagent/ClockArithmetic.hpp"
#include "support/DeadlineClock.hpp"

#include <asio/bind_executor.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace vorne {

using namespace clockarithmetic;

namespace {

using Steady = DeadlineClock;

// Beyond this a deadline would leave the clock's range; no show runs that long.
constexpr std::chrono::milliseconds furthestCueDelay = std::chrono::hours{24 * 365 * 100};

std::string_view transportText(TransportState state) {
    switch (state) {
    case TransportState::playing: return "playing";
    case TransportState::paused: return "paused";
    default: return "stopped";
    }
}

} // namespace

// The cue timers armed for one situation of the playback, in the order they fire. One steady timer
// waits for the next due cue: separate timers falling due together would race into the strand and
// could send cues with equal or close offsets out of order. Cancelled by dropping it.
struct VaskCuePlayback::CueSchedule {
    struct Cue {
        Steady::time_point due;
        VaskCueBinding binding;
    };

    explicit CueSchedule(const Strand& strand) : timer(strand) {}

    DeadlineTimer timer;
    // The song the cues were armed for; once it no longer plays, none of them is sent.
    std::string setlistID;
    std::string songID;
    std::vector<Cue> cues;
    std::size_t next = 0;
};

std::int64_t VaskCuePlayback::State::currentPositionMs(BootTime at) const {
    if (transportState != TransportState::playing || !startedAt) return positionMs;
    return std::max<std::int64_t>(saturatingSum(positionMs, elapsedMilliseconds(*startedAt, at)), 0);
}

VaskCuePlayback::VaskCuePlayback(Strand strand, OwnerLink owner, std::int64_t showID, std::optional<VaskPlan> plan,
                                 const std::optional<LiveShowState>& initialState, Moment constructedAt, Clocks clocks,
                                 Senders senders)
    : strand_(std::move(strand)), owner_(std::move(owner)), showID_(showID), plan_(std::move(plan)),
      clocks_(std::move(clocks)), senders_(std::move(senders)),
      state_(VaskCuePlayback::initialState(initialState, constructedAt)) {}

VaskCuePlayback::~VaskCuePlayback() = default;

VaskCuePlayback::State VaskCuePlayback::initialState(const std::optional<LiveShowState>& state, Moment constructedAt) {
    State playback;
    playback.changedAt = constructedAt.wall;
    if (!state) return playback;
    playback.setlistID = state->selectedSetlistID;
    playback.songID = state->selectedSongID;
    playback.transportState = state->transportState;
    playback.positionMs = state->positionMs;
    playback.startedAt = state->started(constructedAt);
    playback.changedAt = state->occurredAt.value_or(constructedAt.wall);
    if (!state->sourceDeviceID.empty()) playback.masterDeviceID = state->sourceDeviceID;
    playback.revision = state->revision;
    return playback;
}

Moment VaskCuePlayback::moment() const {
    return {clocks_.wall ? clocks_.wall() : currentTime(), clocks_.boot ? clocks_.boot() : currentBootTime()};
}

void VaskCuePlayback::apply(const ShowStateEnvelope& envelope, bool announce) {
    if (envelope.showID && *envelope.showID != showID_) return;
    auto& playback = state_;
    const auto& change = envelope.showState;
    const auto oldSetlistID = playback.setlistID;
    const auto oldSongID = playback.songID;
    const auto oldTransportState = playback.transportState;

    // A null selection in the change set never clears the playback's.
    if (change.setlistID) playback.setlistID = change.setlistID;
    if (change.songID) playback.songID = change.songID;
    const bool selectionChanged = playback.setlistID != oldSetlistID || playback.songID != oldSongID;

    const Moment appliedAt = moment();
    playback.masterDeviceID = envelope.sourceDeviceID;
    playback.revision = std::max(saturatingSum(playback.revision, 1), envelope.revision);
    playback.changedAt = appliedAt.wall;

    if (selectionChanged) {
        playback.positionMs = 0;
        playback.startedAt.reset();
        cancelCues();
    }
    if (!change.transportState) {
        // The newest state may carry no transport; the one held back for it still goes out.
        if (announce) settleWithheldTransport();
        return;
    }
    const std::int64_t positionBefore = playback.currentPositionMs(appliedAt.boot);
    switch (*change.transportState) {
    case TransportState::unknown:
    case TransportState::stopped:
    case TransportState::armed:
        playback.positionMs = 0;
        playback.startedAt.reset();
        playback.transportState = TransportState::stopped;
        cancelCues();
        break;
    case TransportState::paused:
        playback.positionMs = positionBefore;
        playback.startedAt.reset();
        playback.transportState = TransportState::paused;
        cancelCues();
        break;
    case TransportState::playing:
        playback.positionMs = std::max<std::int64_t>(change.positionMs.value_or(positionBefore), 0);
        playback.startedAt = appliedAt.boot;
        playback.transportState = TransportState::playing;
        break;
    }
    // The cues armed for the song as it plays stay armed until the song, the transport or the
    // position changes; a master that repeats its state often must not silence them.
    const bool positionMoved = playback.positionMs != positionBefore;
    const bool cuesToArm =
        playback.transportState == TransportState::playing &&
        (oldTransportState != TransportState::playing || selectionChanged || positionMoved || !scheduled_);
    if (!announce) {
        // States that waited together during a stall each put the song where it was when they were
        // sent; only the newest tells VASK where it is now.
        withheldFrom_ = envelope.sourceDeviceID;
        withheldCuesToArm_ = withheldCuesToArm_ || cuesToArm;
        return;
    }
    announceTransport(cuesToArm);
}

void VaskCuePlayback::announceTransport(bool cuesToArm) {
    const bool arm = (cuesToArm || withheldCuesToArm_) && state_.transportState == TransportState::playing;
    withheldFrom_.reset();
    withheldCuesToArm_ = false;
    if (senders_.transport) senders_.transport(transportEvent(false));
    if (arm) scheduleCues();
}

void VaskCuePlayback::settleWithheldTransport() {
    if (!withheldFrom_) return;
    if (senders_.newerStateInHand && senders_.newerStateInHand(*withheldFrom_)) return;
    announceTransport(false);
}

VaskLocalTransportEvent VaskCuePlayback::transportEvent(bool snapshot) const {
    const auto& playback = state_;
    const Moment at = moment();
    VaskLocalTransportEvent event;
    event.transport.state = std::string{transportText(playback.transportState)};
    event.transport.positionMs = playback.currentPositionMs(at.boot);
    if (playback.transportState == TransportState::playing) {
        // A peer may send any position; far back, "now minus the position" leaves the years a
        // reader of ISO 8601 accepts.
        event.transport.startedAt =
            clampedToIso8601Years(earlierBy(at.wall, millisecondsSpan(event.transport.positionMs)));
    }
    event.eventID = std::string{snapshot ? "snapshot-" : "transport-"} + std::to_string(showID_) + "-" +
                    std::to_string(playback.revision);
    event.masterDeviceID = playback.masterDeviceID;
    event.setlistID = playback.setlistID;
    event.songID = playback.songID;
    event.changedAt = playback.changedAt;
    return event;
}

void VaskCuePlayback::scheduleCues() {
    cancelCues();
    const auto& playback = state_;
    if (!playback.setlistID || !playback.songID || !plan_) return;
    const auto* assignment = plan_->assignment(*playback.setlistID, *playback.songID);
    if (!assignment || assignment->cueBindings.empty()) return;

    const std::int64_t position = playback.currentPositionMs(moment().boot);
    auto schedule = std::make_shared<CueSchedule>(strand_);
    schedule->setlistID = *playback.setlistID;
    schedule->songID = *playback.songID;

    std::vector<const VaskCueBinding*> ordered;
    ordered.reserve(assignment->cueBindings.size());
    for (const auto& binding : assignment->cueBindings) ordered.push_back(&binding);
    std::stable_sort(ordered.begin(), ordered.end(), [](const VaskCueBinding* a, const VaskCueBinding* b) {
        return a->atMilliseconds < b->atMilliseconds;
    });
    const auto armedAt = Steady::now();
    for (const auto* binding : ordered) {
        if (binding->atMilliseconds <= position) continue;
        const auto delay = std::min(std::chrono::milliseconds{saturatingDifference(binding->atMilliseconds, position)},
                                    furthestCueDelay);
        schedule->cues.push_back({armedAt + delay, *binding});
    }
    if (schedule->cues.empty()) return;
    scheduled_ = schedule;
    armNextCue(schedule);
}

void VaskCuePlayback::armNextCue(const std::shared_ptr<CueSchedule>& schedule) {
    if (schedule->next >= schedule->cues.size()) return;
    schedule->timer.expires_at(schedule->cues[schedule->next].due);
    schedule->timer.async_wait(asio::bind_executor(
        strand_, [this, owner = owner_(), weakSchedule = std::weak_ptr<CueSchedule>{schedule}](std::error_code error) {
            if (error) return;
            const auto alive = owner.lock();
            const auto schedule = weakSchedule.lock();
            if (alive && schedule) fireDueCues(schedule);
        }));
}

void VaskCuePlayback::fireDueCues(const std::shared_ptr<CueSchedule>& schedule) {
    // Cancelled after it fell due.
    if (scheduled_ != schedule) return;
    const auto& playback = state_;
    if (playback.transportState != TransportState::playing || playback.setlistID != schedule->setlistID ||
        playback.songID != schedule->songID) {
        return;
    }
    const auto reached = Steady::now();
    const std::int64_t position = playback.currentPositionMs(moment().boot);
    const auto isLate = [&](const CueSchedule::Cue& cue) {
        return saturatingDifference(position, cue.binding.atMilliseconds) > lateCueLimit.count();
    };
    // Due by its timer or passed by the song: after a sleep the timers, which stop with the
    // computer, lag behind the song's clock, which does not.
    const auto dueEnd = std::find_if(
        schedule->cues.begin() + static_cast<std::ptrdiff_t>(schedule->next), schedule->cues.end(),
        [&](const CueSchedule::Cue& cue) { return cue.due > reached && cue.binding.atMilliseconds > position; });
    const auto dueCount = static_cast<std::size_t>(dueEnd - schedule->cues.begin());
    // Of the cues the song has passed by more than the limit only the latest goes out.
    std::size_t latestLate = schedule->cues.size();
    for (std::size_t i = schedule->next; i < dueCount; ++i) {
        if (isLate(schedule->cues[i])) latestLate = i;
    }
    for (; schedule->next < dueCount; ++schedule->next) {
        const auto& cue = schedule->cues[schedule->next];
        if (isLate(cue) && schedule->next != latestLate) {
            ++lateCuesDropped_;
            continue;
        }
        sendCue(cue.binding, schedule->setlistID, schedule->songID);
    }
    // Late cues tell that the timers lag the song: the rest are armed again from where it is.
    if (latestLate != schedule->cues.size()) {
        scheduleCues();
        return;
    }
    armNextCue(schedule);
}

void VaskCuePlayback::cancelCues() {
    if (!scheduled_) return;
    scheduled_->timer.cancel();
    scheduled_.reset();
}

void VaskCuePlayback::sendCue(const VaskCueBinding& binding, const std::string& setlistID, const std::string& songID) {
    VaskLocalCueEvent event;
    event.eventID = "cue-" + std::to_string(showID_) + "-" + std::to_string(state_.revision) + "-" + binding.id;
    event.showID = showID_;
    event.setlistID = setlistID;
    event.songID = songID;
    event.cueID = binding.cueID;
    event.sourceCueID = binding.sourceCueID;
    event.atMilliseconds = binding.atMilliseconds;
    event.occurredAt = moment().wall;
    if (senders_.cue) senders_.cue(event);
}

} // namespace vorne
