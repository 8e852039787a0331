/*
 * Builds the app-model fixture from a per-test temporary root, a two-thread pool, an HttpClient
 * given the fake cloud's certificate, and the store, vault, cloud client and user defaults the
 * model is made from. launch creates the model on the fixture's main thread, and shutdown drops it
 * there and waits until no owner is left. The wait helpers poll the model through the main
 * thread's waitUntil, and the store helpers use the store's blocking interface. The destructor
 * shuts down, removes the vault item, joins the pool, then deletes the folder.
 */
#include "ModelFixture.hpp"

#include "common/Await.hpp"

#include <asio/ip/tcp.hpp>

#include <unistd.h>

namespace vorne::testing {

namespace {

std::string testName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The suite and test names are joined with "-", and slashes from parameterized names become
    // "-" so the result is a single path component.
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
        if (c == '/') c = '-';
    }
    return name;
}

} // namespace

AppModelTest::AppModelTest()
    : root_(std::filesystem::temp_directory_path() / ("vorne-model-" + std::to_string(::getpid()) + "-" + testName())),
      pool_(std::make_unique<asio::thread_pool>(2)), session_(HttpClient::Options{cloud_.certificateFile().string()}) {
    // The folder is cleared before creation so each test starts from an empty root.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    store_ = std::make_shared<OfflineShowStore>(pool_->get_executor(), root_ / "store");
    // An item of the test's own; the vault is not touched here, so a test may first point the
    // process at another session bus.
    vault_ = std::make_shared<CredentialsVault>("fi.velmor.vorne.tests", testName() + "-" + std::to_string(::getpid()));
    cloudClient_ = std::make_shared<BravikCloudClient>(pool_->get_executor(), cloud_.baseURL(), session_);
    defaults_ = std::make_shared<UserDefaults>(root_ / "config" / "fi.velmor.vorne" / "defaults.json");
    // Port 0 lets the system pick free ports for both local servers; tests read the actual ports
    // through gignetPort and apiPort.
    options_.bravikCloudAgentPort = 0;
    options_.gignetPort = 0;
    // unusedPort gives a loopback port with nothing listening on it.
    options_.mixingStationRESTPort = unusedPort();
    options_.mixingStationPollingInterval = std::chrono::milliseconds(100);
    options_.userDefaults = defaults_;
}

AppModelTest::~AppModelTest() {
    shutdown();
    // A failure to remove the vault item is swallowed so the pool join and the folder removal
    // still run.
    try {
        vault_->remove();
    } catch (const std::exception&) {
    }
    // The pool is joined after shutdown so no pool task is still running when the store and client
    // are destroyed.
    pool_->join();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ignored);
}

void AppModelTest::launch() {
    // The model is created and log_ attached in one main-thread call, so the log is in place
    // before the main thread runs anything else.
    model_ = onMain([this] {
        auto model = VORNEAppModel::create(main_.executor(), pool_->get_executor(), vault_, store_, cloudClient_,
                                           session_, options_);
        log_.attach(*model);
        return model;
    });
}

void AppModelTest::shutdown() {
    // Calls after the model is gone do nothing, so the destructor's shutdown is harmless after an
    // explicit one.
    if (!model_) return;
    // The weak pointer lets the wait below see when every other owner of the model has let go.
    std::weak_ptr<VORNEAppModel> weak = model_;
    onMain([this] {
        model_->stopLocalAgent();
        model_.reset();
    });
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); })) << "the model outlived its owner";
}

void AppModelTest::waitBootstrapped() {
    // ASSERT inside a void helper only returns from the helper; the calling test keeps running.
    ASSERT_TRUE(waitUntil([this] { return model_->accessState() != VORNEAccessState::loading; }));
}

bool AppModelTest::waitForNotice(const std::string& text) {
    const bool seen = waitUntil([&] { return model_->notice() == text; });
    EXPECT_TRUE(seen) << "notice stayed " << onMain([this] { return model_->notice(); });
    return seen;
}

std::uint16_t AppModelTest::gignetPort() {
    std::uint16_t port = 0;
    EXPECT_TRUE(waitUntil([&] {
        const auto& status = model_->localAgentStatus();
        port = status.port();
        // The port is read on each poll, so it comes from the poll that saw ready; after a timeout
        // it holds the last value read.
        return status.kind() == ServiceStatus::Case::ready;
    }));
    return port;
}

std::uint16_t AppModelTest::apiPort() {
    std::uint16_t port = 0;
    EXPECT_TRUE(waitUntil([&] {
        const auto& status = model_->bravikCloudAgentStatus();
        port = status.port();
        return status.kind() == ServiceStatus::Case::ready;
    }));
    return port;
}

OfflineShowBundle AppModelTest::package(std::int64_t showID, std::string gigDate, std::string title) {
    OfflineShowBundle bundle;
    bundle.bundleID = Uuid::random();
    bundle.workspace = {3, "Bändi", "Tampere"};
    bundle.show.id = showID;
    bundle.show.title = std::move(title);
    bundle.show.gigDate = std::move(gigDate);
    // Song s1 has a duration and s2 does not.
    bundle.setlists = {{"A", "Pääsetti", "", "", {{"s1", "Ensimmäinen", "", "3:45"}, {"s2", "Toinen", "", ""}}}};
    bundle.synchronizedAt = currentTime();
    return bundle;
}

void AppModelTest::storePackage(const OfflineShowBundle& bundle) { store_->blocking().saveBundle(bundle); }

void AppModelTest::storeLiveState(const LiveShowState& state, std::int64_t showID) {
    store_->blocking().saveLiveState(state, showID);
}

LiveShowState AppModelTest::storedLiveState(std::int64_t showID) { return store_->blocking().loadLiveState(showID); }

void AppModelTest::storeCredentials(const std::string& token) { vault_->save({token, "2030-01-01T00:00:00Z"}); }

void AppModelTest::answerLogin(const std::string& token) {
    cloud_.answerJson("/api/auth/login",
                      R"({"ok":true,"token":")" + token + R"(","expires_at":"2030-01-01T00:00:00Z"})");
}

void AppModelTest::answerWorkspaces(const std::string& workspacesJson) {
    cloud_.answerJson("/api/vorne/workspaces", R"({"ok":true,"workspaces":)" + workspacesJson + "}");
}

std::uint16_t AppModelTest::unusedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The acceptor closes on return, so the port is left unbound.
    return acceptor.local_endpoint().port();
}

ShowStateEnvelope peerEnvelope(std::int64_t showID, std::int64_t revision, const std::string& device,
                               TransportState transport) {
    ShowStateEnvelope envelope;
    envelope.type = "show.state";
    envelope.showID = showID;
    envelope.revision = revision;
    envelope.sourceDeviceID = device;
    envelope.occurredAt = currentTime();
    envelope.masterEpoch = "epoch-" + device;
    // The command id follows the revision and the epoch follows the device, so envelopes from
    // different revisions or devices differ in both.
    envelope.commandID = "command-" + std::to_string(revision);
    envelope.controlAuthority = AgentControlAuthority::inactive;
    envelope.showState.transportState = transport;
    return envelope;
}

} // namespace vorne::testing
