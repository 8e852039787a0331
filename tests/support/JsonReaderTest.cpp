/*
 * Checks the JSON support. parseJson turns text into Json or throws DecodingError, and JsonReader
 * walks a parsed document with strict typed reads that report an error kind and a path. The
 * writers print OrderedJson in insertion or sorted key order. decodingFailure runs a read and
 * hands back the error it threw, so each test can inspect kind, path and message.
 */
#include "support/Json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vorne {
namespace {

// If nothing is thrown, it records a failure and returns a placeholder error so the caller's
// checks still run.
DecodingError decodingFailure(const std::function<void()>& read) {
    try {
        read();
    } catch (const DecodingError& error) {
        return error;
    }
    ADD_FAILURE() << "expected a DecodingError";
    return DecodingError(DecodingError::Kind::dataCorrupted, {}, "none");
}

TEST(JsonReader, StrictReadsReportKindAndPath) {
    const Json doc = parseJson(R"({"a": {"list": [1, "x", null], "n": null}})");
    const JsonReader root{doc};

    auto wrongType = decodingFailure([&] { root["a"]["list"].elements()[1].asInteger(); });
    EXPECT_EQ(wrongType.kind(), DecodingError::Kind::typeMismatch);
    // The path lists each key walked and, for an array element, its index in the form shown.
    EXPECT_EQ(pathTexts(wrongType.path()), (std::vector<std::string>{"a", "list", "Index 1"}));

    auto missing = decodingFailure([&] { root["a"]["gone"]; });
    EXPECT_EQ(missing.kind(), DecodingError::Kind::keyNotFound);
    // A missing key's path ends at the object searched, not at the missing key.
    EXPECT_EQ(pathTexts(missing.path()), (std::vector<std::string>{"a"}));

    // A null value is valueNotFound, unlike an absent key, while optional treats both as empty.
    auto null = decodingFailure([&] { root["a"]["n"]; });
    EXPECT_EQ(null.kind(), DecodingError::Kind::valueNotFound);
    EXPECT_FALSE(root["a"].optional("n").has_value());
    EXPECT_FALSE(root["a"].optional("gone").has_value());
}

TEST(JsonReader, IntegersAreSigned64Bit) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"1e19", std::nullopt},
        {"42.0", 42},
        {"2.5", std::nullopt},
        {"\"12\"", std::nullopt},
    };
    for (const auto& c : cases) {
        const Json doc = parseJson(c.json);
        if (c.value) {
            EXPECT_EQ(JsonReader{doc}.asInteger(), *c.value) << c.json;
        } else {
            EXPECT_THROW(JsonReader{doc}.asInteger(), DecodingError) << c.json;
        }
    }
}

TEST(JsonReader, FirstStringTakesTextsAndNumbers) {
    struct Case {
        const char* json;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {R"({"a": "  x "})", "  x "},
        {R"({"a": "   ", "b": "y"})", "y"},
        {R"({"a": " \u00a0\u2028\t", "b": 7})", "7"},
        {R"({"a": 2024})", "2024"},
        {R"({"a": -17})", "-17"},
        {R"({"a": 245.0})", "245"},
        {R"({"a": 245.5})", "245.5"},
        {R"({"a": -0.125})", "-0.125"},
        {R"({"a": 0.0001})", "0.0001"},
        {R"({"a": 0.00001})", "1e-05"},
        {R"({"a": 0.000015})", "1.5e-05"},
        {R"({"a": 1e19})", "10000000000000000000"},
        {R"({"a": 18446744073709551615})", "18446744073709551615"},
        {R"({"a": true, "b": "z"})", "z"},
        {R"({"a": null, "b": [], "c": {}})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        const Json doc = parseJson(c.json);
        // Keys are tried in order. The first number, or the first string with a non-space
        // character, wins; strings come back untrimmed. Whole-valued numbers print without
        // decimals, e.g. 245.0 as 245. 0.0001 stays plain, while 0.00001 becomes 1e-05.
        EXPECT_EQ(JsonReader{doc}.firstString({"a", "b", "c"}), c.text) << c.json;
    }
}

TEST(JsonReader, BadDocumentsAreCorruptedDataNotCrashes) {
    // 100000 opening brackets far exceed the nesting bound, yet the result must still be a
    // dataCorrupted error.
    const std::string deep(100000, '[');
    const std::string inputs[] = {deep, "{\"a\": \"\xff\xfe\"}", "", "{", "[1,]", "\"\xc3\x28\""};
    for (const auto& input : inputs) {
        auto error = decodingFailure([&] { parseJson(input); });
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    }
}

TEST(JsonReader, NestingPastTheBoundIsRefusedBeforeItIsBuilt) {
    const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
        return text + "1" + std::string(depth, '}');
    };
    // Objects and arrays count alike, and values that are no containers add no level.
    const auto mixed = [](std::size_t depth) {
        std::string text;
        // Example at depth 2: the text opens with [1, then the object prefix, holds 0, and closes
        // with } then ], which gives two levels despite the extra values.
        for (std::size_t i = 0; i < depth; ++i) text += i % 2 == 0 ? "[1," : R"({"k":"v","a":)";
        text += "0";
        for (std::size_t i = depth; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
        return text;
    };
    for (const auto& nest : {std::function<std::string(std::size_t)>{arrays}, {objects}, {mixed}}) {
        const auto deepest = parseJson(nest(kJsonNestingLimit));
        EXPECT_FALSE(deepest.is_discarded());
        // At exactly the limit, parseJson must agree with the library's plain Json::parse.
        EXPECT_EQ(parseJson(nest(kJsonNestingLimit)), Json::parse(nest(kJsonNestingLimit)));
        const auto error = decodingFailure([&] { parseJson(nest(kJsonNestingLimit + 1)); });
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(std::string{error.what()}, "JSON-tietoa ei voitu lukea kohdassa juuri: virheellinen tieto "
                                             "(sisäkkäisiä rakenteita on yli 64 tasoa).");
    }
    // A record read from outside input gets the same refusal.
    EXPECT_EQ(decodingFailure([&] { decodeJson<std::vector<std::int64_t>>(arrays(1 << 19)); }).kind(),
              DecodingError::Kind::dataCorrupted);
}

TEST(JsonReader, MalformedTextIsPlacedByLineAndColumnAndNeverQuoted) {
    struct Case {
        std::string input;
        const char* place;
    };
    const std::vector<Case> cases = {
        {R"({"token":"tok-SECRET-123)", "rivillä 1, sarakkeessa 25"},
        {R"({"token": tok-SECRET-123})", "rivillä 1, sarakkeessa 12"},
        {"{\n  \"token\": \"tok-SECRET-123\",\n  oops\n}", "rivillä 3, sarakkeessa 3"},
        {"{\"token\":\"tok-SECRET-123\xff\"}", "rivillä 1, sarakkeessa 25"},
        {"", "rivillä 1, sarakkeessa 1"},
    };
    // In the first case the text ends after 24 characters, so column 25 is named. The message
    // names only line and column, so the token text never appears in it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto error = decodingFailure([&] { parseJson(c.input); });
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(std::string{error.what()},
                  std::string{"JSON-tietoa ei voitu lukea kohdassa juuri: virheellinen tieto (JSON-teksti on rikki "} +
                      c.place + ").");
    }
}

TEST(JsonWriters, SortedPrettyAndCompact) {
    OrderedJson doc;
    doc["b"] = 1;
    doc["a"] = OrderedJson::array({2.5, "t"});
    doc["Z"] = nullptr;
    // writeCompact keeps insertion order; both sorted writers order keys so that Z comes before a.
    EXPECT_EQ(writeCompact(doc), R"({"b":1,"a":[2.5,"t"],"Z":null})");
    EXPECT_EQ(writeSortedCompact(doc), R"({"Z":null,"a":[2.5,"t"],"b":1})");
    EXPECT_EQ(writeSortedPretty(doc), "{\n  \"Z\": null,\n  \"a\": [\n    2.5,\n    \"t\"\n  ],\n  \"b\": 1\n}");
}

} // namespace
} // namespace vorne
