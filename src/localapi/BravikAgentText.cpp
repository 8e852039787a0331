/*
 * Gives the local API its own text helpers: case mapping with an ASCII fast path, a strict
 * overflow-checked decimal parser, and a separator split. The split returns views into the
 * caller's text, so its pieces live only as long as that text does.
 */
#include "localapi/BravikAgentText.hpp"

#include "support/Text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>

namespace vorne {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

std::string agentLowercased(std::string_view utf8) {
    // Any byte of 0x80 or above sends the whole text to the full Unicode mapping; otherwise only A
    // to Z change.
    if (!isAscii(utf8)) return lowercased(utf8);
    std::string out{utf8};
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string agentUppercased(std::string_view utf8) {
    if (!isAscii(utf8)) {
        auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
        // The root locale keeps the mapping free of language-specific rules.
        text.toUpper(icu::Locale::getRoot());
        std::string out;
        text.toUTF8String(out);
        return out;
    }
    std::string out{utf8};
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::optional<std::int64_t> parseAgentDecimal(std::string_view text) {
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
        // Refuses before value * 10 - digit would fall below the lowest value; integer division
        // rounds toward zero here, which gives exactly that bound. The 19 digits
        // 9223372036854775808 reach the lowest value itself: kept with a "-", refused without one,
        // since its negation does not fit.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == lowest) return std::nullopt;
    return -value;
}

std::vector<std::string_view> splitAgentText(std::string_view text, std::string_view separator, bool keepEmpty) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto found = text.find(separator, start);
        const auto piece = text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start);
        if (keepEmpty || !piece.empty()) pieces.push_back(piece);
        if (found == std::string_view::npos) return pieces;
        start = found + separator.size();
    }
}

} // namespace vorne
