/*
 * Reviews and applies parametric EQ writes to an X32 console through two routes. armPEQ checks a
 * typed confirmation and arms a write. applyPEQ then spends that arm, reviews each command against
 * a fixed set of OSC paths and value ranges, and hands the result to applyReviewedPEQ. That step
 * reads every current value as a snapshot, writes the new values, and reads them back; on any
 * failure it writes the snapshot back before throwing. Failures travel as BravikAgentPEQError,
 * whose text becomes the route's error reply.
 */
#include "localserver/BravikAgentPEQ.hpp"

#include "localserver/BravikCloudAgent.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>

namespace vorne {

// ---- The error ---------------------------------------------------------------------------------

BravikAgentPEQError::BravikAgentPEQError(Case c, std::string text, std::string address, std::string inner,
                                         bool rollbackVerified)
    : std::runtime_error(text), case_(c), address_(std::move(address)), inner_(std::move(inner)),
      rollbackVerified_(rollbackVerified) {}

BravikAgentPEQError BravikAgentPEQError::snapshotFailed(std::string address) {
    // The text carries the address, for example "peq_snapshot_failed: /ch/01/eq/on".
    return {Case::snapshotFailed, "peq_snapshot_failed: " + address, address, {}, false};
}

BravikAgentPEQError BravikAgentPEQError::verificationFailed(std::string address) {
    return {Case::verificationFailed, "peq_readback_verification_failed: " + address, address, {}, false};
}

BravikAgentPEQError BravikAgentPEQError::applyFailed(std::string inner, bool rollbackVerified) {
    // For example "peq_apply_failed: <inner>; rollback_verified", where inner is the first write's
    // error or a read-back failure text.
    auto text = "peq_apply_failed: " + inner + "; rollback_" + (rollbackVerified ? "verified" : "not_verified");
    return {Case::applyFailed, std::move(text), {}, std::move(inner), rollbackVerified};
}

BravikAgentPEQError BravikAgentPEQError::invalidCommand() {
    return {Case::invalidCommand, "invalid_or_unreviewed_peq_command", {}, {}, false};
}

// ---- The review ---------------------------------------------------------------------------------

bool BravikCloudAgent::isReviewedX32PEQPath(std::string_view address) {
    // The expressions are built once, and ^ and $ make regex_search a whole-string match. Main
    // stereo and matrices 01 to 06 have six bands, channels 01 to 32 have four, and each band has
    // type, f, g and q next to a single on switch. So "/ch/33/eq/on" and "/ch/07/eq/5/f" are
    // refused.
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

bool obeysValueRule(std::string_view address, double value) {
    // NaN and infinities fail every rule. /on must be a whole 0 or 1, /type a whole 0 to 5, and
    // any other reviewed path (f, g, q) a value from 0 to 1. So 0.5 passes for /main/st/eq/1/g but
    // not for /main/st/eq/on.
    if (!std::isfinite(value)) return false;
    if (address.ends_with("/on")) return value == std::round(value) && value >= 0.0 && value <= 1.0;
    if (address.ends_with("/type")) return value == std::round(value) && value >= 0.0 && value <= 5.0;
    return value >= 0.0 && value <= 1.0;
}

ReviewedPEQCommand reviewCommand(const Json& command) {
    // A command needs a string address on the reviewed list and an args array of exactly one
    // number or boolean that obeys the value rule; any miss throws invalidCommand. The integer
    // flag comes from X32OSC for later comparison and encoding.
    const auto address = command.find("address");
    const auto args = command.find("args");
    if (address == command.end() || !address->is_string()) throw BravikAgentPEQError::invalidCommand();
    const auto& text = address->get_ref<const std::string&>();
    if (!BravikCloudAgent::isReviewedX32PEQPath(text)) throw BravikAgentPEQError::invalidCommand();
    if (args == command.end() || !args->is_array() || args->size() != 1) throw BravikAgentPEQError::invalidCommand();
    const auto value = numberOf(args->front());
    if (!value || !obeysValueRule(text, *value)) throw BravikAgentPEQError::invalidCommand();
    return ReviewedPEQCommand{text, *value, X32OSC::isIntegerAddress(text)};
}

bool matches(const ReviewedPEQCommand& expected, double reported) {
    // Integer addresses must come back exactly equal; the others may differ by up to
    // kOrmiPEQTolerance.
    return expected.integer ? reported == expected.value : std::fabs(reported - expected.value) <= kOrmiPEQTolerance;
}

// ---- Console steps ------------------------------------------------------------------------------

struct Console {
    // Bundles the pool executor, the mixer target and the exchange timeout, so each read and write
    // is one call; read yields none when the query returns no value.
    asio::any_io_executor poolExecutor;
    BravikAgentMixerTarget target;
    std::chrono::milliseconds timeout;

    asio::awaitable<std::optional<double>> read(const std::string& address) const {
        co_return co_await X32OSC::query(poolExecutor, address, target, timeout);
    }

    // Throws X32OSCError when the value cannot be encoded (nothing is sent) or the network layer
    // refuses a datagram.
    asio::awaitable<void> write(const ReviewedPEQCommand& command) const {
        // Every write sends the remote-control message ahead of the value message, within one
        // exchange.
        std::vector<X32OSCBytes> messages{X32OSC::remoteControlMessage(),
                                          X32OSC::message(command.address, command.value, command.integer)};
        co_await X32OSC::exchange(poolExecutor, std::move(messages), target, std::nullopt, timeout);
    }
};

// Writes every snapshot value back and reads every one again; true only when all went through and
// every value came back as it was.
asio::awaitable<bool> rollBack(const Console& console, const std::vector<ReviewedPEQCommand>& snapshot) {
    // Write failures are recorded, not thrown, so every entry is still written and then every
    // entry is read back.
    bool verified = true;
    for (const auto& entry : snapshot) {
        try {
            co_await console.write(entry);
        } catch (const std::exception&) {
            verified = false;
        }
    }
    for (const auto& entry : snapshot) {
        const auto reported = co_await console.read(entry.address);
        if (!reported || !matches(entry, *reported)) verified = false;
    }
    co_return verified;
}

} // namespace

std::vector<ReviewedPEQCommand> reviewPEQCommands(const Json& commands) {
    // The first non-object or refused command throws, so no partial list is returned; an empty
    // array gives an empty list.
    std::vector<ReviewedPEQCommand> reviewed;
    reviewed.reserve(commands.size());
    for (const auto& command : commands) {
        if (!command.is_object()) throw BravikAgentPEQError::invalidCommand();
        reviewed.push_back(reviewCommand(command));
    }
    return reviewed;
}

asio::awaitable<void> applyReviewedPEQ(asio::any_io_executor poolExecutor, std::vector<ReviewedPEQCommand> commands,
                                       BravikAgentMixerTarget target, std::chrono::milliseconds exchangeTimeout) {
    const Console console{std::move(poolExecutor), std::move(target), exchangeTimeout};

    // The snapshot is taken before any write, so a failed read throws snapshotFailed with the
    // console untouched and no rollback.
    std::vector<ReviewedPEQCommand> snapshot;
    snapshot.reserve(commands.size());
    for (const auto& command : commands) {
        const auto reported = co_await console.read(command.address);
        if (!reported) throw BravikAgentPEQError::snapshotFailed(command.address);
        snapshot.push_back(ReviewedPEQCommand{command.address, *reported, command.integer});
    }

    std::optional<std::string> failure;
    // Writing stops at the first command whose write throws, and that error's text is kept as the
    // failure.
    for (const auto& command : commands) {
        try {
            co_await console.write(command);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure) break;
    }
    // Read-back runs only when every write went through; the first value that is missing or off
    // becomes a verificationFailed text.
    if (!failure) {
        for (const auto& command : commands) {
            const auto reported = co_await console.read(command.address);
            if (!reported || !matches(command, *reported)) {
                failure = BravikAgentPEQError::verificationFailed(command.address).what();
                break;
            }
        }
    }
    if (!failure) co_return;

    // The rollback covers the whole snapshot, including commands never written. A failed read-back
    // gives, for example, "peq_apply_failed: peq_readback_verification_failed: /main/st/eq/1/f;
    // rollback_not_verified".
    const bool verified = co_await rollBack(console, snapshot);
    throw BravikAgentPEQError::applyFailed(*failure, verified);
}

// ---- The two routes -----------------------------------------------------------------------------

asio::awaitable<BravikAgentResponse> BravikCloudAgent::armPEQ(const BravikAgentRequest& request) {
    // A missing body, a missing or non-string confirmation, or one that differs from
    // kOrmiPEQConfirmation gives 400. The || order means the default iterator is never compared
    // when there is no body.
    const auto* confirmation = request.json ? &*request.json : nullptr;
    const auto found = confirmation ? confirmation->find("confirmation") : Json::const_iterator{};
    if (!confirmation || found == confirmation->end() || !found->is_string() ||
        found->get_ref<const std::string&>() != kOrmiPEQConfirmation) {
        co_return agentFailure(400, "type_apply_peq_to_arm_a_console_write");
    }
    // Arming needs a mixer target, or 409.
    if (!co_await state_->target()) co_return agentFailure(409, "connect_to_a_mixer_first");
    const auto arm = co_await state_->armOrmiPEQ();
    // The arm's expiry goes out as its tick count since the epoch divided by 1000, as a JSON
    // number.
    const double expiresAtMs = static_cast<double>(arm.expiresAt.time_since_epoch().count()) / 1000.0;
    co_return BravikAgentResponse{200, Json{{"ok", true}, {"token", arm.token}, {"expiresAt", expiresAtMs}}};
}

asio::awaitable<BravikAgentResponse> BravikCloudAgent::applyPEQ(const BravikAgentRequest& request) {
    // The shape is checked before the arm, so a malformed request leaves the arm in place.
    const Json* body = request.json ? &*request.json : nullptr;
    // Needs a string token and an array of objects only; anything else gives 400 before the arm is
    // touched.
    const auto token = body ? body->find("token") : Json::const_iterator{};
    const auto commands = body ? body->find("commands") : Json::const_iterator{};
    if (!body || token == body->end() || !token->is_string() || commands == body->end() || !commands->is_array() ||
        !std::all_of(commands->begin(), commands->end(), [](const Json& command) { return command.is_object(); })) {
        co_return agentFailure(400, "reviewed_peq_commands_required");
    }

    // From here on the arm is gone, whatever the outcome.
    if (!co_await state_->consumeOrmiPEQArm(token->get<std::string>())) {
        co_return agentFailure(403, "peq_write_is_not_armed");
    }
    const auto target = co_await state_->target();
    // The arm is already spent here, so a missing target or more than kOrmiPEQMaxCommands commands
    // needs a fresh arm.
    if (!target || commands->size() > kOrmiPEQMaxCommands) co_return agentFailure(400, "invalid_peq_command_list");

    std::vector<ReviewedPEQCommand> reviewed;
    try {
        // A refused command gives 400 with the text invalid_or_unreviewed_peq_command.
        reviewed = reviewPEQCommands(*commands);
    } catch (const BravikAgentPEQError& error) {
        co_return agentFailure(400, error.what());
    }

    const auto count = reviewed.size();
    // An empty list does no console work and still answers 200, with applied 0.
    if (count > 0) {
        try {
            // Only BravikAgentPEQError becomes a 502 reply; any other exception leaves this
            // coroutine.
            co_await applyReviewedPEQ(poolExecutor_, std::move(reviewed), *target, options_.exchangeTimeout);
        } catch (const BravikAgentPEQError& error) {
            co_return agentFailure(502, error.what());
        }
    }
    // applied and verified are both the count, since success means every value read back matched.
    co_return BravikAgentResponse{
        200, Json{{"ok", true}, {"applied", count}, {"verified", count}, {"target", Json{{"model", "X32"},
                                                                                         {"host", target->host},
                                                                                         {"port", target->port}}}}};
}

} // namespace vorne
