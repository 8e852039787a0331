#pragma once

#include <cstddef>
#include <string>

namespace vorne {

// What the running LAN link knows of itself: the peers paired and subscribed, by kind, and the
// DNS-SD name the tablets see it under (empty until the daemon has established it). All zero and
// empty while no link runs.
struct GignetPresence {
    std::size_t tolvPeers = 0;
    std::size_t vaskPeers = 0;
    std::string advertisedName;

    friend bool operator==(const GignetPresence&, const GignetPresence&) = default;
};

} // namespace vorne
