/*
 * Parses signed decimal integers without overflow, and splits text on a separator into views that
 * point into the caller's text.
 */
#include "localapi/RequestText.hpp"

#include <limits>

namespace vorne {

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Gathered as a negative magnitude so that the lowest value has room.
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests value * 10 - digit >= lowest without overflowing, because the division truncates
        // toward zero: with digit 8, (lowest + 8) / 10 is -922337203685477580, so that value still
        // passes and becomes exactly lowest, while with digit 9 the bound is -922337203685477579
        // and the same value is rejected.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The positive of lowest has no int64, so "9223372036854775808" or "+9223372036854775808" is
    // refused.
    if (value == lowest) return std::nullopt;
    return -value;
}

std::vector<std::string_view> splitText(std::string_view text, std::string_view separator, bool keepEmpty) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto found = text.find(separator, start);
        const auto piece = text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start);
        // With separator ",", "a,,b" gives a, "", b when keepEmpty and a, b otherwise; empty text
        // gives one empty piece or none.
        if (keepEmpty || !piece.empty()) pieces.push_back(piece);
        if (found == std::string_view::npos) return pieces;
        start = found + separator.size();
    }
}

} // namespace vorne
