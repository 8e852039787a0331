#pragma once

#include "mixer/X32OSC.hpp"
#include "mixer/X32OSCExchange.hpp"
#include "support/Json.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorne {

// The phrase a user types to arm one parametric-EQ write.
inline constexpr std::string_view kOrmiPEQConfirmation = "LQVFE AOV";
inline constexpr std::size_t kOrmiPEQMaxCommands = 30;
// How far a float read back may lie from what was written and still count as written.
inline constexpr double kOrmiPEQTolerance = 0.0005;

// One command that passed the review. `integer` is set for switch ("/on") and filter type
// ("/type") addresses, which the console takes as integers; band values are floats.
struct ReviewedPEQCommand {
    std::string address;
    double value = 0.0;
    bool integer = false;

    friend bool operator==(const ReviewedPEQCommand&, const ReviewedPEQCommand&) = default;
};

class BravikAgentPEQError : public std::runtime_error {
public:
    enum class Case { snapshotFailed, verificationFailed, applyFailed, invalidCommand };

    static BravikAgentPEQError snapshotFailed(std::string address);
    static BravikAgentPEQError verificationFailed(std::string address);
    static BravikAgentPEQError applyFailed(std::string inner, bool rollbackVerified);
    static BravikAgentPEQError invalidCommand();

    Case kind() const noexcept { return case_; }
    // The address of snapshotFailed and verificationFailed.
    const std::string& address() const noexcept { return address_; }
    // The cause and the rollback's outcome of applyFailed.
    const std::string& inner() const noexcept { return inner_; }
    bool rollbackVerified() const noexcept { return rollbackVerified_; }

private:
    BravikAgentPEQError(Case c, std::string text, std::string address, std::string inner, bool rollbackVerified);

    Case case_;
    std::string address_;
    std::string inner_;
    bool rollbackVerified_ = false;
};

// The reviewed parametric-EQ write to one console: which commands may go out, and their write with
// a snapshot before it, a read-back after it and a rollback when either fails.
class BravikAgentPEQ {
public:
    // The EQ addresses a reviewed write may touch: the main bus, matrix buses 01-06, input channels 01-32.
    static bool isReviewedX32PEQPath(std::string_view address);

    // Reviews the commands of an apply request in order; throws invalidCommand at the first command
    // whose address is not on the allow-list or whose single argument breaks its address's value rule.
    static std::vector<ReviewedPEQCommand> reviewCommands(const Json& commands);

    // `poolExecutor` hosts the exchanges with `target`.
    BravikAgentPEQ(asio::any_io_executor poolExecutor, BravikAgentMixerTarget target,
                   std::chrono::milliseconds exchangeTimeout = kX32OSCExchangeTimeout);

    // Snapshot, write, verify, and on a failed write or verification the rollback, all one exchange
    // at a time. A band value is written as its grid's nearest step and verified against that step;
    // the rollback writes back what the console reported. Throws snapshotFailed (nothing written yet)
    // or applyFailed (after the rollback).
    asio::awaitable<void> apply(std::vector<ReviewedPEQCommand> commands) const;

private:
    asio::awaitable<std::optional<double>> read(const std::string& address) const;
    // Throws X32OSCError when the value cannot be encoded (nothing is sent) or the network layer
    // refuses a datagram.
    asio::awaitable<void> write(const ReviewedPEQCommand& command) const;
    // Writes every snapshot value that the value rules admit back and reads every one again; true
    // only when all were admitted and went through and every value came back as it was.
    asio::awaitable<bool> rollBack(const std::vector<ReviewedPEQCommand>& snapshot) const;

    asio::any_io_executor poolExecutor_;
    BravikAgentMixerTarget target_;
    std::chrono::milliseconds exchangeTimeout_;
};

} // namespace vorne
