#pragma once

#include "lanagent/LANProtocol.hpp"
#include "model/ShowAuthority.hpp"
#include "support/Time.hpp"

#include <cstdint>
#include <optional>

namespace vorne {

// The relay's memory of accepted states for TOLV peers: each dated by this hub's clock, the newest
// kept as the current state and re-based for a peer that subscribes while its lease runs.
class TolvStateRelay {
public:
    explicit TolvStateRelay(std::int64_t showID) : showID_(showID) {}

    // The envelope dated by the local clock: taken at `receivedAt`, its lease as long as the sender
    // claimed (within the bounds), a start time only while playing. Positions are left as sent.
    static ShowStateEnvelope anchoredToLocalClock(const ShowStateEnvelope& envelope, Time receivedAt);

    // Keeps `envelope`, anchored, as the current state and returns it for the TOLV peers.
    ShowStateEnvelope accept(const ShowStateEnvelope& envelope, Moment receivedAt);
    // A state stored before this hub started, while its lease runs.
    void adoptStored(const LiveShowState& state, Moment constructedAt);

    // The current state as a peer subscribing at `subscribedAt` is given it; none once its lease ran out.
    std::optional<ShowStateEnvelope> forNewSubscriber(Moment subscribedAt) const;

private:
    const std::int64_t showID_;
    std::optional<ShowStateEnvelope> current_;
    // On the boot clock: where the current state's position was reached, and where its lease ends.
    std::optional<BootTime> receivedAt_;
    std::optional<BootTime> leaseEnd_;
};

} // namespace vorne
