#include "support/Text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorne {
namespace {

TEST(Text, CaseMappingsAreFullUnicode) {
    struct Case {
        std::string text, lower, upper;
    };
    const std::vector<Case> cases = {
        {"Not_Configured ", "not_configured ", "NOT_CONFIGURED "},
        // The neighbours of the ASCII letters stay as they are.
        {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
        {"ÄÖÅ", "äöå", "ÄÖÅ"},
        {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"}, // İ lower-cases to i + combining dot
        {"Straße", "straße", "STRASSE"},
        {"", "", ""},
    };
    for (const auto& [text, lower, upper] : cases) {
        EXPECT_EQ(lowercased(text), lower) << text;
        EXPECT_EQ(uppercased(text), upper) << text;
    }
}

TEST(Text, TrimsWhiteSpaceAndLineBreaksOnly) {
    EXPECT_EQ(trimmedWhitespace(" \t\n\v\f\r\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\xC2\xA0\xE3\x80\x80"
                                "epoch 1 \xE2\x80\x83"),
              "epoch 1");
    EXPECT_EQ(trimmedWhitespace("\xE2\x80\x8B"
                                "x"),
              "\xE2\x80\x8B"
              "x"); // zero-width space is not white space
    EXPECT_TRUE(isBlank(""));
    EXPECT_TRUE(isBlank(" \xC2\xA0 "));
    EXPECT_FALSE(isBlank(" a "));
}

TEST(Text, ValidUtf8IsWellFormedOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xB8", true}, // ä € 🎸
        {"\xF4\x8F\xBF\xBF", true},                     // U+10FFFF
        {std::string("a\0b", 3), true},
        {"\xC0\xAF", false},         // overlong "/"
        {"\xE0\x80\xAF", false},     // overlong, three bytes
        {"\xF0\x80\x80\xAF", false}, // overlong, four bytes
        {"\xED\xA0\x80", false},     // a surrogate
        {"\xF4\x90\x80\x80", false}, // past U+10FFFF
        {"\xC3", false},             // cut short
        {"\xE2\x82", false},
        {"\x80", false}, // a lone continuation byte
        {"\xFF", false},
    };
    for (const auto& [bytes, valid] : cases) EXPECT_EQ(isValidUtf8(bytes), valid) << ::testing::PrintToString(bytes);
}

} // namespace
} // namespace vorne
