#include "SystemFixture.hpp"

#include "fakes/LanPeer/LanPeer.hpp"
#include "fakes/Loopback/Loopback.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <system_error>
#include <thread>

namespace vorne::testing {
namespace {

using namespace std::chrono_literals;

class BadNeighboursTest : public SystemFixture {
protected:
    // The link holds 32 connections and drops one that has not paired within five seconds, so a
    // well-behaved peer arriving behind 40 idle ones is served once they are dropped.
    std::unique_ptr<LanPeer> joinWithin(const std::string& code, const std::string& adapter,
                                        std::chrono::seconds within = 15s) {
        return whilePumping([&]() -> std::unique_ptr<LanPeer> {
            const auto deadline = std::chrono::steady_clock::now() + within;
            while (std::chrono::steady_clock::now() < deadline) {
                auto peer = std::make_unique<LanPeer>(gignetPort);
                if (peer->join(code, adapter)) return peer;
                std::this_thread::sleep_for(100ms);
            }
            return nullptr;
        });
    }
};

TEST_F(BadNeighboursTest, FloodIdleConnectionsForeignPagesAndSlowClientsLeaveTheOthersServed) {
    // The local API holds 32 connections and closes each after its deadline, whatever it is doing;
    // the product's 45 seconds would only make this scenario slower.
    localApiConnectionDeadline = 4s;
    seedStore();
    launch();
    ASSERT_TRUE(processUntil([&] { return find("agentStartButton") != nullptr; }));
    click(find("agentStartButton"));
    ASSERT_TRUE(processUntil([&] { return agentReady() && find("rotateTokenButton") != nullptr; }));
    const std::string code = model->localPairingToken();

    // A client that sends half a request and then nothing, and 40 connections that say nothing on
    // each port.
    fakes::RawHttpClient slow(kBravikCloudAgentPort);
    slow.send("GET /v1/show-packages HTTP/1.1\r\nHost: 127.0.0.1:8788\r\nX-Slow: ");
    const auto filled = std::chrono::steady_clock::now();
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    for (const auto port : {kBravikCloudAgentPort, gignetPort}) {
        for (int i = 0; i < 40; ++i) {
            auto& socket = idle.emplace_back(io);
            std::error_code error;
            socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, error);
            ASSERT_FALSE(error) << "connection " << i << " to port " << port << ": " << error.message();
        }
    }
    // While the local API's table is full a client is turned away at once, not left waiting.
    const auto turnedAway = whilePumping([] {
        fakes::RawHttpClient client(kBravikCloudAgentPort);
        try {
            client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:8788\r\n\r\n");
        } catch (const std::system_error&) {
            return fakes::HttpReceived{"", true}; // closed before the request was out
        }
        return client.receive(2s);
    });
    EXPECT_TRUE(turnedAway.closed);
    EXPECT_EQ(turnedAway.bytes, "");
    // A peer that floods garbage until the link closes on it.
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> floodBytes{0};
    std::thread flood([&] {
        floodBytes = floodWithGarbage(gignetPort, 64u * 1024 * 1024, [&] { return flooding.load(); }).value_or(0);
    });

    struct StopFlood {
        std::atomic<bool>& flooding;
        std::thread& flood;
        ~StopFlood() {
            flooding = false;
            if (flood.joinable()) flood.join();
        }
    } stopFlood{flooding, flood};

    // The well-behaved ones, all the while.
    const auto master = joinWithin(code, "tolv");
    ASSERT_NE(master, nullptr) << "the TOLV master was not served";
    const auto listener = joinWithin(code, "tolv");
    ASSERT_NE(listener, nullptr) << "the second TOLV was not served";
    const auto heard = whilePumping([&] {
        master->sendLine(playingEnvelope("tolv-stage"));
        const auto ack = master->readMessage();
        return std::pair{ack, listener->readMessage()};
    });
    EXPECT_EQ(heard.first["type"], "show.ack");
    EXPECT_EQ(heard.first["accepted"], true) << heard.first;
    EXPECT_EQ(heard.second["type"], "show.state");
    EXPECT_EQ(heard.second["source_device_id"], "tolv-stage");

    // The held connections' deadline has passed by now: the local API serves again, and a page from
    // elsewhere is refused before it touches anything.
    whilePumping([&] { std::this_thread::sleep_until(filled + localApiConnectionDeadline + 500ms); });
    const auto slowEnd = slow.receive(1s);
    EXPECT_TRUE(slowEnd.closed);
    EXPECT_EQ(slowEnd.bytes, "") << "the half request got an answer";
    const auto foreign = api("GET", "/v1/show-packages", std::nullopt, {{"Origin", "https://evil.example"}});
    EXPECT_EQ(foreign.status, 403) << foreign.body;
    EXPECT_EQ(foreign.json(), (Json{{"ok", false}, {"error", "forbidden_origin"}}));
    EXPECT_NE(foreign.header("Access-Control-Allow-Origin"), std::optional<std::string>("https://evil.example"));
    const auto health = api("GET", "/health");
    EXPECT_EQ(health.status, 200) << health.body;
    const auto packages = api("GET", "/v1/show-packages", std::nullopt, {{"Origin", "https://ormi.velmor.fi"}});
    EXPECT_EQ(packages.status, 200) << packages.body;
    EXPECT_EQ(packages.json()["packages"].size(), 2u);
    const auto live = api("GET", "/v1/show-state/5");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.json()["state"]["sourceDeviceID"], "tolv-stage") << live.body;
    EXPECT_TRUE(processUntil([&] { return visibleTexts(find("stateColumn")).contains("Master-laite: tolv-stage"); }));

    flooding = false;
    flood.join();
    EXPECT_GT(floodBytes.load(), 0u);
    // The link is still there for a newcomer.
    EXPECT_NE(joinWithin(code, "vask"), nullptr);
    EXPECT_TRUE(agentReady());
}

} // namespace
} // namespace vorne::testing
