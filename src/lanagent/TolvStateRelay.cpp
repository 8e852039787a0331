/*
 * Keeps the newest accepted show state for TOLV peers, re-dated to this hub's clocks. accept() and
 * adoptStored() set the current state together with two boot-clock marks, where its position holds
 * and where its lease ends; forNewSubscriber() reads those to advance a playing position and
 * shorten the lease for a peer joining later. Only differences of the sender's timestamps are
 * used, so a sender whose wall clock is off still gets its lease length.
 */
#include "lanagent/TolvStateRelay.hpp"

#include "lanagent/ClockArithmetic.hpp"

#include <algorithm>
#include <utility>

namespace vorne {

using namespace clockarithmetic;

namespace {

// A claimed length below or above the limits is raised or lowered to them, so no peer gets a lease
// of zero or an unbounded one.
std::chrono::microseconds withinLeaseBounds(std::chrono::microseconds length) {
    return clamped(length, shortestLease, longestLease);
}

} // namespace

ShowStateEnvelope TolvStateRelay::anchoredToLocalClock(const ShowStateEnvelope& envelope, Time receivedAt) {
    // Example: occurredAt 12:00:00 and lease expiry 12:00:05 claim 5 s, counted again from
    // `receivedAt`; no expiry gives the default length.
    const std::chrono::microseconds claimed =
        envelope.leaseExpiresAt ? distance(envelope.occurredAt, *envelope.leaseExpiresAt) : defaultLeaseLength;
    auto anchored = envelope;
    anchored.occurredAt = receivedAt;
    anchored.leaseExpiresAt = addSaturating(receivedAt, withinLeaseBounds(claimed));
    // The sender's start time is on the sender's clock; the position now counts from receipt.
    if (anchored.showState.transportState == TransportState::playing) {
        anchored.showState.startedAt = receivedAt;
    } else {
        anchored.showState.startedAt.reset();
    }
    return anchored;
}

ShowStateEnvelope TolvStateRelay::accept(const ShowStateEnvelope& envelope, Moment receivedAt) {
    auto anchored = anchoredToLocalClock(envelope, receivedAt.wall);
    receivedAt_ = receivedAt.boot;
    // The anchored lease length, already within bounds, is carried to the boot clock so a change
    // of wall time cannot stretch or cut it.
    leaseEnd_ = addSaturating(receivedAt.boot, distance(anchored.occurredAt, *anchored.leaseExpiresAt));
    current_ = anchored;
    return anchored;
}

std::optional<ShowStateEnvelope> TolvStateRelay::forNewSubscriber(Moment subscribedAt) const {
    // A state whose lease ended by the boot clock is not given out.
    if (!current_ || !leaseEnd_ || *leaseEnd_ <= subscribedAt.boot) return std::nullopt;
    const BootTime countedFrom = receivedAt_.value_or(subscribedAt.boot);
    auto rebased = *current_;
    auto& change = rebased.showState;
    if (change.transportState == TransportState::playing) {
        // Example: position 30000 ms, received 2000 ms before the subscription, gives 32000; a
        // negative result is raised to 0.
        const auto advanced =
            saturatingSum(change.positionMs.value_or(0), elapsedMilliseconds(countedFrom, subscribedAt.boot));
        change.positionMs = std::max<std::int64_t>(advanced, 0);
        change.startedAt = subscribedAt.wall;
    } else {
        change.startedAt.reset();
    }
    rebased.leaseExpiresAt =
        addSaturating(subscribedAt.wall, withinLeaseBounds(distance(subscribedAt.boot, *leaseEnd_)));
    rebased.occurredAt = subscribedAt.wall;
    return rebased;
}

void TolvStateRelay::adoptStored(const LiveShowState& state, Moment constructedAt) {
    // A state with no source revision or source device, or with its lease over, is not adopted and
    // the relay stays empty.
    if (!state.sourceRevision || state.sourceDeviceID.empty()) return;
    const auto leaseEnd = state.leaseEnd(constructedAt);
    if (!leaseEnd || *leaseEnd <= constructedAt.boot) return;

    ShowStateEnvelope envelope;
    envelope.type = "show.state";
    envelope.showID = showID_;
    envelope.revision = *state.sourceRevision;
    envelope.sourceDeviceID = state.sourceDeviceID;
    envelope.occurredAt = state.occurredAt.value_or(constructedAt.wall);
    envelope.masterEpoch = state.masterEpoch;
    envelope.leaseExpiresAt = state.leaseExpiresAt;
    envelope.commandID = state.lastCommandID;
    envelope.controlAuthority = state.authority;
    auto& change = envelope.showState;
    // A subscriber must learn that nothing is selected too, so both keys are always written.
    change.setlistID = state.selectedSetlistID;
    change.songID = state.selectedSongID;
    change.hasSetlistID = true;
    change.hasSongID = true;
    change.transportState = state.transportState;
    change.positionMs = state.positionMs;
    change.startedAt = state.startedAt;
    change.stageSettings = state.stageSettings;

    current_ = std::move(envelope);
    leaseEnd_ = leaseEnd;
    // The stored position held at the stored start; a later subscriber's count begins there.
    const auto started = state.started(constructedAt);
    // A stored start gives where the position was reached; otherwise the occurrence time converted
    // to the boot clock, else construction time.
    receivedAt_ = started            ? *started
                  : state.occurredAt ? bootTimeOf(*state.occurredAt, constructedAt)
                                     : constructedAt.boot;
}

} // namespace vorne
