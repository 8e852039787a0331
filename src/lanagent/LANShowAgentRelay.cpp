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

// A missing lease end stands for a lease that ended long ago.
constexpr Time distantPast = Time::min();

std::chrono::microseconds withinLeaseBounds(std::chrono::microseconds length) {
    return clamped(length, shortestLease, longestLease);
}

} // namespace

ShowStateEnvelope LANShowAgent::envelopeAnchoredToLocalClock(const ShowStateEnvelope& envelope, Time receivedAt) {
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

void LANShowAgent::publishAccepted(ShowStateEnvelope envelope) {
    asio::post(strand_, [weak = weak_from_this(), envelope = std::move(envelope)] {
        const auto self = weak.lock();
        if (!self) return;
        const Time receivedAt = self->now();
        const auto anchored = envelopeAnchoredToLocalClock(envelope, receivedAt);
        self->currentShowEnvelope_ = anchored;
        self->currentShowEnvelopeReceivedAt_ = receivedAt;
        self->broadcast(anchored, self->tolvConnections_);
        self->applyAcceptedEnvelope(anchored);
    });
}

ShowStateEnvelope LANShowAgent::currentEnvelopeForNewSubscriber(const ShowStateEnvelope& envelope) const {
    const Time subscribedAt = now();
    const Time countedFrom = currentShowEnvelopeReceivedAt_.value_or(subscribedAt);
    auto rebased = envelope;
    auto& change = rebased.showState;
    if (change.transportState == TransportState::playing) {
        const auto advanced = saturatingSum(change.positionMs.value_or(0), elapsedMilliseconds(countedFrom, subscribedAt));
        change.positionMs = std::max<std::int64_t>(advanced, 0);
        change.startedAt = subscribedAt;
    } else {
        change.startedAt.reset();
    }
    const Time leaseEnd = envelope.leaseExpiresAt.value_or(addSaturating(subscribedAt, defaultLeaseLength));
    rebased.leaseExpiresAt = addSaturating(subscribedAt, withinLeaseBounds(distance(subscribedAt, leaseEnd)));
    rebased.occurredAt = subscribedAt;
    return rebased;
}

void LANShowAgent::sendCurrentStateToTolvSubscriber(const ConnectionPointer& connection) {
    if (!currentShowEnvelope_) return;
    if (currentShowEnvelope_->leaseExpiresAt.value_or(distantPast) <= now()) return;
    const auto rebased = currentEnvelopeForNewSubscriber(*currentShowEnvelope_);
    send(rebased, connection);
}

void LANShowAgent::adoptStoredState(const LiveShowState& state, Time constructedAt) {
    if (!state.sourceRevision || state.sourceDeviceID.empty()) return;
    if (state.leaseExpiresAt.value_or(distantPast) <= constructedAt) return;

    ShowStateEnvelope envelope;
    envelope.type = "show.state";
    envelope.showID = showID_;
    envelope.revision = *state.sourceRevision;
    envelope.sourceDeviceID = state.sourceDeviceID;
    envelope.occurredAt = state.occurredAt.value_or(constructedAt);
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
    // The stored position held at the stored start; a later subscriber's count begins there.
    currentShowEnvelopeReceivedAt_ = state.startedAt.value_or(state.occurredAt.value_or(constructedAt));
}

} // namespace vorne
