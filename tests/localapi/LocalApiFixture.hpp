#pragma once

#include "localapi/BravikCloudAgent.hpp"

#include "common/Await.hpp"
#include "common/ScratchFolder.hpp"
#include "fakes/HttpClient/RawHttpClient.hpp"
#include "fakes/X32Relay/X32Relay.hpp"
#include "fakes/X32Responder/X32Responder.hpp"
#include "localapi/LocalServerFixtures.hpp"
#include "model/OfflineShowStore.hpp"

#include <asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vorne::testing {

// One running local API over a store in a scratch folder, with short time-outs and a clock the test
// can move forward. The fake console sits behind a relay at port 10023 of an address of its own.
class LocalApiTest : public ::testing::Test {
protected:
    static constexpr std::chrono::milliseconds kExchangeTimeout{150};

    void SetUp() override {
        store = std::make_shared<OfflineShowStore>(pool.get_executor(), folder.path());
        BravikCloudAgentOptions options;
        options.connectionDeadline = std::chrono::seconds{10};
        options.exchangeTimeout = kExchangeTimeout;
        options.clock = [skew = skew] { return currentTime() + std::chrono::microseconds{skew->load()}; };
        server = std::make_shared<BravikCloudAgent>(store, statuses.handler(), pool.get_executor(), options);
        server->start(0);
        const auto ready = statuses.waitForReady();
        ASSERT_TRUE(ready);
        port = *ready;
    }

    void TearDown() override {
        server->stop();
        server.reset();
        pool.join();
    }

    // One request through a raw socket; the reply taken apart.
    fakes::HttpReply call(std::string_view method, std::string_view target, std::optional<Json> body = std::nullopt,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
        return fakes::sendRequest(port, method, target, body ? std::optional{body->dump()} : std::nullopt,
                                  std::move(headers));
    }

    // Points the server at the relay in front of the fake console.
    void configureConsole(const std::string& host) {
        const auto reply = call("PUT", "/v1/config", Json{{"mixerType", "x32"}, {"ipAddress", host}});
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    void advanceClock(std::chrono::seconds by) {
        *skew += std::chrono::duration_cast<std::chrono::microseconds>(by).count();
    }

    asio::thread_pool pool{4};
    ScratchFolder folder;
    std::shared_ptr<OfflineShowStore> store;
    StatusRecorder statuses;
    std::shared_ptr<std::atomic<long long>> skew = std::make_shared<std::atomic<long long>>(0);
    std::shared_ptr<BravikCloudAgent> server;
    std::uint16_t port = 0;
};

inline Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

} // namespace vorne::testing
