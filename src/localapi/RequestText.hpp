#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorne {

// An optional "+" or "-", then one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// The pieces between occurrences of `separator`; empty pieces only when `keepEmpty`.
std::vector<std::string_view> splitText(std::string_view text, std::string_view separator, bool keepEmpty);

} // namespace vorne
