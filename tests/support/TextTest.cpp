#include "support/Text.hpp"

#include <gtest/gtest.h>

namespace vorne {
namespace {

TEST(Text, LowercasedIsFullUnicode) {
    EXPECT_EQ(lowercased("CONNECTED"), "connected");
    EXPECT_EQ(lowercased("ÄÖÅ"), "äöå");
    EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to i + combining dot
    EXPECT_EQ(lowercased("Not_Configured "), "not_configured ");
}

TEST(Text, TrimsWhiteSpaceAndLineBreaksOnly) {
    EXPECT_EQ(trimmedWhitespace(" \t\n\v\f\r\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\xC2\xA0\xE3\x80\x80" "epoch 1 \xE2\x80\x83"),
              "epoch 1");
    EXPECT_EQ(trimmedWhitespace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
    EXPECT_TRUE(isBlank(""));
    EXPECT_TRUE(isBlank(" \xC2\xA0 "));
    EXPECT_FALSE(isBlank(" a "));
}

} // namespace
} // namespace vorne
