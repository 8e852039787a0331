/*
 * Parses dotted IPv4 text by splitting it at each dot and folding each piece's digits into one
 * byte, refusing an empty piece, a non-digit, a value past 255 or a fifth piece as soon as it is
 * seen.
 */
#include "support/DottedIPv4.hpp"

#include <cstddef>

namespace vorne {

std::optional<std::array<unsigned char, 4>> parseDottedIPv4(std::string_view text) {
    std::array<unsigned char, 4> bytes{};
    std::size_t piece = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view digits = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (piece == bytes.size() || digits.empty()) return std::nullopt;
        unsigned value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255) return std::nullopt;
        }
        bytes[piece++] = static_cast<unsigned char>(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Fewer than four pieces, as in "1.2.3", end here.
    if (piece != bytes.size()) return std::nullopt;
    return bytes;
}

} // namespace vorne
