/*
 * Feeds one list of hostile inputs to seven decoders: arrays nested 50000 deep, numbers beyond the
 * 64-bit and double ranges, raw escaped bytes in a string, wrong shapes under known keys, and bare
 * scalars. Each read must either succeed or throw DecodingError. Two exact checks on integer
 * bounds follow.
 */
#include "ModelFixtures.hpp"

#include <gtest/gtest.h>

namespace vorne {
namespace {

// Every reader either reads a value or throws DecodingError; nothing else escapes and nothing crashes.
template <class T>
void expectReadOrDecodingError(const std::string& text) {
    // A DecodingError is swallowed and a successful result is discarded. Any other exception
    // leaves this function and fails the test.
    try {
        (void)decodeJson<T>(text);
    } catch (const DecodingError&) {
    }
}

TEST(HostileInput, ReadersFailCleanly) {
    // 50000 opening brackets followed by 50000 closing ones make a single array nested 50000 deep.
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    // The same depth is also placed under object keys, so nesting is tested below the top level
    // too.
    const std::string deepUnder = R"({"show": )" + deep + R"(, "revision": )" + deep + "}";
    const std::vector<std::string> inputs = {
        deep,
        deepUnder,
        R"({"revision": 99999999999999999999999, "positionMs": -99999999999999999999, "id": 1e400})",
        R"({"id": 18446744073709551615, "title": 1e19, "songs": [{"id": -1e308}]})",
        "{\"title\": \"\xF0\x28\x8C\xBC\"}",
        R"({"setlists": [[]], "integrations": [1, 2], "vaskPlan": {"assignments": {"a": []}}})",
        R"({"control_authority": [], "show_state": "x", "type": {}})",
        R"("")",
        "null",
        "true",
        "-0",
        "[{}]",
    };
    for (const auto& input : inputs) {
        expectReadOrDecodingError<OfflineShowBundle>(input);
        expectReadOrDecodingError<LiveShowState>(input);
        expectReadOrDecodingError<ShowStateEnvelope>(input);
        expectReadOrDecodingError<VorneShow>(input);
        expectReadOrDecodingError<VorneSetlist>(input);
        expectReadOrDecodingError<VaskPlan>(input);
        expectReadOrDecodingError<IntegrationsMap>(input);
    }
    // 9223372036854775808 is one more than the largest int64, so the revision must throw rather
    // than wrap around.
    EXPECT_THROW(decodeJson<LiveShowState>(R"({"revision": 9223372036854775808})"), DecodingError);
    // The id 1e19 is written out as the whole number "10000000000000000000", not in exponent form.
    EXPECT_EQ(decodeJson<VorneSetlist>(R"({"id": 1e19})").id, "10000000000000000000");
}

} // namespace
} // namespace vorne
