/*
 * Runs a LoopbackHttpTransport over real loopback sockets and drives it with raw byte clients. The
 * tests check how requests are framed, which malformed input is refused, the limits on connection
 * count and deadline, and the status reports. The TransportTest fixture starts the server on port
 * 0 and learns the bound port from a ready report collected by its StatusRecorder. Its handler
 * echoes method, path and parsed body, so each test reads back what the framing delivered.
 * Deadlines are advanced with passTime on the transport's executor instead of by sleeping, and
 * TearDown destroys the transport only once the fixture holds its last reference.
 */
#include "localapi/LoopbackHttpTransport.hpp"

#include "common/ListeningSocket.hpp"
#include "common/ProcessGauges.hpp"
#include "common/SteppedDeadlines.hpp"
#include "fakes/HttpClient/RawHttpClient.hpp"
#include "localapi/LocalServerFixtures.hpp"
#include "support/SystemErrorText.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vorne {
namespace {

using namespace std::chrono_literals;
using fakes::RawHttpClient;
using testing::eventually;

// A transport whose handler echoes what it was given, so the tests see what the framing delivered.
class TransportTest : public ::testing::Test {
protected:
    // `deadline` goes to the transport's constructor; `handlerDelay` makes each handled request
    // wait that long on a timer before it replies, so a reply can arrive after the deadline.
    void startServer(std::chrono::milliseconds deadline = 5s, std::chrono::milliseconds handlerDelay = 0ms) {
        // The recorder's handler is given to the transport, so every status report lands in
        // `statuses`, whichever thread sends it.
        transport = std::make_shared<LoopbackHttpTransport>(statuses.handler(), deadline);
        // Port 0 lets the system choose a free port; the real one comes only from the `ready`
        // report awaited below.
        transport->start(0, [this, handlerDelay](BravikAgentRequest request) -> asio::awaitable<BravikAgentResponse> {
            // Counted before any delay, so a request whose reply is lost to the deadline is still
            // counted as handled.
            ++handled;
            if (handlerDelay.count() > 0) {
                // The timer runs on the coroutine's own executor, so the wait suspends the handler
                // instead of blocking a thread.
                asio::steady_timer timer{co_await asio::this_coro::executor, handlerDelay};
                co_await timer.async_wait(asio::use_awaitable);
            }
            // A request without a parsed body echoes `json` as null; the tests use this to tell
            // "served, but no JSON" from "served with JSON".
            Json echo{{"method", request.method}, {"path", request.path}, {"json", request.json.value_or(nullptr)}};
            // A large padding field makes the reply big enough that writing it takes many socket
            // writes.
            if (replyPadding > 0) echo["padding"] = std::string(replyPadding, 'p');
            co_return BravikAgentResponse{200, std::move(echo)};
        });
        // Blocks for up to 5 s; if no `ready` arrives, the assertion fails and `port` stays 0.
        const auto ready = statuses.waitForReady();
        ASSERT_TRUE(ready);
        port = *ready;
    }

    // Time passing for the transport's deadlines.
    void passTime(std::chrono::milliseconds step) { testing::stepDeadlines(step, {transport->executor()}); }

    void TearDown() override {
        // A test that never called startServer has no transport to stop.
        if (!transport) return;
        transport->stop();
        // A request still running holds the server; let it end, so that the server goes here and its
        // loop is joined, not left on its own thread to run a handler of this fixture after it is gone.
        eventually([&] { return transport.use_count() == 1; }, 10s);
        // Drops the last reference, so the transport is destroyed here while the fixture is still
        // alive.
        transport.reset();
    }

    // Checks that the connection was closed after a 200 reply whose echoed path matches. Returns
    // the raw body for further checks, or an empty string when no reply could be parsed.
    std::string expectEcho(const fakes::HttpReceived& received, const std::string& path) {
        EXPECT_TRUE(received.closed);
        const auto reply = fakes::parseHttpReply(received.bytes);
        if (!reply) {
            ADD_FAILURE() << "no reply in: " << received.bytes;
            return {};
        }
        // A reply that fails to parse returns early above, so this and the path check below only
        // run on a parsed reply.
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->json()["path"], path);
        return reply->body;
    }

    testing::StatusRecorder statuses;
    std::shared_ptr<LoopbackHttpTransport> transport;
    std::uint16_t port = 0;
    std::atomic<int> handled{0};
    std::size_t replyPadding = 0;
};

// The one refusal the transport gives: 400 "Bad Request" with exactly this JSON body, followed by
// the close. Any extra field or a missing close fails the check.
bool isInvalidRequestReply(const fakes::HttpReceived& received) {
    const auto reply = fakes::parseHttpReply(received.bytes);
    return received.closed && reply && reply->status == 400 && reply->reason == "Bad Request" &&
           reply->json() == Json{{"ok", false}, {"error", "invalid_http_request"}};
}

// Every split point from 1 to size-1 is tried, with a new connection each time. The 2 ms pause
// makes the two parts likely to arrive as separate reads.
TEST_F(TransportTest, ARequestSplitAtEveryByteIsAnsweredOnce) {
    startServer();
    const std::string request = "POST /read?x=1 HTTP/1.1\r\nContent-Length: 8\r\n\r\n{\"a\":12}";
    for (std::size_t cut = 1; cut < request.size(); ++cut) {
        RawHttpClient client{port};
        client.send(request.substr(0, cut));
        std::this_thread::sleep_for(2ms);
        client.send(request.substr(cut));
        const auto received = client.receive();
        const auto body = expectEcho(received, "/read");
        // The expected text lists the keys in the order the serialiser writes them, not the order
        // the handler built them.
        EXPECT_EQ(body, R"({"json":{"a":12},"method":"POST","path":"/read"})") << "cut at " << cut;
    }
    // Exactly one handler call per connection: a split never causes a double dispatch or a lost
    // request.
    EXPECT_EQ(handled.load(), static_cast<int>(request.size() - 1));
}

TEST_F(TransportTest, BytesAfterTheRequestAreIgnored) {
    startServer();
    // The lowercase method is delivered as "GET" below. The second request in the same write is
    // never served.
    const auto received = fakes::exchangeRaw(port, "get /health HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\n");
    const auto reply = fakes::parseHttpReply(received.bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->json()["method"], "GET");
    EXPECT_EQ(reply->json()["path"], "/health");
    // Exactly one reply, then the end of the stream.
    EXPECT_EQ(received.bytes.find("HTTP/1.1", 1), std::string::npos);
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(TransportTest, UnreadableLengthsAndBodiesStillServeTheRequest) {
    startServer();
    // The first four requests are served with a null body: the length overflows or is not a
    // number, the body is not an object, or its bytes do not parse. The last request shows that
    // the header name is matched case-insensitively and the blanks around the value are trimmed.
    // Only the 7 declared bytes are read, and the text after them is ignored.
    const std::vector<std::pair<std::string, Json>> requests = {
        {"PUT /a HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n{\"a\":1}", nullptr},
        {"PUT /a HTTP/1.1\r\nContent-Length: twelve\r\n\r\n{\"a\":1}", nullptr},
        {"PUT /a HTTP/1.1\r\nContent-Length: 7\r\n\r\n[1,2,3]", nullptr},
        {"PUT /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n\"\xFF\xFE\"", nullptr},
        {"PUT /a HTTP/1.1\r\ncontent-length:  7 \r\n\r\n{\"a\":1}trailing", Json{{"a", 1}}},
    };
    for (const auto& [bytes, json] : requests) {
        const auto reply = fakes::parseHttpReply(fakes::exchangeRaw(port, bytes).bytes);
        ASSERT_TRUE(reply) << bytes;
        EXPECT_EQ(reply->status, 200) << bytes;
        EXPECT_EQ(reply->json()["json"], json) << bytes;
    }
}

TEST_F(TransportTest, AnUnfinishedRequestGets400OnlyWithTheEndOfItsStream) {
    // The real connection deadline is used, so the last part of the test can step to just short of
    // it.
    startServer(kBravikAgentConnectionDeadline);
    const std::vector<std::string> unfinished = {
        "GET /health HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}", // ends before its declared body
        "GET /health HTTP/1.1\r\n",
        "\xFF\xFE",
    };
    for (const auto& bytes : unfinished) {
        // Bytes and end of stream together: 400.
        {
            RawHttpClient client{port};
            // sendAndFinish writes the bytes and ends the client's side in one go; the transport
            // then sees an incomplete request together with the end of the stream.
            client.sendAndFinish(bytes);
            EXPECT_TRUE(isInvalidRequestReply(client.receive())) << bytes;
        }
        // The end of the stream alone, after the bytes were read: silence.
        {
            RawHttpClient client{port};
            // Here the bytes arrive first and the end of the stream comes 100 ms later, after they
            // have been read; the expected result is a close with no reply at all.
            client.send(bytes);
            std::this_thread::sleep_for(100ms);
            client.finish();
            const auto received = client.receive();
            EXPECT_TRUE(received.closed) << bytes;
            EXPECT_EQ(received.bytes, "") << bytes;
        }
    }
    // A client that sends part of a request and waits is closed silently by the deadline, not before.
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 0; }));
    RawHttpClient waiting{port};
    waiting.send(unfinished.front());
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 1; }));
    // Steps time to one second short of the deadline: the connection must still be counted.
    passTime(kBravikAgentConnectionDeadline - 1s);
    EXPECT_EQ(transport->connectionCount(), 1u);
    passTime(1s);
    const auto received = waiting.receive(3s);
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
    // None of the unfinished requests ever reached the handler.
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(TransportTest, ARequestThatCannotBecomeValidIsRefusedAtOnce) {
    // The 30 s deadline is far beyond the 2 s each receive waits, so a reply can only come from
    // the parser refusing the bytes.
    startServer(30s);
    const std::vector<std::pair<std::string, std::string>> malformed = {
        {"bare line feeds", "GET /health HTTP/1.1\nHost: localhost\n\n"},
        {"a bare line feed, the head unfinished", "GET /health HTTP/1.1\nHost: loc"},
        {"a header line without a colon", "GET /health HTTP/1.1\r\nno colon here\r\n\r\n"},
        {"an obsolete fold", "GET /health HTTP/1.1\r\nX-A: 1\r\n continued\r\n\r\n"},
        {"a one-word request line", "GET\r\n\r\n"},
        {"two lengths", "PUT /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
        {"a length above the limit", "PUT /a HTTP/1.1\r\nContent-Length: 70000\r\n\r\n"},
        {"a negative length", "PUT /a HTTP/1.1\r\nContent-Length: -5\r\n\r\n"},
        {"a repeated header", "GET /health HTTP/1.1\r\nX-A: 1\r\nx-a: 1\r\n\r\n"},
        {"a value not UTF-8", "GET /health HTTP/1.1\r\nX-A: \xFF\xFE\r\n\r\n"},
        {"white space before a colon", "PUT /v1/config HTTP/1.1\r\nHost : evil.example:8788\r\n\r\n{\"a\":1}"},
        {"a tab before a colon", "PUT /v1/config HTTP/1.1\r\nOrigin\t: https://evil.example\r\n\r\n"},
        {"a blank before the length's colon", "PUT /v1/config HTTP/1.1\r\nContent-Length : 7\r\n\r\n{\"a\":1}"},
    };
    for (const auto& [what, bytes] : malformed) {
        // The client waits with its side open: the refusal needs neither the end of its stream nor
        // the deadline.
        RawHttpClient client{port};
        const auto start = std::chrono::steady_clock::now();
        client.send(bytes);
        // The client never half-closes. The 400 must come from the bytes alone, within 2 s.
        EXPECT_TRUE(isInvalidRequestReply(client.receive(2s))) << what;
        // Stores the time to each refusal as a test property, under the case's name.
        RecordProperty("answeredMs " + what, std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::steady_clock::now() - start)
                                                                .count()));
    }
    // No malformed request ever reached the handler.
    EXPECT_EQ(handled.load(), 0);

    // What reads as a request is still served.
    const std::vector<std::pair<std::string, std::string>> served = {
        {"get /health HTTP/1.1\r\n\r\n", "/health"},
        {"PUT /a HTTP/1.1\r\nContent-Length: +2\r\n\r\n{}", "/a"},
        {"GET /b HTTP/1.1\r\nX-A: a : b\r\n\r\n", "/b"},
    };
    // Near misses of the rules above that are still served: a lowercase method, a length with a
    // plus sign, and a header value that itself holds colons.
    for (const auto& [bytes, path] : served) expectEcho(fakes::exchangeRaw(port, bytes, 2s), path);
}

TEST_F(TransportTest, ADeclaredBodyAtTheLimitIsServedHoweverItArrives) {
    startServer();
    const std::string head = "PUT /full HTTP/1.1\r\nContent-Length: 65536\r\n\r\n";
    // 6 bytes of opening, 65,528 'v', and 2 closing bytes make a body of exactly 65,536 bytes, the
    // declared length.
    const std::string body = "{\"k\":\"" + std::string(65536 - 8, 'v') + "\"}";
    const std::string whole = head + body;
    // Where the bytes are cut into writes; none is one write of everything.
    const std::vector<std::vector<std::size_t>> segmentations = {
        {}, {head.size()}, {head.size() + 10}, {whole.size() - 1}, {100, 40'000, 65'500}};
    // Each cut list sends the bytes from the previous cut up to this cut, with 20 ms pauses
    // between writes. The remainder goes in a final write; an empty list sends everything in that
    // one write.
    for (const auto& cuts : segmentations) {
        RawHttpClient client{port};
        std::size_t from = 0;
        for (const auto cut : cuts) {
            client.send(std::string_view{whole}.substr(from, cut - from));
            std::this_thread::sleep_for(20ms);
            from = cut;
        }
        client.send(std::string_view{whole}.substr(from));
        const auto reply = fakes::parseHttpReply(client.receive().bytes);
        ASSERT_TRUE(reply) << cuts.size();
        EXPECT_EQ(reply->status, 200) << cuts.size();
        // The echoed string has all 65,528 characters, so the body was not cut short, whichever
        // way it was split.
        EXPECT_EQ(reply->json()["json"]["k"].get<std::string>().size(), 65536u - 8) << cuts.size();
    }
}

TEST_F(TransportTest, ALargeReplyArrivesWholeWhenTheClientSendsMoreAfterItsRequest) {
    // Three million bytes of padding make the reply much larger than any socket buffer.
    replyPadding = 3'000'000;
    startServer();
    struct Case {
        const char* when;
        std::chrono::milliseconds pause; // after the request, before the extra bytes
        std::size_t readFirst;           // bytes of the reply the client reads before it sends them
    };
    const std::vector<Case> cases = {
        {"with the request", 0ms, 0},
        {"20 ms after the request", 20ms, 0},
        {"after a third of the reply was read", 0ms, 1'000'000},
        {"long after the reply was written", 300ms, 0},
    };
    // In each case the client sends "xy" after its request, at a different point, and the reply
    // must still arrive whole and end in a close, not a reset.
    for (const auto& [when, pause, readFirst] : cases) {
        RawHttpClient client{port};
        client.send("GET /package HTTP/1.1\r\n\r\n");
        std::this_thread::sleep_for(pause);
        // Reads at least `readFirst` bytes of the reply before the extra bytes are sent; 0 sends
        // them at once.
        auto received = client.receiveAtLeast(readFirst);
        client.send("xy");
        const auto rest = client.receive();
        received.bytes += rest.bytes;
        RecordProperty(std::string{"bytesBeforeTheEnd "} + when, std::to_string(received.bytes.size()));
        EXPECT_TRUE(rest.closed) << when;
        EXPECT_FALSE(rest.reset) << when << ": reset after " << received.bytes.size() << " bytes";
        const auto reply = fakes::parseHttpReply(received.bytes);
        ASSERT_TRUE(reply) << when << ": " << received.bytes.size();
        // A Content-Length that matches the received body proves that no tail of the reply was
        // lost.
        EXPECT_EQ(reply->header("Content-Length"), std::to_string(reply->body.size())) << when;
        EXPECT_GT(reply->body.size(), replyPadding) << when;
    }
}

TEST_F(TransportTest, AConnectionClosesOnceItsClientHoldsTheWholeReply) {
    // The 10 s deadline is far longer than the 1 s waits below, so the closes seen come from the
    // finished replies, not the deadline.
    startServer(10s);
    // The client keeps its own side open and reads nothing until the connection is gone; bytes beyond
    // the request tell nothing either way, and bytes sent after the close take nothing from the reply.
    for (const std::string request :
         {"GET /a HTTP/1.1\r\n\r\n", "PUT /b HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "GET /c HTTP/1.1\r\n\r\nxy"}) {
        RawHttpClient client{port};
        client.send(request);
        // The client has read nothing yet; the server drops the connection on its own once its
        // reply is written.
        EXPECT_TRUE(eventually([&] { return transport->connectionCount() == 0; }, 1s)) << request;
        client.send("late");
        // "late" was sent after the server closed; the reply must still be read whole, with a
        // clean close rather than a reset.
        const auto received = client.receive(3s);
        EXPECT_TRUE(received.closed) << request;
        EXPECT_FALSE(received.reset) << request;
        EXPECT_TRUE(fakes::parseHttpReply(received.bytes)) << request;
    }

    // A client that closes after its reply frees its place at once.
    RawHttpClient prompt{port};
    prompt.send("GET /d HTTP/1.1\r\n\r\n");
    expectEcho(prompt.receive(), "/d");
    prompt.close();
    // Closing the client should let the table drop its entry within 700 ms.
    EXPECT_TRUE(eventually([&] { return transport->connectionCount() == 0; }, 700ms));
}

TEST_F(TransportTest, AConnectionHoldsOnlyTheBytesItWasSent) {
    startServer();
    // Heap use is sampled before any connection exists, so the difference below is what the open
    // connections hold.
    const auto before = testing::heapInUse();
    std::list<RawHttpClient> clients;
    for (std::size_t i = 0; i < kBravikAgentMaxConnections; ++i) {
        // One byte per connection keeps each one open with an unfinished request.
        clients.emplace_back(port).send("G");
    }
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == kBravikAgentMaxConnections; }));
    std::this_thread::sleep_for(100ms);
    // A read area per connection would be 2 MiB for 32 of them; the bytes themselves are 32.
    const auto grown = static_cast<std::ptrdiff_t>(testing::heapInUse()) - static_cast<std::ptrdiff_t>(before);
    // 512 KiB is well under the 2 MiB that 64 KiB per connection would take.
    EXPECT_LT(grown, 512 * 1024);
}

TEST_F(TransportTest, AFullBufferIsAnsweredWithoutWaitingForTheEnd) {
    startServer();
    // Heads of 65,536 bytes and more, in one write or trickled, never parse.
    for (const std::size_t size : {std::size_t{65536}, std::size_t{200000}}) {
        RawHttpClient client{port};
        client.send("GET /" + std::string(size - 5, 'a'));
        EXPECT_TRUE(isInvalidRequestReply(client.receive())) << size;
    }
    RawHttpClient trickle{port};
    // Sixteen writes of 4,096 bytes add up to 65,536 bytes, the same size as the first case, sent
    // in pieces.
    for (int i = 0; i < 16; ++i) trickle.send(std::string(4096, 'h'));
    EXPECT_TRUE(isInvalidRequestReply(trickle.receive()));

    // A request of exactly 65,536 bytes parses before the buffer counts as full.
    const std::string head = "PUT /big HTTP/1.1\r\nContent-Length: 65492\r\n\r\n";
    const std::string body = "{\"k\":\"" + std::string(65492 - 8, 'v') + "\"}";
    ASSERT_EQ(head.size() + body.size(), 65536u);
    expectEcho(fakes::exchangeRaw(port, head + body), "/big");
}

TEST_F(TransportTest, HostileInputNeverCrashesAndGetsSilenceOr400) {
    // A 500 ms deadline keeps a missed refusal from holding a connection open long.
    startServer(500ms);
    // A fixed seed makes the same 40 inputs on every run.
    std::mt19937 random{7};
    std::uniform_int_distribution<int> byte{0, 255};
    for (int round = 0; round < 40; ++round) {
        std::string bytes;
        // Lengths run from 1 to 3,784 bytes, all under the 65,536-byte limit, so the refusals come
        // from parsing, not from a full buffer.
        const int length = 1 + round * 97;
        for (int i = 0; i < length; ++i) bytes += static_cast<char>(byte(random));
        RawHttpClient client{port};
        client.sendAndFinish(bytes);
        const auto received = client.receive();
        // No random text holds CR LF CR LF followed by a readable request, so every one is refused.
        EXPECT_TRUE(isInvalidRequestReply(received)) << round;
    }
    EXPECT_EQ(handled.load(), 0);
    // Every refused connection is closed and dropped from the table.
    EXPECT_TRUE(eventually([&] { return transport->connectionCount() == 0; }));
}

TEST_F(TransportTest, AnIdleClientIsClosedAtTheDeadlineWhateverItSends) {
    startServer(kBravikAgentConnectionDeadline);
    RawHttpClient silent{port};
    RawHttpClient chatty{port};
    // Both connections have been accepted before time is stepped, so both deadlines count from the
    // same point.
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 2; }));
    // Activity does not move the deadline: both close at the deadline after acceptance. Short of it
    // by more than the test takes to run, both are still there.
    for (int i = 0; i < 4; ++i) {
        chatty.send("X");
        passTime(kBravikAgentConnectionDeadline / 5);
    }
    // Brings the total to one second short of the deadline.
    passTime(kBravikAgentConnectionDeadline / 5 - 1s);
    EXPECT_EQ(transport->connectionCount(), 2u);
    passTime(1s);
    const auto chattyReceived = chatty.receive(3s);
    const auto silentReceived = silent.receive(3s);
    EXPECT_TRUE(chattyReceived.closed);
    EXPECT_TRUE(silentReceived.closed);
    EXPECT_EQ(chattyReceived.bytes + silentReceived.bytes, "");
    // The table lets a connection go just after the connection itself has closed.
    EXPECT_TRUE(eventually([&] { return transport->connectionCount() == 0; }));
}

// The later connection opens halfway through the earlier one's deadline. When the first step below
// is done, the earlier connection's deadline has passed by a second, but the later one must still
// be open.
TEST_F(TransportTest, EachConnectionMeetsItsOwnDeadlineWhateverCameAndWentBeforeIt) {
    constexpr auto deadline = kBravikAgentConnectionDeadline;
    startServer(deadline);
    // Held in an optional so it can be destroyed in the middle of the test.
    std::optional<RawHttpClient> early{port};
    early->send("G");
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 1; }));
    passTime(deadline / 2);
    RawHttpClient late{port};
    late.send("G");
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 2; }));
    // The older connection goes long before its deadline; the later one still closes at its own.
    early.reset();
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 1; }));
    // The later connection has now lived half a deadline plus a second.
    passTime(deadline / 2 + 1s);
    EXPECT_EQ(transport->connectionCount(), 1u);
    // With this step the later connection is a second past its own deadline.
    passTime(deadline / 2);
    const auto received = late.receive(3s);
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
}

TEST_F(TransportTest, AReplyAfterTheDeadlineIsLost) {
    // The handler's 800 ms delay outlasts the 300 ms deadline.
    startServer(300ms, 800ms);
    const auto received = fakes::exchangeRaw(port, "GET /slow HTTP/1.1\r\n\r\n", 3s);
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
    // The handler ran once, but its reply was never written.
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(TransportTest, TheThirtyThirdConnectionIsClosedAtOnce) {
    startServer();
    std::list<RawHttpClient> clients;
    // The clients connect but send nothing, so each holds its slot until its deadline.
    for (std::size_t i = 0; i < kBravikAgentMaxConnections; ++i) clients.emplace_back(port);
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == kBravikAgentMaxConnections; }));

    RawHttpClient refused{port};
    // The connection over the limit is closed with no bytes; it never takes a slot.
    const auto received = refused.receive(2s);
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
    EXPECT_EQ(transport->connectionCount(), kBravikAgentMaxConnections);

    // One of the 32 leaves: the next newcomer is served.
    clients.front().close();
    // The list element is removed after it has been closed.
    clients.pop_front();
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == kBravikAgentMaxConnections - 1; }));
    RawHttpClient next{port};
    next.send("GET /next HTTP/1.1\r\n\r\n");
    expectEcho(next.receive(), "/next");
    next.close();

    // The 31 idle ones are still open.
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == kBravikAgentMaxConnections - 1; }));
    // A short wait shows that the 31 idle connections are not closed by anything before their
    // deadline.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(transport->connectionCount(), kBravikAgentMaxConnections - 1);
}

TEST_F(TransportTest, ADescriptorShortageOnlyDelaysAcceptingUntilDescriptorsFreeUp) {
    // survivesAFullDescriptorTable gates the test.
    if (!testing::survivesAFullDescriptorTable) GTEST_SKIP() << "the sanitizers misreport while no descriptor is free";
    startServer();
    std::optional<RawHttpClient> client;
    // The time is taken before the shortage, so the recorded property covers the whole delay.
    const auto shortageStarted = std::chrono::steady_clock::now();
    {
        // Every descriptor below a lowered limit is taken but the one the client connects with, so
        // the listener's accept finds none.
        testing::SoftOpenFileLimit limit{static_cast<rlim_t>(testing::openDescriptors() + 32)};
        std::vector<int> fillers;
        // Opens /dev/null until the process runs out of descriptors.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
        // The loop ends only when open fails, so this checks that the failure was the descriptor
        // limit.
        ASSERT_EQ(errno, EMFILE);
        ASSERT_FALSE(fillers.empty());
        ::close(fillers.back());
        fillers.pop_back();
        client.emplace(port);
        client->send("GET /after-the-shortage HTTP/1.1\r\n\r\n");
        // The shortage lasts 400 ms before the fillers are closed.
        std::this_thread::sleep_for(400ms);
        for (const int fd : fillers) ::close(fd);
    }
    expectEcho(client->receive(5s), "/after-the-shortage");
    RecordProperty("answeredAfterShortageMs", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 std::chrono::steady_clock::now() - shortageStarted)
                                                                 .count()));
    // The shortage must never be reported as a failure; the listener only waits.
    for (const auto& status : statuses.statuses()) EXPECT_NE(status.kind(), ServiceStatus::Case::failed);
    // A new connection after the shortage is served too.
    expectEcho(fakes::exchangeRaw(port, "GET /next HTTP/1.1\r\n\r\n"), "/next");
}

TEST_F(TransportTest, StopClosesEveryConnectionWithoutAReply) {
    startServer();
    std::list<RawHttpClient> clients;
    for (int i = 0; i < 3; ++i) clients.emplace_back(port);
    // One client holds half a request line, so stop must end a connection in the middle of a
    // request as well.
    clients.back().send("GET /half");
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 3; }));

    transport->stop();
    // The count is already zero when stop returns, with no waiting.
    EXPECT_EQ(transport->connectionCount(), 0u);
    for (auto& client : clients) {
        const auto received = client.receive(2s);
        EXPECT_TRUE(received.closed);
        EXPECT_EQ(received.bytes, "");
    }
    // With the listener closed, connecting throws.
    EXPECT_THROW(RawHttpClient{port}, std::system_error);

    // stop() reports `stopped` itself, and the listener's cancellation once more.
    ASSERT_TRUE(statuses.waitForCount(4));
    const auto reports = statuses.statuses();
    EXPECT_EQ(reports[0], ServiceStatus::starting());
    EXPECT_EQ(reports[1], ServiceStatus::ready(port));
    EXPECT_EQ(reports[2], ServiceStatus::stopped());
    EXPECT_EQ(reports[3], ServiceStatus::stopped());
}

TEST_F(TransportTest, StopReportsTheListenersEndItselfAndNothingComesAfterIt) {
    // Forty rounds of start and stop, to catch a report that arrives late only now and then.
    for (int round = 0; round < 40; ++round) {
        startServer();
        transport->stop();
        const auto reports = statuses.statuses();
        ASSERT_GE(reports.size(), 2u);
        // The last two reports are both `stopped` by the time stop has returned.
        EXPECT_EQ(reports[reports.size() - 2], ServiceStatus::stopped());
        EXPECT_EQ(reports.back(), ServiceStatus::stopped());
        std::this_thread::sleep_for(20ms);
        // A report added during the 20 ms wait would have come after stop returned.
        EXPECT_EQ(statuses.statuses().size(), reports.size()) << "a report came after stop() returned";
        // Each round destroys its transport before the next one starts.
        transport.reset();
    }
}

TEST_F(TransportTest, StartingTwiceChangesNothingAndRestartWorks) {
    startServer();
    const auto before = statuses.statuses().size();
    // A second start on a running transport: the handler that replies with an empty response is
    // not installed.
    transport->start(
        0, [](BravikAgentRequest) -> asio::awaitable<BravikAgentResponse> { co_return BravikAgentResponse{}; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(statuses.statuses().size(), before);
    // The first handler still answers.
    expectEcho(fakes::exchangeRaw(port, "GET /still HTTP/1.1\r\n\r\n"), "/still");

    transport->stop();
    // Only reports after this index belong to the restart.
    const auto stoppedAt = statuses.statuses().size();
    transport->start(0, [](BravikAgentRequest) -> asio::awaitable<BravikAgentResponse> {
        co_return BravikAgentResponse{204, Json::object()};
    });
    std::uint16_t again = 0;
    // The restart also binds port 0, so its port is read from its own `ready` report.
    ASSERT_TRUE(eventually([&] {
        const auto reports = statuses.statuses();
        for (auto i = stoppedAt; i < reports.size(); ++i) {
            if (reports[i].kind() == ServiceStatus::Case::ready) again = reports[i].port();
        }
        return again != 0;
    }));
    const auto reply = fakes::parseHttpReply(fakes::exchangeRaw(again, "OPTIONS /x HTTP/1.1\r\n\r\n").bytes);
    ASSERT_TRUE(reply);
    // The handler given to the restart is the one in use.
    EXPECT_EQ(reply->status, 204);
}

TEST_F(TransportTest, AFailedStartThrowsAndLeavesNoListener) {
    startServer();
    // A second transport tries the port the first one holds.
    auto second = std::make_shared<LoopbackHttpTransport>(statuses.handler());
    auto handler = [](BravikAgentRequest) -> asio::awaitable<BravikAgentResponse> { co_return BravikAgentResponse{}; };
    const auto before = statuses.statuses().size();
    try {
        second->start(port, handler);
        ADD_FAILURE() << "a second listener opened a port in use";
    } catch (const LoopbackHttpListenerError& error) {
        // The error carries the port and the system's error code.
        EXPECT_EQ(error.port(), port);
        EXPECT_EQ(error.error().value(), EADDRINUSE);
        // The message is compared word for word.
        EXPECT_EQ(std::string{error.what()}, "Paikallista HTTP-rajapintaa ei voitu avata porttiin " +
                                                 std::to_string(port) + ": portti on jo toisen ohjelman käytössä.");
    }
    // `starting` was reported and nothing else; a later start tries again.
    ASSERT_EQ(statuses.statuses().size(), before + 1);
    EXPECT_EQ(statuses.statuses().back(), ServiceStatus::starting());

    transport->stop();
    // With the first transport stopped, the same object can start on that port.
    second->start(port, handler);
    EXPECT_TRUE(eventually([&] {
        const auto reports = statuses.statuses();
        return std::find(reports.begin() + static_cast<std::ptrdiff_t>(before), reports.end(),
                         ServiceStatus::ready(port)) != reports.end();
    }));
    // Stops the second transport here; TearDown handles only the fixture's own transport.
    second->stop();
}

TEST_F(TransportTest, AListenerThatStopsSaysWhyInFinnish) {
    startServer();
    // Shutting the listening socket down makes every later accept fail.
    const int fd = testing::listeningDescriptor(port);
    ASSERT_GE(fd, 0);
    // Shutting down the read side makes each later accept fail, which ends the listener.
    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
    std::optional<ServiceStatus> failed;
    ASSERT_TRUE(eventually([&] {
        for (const auto& status : statuses.statuses()) {
            if (status.kind() == ServiceStatus::Case::failed) failed = status;
        }
        return failed.has_value();
    }));
    // The expected text is built from describeSystemError with EINVAL, the code these failed
    // accepts give, plus a final full stop.
    EXPECT_EQ(failed->text(),
              "Paikallisen HTTP-rajapinnan kuuntelija pysähtyi: " +
                  describeSystemError(std::error_code(EINVAL, std::system_category()), ErrorSubject::network) + ".");
}

} // namespace
} // namespace vorne
