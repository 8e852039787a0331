#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vorne {

// Four dotted decimal pieces of at most 255 each, in network order. Leading zeros are decimal:
// "010" is ten, not eight as inet_aton would have it.
std::optional<std::array<unsigned char, 4>> parseDottedIPv4(std::string_view text);

} // namespace vorne
