#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorne {

// The console the local API is pointed at.
struct BravikAgentMixerTarget {
    std::string type;
    std::string host; // dotted-decimal IPv4
    std::uint16_t port = 0;

    friend bool operator==(const BravikAgentMixerTarget&, const BravikAgentMixerTarget&) = default;
};

// The X32's OSC port; every configured target uses it.
inline constexpr std::uint16_t kX32OSCPort = 10023;
// Every exchange ends at the latest this long after it started.
inline constexpr std::chrono::milliseconds kX32OSCExchangeTimeout{650};
// Names the strand each exchange runs on.
inline constexpr std::string_view kX32OSCQueueLabel = "fi.velmor.bravik-x32-osc";

using X32OSCBytes = std::vector<std::uint8_t>;

class X32OSCError : public std::runtime_error {
public:
    enum class Kind {
        unencodableInteger, // an integer write whose value has no 32-bit form; nothing was sent
        invalidHost,        // the target's host is not a dotted-decimal IPv4 address
        connectFailed,
        sendFailed,
        receiveFailed,
    };

    X32OSCError(Kind kind, std::error_code code = {});

    Kind kind() const noexcept { return kind_; }
    // The network layer's error, for the kinds that come from a socket.
    std::error_code code() const noexcept { return code_; }

private:
    Kind kind_;
    std::error_code code_;
};

// One OSC string read out of a datagram.
struct X32OSCStringRead {
    std::string text;
    std::size_t next = 0; // where the following element starts
};

namespace X32OSC {

// The text's bytes and 1 to 4 NUL bytes, so that the length is a multiple of 4.
X32OSCBytes oscString(std::string_view text);

// Without a value a query (type tag ","), else an integer (",i") or a float (",f") write.
// Throws X32OSCError::unencodableInteger when an integer write's value is not finite or rounds
// (halves away from zero) outside the 32-bit range.
X32OSCBytes message(std::string_view address, std::optional<double> value, bool integer);

// Level and other band values are floats; switches ("/on") and filter types ("/type") are integers.
bool isIntegerAddress(std::string_view address);

// The NUL-ended UTF-8 text starting at `offset`, and the 4-aligned offset after its NUL.
std::optional<X32OSCStringRead> readString(std::span<const std::uint8_t> data, std::size_t offset);

// The OSC address a datagram begins with; none when it has no NUL-ended UTF-8 text there.
std::optional<std::string> addressOf(std::span<const std::uint8_t> data);

// The first argument of one reply datagram when it is a float or an integer.
std::optional<double> parseFirstNumber(std::span<const std::uint8_t> data);

// The answer a datagram gives to a query of `address`: it carries exactly that address and, first,
// a finite number of the address's own kind (an integer for switches and filter types, a float for
// the rest). Anything else answers nothing; a console's NaN or a text must not stand for a value.
std::optional<double> replyValue(std::span<const std::uint8_t> data, std::string_view address);

} // namespace X32OSC
} // namespace vorne
