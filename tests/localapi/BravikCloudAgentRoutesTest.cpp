/*
 * Drives a running local API end to end through a raw HTTP client, using the LocalApiTest
 * fixture's server, scratch-folder store and fake console behind a loopback relay. The tests cover
 * framing and the Host and Origin check, health and read probes of the console, and the show
 * package and live state readers over the store's files. They also cover console configuration and
 * the monitor mix bus reads and channel writes. Every test starts with no console set, so tests
 * that need one call configureConsole first; until then unknown paths answer 503
 * mixer_host_not_configured.
 */
#include "localapi/LocalApiFixture.hpp"

#include "model/ModelFixtures.hpp"

#include <asio/error.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace vorne {
namespace {

using namespace std::chrono_literals;
using testing::failure;
using testing::LocalApiTest;

// Copies the sample bundle with its own ID and gig date, so several distinct packages can sit in
// the store and their listed order can be checked.
OfflineShowBundle bundleOf(std::int64_t showID, std::string gigDate) {
    auto bundle = testing::sampleBundle();
    bundle.show.id = showID;
    bundle.show.gigDate = std::move(gigDate);
    return bundle;
}

// Server replies parse as plain Json, so ordered documents go through a compact write and parse
// before they are compared.
Json plain(const OrderedJson& document) { return parseJson(writeCompact(document)); }

// Creates the parent folders first, because the store makes them only on its first operation; used
// to plant damaged files by hand.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream{path} << text;
}

// Framing and the caller check.

TEST_F(LocalApiTest, OptionsOnAnyPathIsA204WithoutBodyAndTouchesNothing) {
    // The last target is a channel write route, so a preflight is shown never to reach a route
    // handler.
    for (const auto* target : {"/health", "/nowhere/at/all", "/v1/groups/bus-3/channels/7"}) {
        // Sent raw with no Host, Origin or body, so the reply bytes can be compared exactly,
        // including the close that ends them.
        const auto received = fakes::exchangeRaw(port, std::string{"OPTIONS "} + target + " HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(received.closed);
        EXPECT_EQ(received.bytes, "HTTP/1.1 204 No Content\r\n"
                                  "Content-Type: application/json; charset=utf-8\r\n"
                                  "Cache-Control: no-store\r\n"
                                  "Access-Control-Allow-Origin: https://ormi.velmor.fi\r\n"
                                  "Access-Control-Allow-Methods: GET, POST, PUT, OPTIONS\r\n"
                                  "Access-Control-Allow-Headers: Content-Type\r\n"
                                  "Vary: Origin\r\n"
                                  "Connection: close\r\n\r\n");
    }
    // The store's folders appear with its first real operation; none has run.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(LocalApiTest, ForeignPagesAreRefusedBeforeAnyRoute) {
    struct Refusal {
        std::pair<std::string, std::string> header;
        int status;
        std::string error;
    };
    // Hosts are matched as whole names with the server's own port. A loopback name on another port
    // and a name that merely begins with the loopback address are refused, and so is the literal
    // Origin "null".
    const std::vector<Refusal> refused = {
        {{"Host", "evil.example:8788"}, 403, "forbidden_origin"},
        {{"Host", "127.0.0.1.nip.example"}, 403, "forbidden_origin"},
        {{"Host", "localhost:1"}, 403, "forbidden_origin"},
        {{"Origin", "https://evil.example"}, 403, "forbidden_origin"},
        {{"Origin", "null"}, 403, "forbidden_origin"},
        // A name with white space before its colon would hide the header from the check.
        {{"Host ", "evil.example:8788"}, 400, "invalid_http_request"},
        {{"Origin\t", "https://evil.example"}, 400, "invalid_http_request"},
    };
    for (const auto& [header, status, error] : refused) {
        // Each refusal is tried as a preflight and as a write, which shows the check comes before
        // the OPTIONS shortcut and before the config route.
        for (const auto* method : {"OPTIONS", "PUT"}) {
            const auto reply =
                call(method, "/v1/config", Json{{"mixerType", "x32"}, {"ipAddress", "127.0.0.2"}}, {header});
            EXPECT_EQ(reply.status, status) << header.first << ": " << header.second;
            EXPECT_EQ(reply.reason, status == 403 ? "Forbidden" : "Bad Request");
            EXPECT_EQ(reply.json(), failure(error)) << header.first << ": " << header.second;
        }
    }
    // The refused PUTs never stored a console, so the check ran before the route did anything.
    EXPECT_EQ(call("GET", "/health").json()["configured"], false);

    // The allowed origin and loopback hosts pass, and so does a script that sends neither header.
    const std::vector<std::pair<std::string, std::string>> allowed = {{"Origin", "https://ormi.velmor.fi"},
                                                                      {"Host", "localhost"},
                                                                      {"Host", "127.0.0.1:" + std::to_string(port)},
                                                                      {"Host", "LOCALHOST:" + std::to_string(port)}};
    // Host matching ignores case and accepts a missing port.
    for (const auto& header : allowed) {
        EXPECT_EQ(call("GET", "/health", std::nullopt, {header}).status, 200) << header.second;
    }
    // Neither refusals nor health probes create the store's folders.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(LocalApiTest, CommandLineCurlDrivesTheApiAsAScriptWould) {
    const auto base = "http://127.0.0.1:" + std::to_string(port);
    // Runs a shell command and gathers stdout and stderr together. If popen fails the result is
    // empty, which the asserts below then reject.
    auto run = [](const std::string& command) {
        std::string output;
        if (auto* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
            char buffer[4096];
            while (const auto count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
            ::pclose(pipe);
        }
        return output;
    };
    // --noproxy keeps proxy settings in the environment from intercepting loopback traffic, and
    // --max-time bounds a hung exchange.
    const std::string curl = "curl --silent --show-error --noproxy '*' --max-time 5 ";

    const auto health = run(curl + "--include " + base + "/health");
    ASSERT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
    EXPECT_NE(health.find("Access-Control-Allow-Origin: https://ormi.velmor.fi\r\n"), std::string::npos);
    // The body starts after the blank line that ends the headers, four bytes past where it is
    // found.
    const auto body = parseJson(health.substr(health.find("\r\n\r\n") + 4));
    EXPECT_EQ(body["service"], "bravik-cloud-server");
    EXPECT_EQ(body["configured"], false);

    // Configuring and listing groups need no console answer, so a host that refuses is enough.
    const auto host = fakes::X32Relay::refusingHost();
    const auto configured = run(curl + "-X PUT -H 'Content-Type: application/json' --data '" +
                                Json{{"mixerType", "x32"}, {"ipAddress", host}}.dump() + "' " + base + "/v1/config");
    EXPECT_EQ(parseJson(configured), (Json{{"ok", true}, {"mixerType", "x32"}, {"mixerHost", host}}));
    EXPECT_EQ(parseJson(run(curl + base + "/health"))["mixerHost"], host);

    // The query string does not change the route.
    const auto groups = parseJson(run(curl + base + "/v1/groups?from=script"));
    EXPECT_EQ(groups["groups"].size(), 16u);

    const auto refused = run(curl + "--include -H 'Origin: https://evil.example' " + base + "/health");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;
}

// Health and the read check.

TEST_F(LocalApiTest, HealthWithoutATarget) {
    // A query string does not change the route. With no console set, type and host are null and
    // both flags are false.
    const auto reply = call("GET", "/health?probe=1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json(), (Json{{"ok", true},
                                  {"service", "bravik-cloud-server"},
                                  {"version", 1},
                                  {"mixerType", nullptr},
                                  {"mixerHost", nullptr},
                                  {"configured", false},
                                  {"connected", false},
                                  {"capabilities", {"local_show_packages", "x32_monitor_mix", "ormi_peq_bridge"}}}));
}

// The relay forwards datagrams to the fake console and records each one, so the test can inspect
// what the server sent.
TEST_F(LocalApiTest, HealthAndReadAskTheConsole) {
    fakes::X32Responder console;
    console.setInteger("/main/st/eq/on", 1);
    fakes::X32Relay relay{console.port()};
    configureConsole(relay.host());

    const auto health = call("GET", "/health").json();
    EXPECT_EQ(health["configured"], true);
    EXPECT_EQ(health["connected"], true);
    EXPECT_EQ(health["mixerType"], "x32");
    EXPECT_EQ(health["mixerHost"], relay.host());

    // lastRead.at must fall between the start, less one second of slack, and now.
    const auto before = currentTime();
    const auto read = call("POST", "/read").json();
    EXPECT_EQ(read["target"], (Json{{"model", "X32"}, {"host", relay.host()}, {"port", 10023}}));
    EXPECT_EQ(read["lastRead"]["replies"], 1);
    const auto at = parseIso8601(read["lastRead"]["at"].get<std::string>());
    ASSERT_TRUE(at);
    EXPECT_LE(*at, currentTime());
    EXPECT_GE(*at, before - 1s);

    // Each asked "/main/st/eq/on" in one datagram.
    const auto datagrams = relay.received();
    // Health and read each sent one datagram; a type tag of "," alone means the message carries no
    // arguments, so it is a query rather than a set.
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(fakes::decodeX32Message(datagrams[0])->address, "/main/st/eq/on");
    EXPECT_EQ(fakes::decodeX32Message(datagrams[1])->address, "/main/st/eq/on");
    EXPECT_EQ(fakes::decodeX32Message(datagrams[1])->typeTag, ",");
}

TEST_F(LocalApiTest, ASilentConsoleIsNotAnError) {
    // Reading with no console set is a 409 conflict, not the 503 of unknown paths.
    EXPECT_EQ(call("POST", "/read").json(), failure("connect_to_a_mixer_first"));
    EXPECT_EQ(call("POST", "/read").status, 409);

    // A relay with no console behind it never answers, so the health probe waits out the whole
    // exchange time-out before reporting not connected.
    fakes::X32Relay silent{std::nullopt};
    configureConsole(silent.host());
    const auto start = std::chrono::steady_clock::now();
    const auto health = call("GET", "/health").json();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kExchangeTimeout);
    EXPECT_EQ(health["configured"], true);
    EXPECT_EQ(health["connected"], false);

    // The read body is ignored, and zero replies is still a 200 success.
    const auto read = call("POST", "/read", Json{{"anything", 1}});
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.json()["lastRead"]["replies"], 0);
}

// Show packages and live states.

TEST_F(LocalApiTest, PackageIndexFollowsTheStore) {
    const auto empty = call("GET", "/v1/show-packages");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.json(), (Json{{"ok", true}, {"packages", Json::array()}}));

    // Saved in the opposite order to the one the index is expected to list.
    const auto later = bundleOf(9, "2026-06-01");
    const auto earlier = bundleOf(5, "2026-05-01");
    testing::awaitResult(store->saveBundle(later));
    testing::awaitResult(store->saveBundle(earlier));
    const auto reply = call("GET", "/v1/show-packages");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["packages"], (Json{plain(toJson(OfflineShowPackageManifest{earlier})),
                                              plain(toJson(OfflineShowPackageManifest{later}))}));

    // A damaged package is set aside and the others stay listed.
    writeFile(folder / "show-bundles" / "show-77.json", "{ not json");
    const auto broken = call("GET", "/v1/show-packages");
    EXPECT_EQ(broken.status, 200);
    EXPECT_EQ(broken.json()["packages"], reply.json()["packages"]);
    // The damaged file is renamed with a .broken suffix, so later listings no longer meet it.
    EXPECT_TRUE(std::filesystem::exists(folder / "show-bundles" / "show-77.json.broken"));
}

TEST_F(LocalApiTest, OnePackage) {
    const auto bundle = bundleOf(42, "2026-05-01");
    testing::awaitResult(store->saveBundle(bundle));
    // Leading zeros, a plus sign and a query string all reach the same package.
    for (const auto* target : {"/v1/show-packages/42", "/v1/show-packages/0042", "/v1/show-packages/+42?x"}) {
        const auto reply = call("GET", target);
        ASSERT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.json(), (Json{{"ok", true}, {"package", plain(toJson(bundle))}})) << target;
    }
    const auto missing = call("GET", "/v1/show-packages/43");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json(), failure("show_package_not_found"));

    // Parsable JSON of the wrong shape answers 500 with a detail string rather than 404.
    writeFile(folder / "show-bundles" / "show-44.json", R"({"schemaVersion": "one"})");
    const auto broken = call("GET", "/v1/show-packages/44");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.json()["error"], "show_package_load_failed");
    EXPECT_TRUE(broken.json()["detail"].is_string());

    // Something there that is no file: not missing, but not to be had either, and told in Finnish.
    const auto fifo = folder / "show-bundles" / "show-45.json";
    // A named pipe exists under the expected name but is no regular file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto planted = call("GET", "/v1/show-packages/45");
    EXPECT_EQ(planted.status, 500);
    EXPECT_EQ(planted.json(),
              (Json{{"ok", false},
                    {"error", "show_package_load_failed"},
                    {"detail", "Tiedostoa show-45.json ei käytetä, koska se ei ole tavallinen tiedosto."}}));
}

TEST_F(LocalApiTest, PathsThatAreNotPackageRoutesFallThrough) {
    // Malformed package and state paths, trailing slashes and wrong case are not routes, so they
    // fall through to the generic handler.
    const std::vector<std::string> targets = {
        "/v1/show-packages/0",
        "/v1/show-packages/-4",
        "/v1/show-packages/abc",
        "/v1/show-packages/",
        "/v1/show-packages/4/bundle",
        "/v1/show-state/0",
        "/v1/show-state/",
        "/health/",
        "/Health",
        "/v1/groups/",
        "/V1/groups",
    };
    for (const auto& target : targets) {
        const auto reply = call("GET", target);
        // While no console is set, unmatched paths answer 503 instead of 404.
        EXPECT_EQ(reply.status, 503) << target;
        EXPECT_EQ(reply.reason, "Service Unavailable");
        EXPECT_EQ(reply.json(), failure("mixer_host_not_configured")) << target;
    }
    // Only "GET" reaches the package and state readers; the rest of the table needs its own method.
    EXPECT_EQ(call("POST", "/v1/show-packages").status, 503);
    EXPECT_EQ(call("DELETE", "/v1/config").status, 503);

    // Once a console is set, the same paths are plain 404s.
    configureConsole(fakes::X32Relay::refusingHost());
    for (const auto& target : targets) {
        const auto reply = call("GET", target);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.json(), failure("not_found")) << target;
    }
    // A known path with a method it does not take also answers 404, not 405: the channel list
    // takes only GET and a single channel only PUT.
    for (const auto* method : {"POST", "PATCH", "PUT"}) EXPECT_EQ(call(method, "/v1/groups").status, 404) << method;
    EXPECT_EQ(call("PUT", "/v1/groups/bus-3/channels").status, 404);
    EXPECT_EQ(call("GET", "/v1/groups/bus-3/channels/4").status, 404);
    EXPECT_EQ(call("GET", "/arm-peq").status, 404);
}

TEST_F(LocalApiTest, LiveState) {
    // A show with no stored state reads as the initial state, not as 404.
    const auto initial = call("GET", "/v1/show-state/12");
    ASSERT_EQ(initial.status, 200);
    EXPECT_EQ(initial.json(), (Json{{"ok", true}, {"state", plain(toJson(LiveShowState::initial))}}));

    LiveShowState state;
    state.revision = 7;
    state.selectedSongID = "s2";
    state.occurredAt = Time{std::chrono::seconds{1777777777}};
    testing::awaitResult(store->saveLiveState(state, 12));
    // The leading zeros reach show 12, saved just above.
    const auto stored = call("GET", "/v1/show-state/0012");
    ASSERT_EQ(stored.status, 200);
    EXPECT_EQ(stored.json()["state"], plain(toJson(state)));
    EXPECT_EQ(stored.json()["state"]["occurredAt"], "2026-05-03T03:09:37Z");

    // A damaged state goes aside and the show starts again from the initial one.
    writeFile(folder / "live-state" / "show-13.json", "[broken");
    // Unlike a damaged package, a damaged state answers 200 with the initial state once its file
    // is set aside.
    const auto damaged = call("GET", "/v1/show-state/13");
    EXPECT_EQ(damaged.status, 200);
    EXPECT_EQ(damaged.json(), (Json{{"ok", true}, {"state", plain(toJson(LiveShowState::initial))}}));
    EXPECT_TRUE(std::filesystem::exists(folder / "live-state" / "show-13.json.broken"));

    // A non-regular state file is a 500, with the same wording as for packages.
    const auto fifo = folder / "live-state" / "show-14.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto broken = call("GET", "/v1/show-state/14");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.json()["error"], "show_state_load_failed");
    EXPECT_EQ(broken.json()["detail"],
              "Tiedostoa " + fifo.filename().string() + " ei käytetä, koska se ei ole tavallinen tiedosto.");
}

// Pointing the server at a console.

TEST_F(LocalApiTest, ConfigureAndConnectCheckTheirBodies) {
    struct Case {
        std::string method, path;
        std::optional<Json> body;
        int status;
        std::string error;
    };
    // Config needs string values for mixerType and ipAddress and accepts only lower-case "x32";
    // connect wants the model as upper-case "X32". Addresses must be four dotted decimal parts
    // from 0 to 255, with no sign and no host names.
    const std::vector<Case> cases = {
        {"PUT", "/v1/config", std::nullopt, 400, "mixer_type_and_ip_required"},
        {"PUT", "/v1/config", Json::object(), 400, "mixer_type_and_ip_required"},
        {"PUT", "/v1/config", Json{{"mixerType", "x32"}}, 400, "mixer_type_and_ip_required"},
        {"PUT", "/v1/config", Json{{"mixerType", "x32"}, {"ipAddress", 10}}, 400, "mixer_type_and_ip_required"},
        {"PUT", "/v1/config", Json{{"mixerType", "X32"}, {"ipAddress", "1.2.3.4"}}, 422,
         "direct_monitor_control_is_currently_verified_for_x32_only"},
        {"PUT", "/v1/config", Json{{"mixerType", "x32"}, {"ipAddress", "1.2.3"}}, 400, "invalid_mixer_ip"},
        {"PUT", "/v1/config", Json{{"mixerType", "x32"}, {"ipAddress", "1.2.3.4.5"}}, 400, "invalid_mixer_ip"},
        {"PUT", "/v1/config", Json{{"mixerType", "x32"}, {"ipAddress", "1..3.4"}}, 400, "invalid_mixer_ip"},
        {"PUT", "/v1/config", Json{{"mixerType", "x32"}, {"ipAddress", "1.2.3.256"}}, 400, "invalid_mixer_ip"},
        {"PUT", "/v1/config", Json{{"mixerType", "x32"}, {"ipAddress", "+1.2.3.4"}}, 400, "invalid_mixer_ip"},
        {"POST", "/connect", Json::array(), 400, "model_and_host_required"},
        {"POST", "/connect", Json{{"host", "1.2.3.4"}}, 400, "model_and_host_required"},
        {"POST", "/connect", Json{{"model", "x32"}, {"host", "1.2.3.4"}}, 422,
         "ormi_direct_console_write_is_verified_for_x32_only"},
        {"POST", "/connect", Json{{"model", "X32"}, {"host", "localhost"}}, 400, "invalid_mixer_ip"},
        {"POST", "/connect", Json{{"model", "X32"}, {"host", "1.2.-3.4"}}, 400, "invalid_mixer_ip"},
    };
    for (const auto& c : cases) {
        const auto reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << (c.body ? c.body->dump() : "-");
        EXPECT_EQ(reply.json(), failure(c.error)) << c.path << " " << (c.body ? c.body->dump() : "-");
    }
    // None of the refused requests stored a console.
    EXPECT_EQ(call("GET", "/health").json()["configured"], false);

    // Valid bodies answer without contacting anything; extra keys are ignored.
    const auto configured =
        call("PUT", "/v1/config", Json{{"mixerType", "x32"}, {"ipAddress", "127.001.000.009"}, {"extra", true}});
    EXPECT_EQ(configured.status, 200);
    EXPECT_EQ(configured.json(), (Json{{"ok", true}, {"mixerType", "x32"}, {"mixerHost", "127.001.000.009"}}));
    // Only loopback addresses ever get a datagram from these tests.
    const auto host = fakes::X32Relay::refusingHost();
    const auto connected = call("POST", "/connect", Json{{"model", "X32"}, {"host", host}});
    EXPECT_EQ(connected.status, 200);
    // Connect answers with the target at the fixed port in read-only mode, and the health check
    // below shows it also sets the configured console.
    EXPECT_EQ(connected.json(), (Json{{"ok", true},
                                      {"target", {{"model", "X32"}, {"host", host}, {"port", 10023}}},
                                      {"mode", "read-only"},
                                      {"xremote", true}}));
    const auto health = call("GET", "/health").json();
    EXPECT_EQ(health["mixerType"], "x32");
    EXPECT_EQ(health["mixerHost"], host);
}

TEST_F(LocalApiTest, ZeroPaddedAddressesReachTheConsole) {
    fakes::X32Responder console;
    console.setInteger("/main/st/eq/on", 0);
    fakes::X32Relay relay{console.port()};
    // "127.005.006.007" is 127.5.6.7, not octal.
    std::string padded;
    std::size_t start = 0;
    // Pads each of the four dotted parts to three digits, so a part "5" becomes "005". On the last
    // part find gives npos, and substr with a length of npos minus start still reads to the end.
    for (int i = 0; i < 4; ++i) {
        const auto dot = relay.host().find('.', start);
        auto piece = relay.host().substr(start, dot - start);
        padded += std::string(3 - piece.size(), '0') + piece + (i < 3 ? "." : "");
        start = dot + 1;
    }
    configureConsole(padded);
    // One reply shows the padded address reached the relay in front of the console.
    EXPECT_EQ(call("POST", "/read").json()["lastRead"]["replies"], 1);
}

// Monitor mixes.

TEST_F(LocalApiTest, GroupsListSixteenBuses) {
    // The bus list is fixed, so no console answer is needed.
    configureConsole(fakes::X32Relay::refusingHost());
    const auto reply = call("GET", "/v1/groups");
    ASSERT_EQ(reply.status, 200);
    const auto groups = reply.json()["groups"];
    ASSERT_EQ(groups.size(), 16u);
    EXPECT_EQ(groups[0], (Json{{"id", "bus-1"}, {"bus", 1}, {"label", "Bus 1"}, {"detail", "X32 monitor mix 1"}}));
    EXPECT_EQ(groups[15], (Json{{"id", "bus-16"}, {"bus", 16}, {"label", "Bus 16"}, {"detail", "X32 monitor mix 16"}}));
}

TEST_F(LocalApiTest, BusReads) {
    fakes::X32Responder console;
    console.setFloat("/ch/07/mix/16/level", 0.75f);
    console.setInteger("/ch/07/mix/16/on", 1);
    console.setFloat("/ch/32/mix/16/level", 0.25f);
    fakes::X32Relay relay{console.port()};
    configureConsole(relay.host());

    // Buses outside 1 to 16 are refused before any datagram goes out.
    for (const auto* target :
         {"/v1/groups/bus-0/channels", "/v1/groups/bus-17/channels", "/v1/groups/bus--1/channels"}) {
        const auto reply = call("GET", target);
        EXPECT_EQ(reply.status, 400) << target;
        EXPECT_EQ(reply.json(), failure("invalid_bus")) << target;
    }
    EXPECT_TRUE(relay.received().empty());

    // Values the console does not report read as level 0 and off: channel 32 has a level set but
    // no on value.
    const auto reply = call("GET", "/v1/groups/bus-16/channels");
    ASSERT_EQ(reply.status, 200);
    const auto json = reply.json();
    EXPECT_EQ(json["bus"], 16);
    ASSERT_EQ(json["channels"].size(), 32u);
    EXPECT_EQ(json["channels"][0],
              (Json{{"id", "ch-1"}, {"channel", 1}, {"label", "CH 01"}, {"level", 0.0}, {"on", false}}));
    EXPECT_EQ(json["channels"][6],
              (Json{{"id", "ch-7"}, {"channel", 7}, {"label", "CH 07"}, {"level", 0.75}, {"on", true}}));
    EXPECT_EQ(json["channels"][31]["level"], 0.25);
    EXPECT_EQ(json["channels"][31]["on"], false);
}

TEST_F(LocalApiTest, ChannelWrites) {
    fakes::X32Responder console;
    fakes::X32Relay relay{console.port()};
    configureConsole(relay.host());

    // Channels outside 1 to 32 and buses outside 1 to 16 are refused with the same error.
    const std::vector<std::pair<std::string, int>> badAddresses = {{"/v1/groups/bus-3/channels/33", 400},
                                                                   {"/v1/groups/bus-3/channels/0", 400},
                                                                   {"/v1/groups/bus-17/channels/1", 400},
                                                                   {"/v1/groups/bus-0/channels/1", 400}};
    for (const auto& [target, status] : badAddresses) {
        const auto reply = call("PUT", target, Json{{"level", 0.5}});
        EXPECT_EQ(reply.status, status) << target;
        EXPECT_EQ(reply.json(), failure("invalid_channel_or_bus")) << target;
    }
    const auto noBody = call("PUT", "/v1/groups/bus-3/channels/7");
    EXPECT_EQ(noBody.status, 400);
    EXPECT_EQ(noBody.json(), failure("invalid_json_body"));
    // An empty object is a valid write that changes nothing.
    EXPECT_EQ(call("PUT", "/v1/groups/bus-3/channels/7", Json::object()).json(),
              (Json{{"ok", true}, {"bus", 3}, {"channel", 7}}));
    // Neither key usable: still 200, and nothing goes to the console.
    EXPECT_EQ(call("PUT", "/v1/groups/bus-3/channels/7", Json{{"level", "loud"}, {"on", 1}}).status, 200);
    EXPECT_TRUE(relay.received().empty());

    // The level 1.7 reaches the console as 1.0 and true as 1, and the -3 below arrives as 0, so
    // levels are clamped to 0 to 1.
    EXPECT_EQ(call("PUT", "/v1/groups/bus-12/channels/5", Json{{"level", 1.7}, {"on", true}}).status, 200);
    // A write counts as done once sent, so the console may see it a moment after the answer.
    EXPECT_TRUE(testing::eventually([&] { return console.value("/ch/05/mix/12/level") == 1.0; }));
    EXPECT_TRUE(testing::eventually([&] { return console.value("/ch/05/mix/12/on") == 1.0; }));
    // Doubled and trailing slashes are still the channel route.
    EXPECT_EQ(call("PUT", "//v1/groups//bus-12/channels/5/", Json{{"level", -3}}).json(),
              (Json{{"ok", true}, {"bus", 12}, {"channel", 5}}));
    EXPECT_TRUE(testing::eventually([&] { return console.value("/ch/05/mix/12/level") == 0.0; }));

    // Three datagrams: level as a float and on as an int, then the level alone. A key missing from
    // the body sends nothing.
    std::vector<std::string> shapes;
    for (const auto& datagram : relay.received()) {
        const auto message = fakes::decodeX32Message(datagram);
        ASSERT_TRUE(message);
        shapes.push_back(message->address + " " + message->typeTag);
    }
    EXPECT_EQ(shapes,
              (std::vector<std::string>{"/ch/05/mix/12/level ,f", "/ch/05/mix/12/on ,i", "/ch/05/mix/12/level ,f"}));

    // A bus read afterwards reports the cached writes even when the console stays silent.
    relay.dropFrom(relay.received().size() + 1);
    const auto channels = call("GET", "/v1/groups/bus-12/channels").json()["channels"];
    // Level 0 and on true come from the last writes, not from the defaults of an unanswered read.
    EXPECT_EQ(channels[4]["level"], 0.0);
    EXPECT_EQ(channels[4]["on"], true);
}

TEST_F(LocalApiTest, AFailedConsoleWriteAnswers502WithItsDescription) {
    // The relay helper's unconnectable host makes the write fail, and the expected text is that of
    // an access-denied connect error.
    configureConsole(fakes::X32Relay::unconnectableHost());
    const auto reply = call("PUT", "/v1/groups/bus-1/channels/1", Json{{"level", 0.5}, {"on", true}});
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.reason, "Bad Gateway");
    const auto json = reply.json();
    EXPECT_EQ(json["ok"], false);
    // The 502 body holds only ok and error, with the console error's text as the error.
    EXPECT_EQ(json.size(), 2u);
    EXPECT_EQ(json["error"], X32OSCError(X32OSCError::Kind::connectFailed, asio::error::access_denied).what());
}

} // namespace
} // namespace vorne
