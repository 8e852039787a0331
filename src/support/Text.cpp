#include "support/Text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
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

std::string lowercased(std::string_view utf8) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

namespace {

bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

} // namespace

std::string trimmedWhere(std::string_view utf8, bool (*trims)(char32_t codePoint)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    const auto trimmed = [&](UChar32 c) { return c >= 0 && trims(static_cast<char32_t>(c)); };

    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (!trimmed(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (!trimmed(c)) break;
        end = previous;
    }
    return std::string{utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin))};
}

std::string trimmedWhitespace(std::string_view utf8) { return trimmedWhere(utf8, isSpace); }

bool isBlank(std::string_view utf8) { return trimmedWhitespace(utf8).empty(); }

} // namespace vorne
