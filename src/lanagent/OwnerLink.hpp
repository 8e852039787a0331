#pragma once

#include <functional>
#include <memory>

namespace vorne {

// How a part of the link ties the reads and timers it arms to the life of the agent that owns it:
// each completion locks what this returned and does nothing once the agent is gone. Called only
// while the agent runs the part, so the agent is there to answer.
using OwnerLink = std::function<std::weak_ptr<const void>()>;

} // namespace vorne
