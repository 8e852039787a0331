#pragma once

#include <string>
#include <string_view>

namespace vorne {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// Full Unicode case mappings (the root locale's, so "İ" lower-cased becomes two code points and
// "ß" upper-cased "SS"), with a quick path for ASCII text.
std::string lowercased(std::string_view utf8);
std::string uppercased(std::string_view utf8);

// Removes Unicode white space and line breaks (tab, LF, VT, FF, CR, NEL, LS, PS and every space
// separator) from both ends.
std::string trimmedWhitespace(std::string_view utf8);

bool isBlank(std::string_view utf8);

// Removes from both ends the code points for which `trims` holds; invalid bytes are never trimmed.
std::string trimmedWhere(std::string_view utf8, bool (*trims)(char32_t codePoint));

} // namespace vorne
