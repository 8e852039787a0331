#include "support/Text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vorne {

bool isValidUtf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t index = 0;
    while (index < length) {
        if (data[index] < 0x80) {
            ++index;
            continue;
        }
        UChar32 c;
        U8_NEXT(data, index, length, c);
        if (c < 0) return false;
    }
    return true;
}

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII's own mapping between `from` and `to`, the same as Unicode's for those letters.
std::string asciiMapped(std::string_view text, char from, char to) {
    std::string out{text};
    for (auto& c : out) {
        if (c >= from && c < from + 26) c = static_cast<char>(c - from + to);
    }
    return out;
}

icu::UnicodeString unicodeOf(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string utf8Of(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace

// Requests and most keys are plain ASCII, which needs no trip through UTF-16.
std::string lowercased(std::string_view utf8) {
    if (isAscii(utf8)) return asciiMapped(utf8, 'A', 'a');
    return utf8Of(unicodeOf(utf8).toLower(icu::Locale::getRoot()));
}

std::string uppercased(std::string_view utf8) {
    if (isAscii(utf8)) return asciiMapped(utf8, 'a', 'A');
    return utf8Of(unicodeOf(utf8).toUpper(icu::Locale::getRoot()));
}

namespace {

bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// The code point that starts at `at`, moving `at` past it; an ill-formed sequence gives a negative one.
UChar32 stepForward(const uint8_t* bytes, int32_t& at, int32_t length) {
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    return c;
}

// The code point that ends at `at`, moving `at` to its start, never before `start`.
UChar32 stepBack(const uint8_t* bytes, int32_t start, int32_t& at) {
    UChar32 c;
    U8_PREV(bytes, start, at, c);
    return c;
}

} // namespace

std::string trimmedWhere(std::string_view utf8, bool (*trims)(char32_t codePoint)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    const auto trimmed = [&](UChar32 c) { return c >= 0 && trims(static_cast<char32_t>(c)); };

    int32_t begin = 0;
    for (int32_t next = 0; begin < length && trimmed(stepForward(bytes, next, length)); begin = next) {
    }
    int32_t end = length;
    for (int32_t previous = length; end > begin && trimmed(stepBack(bytes, begin, previous)); end = previous) {
    }
    return std::string{utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin))};
}

std::string trimmedWhitespace(std::string_view utf8) { return trimmedWhere(utf8, isSpace); }

bool isBlank(std::string_view utf8) { return trimmedWhitespace(utf8).empty(); }

} // namespace vorne
