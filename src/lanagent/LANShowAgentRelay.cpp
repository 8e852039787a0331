// The relay of accepted states to TOLV peers: dated by this agent's clock, kept as the current
// state and re-based for each peer that subscribes while its lease runs.
#include "lanagent/ClockArithmetic.hpp"
#include "lanagent/LANShowAgent.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <utility>

namespace vorne {

using namespace clockarithmetic;

namespace {

// Keeps a lease length between shortestLease and longestLease, whatever the sender claimed.
std::chrono::microseconds withinLeaseBounds(std::chrono::microseconds length) {
    return clamped(length, shortestLease, longestLease);
}

} // namespace

ShowStateEnvelope LANShowAgent::envelopeAnchoredToLocalClock(const ShowStateEnvelope& envelope, Time receivedAt) {
    // The claimed length is the sender's lease end minus its own occurredAt, so only the length
    // and not the sender's clock is kept; without a lease end it is defaultLeaseLength. Example:
    // sent at 12:00:00 with a lease to 12:00:20 and received at local 12:00:05, the lease runs to
    // 12:00:25, if 20 s lies within the bounds.
    const std::chrono::microseconds claimed =
        envelope.leaseExpiresAt ? distance(envelope.occurredAt, *envelope.leaseExpiresAt) : defaultLeaseLength;
    auto anchored = envelope;
    anchored.occurredAt = receivedAt;
    // leaseExpiresAt is always set here, which publishAccepted relies on when it dereferences it.
    anchored.leaseExpiresAt = addSaturating(receivedAt, withinLeaseBounds(claimed));
    // The sender's start time is on the sender's clock; the position now counts from receipt.
    if (anchored.showState.transportState == TransportState::playing) {
        anchored.showState.startedAt = receivedAt;
    } else {
        anchored.showState.startedAt.reset();
    }
    return anchored;
}

void LANShowAgent::publishAccepted(ShowStateEnvelope envelope) {
    asio::post(strand_, [weak = weak_from_this(), envelope = std::move(envelope)] {
        const auto self = weak.lock();
        if (!self) return;
        const Moment receivedAt = self->moment();
        const auto anchored = envelopeAnchoredToLocalClock(envelope, receivedAt.wall);
        self->currentShowEnvelope_ = anchored;
        self->currentShowEnvelopeReceivedAt_ = receivedAt.boot;
        // The lease end is kept on the boot clock, the anchored lease's length counted from
        // receipt, so a wall-clock change does not move it.
        self->currentShowLeaseEnd_ =
            addSaturating(receivedAt.boot, distance(anchored.occurredAt, *anchored.leaseExpiresAt));
        self->broadcast(anchored, self->tolvConnections_);
        // The second argument is false when newerStateInHand reports one for the envelope's source
        // device.
        self->applyAcceptedEnvelope(anchored, !self->newerStateInHand(envelope.sourceDeviceID));
    });
}

ShowStateEnvelope LANShowAgent::currentEnvelopeForNewSubscriber(const ShowStateEnvelope& envelope) const {
    const Moment subscribedAt = moment();
    // Without a stored receipt time the count starts now, so the position goes out unchanged.
    const BootTime countedFrom = currentShowEnvelopeReceivedAt_.value_or(subscribedAt.boot);
    auto rebased = envelope;
    auto& change = rebased.showState;
    if (change.transportState == TransportState::playing) {
        // A playing show advances by the boot time since receipt: 30000 ms received 4500 ms before
        // the subscription goes out as 34500 ms, started now; a negative sum is raised to 0.
        const auto advanced =
            saturatingSum(change.positionMs.value_or(0), elapsedMilliseconds(countedFrom, subscribedAt.boot));
        change.positionMs = std::max<std::int64_t>(advanced, 0);
        change.startedAt = subscribedAt.wall;
    } else {
        change.startedAt.reset();
    }
    const BootTime leaseEnd = currentShowLeaseEnd_.value_or(subscribedAt.boot);
    // The subscriber gets only the lease time left on the boot clock, re-dated from now and kept
    // within the bounds.
    rebased.leaseExpiresAt =
        addSaturating(subscribedAt.wall, withinLeaseBounds(distance(subscribedAt.boot, leaseEnd)));
    rebased.occurredAt = subscribedAt.wall;
    return rebased;
}

void LANShowAgent::sendCurrentStateToTolvSubscriber(const ConnectionPointer& connection) {
    // Sends nothing when there is no current state or its lease has ended on the boot clock.
    if (!currentShowEnvelope_ || !currentShowLeaseEnd_ || *currentShowLeaseEnd_ <= bootNow()) return;
    const auto rebased = currentEnvelopeForNewSubscriber(*currentShowEnvelope_);
    send(rebased, connection);
}

void LANShowAgent::adoptStoredState(const LiveShowState& state, Moment constructedAt) {
    // A stored state without a source revision or device ID, or whose lease had ended when the
    // agent was made, is not adopted.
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

    currentShowEnvelope_ = std::move(envelope);
    currentShowLeaseEnd_ = leaseEnd;
    // The stored position held at the stored start; a later subscriber's count begins there.
    const auto started = state.started(constructedAt);
    // The count begins at the stored start, else at the stored occurredAt mapped onto the boot
    // clock, else at construction.
    currentShowEnvelopeReceivedAt_ =
        started ? *started : state.occurredAt ? bootTimeOf(*state.occurredAt, constructedAt) : constructedAt.boot;
}

} // namespace vorne
