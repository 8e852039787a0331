/*
 * Table-driven check that parseDottedIPv4 accepts exactly four dot-separated runs of decimal
 * digits, each at most 255, and returns nullopt for anything else. Leading zeros of any count are
 * allowed and read as decimal. Signs, spaces, empty pieces and runs too long to fit are all
 * rejected.
 */
#include "support/DottedIPv4.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorne {
namespace {

using Bytes = std::array<unsigned char, 4>;

TEST(DottedIPv4, ReadsFourDecimalPieces) {
    const std::vector<std::pair<std::string, std::optional<Bytes>>> cases = {
        {"192.168.1.20", Bytes{192, 168, 1, 20}},
        {"0.0.0.0", Bytes{0, 0, 0, 0}},
        {"255.255.255.255", Bytes{255, 255, 255, 255}},
        {"010.001.000.009", Bytes{10, 1, 0, 9}}, // decimal, not octal
        {"0000000000000000000000010.1.1.1", Bytes{10, 1, 1, 1}},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..3.4", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"-1.2.3.4", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1.2.3.a", std::nullopt},
        {"", std::nullopt},
        {"::1", std::nullopt},
        {"99999999999999999999.1.1.1", std::nullopt},
    };
    // One assertion serves every case, so the input text is streamed into the failure message to
    // show which case failed.
    for (const auto& [text, bytes] : cases) EXPECT_EQ(parseDottedIPv4(text), bytes) << text;
}

} // namespace
} // namespace vorne
