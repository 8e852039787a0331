#pragma once

#include "ModelHarness.hpp"

#include "app/BravikCloudClient.hpp"
#include "app/CredentialsVault.hpp"
#include "app/UserDefaults.hpp"
#include "app/VORNEAppModel.hpp"
#include "fakes/Cloud/FakeCloud.hpp"
#include "mixer/MixingStationClient.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/HttpClient.hpp"
#include "support/ServiceStatus.hpp"

#include <asio/thread_pool.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vorne::testing {

// One model on its own main thread, over real services: a store in a temporary folder, the user
// defaults in a file beside it, a vault item of the test's own in the session's Secret Service, the
// fake HTTPS cloud, and local servers on ports of the system's choosing.
class AppModelTest : public ::testing::Test {
protected:
    using Property = VORNEAppModel::Property;

    AppModelTest();
    ~AppModelTest() override;

    // Makes the model with `options_` and attaches `log_`.
    void launch();
    // Stops both servers, drops the model and waits until it has ended.
    void shutdown();

    template <class F>
    auto onMain(F f) {
        return main_.call(std::move(f));
    }
    template <class Predicate>
    bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
        return main_.waitUntil(std::move(predicate), timeout);
    }
    // Until the restore step has finished.
    void waitBootstrapped();
    // Until the notice reads `text`.
    bool waitForNotice(const std::string& text);
    // The port of the running LAN link or local API server once it reports ready.
    std::uint16_t gignetPort();
    std::uint16_t apiPort();

    // A package with setlist "A" (songs "s1", "s2") for the show.
    static OfflineShowBundle package(std::int64_t showID, std::string gigDate, std::string title = "Keikka");
    void storePackage(const OfflineShowBundle& bundle);
    void storeLiveState(const LiveShowState& state, std::int64_t showID);
    LiveShowState storedLiveState(std::int64_t showID);
    void storeCredentials(const std::string& token = "stored-token");

    // The cloud's replies for a sign-in that works and for the workspace and show lists.
    void answerLogin(const std::string& token = "token-1");
    void answerWorkspaces(const std::string& workspacesJson);

    // A port on 127.0.0.1 where nothing listens.
    static std::uint16_t unusedPort();

    std::filesystem::path root_;
    MainThread main_;
    std::unique_ptr<asio::thread_pool> pool_;
    FakeCloud cloud_;
    HttpClient session_;
    std::shared_ptr<OfflineShowStore> store_;
    std::shared_ptr<CredentialsVault> vault_;
    std::shared_ptr<BravikCloudClient> cloudClient_;
    std::shared_ptr<UserDefaults> defaults_;
    VORNEAppModelOptions options_;
    std::shared_ptr<VORNEAppModel> model_;
    AssignmentLog log_;
};

// A show-state envelope of one peer that the merge rule accepts on a fresh state.
ShowStateEnvelope peerEnvelope(std::int64_t showID, std::int64_t revision, const std::string& device,
                               TransportState transport = TransportState::playing);

} // namespace vorne::testing
