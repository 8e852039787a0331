#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace vorne::testing {

// A blocking TCP connection to 127.0.0.1:port; the caller owns the descriptor. A receive buffer in
// bytes other than 0 is set before connecting. Throws std::system_error naming the failed step.
int connectToLoopback(std::uint16_t port, int receiveBufferBytes = 0);

// Connects to 127.0.0.1:port and sends lines that are no message at all until `limit` bytes are out,
// `keepGoing` says stop, or the peer stops taking them (a send waits at most 200 ms). Returns the
// bytes sent, or none when no connection could be made.
std::optional<std::size_t> floodWithGarbage(std::uint16_t port, std::size_t limit,
                                            const std::function<bool()>& keepGoing);

} // namespace vorne::testing
