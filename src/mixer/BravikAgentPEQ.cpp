/*
 * Checks parametric EQ commands from JSON against a fixed set of X32 EQ addresses and value
 * ranges, then applies them to the console as one unit. apply first reads every target into a
 * snapshot and snaps band values to the console grid. It then writes each command through X32OSC
 * and reads each one back. If any write or read-back fails, it writes the snapshot back and
 * reports whether that restore was confirmed. BravikAgentPEQError carries the failure case, the
 * address or inner text, and the rollback result.
 */
#include "mixer/BravikAgentPEQ.hpp"

#include "mixer/X32ParameterGrid.hpp"
#include "support/SystemErrorText.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>

namespace vorne {

BravikAgentPEQError::BravikAgentPEQError(Case c, std::string text, std::string address, std::string inner,
                                         bool rollbackVerified)
    : std::runtime_error(text), case_(c), address_(std::move(address)), inner_(std::move(inner)),
      rollbackVerified_(rollbackVerified) {}

// The what() text is a fixed prefix plus the address, as in "peq_snapshot_failed: /ch/01/eq/1/f".
BravikAgentPEQError BravikAgentPEQError::snapshotFailed(std::string address) {
    return {Case::snapshotFailed, "peq_snapshot_failed: " + address, address, {}, false};
}

BravikAgentPEQError BravikAgentPEQError::verificationFailed(std::string address) {
    return {Case::verificationFailed, "peq_readback_verification_failed: " + address, address, {}, false};
}

BravikAgentPEQError BravikAgentPEQError::applyFailed(std::string inner, bool rollbackVerified) {
    // Gives text like "peq_apply_failed: peq_readback_verification_failed: /ch/01/eq/1/f;
    // rollback_verified", so the rollback outcome shows in the text as well as in the flag.
    auto text = "peq_apply_failed: " + inner + "; rollback_" + (rollbackVerified ? "verified" : "not_verified");
    return {Case::applyFailed, std::move(text), {}, std::move(inner), rollbackVerified};
}

BravikAgentPEQError BravikAgentPEQError::invalidCommand() {
    return {Case::invalidCommand, "invalid_or_unreviewed_peq_command", {}, {}, false};
}

bool BravikAgentPEQ::isReviewedX32PEQPath(std::string_view address) {
    // The patterns are anchored at both ends, so regex_search accepts only whole paths. Main
    // stereo and matrices 01 to 06 have bands 1 to 6; channels 01 to 32 have bands 1 to 4. Numbers
    // need two digits: "/ch/07/eq/3/f" passes, while "/ch/7/eq/3/f" and "/ch/33/eq/1/f" fail. As
    // function statics, the expressions are compiled only once.
    static const std::regex reviewed[] = {
        std::regex{"^/main/st/eq/(on|[1-6]/(type|f|g|q))$"},
        std::regex{"^/mtx/0[1-6]/eq/(on|[1-6]/(type|f|g|q))$"},
        std::regex{"^/ch/(0[1-9]|[12][0-9]|3[0-2])/eq/(on|[1-4]/(type|f|g|q))$"},
    };
    for (const auto& expression : reviewed) {
        if (std::regex_search(address.begin(), address.end(), expression)) return true;
    }
    return false;
}

namespace {

std::optional<double> numberOf(const Json& value) {
    // true and false count as 1 and 0, as the browser tool may send switches that way.
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

// Non-finite values are refused first. /on takes only 0 or 1, and /type only whole numbers from 0
// to 5; f, g and q take any value from 0 to 1, so 0.5 passes for a gain but fails for /on.
bool obeysValueRule(std::string_view address, double value) {
    if (!std::isfinite(value)) return false;
    if (address.ends_with("/on")) return value == std::round(value) && value >= 0.0 && value <= 1.0;
    if (address.ends_with("/type")) return value == std::round(value) && value >= 0.0 && value <= 5.0;
    return value >= 0.0 && value <= 1.0;
}

// Needs a string address on the reviewed list and an args array holding exactly one number or
// boolean that obeys the value rule; any other shape throws invalidCommand. The integer flag uses
// the same /on and /type suffixes as the value rule.
ReviewedPEQCommand reviewCommand(const Json& command) {
    const auto address = command.find("address");
    const auto args = command.find("args");
    if (address == command.end() || !address->is_string()) throw BravikAgentPEQError::invalidCommand();
    const auto& text = address->get_ref<const std::string&>();
    if (!BravikAgentPEQ::isReviewedX32PEQPath(text)) throw BravikAgentPEQError::invalidCommand();
    if (args == command.end() || !args->is_array() || args->size() != 1) throw BravikAgentPEQError::invalidCommand();
    const auto value = numberOf(args->front());
    if (!value || !obeysValueRule(text, *value)) throw BravikAgentPEQError::invalidCommand();
    return ReviewedPEQCommand{text, *value, X32OSC::isIntegerAddress(text)};
}

// Whole-number settings must read back exactly, while band values may differ by up to
// kOrmiPEQTolerance.
bool matches(const ReviewedPEQCommand& expected, double reported) {
    return expected.integer ? reported == expected.value : std::fabs(reported - expected.value) <= kOrmiPEQTolerance;
}

} // namespace

// One bad element throws for the whole list, so the caller gets either every command reviewed or
// none; an empty array gives an empty list.
std::vector<ReviewedPEQCommand> BravikAgentPEQ::reviewCommands(const Json& commands) {
    std::vector<ReviewedPEQCommand> reviewed;
    reviewed.reserve(commands.size());
    for (const auto& command : commands) {
        if (!command.is_object()) throw BravikAgentPEQError::invalidCommand();
        reviewed.push_back(reviewCommand(command));
    }
    return reviewed;
}

BravikAgentPEQ::BravikAgentPEQ(asio::any_io_executor poolExecutor, BravikAgentMixerTarget target,
                               std::chrono::milliseconds exchangeTimeout)
    : poolExecutor_(std::move(poolExecutor)), target_(std::move(target)), exchangeTimeout_(exchangeTimeout) {}

// Yields nullopt on any failure or time-out, because query turns exceptions into nullopt.
asio::awaitable<std::optional<double>> BravikAgentPEQ::read(const std::string& address) const {
    co_return co_await X32OSC::query(poolExecutor_, address, target_, exchangeTimeout_);
}

// No reply address is passed, so the exchange ends once the datagram is sent; errors, including
// unencodableInteger, propagate as exceptions.
asio::awaitable<void> BravikAgentPEQ::write(const ReviewedPEQCommand& command) const {
    std::vector<X32OSCBytes> messages{X32OSC::message(command.address, command.value, command.integer)};
    co_await X32OSC::exchange(poolExecutor_, std::move(messages), target_, std::nullopt, exchangeTimeout_);
}

// Carries on past failures so that as many entries as possible are restored, then reads every
// entry back; the result is true only if each entry was written and read back matching.
asio::awaitable<bool> BravikAgentPEQ::rollBack(const std::vector<ReviewedPEQCommand>& snapshot) const {
    bool verified = true;
    for (const auto& entry : snapshot) {
        // What the console reported is outside input too: a value the review would refuse is not
        // written back, and the console is left as it is.
        if (!obeysValueRule(entry.address, entry.value)) {
            verified = false;
            continue;
        }
        try {
            co_await write(entry);
        } catch (const std::exception&) {
            verified = false;
        }
    }
    for (const auto& entry : snapshot) {
        const auto reported = co_await read(entry.address);
        if (!reported || !matches(entry, *reported)) verified = false;
    }
    co_return verified;
}

asio::awaitable<void> BravikAgentPEQ::apply(std::vector<ReviewedPEQCommand> commands) const {
    std::vector<ReviewedPEQCommand> snapshot;
    snapshot.reserve(commands.size());
    for (const auto& command : commands) {
        // Every address is read before anything is written, so a failed read throws snapshotFailed
        // while the console is still untouched.
        const auto reported = co_await read(command.address);
        if (!reported) throw BravikAgentPEQError::snapshotFailed(command.address);
        snapshot.push_back(ReviewedPEQCommand{command.address, *reported, command.integer});
    }

    // The console keeps a band value as the nearest step of its grid and reports that step, so the
    // step is what is written and what the read-back must show.
    for (auto& command : commands) {
        if (!command.integer) command.value = X32ParameterGrid::onGrid(command.address, command.value);
    }

    std::optional<std::string> failure;
    // Writing stops at the first failure, and the read-back runs only if every write went through;
    // the first mismatch ends the read-back.
    for (const auto& command : commands) {
        try {
            co_await write(command);
        } catch (const std::exception& error) {
            failure = describeFailure(error);
        }
        if (failure) break;
    }
    if (!failure) {
        for (const auto& command : commands) {
            const auto reported = co_await read(command.address);
            if (!reported || !matches(command, *reported)) {
                failure = BravikAgentPEQError::verificationFailed(command.address).what();
                break;
            }
        }
    }
    if (!failure) co_return;

    // The whole snapshot is written back, including entries whose commands were never written,
    // which rewrites their earlier values.
    const bool verified = co_await rollBack(snapshot);
    throw BravikAgentPEQError::applyFailed(*failure, verified);
}

} // namespace vorne
