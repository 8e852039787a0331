/*
 * Exercises the cloud client against a FakeCloud HTTPS server that records each request and serves
 * canned replies per route. Each test sets replies with answer or answerJson and runs a client
 * coroutine to completion through awaitResult. It then checks either the decoded value, or the
 * BravikCloudError and the last recorded request. The fixture's members are built in declaration
 * order: the pool, the cloud, an HttpClient given the cloud's certificate file, then the client on
 * the pool's executor. The limit tests build their own cloud, HttpClient and client for each case
 * so they can pass deadlines and a body cap.
 */
#include "app/BravikCloudClient.hpp"

#include "common/Await.hpp"
#include "fakes/Cloud/FakeCloud.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>

namespace vorne {
namespace {

using testing::CannedReply;
using testing::FakeCloud;
using testing::ReceivedRequest;
using Kind = BravikCloudError::Kind;

// One show object, reused as the show in listing and synchronize replies; later expectations check
// its id 42, its title and its city.
constexpr const char* showJson = R"({"id":42,"title":"Kevätkiertue","gig_date":"2026-05-01","city":"Oulu"})";

class BravikCloudClientTest : public ::testing::Test {
protected:
    // Members are destroyed after this body runs, so joining here lets queued pool work finish
    // while the client, HttpClient and cloud still exist.
    ~BravikCloudClientTest() override { pool.join(); }

    template <class T>
    T await(asio::awaitable<T> operation) {
        // Returns the operation's value or rethrows its exception, so a failed request surfaces as
        // an exception inside the test body.
        return testing::awaitResult(std::move(operation));
    }

    // The cloud error that the operation ends with.
    template <class T>
    BravikCloudError failure(asio::awaitable<T> operation) {
        // Only a BravikCloudError is caught here; any other exception escapes and fails the test.
        try {
            testing::awaitResult(std::move(operation));
        } catch (const BravikCloudError& error) {
            return error;
        }
        // Reaching here means the call succeeded; ADD_FAILURE marks the test failed without
        // stopping it, and the invalidResponse placeholder lets the caller's checks keep running.
        ADD_FAILURE() << "no BravikCloudError";
        return BravikCloudError::invalidResponse();
    }

    ReceivedRequest lastRequest() const {
        const auto received = cloud.received();
        // A default ReceivedRequest stands in when nothing arrived, so the checks fail on its
        // fields instead of on back() of an empty vector.
        if (received.empty()) return {};
        return received.back();
    }

    // Declared first, so the pool is destroyed last, after the client that runs on its executor.
    asio::thread_pool pool{2};
    FakeCloud cloud;
    // Depends on cloud already existing for its certificate file, which the declaration order
    // guarantees.
    HttpClient http{HttpClient::Options{cloud.certificateFile().string()}};
    BravikCloudClient client{pool.get_executor(), cloud.baseURL(), http};
    // The workspace handed to synchronize; the returned package must carry this same value.
    BandWorkspace workspace{3, "Bändi", "Tampere"};
};

TEST_F(BravikCloudClientTest, SignInSendsTheIdentifierTwiceAndNoTokenAndReturnsTheReplyUnchanged) {
    // The reply has ok false and an extra field, yet decoding still succeeds: the session keeps
    // ok, token and expires_at exactly as sent.
    cloud.answerJson("/api/auth/login", R"({"ok":false,"token":"T-1","expires_at":"ensi viikolla","extra":1})");
    const auto session = await(client.login("ulla@example.fi", "sala sana ä"));
    EXPECT_EQ(session, (BravikSession{false, "T-1", "ensi viikolla"}));

    const auto sent = lastRequest();
    EXPECT_EQ(sent.method, "POST");
    // The target is the base URL's path followed by the route, so routes are appended to the base
    // path rather than replacing it.
    EXPECT_EQ(sent.target, "/lumbra/api/index.php/api/auth/login");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(sent.header("Authorization"), std::nullopt);
    EXPECT_EQ(sent.header("X-Velmor-Token"), std::nullopt);
    const Json body = Json::parse(sent.body);
    // The identifier is sent under both username and email, and the password keeps its space and
    // non-ASCII letter.
    EXPECT_EQ(body, (Json{{"username", "ulla@example.fi"}, {"email", "ulla@example.fi"}, {"password", "sala sana ä"}}));
}

TEST_F(BravikCloudClientTest, ListingsCarryTheTokenTwiceAndNoBody) {
    cloud.answerJson(
        "/api/vorne/workspaces",
        R"({"ok":true,"workspaces":[{"id":3,"name":"Bändi","city":"Tampere"},{"id":4,"name":"B","city":""}]})");
    // A listing reply with ok false is still decoded, so ok does not decide success for listings.
    cloud.answerJson("/api/vorne/shows?workspace_id=3", std::string{R"({"ok":false,"shows":[)"} + showJson + "]}");

    // Workspaces decode in reply order, and an empty city is kept as an empty string.
    EXPECT_EQ(await(client.workspaces("tok-1")), (std::vector<BandWorkspace>{{3, "Bändi", "Tampere"}, {4, "B", ""}}));
    auto sent = lastRequest();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/lumbra/api/index.php/api/vorne/workspaces");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    // A non-empty token goes out twice: as a Bearer authorization and in the custom token header.
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(sent.header("X-Velmor-Token"), "tok-1");
    // A GET carries no body, so no Content-Type is sent.
    EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
    EXPECT_EQ(sent.body, "");

    // An empty token sends neither header, and the request is still made.
    const auto shows = await(client.shows(3, ""));
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_EQ(shows[0].id, 42);
    EXPECT_EQ(shows[0].title, "Kevätkiertue");
    sent = lastRequest();
    EXPECT_EQ(sent.target, "/lumbra/api/index.php/api/vorne/shows?workspace_id=3");
    EXPECT_EQ(sent.header("Authorization"), std::nullopt);
    EXPECT_EQ(sent.header("X-Velmor-Token"), std::nullopt);
    EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
}

TEST_F(BravikCloudClientTest, OnlyStatusesFrom200To299AreDecoded) {
    const std::string good = R"({"ok":true,"workspaces":[]})";
    // The loop values sit on the edges of the success range: 200 and 299 decode normally.
    for (const int status : {200, 299}) {
        cloud.answer("/api/vorne/workspaces", CannedReply{status, good});
        EXPECT_TRUE(await(client.workspaces("t")).empty()) << status;
    }
    // Statuses of 400 and above become requestFailed, keeping the status and the default reason
    // request_failed.
    for (const int status : {400, 404, 500}) {
        cloud.answer("/api/vorne/workspaces", CannedReply{status, good});
        const auto error = failure(client.workspaces("t"));
        EXPECT_EQ(error.kind(), Kind::requestFailed) << status;
        EXPECT_EQ(error.status(), status);
        EXPECT_EQ(error.reason(), "request_failed");
    }
    cloud.answer("/api/vorne/workspaces", CannedReply{300, good});
    // A 3xx status is read as a network sign-in page, not as a plain request failure.
    EXPECT_EQ(failure(client.workspaces("t")).kind(), Kind::networkSignInRequired);
    // HTTP/1.1 makes 1xx an interim status; a reply that stops after one is no reply at all.
    CannedReply interim{199, good};
    // headersOnly makes the fake send just a header block with status 199, so the transport
    // reports the failure before any decoding happens.
    interim.headersOnly = true;
    cloud.answer("/api/vorne/workspaces", interim);
    EXPECT_THROW(await(client.workspaces("t")), HttpTransportError);
}

TEST_F(BravikCloudClientTest, TheReasonIsTheErrorTextOfAJsonObjectOnly) {
    // The reason is the error field only when the body is a JSON object whose error is a string,
    // even an empty one. Markup, arrays, a missing error, a numeric or null error, a bare string
    // or an empty body all fall back to request_failed.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"error":"invalid_credentials","ok":false})", "invalid_credentials"},
        {R"({"error":""})", ""},
        {"<html><body>Unauthorized</body></html>", "request_failed"},
        {R"(["error","invalid_credentials"])", "request_failed"},
        {"{}", "request_failed"},
        {R"({"error":401})", "request_failed"},
        {R"({"error":null})", "request_failed"},
        {R"("invalid_credentials")", "request_failed"},
        {"", "request_failed"},
    };
    for (const auto& [body, reason] : cases) {
        SCOPED_TRACE(body);
        // Every case is declared text/html, so the reason is taken from the body whatever content
        // type the server claims.
        cloud.answer("/api/auth/login", CannedReply{401, body, "text/html"});
        const auto error = failure(client.login("u", "p"));
        EXPECT_EQ(error.kind(), Kind::signInRefused);
        EXPECT_EQ(error.status(), 401);
        EXPECT_EQ(error.reason(), reason);
        // On the login route a 401 always reads as the same sign-in message, whatever reason the
        // server gives.
        EXPECT_STREQ(error.what(), "Käyttäjänimi tai salasana on väärä.");
    }
}

// What a user meets on venue internet reads as a Finnish sentence; the server's own code stays in
// reason() and out of the text.
TEST_F(BravikCloudClientTest, EveryFailedReplyReadsAsASentenceOfItsOwn) {
    const std::string portal =
        "Verkko pyytää kirjautumista selaimessa (esimerkiksi tapahtumapaikan Wi-Fi). Avaa selain, kirjaudu "
        "verkkoon ja yritä uudelleen.";
    const std::string html = "<!DOCTYPE html><html><body>Tervetuloa hotellin verkkoon</body></html>";
    // A 302 with an empty body and a Location header must be reported as a network sign-in, not
    // followed.
    CannedReply redirect{302, ""};
    // To a route of the same server, which records the request should the client follow.
    redirect.headers = {{"Location", cloud.baseURL() + "/portal"}};
    // signIn picks the route because the same 401 reads as a refused sign-in on login but as an
    // expired session on other routes.
    const struct {
        bool signIn;
        CannedReply reply;
        Kind kind;
        std::string text;
    } cases[] = {
        {true, {401, R"({"error":"invalid_credentials"})"}, Kind::signInRefused, "Käyttäjänimi tai salasana on väärä."},
        {false,
         {401, R"({"error":"token_expired"})"},
         Kind::sessionExpired,
         "Istunto on vanhentunut. Kirjaudu uudelleen."},
        {true, {200, html, "text/html; charset=utf-8"}, Kind::networkSignInRequired, portal},
        // A portal that claims JSON is still markup.
        {false, {200, "\n  " + html}, Kind::networkSignInRequired, portal},
        {true, redirect, Kind::networkSignInRequired, portal},
        {false, redirect, Kind::networkSignInRequired, portal},
        {false, {511, html, "text/html"}, Kind::networkSignInRequired, portal},
        {false,
         {403, R"({"error":"forbidden"})"},
         Kind::requestFailed,
         "BRAVIK Cloud ei salli tätä pyyntöä tällä tilillä."},
        {false,
         {404, R"({"error":"not_found"})"},
         Kind::requestFailed,
         "Pyydettyä tietoa ei löytynyt BRAVIK Cloudista. Se on ehkä poistettu."},
        {false,
         {429, R"({"error":"rate_limited"})"},
         Kind::requestFailed,
         "BRAVIK Cloud saa juuri nyt liikaa pyyntöjä. Odota hetki ja yritä uudelleen."},
        {false,
         {500, html, "text/html"},
         Kind::requestFailed,
         "BRAVIK Cloudissa on häiriö. Yritä myöhemmin uudelleen."},
        {false, {503, ""}, Kind::requestFailed, "BRAVIK Cloudissa on häiriö. Yritä myöhemmin uudelleen."},
        {false,
         {409, R"({"error":"request_failed"})"},
         Kind::requestFailed,
         "BRAVIK Cloud ei hyväksynyt pyyntöä (HTTP-tila 409)."},
    };
    // The error keeps the reply's status in every case, including redirects and portal pages
    // served with 200.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body);
        cloud.answer(c.signIn ? "/api/auth/login" : "/api/vorne/workspaces", c.reply);
        const auto error = c.signIn ? failure(client.login("u", "p")) : failure(client.workspaces("T"));
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.what(), c.text);
        EXPECT_EQ(error.status(), c.reply.status);
    }
    // The redirect was not followed: its target never heard of the token.
    const auto received = cloud.received();
    // Exactly one request per case shows there were no retries and no request made to the
    // redirect's target.
    EXPECT_EQ(received.size(), std::size(cases));
    for (const auto& request : received) EXPECT_EQ(request.target.find("portal"), std::string::npos);
}

TEST_F(BravikCloudClientTest, AReplyThatDoesNotDecodeNamesWhereItFailed) {
    struct Case {
        const char* route;
        const char* body;
        const char* location;
    };
    // A missing key names the object that lacks it (the root for a missing token,
    // "workspaces.Index 1" for the second workspace without a name). A wrong type names the field
    // itself, as with token, ok or show.id. Non-JSON and an array root also report the root.
    const Case cases[] = {
        {"/api/auth/login", R"({"ok":true,"expires_at":"x"})", "vastauksen juuressa"},
        {"/api/auth/login", "this is no JSON", "vastauksen juuressa"},
        {"/api/auth/login", R"([{"ok":true}])", "vastauksen juuressa"},
        {"/api/auth/login", R"({"ok":true,"token":7,"expires_at":"x"})", "token"},
        {"/api/vorne/workspaces", R"({"ok":true,"workspaces":[{"id":1,"name":"A","city":""},{"id":2,"city":""}]})",
         "workspaces.Index 1"},
        {"/api/vorne/workspaces", R"({"ok":true,"workspaces":{}})", "workspaces"},
        {"/api/vorne/shows/42", R"({"ok":"yes","show":{"id":42}})", "ok"},
        {"/api/vorne/shows/42", R"({"ok":true})", "vastauksen juuressa"},
        {"/api/vorne/shows/42", R"({"show":{"id":"42"}})", "show.id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        cloud.answerJson(c.route, c.body);
        // Starts as invalidResponse, whose kind differs from the one expected, so a route matching
        // no branch fails the kind check.
        BravikCloudError error = BravikCloudError::invalidResponse();
        if (std::string{c.route} == "/api/auth/login") error = failure(client.login("u", "p"));
        if (std::string{c.route} == "/api/vorne/workspaces") error = failure(client.workspaces("t"));
        if (std::string{c.route} == "/api/vorne/shows/42") error = failure(client.synchronize(42, workspace, "t"));
        EXPECT_EQ(error.kind(), Kind::payloadDecodingFailed);
        EXPECT_EQ(error.location(), c.location);
        EXPECT_EQ(std::string{error.what()},
                  std::string{"BRAVIK Cloudin vastausta ei voitu tulkita kohdassa "} + c.location + ".");
    }
}

TEST_F(BravikCloudClientTest, SynchronizingBuildsANewPackageFromTheShowReply) {
    // The show reply adds setlists, an integrations array and a vask_plan alongside the shared
    // show object.
    cloud.answerJson("/api/vorne/shows/42", std::string{R"({"ok":true,"show":)"} + showJson + R"(,
        "setlists":[{"id":"A","title":"Pääsetti","songs":[{"id":"s1","title":"Eka"}]}],
        "integrations":["tolv",{"state":"connected","detail":"ok"}],
        "vask_plan":{"version":2,"assignments":{},"updated_at":"eilen"}})");
    const auto first = await(client.synchronize(42, workspace, "t"));
    EXPECT_EQ(lastRequest().target, "/lumbra/api/index.php/api/vorne/shows/42");
    EXPECT_EQ(first.schemaVersion, 1);
    // The package takes the workspace passed in, since the reply carries none, and sets
    // schemaVersion 1.
    EXPECT_EQ(first.workspace, workspace);
    EXPECT_EQ(first.show.id, 42);
    EXPECT_EQ(first.show.city, "Oulu");
    ASSERT_EQ(first.setlists.size(), 1u);
    EXPECT_EQ(first.setlists[0].songs.size(), 1u);
    // The integrations array is read as a key followed by its value, so ["tolv", {...}] gives one
    // entry mapping tolv to connected with detail "ok".
    EXPECT_EQ(first.integrations,
              (IntegrationsMap{{IntegrationKey::tolv, {IntegrationConnectionState::connected, "ok"}}}));
    ASSERT_TRUE(first.vaskPlan);
    EXPECT_EQ(first.vaskPlan->version, 2);

    const auto second = await(client.synchronize(42, workspace, "t"));
    // Synchronizing the same reply again yields a fresh bundleID and a later timestamp, so each
    // call builds a new package.
    EXPECT_NE(second.bundleID, first.bundleID);
    EXPECT_GT(second.synchronizedAt, first.synchronizedAt);
    EXPECT_LE(second.synchronizedAt, currentTime());
}

TEST_F(BravikCloudClientTest, TheShowReplyToleratesItsOtherParts) {
    // Only show is required. A single bad setlist element, non-array setlists, object or
    // unknown-key integrations, a key without a value, and a null or mistyped vask_plan all leave
    // their part empty or absent instead of failing.
    const char* replies[] = {
        R"({"show":{"id":7},"setlists":[{"id":"A"},5],"integrations":{"tolv":"connected"},"vask_plan":null})",
        R"({"show":{"id":7},"setlists":"none","integrations":["nope",{"state":"connected","detail":""}],"vask_plan":{"version":"2"}})",
        R"({"show":{"id":7},"setlists":null,"integrations":["tolv"]})",
    };
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        cloud.answerJson("/api/vorne/shows/7", reply);
        const auto bundle = await(client.synchronize(7, workspace, "t"));
        EXPECT_EQ(bundle.show.id, 7);
        EXPECT_TRUE(bundle.setlists.empty());
        EXPECT_TRUE(bundle.integrations.empty());
        EXPECT_FALSE(bundle.vaskPlan.has_value());
    }
}

// The client is built with a 30 s deadline, a 500 ms duration and a body cap of 1 << 20 bytes. The
// first endless reply streams far more data per interval than the second, so it is meant to reach
// the cap, while the slow one should end at the deadline. Each case names the transport code it
// must end with.
TEST(BravikCloudClientLimits, AReplyThatNeverEndsFailsAtTheLargestBodyOrTheDeadline) {
    using namespace std::chrono_literals;
    const struct {
        CannedReply reply;
        int code;
    } cases[] = {
        {testing::endlessReply(16 << 10, 1ms), 63},
        {testing::endlessReply(16, 20ms), 28},
    };
    asio::thread_pool pool{2};
    for (const auto& c : cases) {
        // The client sits in an optional outside the block because the future is read after the
        // block ends; emplace builds it once its cloud and HttpClient exist.
        std::optional<BravikCloudClient> client;
        std::future<std::vector<BandWorkspace>> outcome;
        bool endedInTime = false;
        {
            // A call still running when the cloud goes away ends then, so the test cannot hang.
            FakeCloud endless;
            endless.answer("/api/vorne/workspaces", c.reply);
            HttpClient http{HttpClient::Options{endless.certificateFile().string()}};
            client.emplace(pool.get_executor(), endless.baseURL(), http, 30s, 500ms, std::size_t{1} << 20);
            outcome = asio::co_spawn(pool, client->workspaces("T"), asio::use_future);
            // The wait is recorded before the block closes, so a call that ends only because the
            // cloud is destroyed still counts as late.
            endedInTime = outcome.wait_for(3s) == std::future_status::ready;
        }
        EXPECT_TRUE(endedInTime) << c.code;
        try {
            // get rethrows the transport error held by the future; a decoded value means neither
            // limit fired.
            outcome.get();
            ADD_FAILURE() << "the endless reply decoded";
        } catch (const HttpTransportError& error) {
            EXPECT_EQ(error.code(), c.code);
        }
    }
    pool.join();
}

// A venue's slow link finishes as long as it keeps moving; only a rate under the lowest one for the
// whole idle window ends a download.
TEST(BravikCloudClientLimits, ASlowDownloadFinishesAndATrickleBelowTheLowestRateEnds) {
    using namespace std::chrono_literals;
    const std::string show =
        R"({"ok":true,"show":{"id":5,"title":"Keikka","gig_date":"2026-05-01","city":"Oulu"},"pad":")";
    // body(n) pads the show with n characters of x. body(9000) is about 9.1 KB, which at 300 bytes
    // per 100 ms takes about three seconds. body(400) is about 500 bytes, which at 10 bytes per
    // 100 ms would take about five seconds.
    const auto body = [&](std::size_t size) { return show + std::string(size, 'x') + "\"}"; };
    const struct {
        testing::CannedReply reply;
        std::optional<int> code;
    } cases[] = {
        // About 3 KB/s for three seconds, three windows of one second each.
        {testing::trickledReply(body(9000), 300, 100ms), std::nullopt},
        // About 100 B/s: bytes keep coming, but too few of them.
        {testing::trickledReply(body(400), 10, 100ms), 28},
    };
    asio::thread_pool pool{2};
    for (const auto& c : cases) {
        FakeCloud slow;
        slow.answer("/api/vorne/shows/5", c.reply);
        HttpClient http{HttpClient::Options{slow.certificateFile().string()}};
        // The 1 s argument matches the one-second windows described in the first case's comment,
        // over which the download rate is judged.
        BravikCloudClient client{pool.get_executor(), slow.baseURL(), http, 1s};
        auto outcome = asio::co_spawn(pool, client.synchronize(5, BandWorkspace{3, "B", "T"}, "T"), asio::use_future);
        // ASSERT stops the test if a download hangs past 10 s, well above the three- and
        // five-second cases.
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
        try {
            EXPECT_EQ(outcome.get().show.id, 5);
            EXPECT_FALSE(c.code.has_value()) << "the trickle was let finish";
        } catch (const HttpTransportError& error) {
            // Wrapping the code in optional makes any thrown error fail the first case, whose
            // expected code is nullopt.
            EXPECT_EQ(std::optional<int>(error.code()), c.code);
        }
    }
    pool.join();
}

TEST_F(BravikCloudClientTest, ARouteThatFormsNoUrlIsAnInvalidResponseWithoutARequest) {
    // The base URL contains a space, so no valid URL can be formed for a route.
    BravikCloudClient broken{pool.get_executor(), "https://localhost:1/lumbra api", http};
    const auto error = failure(broken.workspaces("t"));
    // A URL that cannot be formed surfaces as invalidResponse with its generic message.
    EXPECT_EQ(error.kind(), Kind::invalidResponse);
    EXPECT_STREQ(error.what(), "BRAVIK Cloud antoi virheellisen vastauksen.");
    EXPECT_TRUE(cloud.received().empty());
}

TEST(BravikCloudClientStatic, LocationsAndTheProductionAddress) {
    // A plain std::exception has no path, so it gets the fixed unknown-field phrase.
    EXPECT_EQ(BravikCloudClient::decodingLocation(std::runtime_error("x")), "tuntematon kenttä");
    // Path parts are joined with dots, and an index part is written as "Index n".
    EXPECT_EQ(BravikCloudClient::decodingLocation(DecodingError(DecodingError::Kind::typeMismatch,
                                                                {std::string{"a"}, std::size_t{2}, std::string{}}, "")),
              "a.Index 2");
    // A path holding just one empty key names the root of the reply.
    EXPECT_EQ(
        BravikCloudClient::decodingLocation(DecodingError(DecodingError::Kind::dataCorrupted, {std::string{}}, "")),
        "vastauksen juuressa");

    // The production address must parse and use https, and its ending pins the path that routes
    // are appended to.
    const auto production = parseUrl(BravikCloudClient::productionBaseURL());
    ASSERT_TRUE(production);
    EXPECT_EQ(production->scheme, "https");
    EXPECT_TRUE(BravikCloudClient::productionBaseURL().ends_with(".example/lumbra/api/index.php"));
}

} // namespace
} // namespace vorne
