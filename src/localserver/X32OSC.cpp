/*
 * Builds and reads the OSC datagrams sent to an X32 console, and runs one UDP exchange with it.
 * message and oscString lay out an address, a type tag and at most one 4-byte big-endian argument,
 * each padded to a multiple of four bytes. exchange checks the host and takes a slot from the
 * shared X32OSCExchangeSlots. It then opens a connected socket on a fresh strand and hands the
 * socket and messages to an X32OSCExchange, which sends them in order and resumes the coroutine
 * through its continuation. query wraps exchange for reads, and parseFirstNumber turns the
 * console's reply into a double.
 */
#include "localserver/X32OSC.hpp"

#include "localserver/X32OSCExchange.hpp"
#include "support/Serialized.hpp"

#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <utility>

namespace vorne {
namespace {

// Gives a fixed message for each kind and appends the system error's own text for the three kinds
// that come from socket calls; the return after the switch covers a kind value outside the
// enumerators.
std::string describe(X32OSCError::Kind kind, std::error_code code) {
    switch (kind) {
    case X32OSCError::Kind::unencodableInteger: return "Arvoa ei voi lähettää mikserille 32-bittisenä kokonaislukuna";
    case X32OSCError::Kind::invalidHost: return "Mikserin osoite ei ole IPv4-osoite";
    case X32OSCError::Kind::connectFailed: return "Yhteyttä mikseriin ei voitu avata: " + code.message();
    case X32OSCError::Kind::sendFailed: return "Viestin lähetys mikseriin epäonnistui: " + code.message();
    case X32OSCError::Kind::receiveFailed: return "Mikserin vastauksen vastaanotto epäonnistui: " + code.message();
    }
    return "Mikserin OSC-virhe";
}

// Rounds up to the OSC 4-byte alignment: 5 gives (5 + 3) / 4 * 4 = 8, while 8 stays 8.
std::size_t roundedUpTo4(std::size_t n) { return (n + 3) / 4 * 4; }

// Writes the most significant byte first, so 0x12345678 goes out as 12 34 56 78, the byte order
// OSC arguments use.
void appendBigEndian(X32OSCBytes& out, std::uint32_t bits) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// The caller must make sure four bytes exist from at; the span's size is not checked here.
std::uint32_t readBigEndian(std::span<const std::uint8_t> data, std::size_t at) {
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
           std::uint32_t{data[at + 3]};
}

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t length = 0;
        // low and high bound only the first continuation byte, and they tighten for E0, ED, F0 and
        // F4; E0 80 80 fails because 80 is below A0, which shuts out an overlong form.
        std::uint8_t low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the span is refused instead of being read past the end.
        if (bytes.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const std::uint8_t b = bytes[i + k];
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
        }
        i += length;
    }
    return true;
}

// Four decimal pieces of at most 255 each; leading zeros count as decimal ("010" is 10).
std::optional<asio::ip::address_v4> dottedIPv4(std::string_view host) {
    asio::ip::address_v4::bytes_type bytes{};
    std::size_t piece = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        const std::string_view text = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        // A fifth piece is refused, and so is an empty piece left by a leading, doubled or
        // trailing dot, as in "1..2.3".
        if (piece == bytes.size() || text.empty()) return std::nullopt;
        unsigned value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checking after each digit keeps value from overflowing however long the piece is;
            // "256" fails on its last digit.
            if (value > 255) return std::nullopt;
        }
        bytes[piece++] = static_cast<unsigned char>(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Fewer than four pieces, as in "10.0.1", is refused.
    if (piece != bytes.size()) return std::nullopt;
    return asio::ip::address_v4(bytes);
}

} // namespace

X32OSCError::X32OSCError(Kind kind, std::error_code code)
    : std::runtime_error(describe(kind, code)), kind_(kind), code_(code) {}

namespace X32OSC {

// Pads with NULs so there is at least one terminator and the length is a multiple of four:
// "/xremote" (8 bytes) becomes 12 bytes, and "," becomes 4.
X32OSCBytes oscString(std::string_view text) {
    X32OSCBytes out(text.begin(), text.end());
    out.resize(roundedUpTo4(text.size() + 1), 0);
    return out;
}

X32OSCBytes message(std::string_view address, std::optional<double> value, bool integer) {
    X32OSCBytes out = oscString(address);
    // With no value the type tag is just ",", a message with no arguments, which is the form query
    // sends to read a path.
    if (!value) {
        const X32OSCBytes tag = oscString(",");
        out.insert(out.end(), tag.begin(), tag.end());
        return out;
    }
    if (integer) {
        if (!std::isfinite(*value)) throw X32OSCError(X32OSCError::Kind::unencodableInteger);
        const double rounded = std::round(*value); // halves away from zero
        // Out-of-range values throw instead of wrapping: 2147483647.4 rounds to 2147483647 and
        // passes, while 2147483648.0 fails.
        if (rounded < -2147483648.0 || rounded > 2147483647.0) throw X32OSCError(X32OSCError::Kind::unencodableInteger);
        const X32OSCBytes tag = oscString(",i");
        out.insert(out.end(), tag.begin(), tag.end());
        // The int32 to uint32 cast keeps the two's complement bits, so -1 is sent as FF FF FF FF.
        appendBigEndian(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(rounded)));
        return out;
    }
    const X32OSCBytes tag = oscString(",f");
    out.insert(out.end(), tag.begin(), tag.end());
    // The double is narrowed to float, so the console gets single precision; bit_cast keeps the
    // IEEE 754 bits for the big-endian write.
    appendBigEndian(out, std::bit_cast<std::uint32_t>(static_cast<float>(*value)));
    return out;
}

X32OSCBytes remoteControlMessage() { return message("/xremote", std::nullopt, false); }

// Switch and filter-type addresses carry whole numbers and go out as ",i"; every other address
// goes out as a float.
bool isIntegerAddress(std::string_view address) { return address.ends_with("/on") || address.ends_with("/type"); }

asio::awaitable<std::optional<double>> exchange(asio::any_io_executor poolExecutor, std::vector<X32OSCBytes> messages,
                                                BravikAgentMixerTarget target, std::optional<std::string> replyAddress,
                                                std::chrono::milliseconds timeout) {
    // The host is checked before a slot is taken, so a bad address costs neither a slot nor a
    // socket.
    const auto address = dottedIPv4(target.host);
    if (!address) throw X32OSCError(X32OSCError::Kind::invalidHost);
    auto slot = co_await X32OSCExchangeSlots::shared().acquire();

    // A socket of its own gives every exchange its own ephemeral port. The kernel may hand that
    // port to a later exchange while a late reply is still on its way, which is why the reply is
    // also told by its address.
    Strand strand = asio::make_strand(poolExecutor);
    asio::ip::udp::socket connection(strand);
    std::error_code error;
    connection.open(asio::ip::udp::v4(), error);
    // Connecting fixes the UDP peer, so sends need no endpoint and the kernel delivers only
    // datagrams from that endpoint.
    if (!error) connection.connect(asio::ip::udp::endpoint(*address, target.port), error);
    if (error) throw X32OSCError(X32OSCError::Kind::connectFailed, error);

    // async_initiate turns the callback-driven X32OSCExchange into an awaitable. The lambda wraps
    // the coroutine's handler as the continuation and moves the socket, messages, reply address
    // and slot into a shared exchange, whose completions keep it alive after this frame.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::exception_ptr, std::optional<double>)>(
        [](auto handler, Strand strand, asio::ip::udp::socket connection, std::vector<X32OSCBytes> messages,
           std::optional<std::string> replyAddress, std::shared_ptr<X32OSCExchangeSlots::Slot> slot,
           std::chrono::milliseconds timeout) {
            auto exchange = std::make_shared<X32OSCExchange>(strand, std::move(connection), std::move(replyAddress),
                                                             std::move(slot), resumingOnItsExecutor(std::move(handler)));
            // The exchange's send has to run on its strand, so it is dispatched there instead of
            // being called on the coroutine's executor.
            asio::dispatch(strand, [exchange, messages = std::move(messages), timeout]() mutable {
                exchange->send(std::move(messages), timeout);
            });
        },
        asio::use_awaitable, strand, std::move(connection), std::move(messages), std::move(replyAddress),
        std::move(slot), timeout);
}

asio::awaitable<std::optional<double>> query(asio::any_io_executor poolExecutor, std::string path,
                                             BravikAgentMixerTarget target, std::chrono::milliseconds timeout) {
    // The queried path doubles as the reply address, so the reply is told apart by its address.
    std::vector<X32OSCBytes> messages{remoteControlMessage(), message(path, std::nullopt, false)};
    try {
        co_return co_await exchange(std::move(poolExecutor), std::move(messages), std::move(target), std::move(path),
                                    timeout);
    } catch (...) {
        // An invalid host, a socket error and a time-out all end here as nullopt, so callers
        // cannot tell them apart.
        co_return std::nullopt;
    }
}

// Returns the text and the next 4-byte boundary after its NUL: for "/ch\0" at offset 0 the NUL is
// at 3, and next is roundedUpTo4(4) = 4. next can lie past data.size() when the padding is
// missing.
std::optional<X32OSCStringRead> readString(std::span<const std::uint8_t> data, std::size_t offset) {
    if (offset >= data.size()) return std::nullopt;
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto nul = std::find(begin, data.end(), std::uint8_t{0});
    if (nul == data.end()) return std::nullopt;
    const std::span<const std::uint8_t> text(begin, nul);
    if (!isValidUtf8(text)) return std::nullopt;
    const auto nulIndex = static_cast<std::size_t>(nul - data.begin());
    return X32OSCStringRead{std::string(text.begin(), text.end()), roundedUpTo4(nulIndex + 1)};
}

// Only the leading address string is read; the rest of the datagram is not checked.
std::optional<std::string> addressOf(std::span<const std::uint8_t> data) {
    const auto address = readString(data, 0);
    if (!address) return std::nullopt;
    return address->text;
}

std::optional<double> parseFirstNumber(std::span<const std::uint8_t> data) {
    if (data.empty()) return std::nullopt;
    const auto nul = std::find(data.begin(), data.end(), std::uint8_t{0});
    if (nul == data.end()) return std::nullopt;
    const auto nulIndex = static_cast<std::size_t>(nul - data.begin());
    // The address is checked only as UTF-8 and is not compared with the queried path here.
    if (!isValidUtf8(data.first(nulIndex))) return std::nullopt;

    const auto tag = readString(data, roundedUpTo4(nulIndex + 1));
    // The tag must start with ',' and name at least one argument; only the first type letter
    // counts, so ",fi" reads the float.
    if (!tag || tag->text.size() < 2 || tag->text[0] != ',') return std::nullopt;
    // The first test keeps the subtraction from wrapping when the tag's padding runs past the
    // data.
    if (tag->next > data.size() || data.size() - tag->next < 4) return std::nullopt;
    const std::uint32_t bits = readBigEndian(data, tag->next);
    switch (tag->text[1]) {
    case 'f': return static_cast<double>(std::bit_cast<float>(bits));
    // Reading the bits as int32 turns FF FF FF FF into -1, the inverse of message's encoding; any
    // other type letter, such as 's', gives nullopt.
    case 'i': return static_cast<double>(static_cast<std::int32_t>(bits));
    default: return std::nullopt;
    }
}

} // namespace X32OSC
} // namespace vorne
