/*
 * Encodes and decodes the OSC datagrams exchanged with an X32 console. Strings end in a NUL and
 * are padded to a four-byte boundary. The type-tag string follows the address, and each argument
 * is a big-endian 32-bit word. message builds a query with no argument or a write with one, and
 * replyValue accepts a reply only when its address matches exactly and its first argument has the
 * type that address calls for. Addresses ending in "/on" or "/type" take integers, and all others
 * take floats.
 */
#include "mixer/X32OSC.hpp"

#include "support/SystemErrorText.hpp"
#include "support/Text.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vorne {
namespace {

// The system-error text is built only for the network kinds; the return after the switch covers
// values outside the enum.
std::string describe(X32OSCError::Kind kind, std::error_code code) {
    const auto reason = [&] { return describeSystemError(code, ErrorSubject::network); };
    switch (kind) {
    case X32OSCError::Kind::unencodableInteger: return "Arvoa ei voi lähettää mikserille 32-bittisenä kokonaislukuna";
    case X32OSCError::Kind::invalidHost: return "Mikserin osoite ei ole IPv4-osoite";
    case X32OSCError::Kind::connectFailed: return "Yhteyttä mikseriin ei voitu avata: " + reason();
    case X32OSCError::Kind::sendFailed: return "Viestin lähetys mikseriin epäonnistui: " + reason();
    case X32OSCError::Kind::receiveFailed: return "Mikserin vastauksen vastaanotto epäonnistui: " + reason();
    }
    return "Mikserin OSC-virhe";
}

// 5 gives 8, 8 stays 8 and 0 stays 0.
std::size_t roundedUpTo4(std::size_t n) { return (n + 3) / 4 * 4; }

// Most significant byte first: 0x12345678 becomes 12 34 56 78.
void appendBigEndian(X32OSCBytes& out, std::uint32_t bits) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// Reads four bytes from `at` without bounds checks; firstArgument confirms four bytes remain
// before calling it.
std::uint32_t readBigEndian(std::span<const std::uint8_t> data, std::size_t at) {
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
           std::uint32_t{data[at + 3]};
}

bool holdsValidUtf8(std::span<const std::uint8_t> bytes) {
    return isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The type and the value of a datagram's first argument when it is a float or an integer.
struct NumericArgument {
    char type;
    double value;
};

// The address ends at the first NUL, and the type tag starts at the next four-byte boundary:
// "/ch/01/mix/01/on" has 16 characters, its NUL at index 16, and its tag at offset 20. Only the
// first type character is looked at.
std::optional<NumericArgument> firstArgument(std::span<const std::uint8_t> data) {
    if (data.empty()) return std::nullopt;
    const auto nul = std::find(data.begin(), data.end(), std::uint8_t{0});
    if (nul == data.end()) return std::nullopt;
    const auto nulIndex = static_cast<std::size_t>(nul - data.begin());
    if (!holdsValidUtf8(data.first(nulIndex))) return std::nullopt;

    const auto tag = X32OSC::readString(data, roundedUpTo4(nulIndex + 1));
    if (!tag || tag->text.size() < 2 || tag->text[0] != ',') return std::nullopt;
    // tag->next can lie past the end when the tag's padding was cut short; testing that first
    // keeps the unsigned subtraction from wrapping.
    if (tag->next > data.size() || data.size() - tag->next < 4) return std::nullopt;
    const std::uint32_t bits = readBigEndian(data, tag->next);
    switch (tag->text[1]) {
    case 'f': return NumericArgument{'f', static_cast<double>(std::bit_cast<float>(bits))};
    // The bits are read as a signed integer, so 0xFFFFFFFF gives -1.
    case 'i': return NumericArgument{'i', static_cast<double>(static_cast<std::int32_t>(bits))};
    default: return std::nullopt;
    }
}

} // namespace

X32OSCError::X32OSCError(Kind kind, std::error_code code)
    : std::runtime_error(describe(kind, code)), kind_(kind), code_(code) {}

namespace X32OSC {

// Always at least one NUL: "/on" takes 4 bytes, "abcd" takes 8 and "," becomes ',' followed by
// three NULs.
X32OSCBytes oscString(std::string_view text) {
    X32OSCBytes out(text.begin(), text.end());
    out.resize(roundedUpTo4(text.size() + 1), 0);
    return out;
}

X32OSCBytes message(std::string_view address, std::optional<double> value, bool integer) {
    X32OSCBytes out = oscString(address);
    // With no value only the bare "," tag follows the address: a message with no arguments.
    if (!value) {
        const X32OSCBytes tag = oscString(",");
        out.insert(out.end(), tag.begin(), tag.end());
        return out;
    }
    if (integer) {
        if (!std::isfinite(*value)) throw X32OSCError(X32OSCError::Kind::unencodableInteger);
        const double rounded = std::round(*value); // halves away from zero
        // The range test applies to the rounded value: 2147483647.4 rounds to 2147483647 and
        // passes, while 2147483647.6 rounds to 2147483648 and throws.
        if (rounded < -2147483648.0 || rounded > 2147483647.0) throw X32OSCError(X32OSCError::Kind::unencodableInteger);
        const X32OSCBytes tag = oscString(",i");
        out.insert(out.end(), tag.begin(), tag.end());
        appendBigEndian(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(rounded)));
        return out;
    }
    const X32OSCBytes tag = oscString(",f");
    out.insert(out.end(), tag.begin(), tag.end());
    appendBigEndian(out, std::bit_cast<std::uint32_t>(static_cast<float>(*value)));
    return out;
}

// "/ch/01/eq/1/type" and "/ch/01/mix/01/on" are integer addresses; "/ch/01/mix/01/level" is not.
bool isIntegerAddress(std::string_view address) { return address.ends_with("/on") || address.ends_with("/type"); }

// `next` is the offset of the following field, which is the four-byte boundary after the NUL, and
// may lie beyond the data's end.
std::optional<X32OSCStringRead> readString(std::span<const std::uint8_t> data, std::size_t offset) {
    if (offset >= data.size()) return std::nullopt;
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto nul = std::find(begin, data.end(), std::uint8_t{0});
    if (nul == data.end()) return std::nullopt;
    const std::span<const std::uint8_t> text(begin, nul);
    if (!holdsValidUtf8(text)) return std::nullopt;
    const auto nulIndex = static_cast<std::size_t>(nul - data.begin());
    return X32OSCStringRead{std::string(text.begin(), text.end()), roundedUpTo4(nulIndex + 1)};
}

std::optional<std::string> addressOf(std::span<const std::uint8_t> data) {
    const auto address = readString(data, 0);
    if (!address) return std::nullopt;
    return address->text;
}

std::optional<double> parseFirstNumber(std::span<const std::uint8_t> data) {
    const auto argument = firstArgument(data);
    if (!argument) return std::nullopt;
    return argument->value;
}

// A reply to "/ch/01/mix/01/on" that carries an ",f" argument is refused, as is any non-finite
// float or any reply to another address.
std::optional<double> replyValue(std::span<const std::uint8_t> data, std::string_view address) {
    if (addressOf(data) != address) return std::nullopt;
    const auto argument = firstArgument(data);
    if (!argument || argument->type != (isIntegerAddress(address) ? 'i' : 'f')) return std::nullopt;
    if (!std::isfinite(argument->value)) return std::nullopt;
    return argument->value;
}

} // namespace X32OSC
} // namespace vorne
