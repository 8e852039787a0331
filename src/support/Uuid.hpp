#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorne {

// A random (version 4) UUID, written as its 36-character upper-case hyphenated text.
class Uuid {
public:
    static Uuid random();
    // Reads upper- or lower-case hexadecimal in the canonical hyphenated form.
    static std::optional<Uuid> parse(std::string_view text);

    std::string text() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

} // namespace vorne
