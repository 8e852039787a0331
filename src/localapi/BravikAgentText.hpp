#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorne {

// Full Unicode case mappings, with a quick path for the ASCII texts that requests nearly always are.
std::string agentLowercased(std::string_view utf8);
std::string agentUppercased(std::string_view utf8);

// An optional "+" or "-", then one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parseAgentDecimal(std::string_view text);

// The pieces between occurrences of `separator`; empty pieces only when `keepEmpty`.
std::vector<std::string_view> splitAgentText(std::string_view text, std::string_view separator, bool keepEmpty);

} // namespace vorne
