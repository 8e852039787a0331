/*
 * Drives HttpClient against a local FakeHttpServer, and a TLS FakeCloud, to check what a request
 * sends and returns. It also checks that each failure comes back as an HttpTransportError with a
 * numeric code and a fixed message. Requests finish either through awaitResult or inside a private
 * io_context with a bound cancellation slot, so deadlines, the body cap and cancellation can be
 * timed. Proxy bypass for loopback, certificate checks and parseUrl are covered too.
 */
#include "support/HttpClient.hpp"

#include "common/Await.hpp"
#include "common/ProcessGauges.hpp"
#include "fakes/Cloud/FakeCloud.hpp"
#include "fakes/HttpServer/FakeHttpServer.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace vorne {
namespace {

using namespace std::chrono_literals;
using testing::CannedReply;
using testing::FakeHttpServer;

std::string urlOf(const FakeHttpServer& server, const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + target;
}

// A loopback port with nothing listening on it.
std::uint16_t closedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    // Binding port 0 lets the system pick a free port. The acceptor closes when the function
    // returns, leaving a port with nothing listening.
    return acceptor.local_endpoint().port();
}

// Gives 0 when perform succeeds and the error's code when it throws HttpTransportError, storing
// the message in text if given. Any other exception reaches the test.
int transportCode(const HttpClient& http, HttpRequest request, std::string* text = nullptr) {
    try {
        testing::awaitResult(http.perform(std::move(request)));
    } catch (const HttpTransportError& error) {
        if (text != nullptr) *text = error.what();
        return error.code();
    }
    return 0;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndHandsBackStatusAndBytes) {
    FakeHttpServer server;
    server.answer("/echo?x=1", CannedReply{201, "created \xc3\xa4"});
    HttpClient http;

    HttpRequest post{"POST", urlOf(server, "/echo?x=1"), {{"Accept", "application/json"}, {"X-One", "1"}}, "{\"a\":1}"};
    const auto reply = testing::awaitResult(http.perform(post));
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "created \xc3\xa4");

    // A nullopt body sends nothing, so the server sees an empty body and no Content-Length header.
    HttpRequest del{"DELETE", urlOf(server, "/echo?x=1"), {}, std::nullopt};
    EXPECT_EQ(testing::awaitResult(http.perform(del)).status, 201);

    const auto received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/echo?x=1");
    EXPECT_EQ(received[0].body, "{\"a\":1}");
    EXPECT_EQ(received[0].header("Accept"), "application/json");
    EXPECT_EQ(received[0].header("X-One"), "1");
    // Without a type of its own the body goes out without curl's form type, and at once.
    EXPECT_EQ(received[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(received[0].header("Expect"), std::nullopt);
    EXPECT_EQ(received[1].method, "DELETE");
    EXPECT_EQ(received[1].body, "");
    EXPECT_EQ(received[1].header("Content-Length"), std::nullopt);
}

TEST(HttpClient, TransportFailuresCarryReadableTexts) {
    HttpClient http;
    std::string text;
    EXPECT_EQ(transportCode(http, {"GET", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", {}, {}}, &text), 7);
    EXPECT_EQ(text, "Yhteyttä palvelimeen ei voitu muodostaa.");

    EXPECT_EQ(transportCode(http, {"GET", "file:///etc/hostname", {}, {}}, &text), 1);
    EXPECT_EQ(text, "Osoitteen protokollaa ei tueta.");

    // A bare interim status with nothing after it is no response.
    FakeHttpServer server;
    CannedReply interim{199, "{}"};
    // headersOnly makes the fake send the status line and headers but no body. The client must
    // fail with code 52 rather than return status 199.
    interim.headersOnly = true;
    server.answer("/interim", interim);
    EXPECT_EQ(transportCode(http, {"GET", urlOf(server, "/interim"), {}, {}}, &text), 52);
    EXPECT_EQ(text, "Palvelin sulki yhteyden vastaamatta.");
}

TEST(HttpClient, AnIdleRequestTimesOutAndLetsGoOfTheConnection) {
    FakeHttpServer server;
    CannedReply stall;
    stall.stall = true;
    server.answer("/stall", stall);
    HttpClient http;

    std::string text;
    const auto started = std::chrono::steady_clock::now();
    // The fifth field, 200ms here, limits how long the request may go without progress. The
    // stalling reply sends nothing, so the request must end with code 28, and no sooner than that.
    EXPECT_EQ(transportCode(http, {"GET", urlOf(server, "/stall"), {}, {}, 200ms}, &text), 28);
    EXPECT_EQ(text, "Pyyntö aikakatkaistiin.");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    // The server may notice the closed connection a little after the failure, so poll up to 100
    // times 10 ms before checking the count.
    for (int i = 0; i < 100 && server.abandoned() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.abandoned(), 1);
}

// How a request ended, ended by the test with code 42 if it runs past `limit`, so that a request
// that would never end fails the test instead of hanging it.
struct Outcome {
    // 0 when the request succeeded, otherwise the HttpTransportError code.
    int code = 0;
    std::string text;
    std::size_t bodySize = 0;
    std::chrono::milliseconds took{};
};

// A guard timer emits a terminal cancellation on the bound slot once limit passes. The completion
// handler cancels the guard, so io.run returns as soon as the request ends either way. The body
// size is taken even on failure, which lets tests confirm a refused reply hands back no bytes.
Outcome performWithin(const HttpClient& http, HttpRequest request, std::chrono::milliseconds limit) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    asio::steady_timer guard{io, limit};
    guard.async_wait([&](std::error_code error) {
        // The handler also runs, with an error, when the completion cancels the guard; only a real
        // expiry may cancel the request.
        if (!error) cancel.emit(asio::cancellation_type::terminal);
    });
    Outcome outcome;
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(io, http.perform(std::move(request)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, HttpResponse response) {
                       guard.cancel();
                       outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started);
                       outcome.bodySize = response.body.size();
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const HttpTransportError& failure) {
                           outcome.code = failure.code();
                           outcome.text = failure.what();
                       }
                   }));
    io.run();
    return outcome;
}

TEST(HttpClient, AReplyPastItsLargestBodyOrItsDeadlineFailsInTimeAndMemoryStaysFlat) {
    // The 1 MiB cap goes in the request's last field. /exact sends exactly that many bytes and
    // must succeed; /declared sends one more and must fail.
    constexpr std::size_t largest = std::size_t{1} << 20;
    FakeHttpServer server;
    // /flood keeps sending 16 KiB pieces every millisecond, so only the size cap can stop it.
    // /trickle sends 16 bytes every 20 ms, so only its 500 ms deadline can.
    server.answer("/flood", testing::endlessReply(16 << 10, 1ms));
    server.answer("/trickle", testing::endlessReply(16, 20ms));
    server.answer("/declared", CannedReply{200, std::string(largest + 1, 'x')});
    server.answer("/exact", CannedReply{200, std::string(largest, 'x')});
    HttpClient http;

    const struct {
        const char* target;
        std::chrono::milliseconds deadline;
        int code;
        const char* text;
    } cases[] = {
        {"/flood", 30s, 63, "Vastaus oli liian suuri."},
        {"/declared", 30s, 63, "Vastaus oli liian suuri."},
        {"/trickle", 500ms, 28, "Pyyntö aikakatkaistiin."},
        {"/exact", 30s, 0, ""},
    };
    for (const auto& c : cases) {
        // Peak resident size is reset per case so growth counts only this request. A request still
        // running after 6 s is ended with code 42, which no case expects.
        ASSERT_TRUE(testing::resetPeakResident());
        const auto before = testing::residentBytes();
        const auto outcome =
            performWithin(http, {"GET", urlOf(server, c.target), {}, {}, 30s, c.deadline, largest}, 6s);
        const auto growth = testing::peakGrowthSince(before);
        EXPECT_EQ(outcome.code, c.code) << c.target;
        EXPECT_EQ(outcome.text, c.text) << c.target;
        EXPECT_EQ(outcome.bodySize, c.code == 0 ? largest : 0) << c.target;
        if (c.code == 28) {
            // curl reads its clock in whole milliseconds.
            EXPECT_GE(outcome.took, c.deadline - 5ms) << c.target;
            EXPECT_LT(outcome.took, c.deadline + 2s) << c.target;
        } else {
            EXPECT_LT(outcome.took, 5s) << c.target;
        }
        // The server's copies of the two fixed replies are part of this process too.
        if (testing::residentSizeShowsLiveMemory) {
            // 16 MiB leaves room for the 1 MiB cap and the fake's stored replies, while still
            // catching a client that keeps buffering the endless flood.
            EXPECT_LT(growth, 16u << 20) << c.target << ": " << testing::mebibytes(growth) << " MiB";
        }
        // c.target + 1 drops the leading slash, giving keys such as floodMs and floodGrowthMiB.
        RecordProperty(std::string{c.target + 1} + "Ms", std::to_string(outcome.took.count()));
        RecordProperty(std::string{c.target + 1} + "GrowthMiB", std::to_string(testing::mebibytes(growth)));
    }
}

TEST(HttpClient, CancellingTheAwaitingCoroutineEndsTheRequestAtOnce) {
    FakeHttpServer server;
    CannedReply stall;
    stall.stall = true;
    server.answer("/stall", stall);
    HttpClient http;

    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    bool ended = false;
    // The 30 s limit is far past the 5 s check below, so only the cancellation can end this
    // request in time.
    asio::co_spawn(io, http.perform({"GET", urlOf(server, "/stall"), {}, {}, 30s}),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, HttpResponse) {
                       outcome = error;
                       ended = true;
                   }));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer{io};
            // Cancel only once the server has the request, so the abort hits a transfer under way
            // rather than one not yet sent.
            while (server.received().empty()) {
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            cancel.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    const auto started = std::chrono::steady_clock::now();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(outcome);
    try {
        std::rethrow_exception(outcome);
    } catch (const HttpTransportError& error) {
        EXPECT_EQ(error.code(), 42);
        EXPECT_STREQ(error.what(), "Pyyntö peruttiin.");
    }
    for (int i = 0; i < 100 && server.abandoned() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.abandoned(), 1);
}

TEST(HttpClient, LoopbackRequestsBypassAConfiguredProxy) {
    FakeHttpServer server;
    server.answer("/", CannedReply{200, "direct"});
    const auto deadProxy = "http://127.0.0.2:" + std::to_string(closedPort());
    ::setenv("http_proxy", deadProxy.c_str(), 1);
    ::setenv("all_proxy", deadProxy.c_str(), 1);
    HttpClient http;
    const auto viaAddress = testing::awaitResult(http.perform({"GET", urlOf(server, "/"), {}, {}}));
    const auto viaName =
        testing::awaitResult(http.perform({"GET", "http://localhost:" + std::to_string(server.port()) + "/", {}, {}}));
    ::unsetenv("http_proxy");
    ::unsetenv("all_proxy");
    EXPECT_EQ(viaAddress.body, "direct");
    EXPECT_EQ(viaName.body, "direct");
}

TEST(HttpClient, VerifiesTheServerCertificate) {
    testing::FakeCloud cloud;
    cloud.answer("/ping", CannedReply{200, "pong"});
    const auto url = cloud.baseURL() + "/ping";

    HttpClient trusting{HttpClient::Options{cloud.certificateFile().string()}};
    EXPECT_EQ(testing::awaitResult(trusting.perform({"GET", url, {}, {}})).body, "pong");
    const auto byAddress = "https://127.0.0.1:" + url.substr(url.find(':', 8) + 1);
    EXPECT_EQ(testing::awaitResult(trusting.perform({"GET", byAddress, {}, {}})).body, "pong");

    HttpClient systemTrust;
    std::string text;
    // With only the system trust store, the fake's certificate fails verification.
    EXPECT_EQ(transportCode(systemTrust, {"GET", url, {}, {}}, &text), 60);
    EXPECT_EQ(text, "Palvelimen varmenne ei ole kelvollinen.");
}

TEST(HttpClient, ParsesAbsoluteUrls) {
    const auto local = parseUrl("http://127.0.0.1:8080");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->scheme, "http");
    EXPECT_EQ(local->host, "127.0.0.1");
    EXPECT_EQ(local->port, 8080);

    const auto v6 = parseUrl("http://[::1]:9/x");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");

    const auto noPort = parseUrl("https://cloud.example/lumbra/api/index.php/api/vorne/shows?workspace_id=7");
    ASSERT_TRUE(noPort);
    EXPECT_EQ(noPort->host, "cloud.example");
    // A URL without a port leaves port empty rather than filling in a default.
    EXPECT_EQ(noPort->port, std::nullopt);

    // Refused: empty text, no scheme, a relative path, and spaces in the host or path.
    for (const char* bad : {"", "no url", "/relative/path", "http://bad host/", "http://h.example/a b"}) {
        EXPECT_FALSE(parseUrl(bad).has_value()) << bad;
    }
}

} // namespace
} // namespace vorne
