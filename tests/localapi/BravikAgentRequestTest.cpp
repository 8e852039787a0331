/*
 * Tests the local agent's HTTP layer against fixed tables of raw bytes. BravikAgentRequest::read
 * sorts input into three outcomes: still waiting (neither request nor refused), refused, or a
 * parsed request together with the size of the whole message. parse yields only the request.
 * parseDecimalInteger, encodeAgentResponse, reasonPhrase and isAllowedAgentCaller cover number
 * reading, reply framing and the caller check. Each table loops with the input streamed into the
 * failure message, so a broken case names itself.
 */
#include "localapi/BravikAgentRequest.hpp"
#include "localapi/BravikAgentResponse.hpp"
#include "localapi/RequestText.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vorne {
namespace {

// A thin wrapper so each case reads a request straight from one text that is meant to be complete.
std::optional<BravikAgentRequest> parseText(const std::string& text) { return BravikAgentRequest::parse(text); }

TEST(BravikAgentRequest, ReadsMethodPathAndBody) {
    const auto request = parseText("post /apply-peq HTTP/1.1\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 12\r\n\r\n{\"token\":\"a\"}");
    // The declared 12 bytes are `{"token":"a"` and do not read as JSON, so the body is absent.
    ASSERT_TRUE(request);
    // The method comes back upper-cased whatever its case on the wire.
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->path, "/apply-peq");
    EXPECT_FALSE(request->json);

    // The header name matches regardless of letter case, and spaces and a tab around the value are
    // trimmed. The declared 13 is exactly the length of `{"token":"a"}`, so the object parses and
    // the trailing "extra" lies outside the body.
    const auto whole = parseText("pUt /v1/config HTTP/1.1\r\ncontent-LENGTH:   13 \t\r\n\r\n{\"token\":\"a\"}extra");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->method, "PUT");
    ASSERT_TRUE(whole->json);
    EXPECT_EQ(*whole->json, (Json{{"token", "a"}}));
}

TEST(BravikAgentRequest, IncompleteBytesWaitAndMalformedOnesAreRefused) {
    // In these cases nothing is refused before the blank line that ends the head, not even bytes
    // that are not UTF-8. The last case declares 5 body bytes but sends only 4.
    const std::vector<std::string> incomplete = {
        "",
        "GET /health HTTP/1.1\r\n",
        "GET /health HTTP/1.1\r\n\r",
        "GET /health HTTP/1.1\r",
        "GET /health HTTP/1.1\r\nHost : x\r\n", // refused only once the head ends
        "\xFF\xFE",
        "POST /read HTTP/1.1\r\nContent-Length: 5\r\n\r\n{}  ", // body not all there yet
    };
    for (const auto& text : incomplete) {
        const auto parsed = BravikAgentRequest::read(text);
        EXPECT_FALSE(parsed.request) << text;
        EXPECT_FALSE(parsed.refused) << text;
    }
    // Once the head is complete, each of these is refused with no request. A Content-Length above
    // 65536 is refused whether or not the body follows, while an unreadable value elsewhere only
    // counts as zero.
    const std::vector<std::string> malformed = {
        "GET\r\n\r\n", // one piece only
        "   GET    \r\n\r\n",
        "\r\nGET /health HTTP/1.1\r\n\r\n",                     // empty request line
        "GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",       // header without colon
        "GET /health HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n",     // duplicate, letter case aside
        "GET /health HTTP/1.1\r\nX-A: 1\r\n continued\r\n\r\n", // an obsolete fold
        "GET /health HTTP/1.1\r\n\tX-B: 2\r\n\r\n",
        "GET /health HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "GET /health HTTP/1.1\r\nContent-Length: 65537\r\n\r\n" + std::string(65537, ' '),
        "GET /health HTTP/1.1\r\nContent-Length: 70000\r\n\r\n",
        "GET /h\xC3\x28 HTTP/1.1\r\n\r\n",     // invalid UTF-8 in the head
        "GET /h\xED\xA0\x80 HTTP/1.1\r\n\r\n", // an encoded surrogate
        "GET /h\xC0\xAF HTTP/1.1\r\n\r\n",     // an overlong form
        "GET / HTTP/1.1\r\nX-A: \xFF\r\n\r\n",
        "PUT /x HTTP/1.1\r\nContent-Length: 7\n\r\n\r\n{\"a\":1}", // a lone line feed
        // A line feed without its carriage return is refused as soon as it is seen.
        "GET /health HTTP/1.1\nHost: localhost\n\n",
        "GET /health HTTP/1.1\n",
        "\n",
        "GET /a\nb HTTP/1.1\r\n\r\n",
    };
    for (const auto& text : malformed) {
        const auto parsed = BravikAgentRequest::read(text);
        // Cutting the text at 80 characters keeps the 65537-space case from flooding the failure
        // output.
        EXPECT_FALSE(parsed.request) << text.substr(0, 80);
        EXPECT_TRUE(parsed.refused) << text.substr(0, 80);
    }
}

// A plus sign, leading zeros and Unicode spaces around the digits are accepted. An unreadable,
// empty or overflowing value still yields a request; it is read as zero, so no body is taken and
// json stays empty.
TEST(BravikAgentRequest, ContentLengthReading) {
    struct Case {
        std::string header;
        bool hasJson;
    };
    const std::string body = "{\"a\":1}";
    const std::vector<Case> cases = {
        {"Content-Length: 7", true},
        {"CONTENT-LENGTH:7", true},
        {"Content-Length: +7", true},
        {"Content-Length: 007", true},
        {"Content-Length:\xC2\xA0"
         "7\xE2\x80\x83",
         true},                           // no-break and em spaces are trimmed
        {"Content-Length: seven", false}, // unreadable counts as 0
        {"Content-Length: ", false},
        {"Content-Length: 99999999999999999999", false},
        {"Content-Length: 0", false},
    };
    for (const auto& c : cases) {
        // The body is 7 bytes, so json appears only when the header's value is read as exactly 7.
        const auto request = parseText("PUT /x HTTP/1.1\r\n" + c.header + "\r\n\r\n" + body);
        ASSERT_TRUE(request) << c.header;
        EXPECT_EQ(request->json.has_value(), c.hasJson) << c.header;
    }

    // The quotes and braces add 8 bytes to the 65528 x's, so the body is exactly 65536 bytes, the
    // largest length accepted.
    const auto atLimit =
        parseText("PUT /x HTTP/1.1\r\nContent-Length: 65536\r\n\r\n{\"a\":\"" + std::string(65536 - 8, 'x') + "\"}");
    ASSERT_TRUE(atLimit);
    EXPECT_TRUE(atLimit->json);
}

// White space before the colon, or at the start of a header line, refuses the whole head. White
// space after the first colon is part of the value, so that last line is accepted as a request.
TEST(BravikAgentRequest, WhiteSpaceAroundAHeaderNameRefusesTheHead) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Host : evil.example:8788", true},         {"Content-Length\t: 7", true},
        {"Origin  : https://ormi.velmor.fi", true}, {" Host: localhost", true}, // a fold of the request line
        {"Host: evil.example : 8788", false}, // white space after the first colon is the value's
    };
    for (const auto& [line, refused] : cases) {
        const auto parsed = BravikAgentRequest::read("PUT /v1/config HTTP/1.1\r\n" + line + "\r\n\r\n{}");
        EXPECT_EQ(parsed.refused, refused) << line;
        EXPECT_EQ(parsed.request.has_value(), !refused) << line;
    }
}

// messageSize is the head's bytes plus the declared length, known as soon as the head ends, even
// while the body is still partial. For "GET / HTTP/1.1" that is 14 bytes plus two CRLFs, giving
// 18. There is no size while the head is unfinished or when the length is over the limit.
TEST(BravikAgentRequest, TellsTheSizeOfTheHeadAndItsDeclaredBody) {
    const std::string head = "PUT /x HTTP/1.1\r\nContent-Length: 65536\r\n\r\n";
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
        {head, head.size() + 65536},
        {head + "{\"a\":", head.size() + 65536},
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\n", std::nullopt},
    };
    for (const auto& [bytes, size] : cases) EXPECT_EQ(BravikAgentRequest::read(bytes).messageSize, size) << bytes;
}

// Only a JSON object is kept. Arrays, null, strings, truncated JSON and invalid UTF-8 inside a
// string leave json empty, yet the request itself is still accepted. Spaces around the object are
// allowed.
TEST(BravikAgentRequest, BodyIsKeptOnlyAsAnObject) {
    const std::vector<std::pair<std::string, bool>> bodies = {
        {"{}", true},       {"{\"k\":[1,2]}", true},     {"[1,2]", false},        {"null", false}, {"\"text\"", false},
        {"{\"k\":", false}, {"{\"k\":\"\xFF\"}", false}, {"  {\"k\":1}  ", true},
    };
    for (const auto& [body, isObject] : bodies) {
        const auto request =
            parseText("POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_TRUE(request) << body;
        EXPECT_EQ(request->json.has_value(), isObject) << body;
    }
}

TEST(BravikAgentRequest, TargetIsCutAtTheQueryAndOtherwiseKept) {
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"/health?verbose=1", "/health"},
        {"?", "/"},
        {"???", "/"},
        {"?abc", "abc"},
        {"??a?b", "a"},
        {"/health/", "/health/"},
        {"/v1/%41", "/v1/%41"},
        {"/Health", "/Health"},
    };
    for (const auto& [target, path] : targets) {
        const auto request = parseText("GET " + target + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(request) << target;
        EXPECT_EQ(request->path, path) << target;
    }
    // Extra spaces and further pieces of the request line change nothing.
    const auto spaced = parseText("get   /read   HTTP/1.1 junk\r\n\r\n");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->method, "GET");
    EXPECT_EQ(spaced->path, "/read");
}

TEST(BravikAgentRequest, CaseMappingIsUnicode) {
    // Long s upper-cases to S, so this is a POST; header names lower-case the same way.
    const auto request = parseText("po\xC5\xBFt /x HTTP/1.1\r\nCONTENT-LENGTH: 2\r\n\r\n{}");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_TRUE(request->json);
}

TEST(BravikAgentRequest, KeepsHostAndOrigin) {
    // The Host value is trimmed of the spaces around it, and the header name matches in any letter
    // case.
    const auto request = parseText("GET / HTTP/1.1\r\nHOST:  localhost:8788 \r\nOrigin: https://x.example\r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->host, "localhost:8788");
    EXPECT_EQ(request->origin, "https://x.example");
    const auto bare = parseText("GET / HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(bare->host);
    EXPECT_FALSE(bare->origin);
}

// A fixed seed makes every run replay the same 3000 inputs, with 0 to 39 parts each. The checks
// are what any accepted request must hold: a non-empty method and path, and json only ever an
// object.
TEST(BravikAgentRequest, HostileBytesNeverCrash) {
    std::mt19937 random{20260501};
    std::uniform_int_distribution<int> byte{0, 255};
    const std::string pieces[] = {"\r\n", "\r\n\r\n", ":", " ", "Content-Length: ", "-", "9", "{", "}", "?", "\xFF"};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int parts = round % 40;
        for (int i = 0; i < parts; ++i) {
            // A draw below 128 of 0 to 255 picks a structural piece, so about half of the parts
            // build near-HTTP text and the rest are raw bytes.
            if (byte(random) < 128) {
                text += pieces[static_cast<std::size_t>(byte(random)) % std::size(pieces)];
            } else {
                text += static_cast<char>(byte(random));
            }
        }
        const auto request = BravikAgentRequest::parse(text);
        if (request) {
            EXPECT_FALSE(request->method.empty());
            EXPECT_FALSE(request->path.empty());
            if (request->json) {
                EXPECT_TRUE(request->json->is_object());
            }
        }
    }
}

// Accepted forms are an optional sign followed by ASCII digits only: no spaces, exponent or
// doubled sign. Both int64 ends are exact, and one step beyond either end gives no value.
TEST(RequestText, DecimalIntegers) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"0", 0},
        {"+12", 12},
        {"-12", -12},
        {"-0", 0},
        {"0042", 42},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1 ", std::nullopt},
        {" 1", std::nullopt},
        {"1e3", std::nullopt},
        {"--1", std::nullopt},
        {"\xD9\xA3", std::nullopt}, // an Arabic-Indic digit is not an ASCII digit
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parseDecimalInteger(text), value) << text;
}

TEST(BravikAgentResponse, FramesHeadAndBodyExactly) {
    const auto message = encodeAgentResponse({409, Json{{"ok", false}, {"error", "connect_to_a_mixer_first"}}});
    // The expected body lists "error" before "ok", the reverse of the initializer above.
    // Content-Length is the body's byte count.
    const std::string body = R"({"error":"connect_to_a_mixer_first","ok":false})";
    EXPECT_EQ(message, "HTTP/1.1 409 Conflict\r\n"
                       "Content-Type: application/json; charset=utf-8\r\n"
                       "Content-Length: " +
                           std::to_string(body.size()) +
                           "\r\n"
                           "Cache-Control: no-store\r\n"
                           "Access-Control-Allow-Origin: https://ormi.velmor.fi\r\n"
                           "Access-Control-Allow-Methods: GET, POST, PUT, OPTIONS\r\n"
                           "Access-Control-Allow-Headers: Content-Type\r\n"
                           "Vary: Origin\r\n"
                           "Connection: close\r\n\r\n" +
                           body);

    // A 204 reply carries no Content-Length, and by the ends_with check no body, even though it is
    // given an empty object.
    const auto noContent = encodeAgentResponse({204, Json::object()});
    EXPECT_EQ(noContent.find("Content-Length"), std::string::npos);
    EXPECT_TRUE(noContent.starts_with("HTTP/1.1 204 No Content\r\n"));
    EXPECT_TRUE(noContent.ends_with("Connection: close\r\n\r\n"));
}

// Statuses outside the table, such as 201 and 418, fall back to the phrase "Error".
TEST(BravikAgentResponse, ReasonPhrasesAndEncodingFailure) {
    const std::vector<std::pair<int, std::string>> reasons = {
        {200, "OK"},
        {204, "No Content"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {409, "Conflict"},
        {422, "Unprocessable Content"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {201, "Error"},
        {418, "Error"},
    };
    for (const auto& [status, reason] : reasons) EXPECT_EQ(reasonPhrase(status), reason) << status;

    // A body that cannot be encoded, here invalid UTF-8 in a string, keeps its 502 status but is
    // replaced by a fixed error body. That body has "ok" first, unlike the sorted body in the test
    // above.
    const auto broken = encodeAgentResponse({502, Json{{"ok", false}, {"error", "bad \xFF text"}}});
    EXPECT_TRUE(broken.starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
    EXPECT_TRUE(broken.ends_with("\r\n\r\n{\"ok\":false,\"error\":\"response_encoding_failed\"}"));
}

TEST(BravikAgentResponse, OnlyLoopbackHostsAndTheAllowedOrigin) {
    // The request came in on port 8788.
    const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, bool>> cases = {
        {std::nullopt, std::nullopt, true},
        {"127.0.0.1", std::nullopt, true},
        {"127.0.0.1:8788", std::nullopt, true},
        {"localhost:8788", std::nullopt, true},
        {"LocalHost", std::nullopt, true},
        {"localhost:", std::nullopt, false},
        {"localhost:99999", std::nullopt, false},
        {"localhost:1", std::nullopt, false},
        {"127.0.0.1:8789", std::nullopt, false},
        {"localhost:+8788", std::nullopt, false},
        {"localhost.evil.example", std::nullopt, false},
        {"evil.example:8788", std::nullopt, false},
        {"127.0.0.2:8788", std::nullopt, false},
        {"", std::nullopt, false},
        {"127.0.0.1:8788", "https://ormi.velmor.fi", true},
        {std::nullopt, "https://ormi.velmor.fi", true},
        {std::nullopt, "https://evil.example", false},
        {std::nullopt, "null", false},
        {std::nullopt, "https://ormi.velmor.fi/", false},
        {std::nullopt, "http://ormi.velmor.fi", false},
    };
    for (const auto& [host, origin, allowed] : cases) {
        // Only host, origin and localPort are set on an otherwise default request, so the outcome
        // follows from these three fields alone.
        BravikAgentRequest request;
        request.host = host;
        request.origin = origin;
        request.localPort = 8788;
        EXPECT_EQ(isAllowedAgentCaller(request), allowed) << host.value_or("-") << " " << origin.value_or("-");
    }
}

} // namespace
} // namespace vorne
