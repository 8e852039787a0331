/*
 * Prepares each system scenario and runs the application inside the test process. SetUp stops at
 * once if another program holds one of the product's fixed ports. It then gives the scenario a
 * fresh temporary home with the XDG folders set in the environment, and clears the stored session.
 * launch builds the model, link and window over a two-thread pool and a Qt main context; quit
 * takes them down in a fixed order. TearDown quits, releases the separate store that files() opens
 * on its own one-thread pool, and restores the environment. seedStore writes packages for shows 5
 * and 8, a live state for show 5 and a session.
 */
#include "SystemFixture.hpp"

#include "app/UserDefaults.hpp"
#include "mixer/X32OSC.hpp"
#include "support/ServiceStatus.hpp"
#include "support/Time.hpp"
#include "support/Uuid.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vorne::testing {
namespace {

// The scenarios use the product's own addresses; another program on one of them would make every
// result meaningless, so the scenario stops at once and says which.
std::optional<std::string> takenPort() {
    // Each address is bound for a moment and let go at the end of its pass; no socket is left open
    // once the function returns.
    asio::io_context io;
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    for (const auto& [address, port] :
         {std::pair{loopback, kBravikCloudAgentPort}, std::pair{asio::ip::address_v4::any(), gignetPort},
          std::pair{loopback, std::uint16_t(mixingStationRESTPort)}}) {
        asio::ip::tcp::acceptor acceptor(io);
        std::error_code error;
        acceptor.open(asio::ip::tcp::v4(), error);
        // reuse_address lets a port still in TIME_WAIT be bound, so the check fails only when a
        // live socket holds the port.
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
        acceptor.bind({address, port}, error);
        if (error) return "TCP port " + std::to_string(port) + " (" + error.message() + ")";
    }
    asio::ip::udp::socket socket(io);
    std::error_code error;
    socket.open(asio::ip::udp::v4(), error);
    socket.bind({loopback, kX32OSCPort}, error);
    if (error) return "UDP port " + std::to_string(kX32OSCPort) + " (" + error.message() + ")";
    return std::nullopt;
}

// The same six names that SetUp points at the temporary home; their earlier values are saved and
// then restored in TearDown.
constexpr const char* environmentNames[] = {"HOME",           "XDG_DATA_HOME",  "XDG_CONFIG_HOME",
                                            "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};

} // namespace

void SystemFixture::SetUp() {
    // When this fails, gtest skips the test body but still runs TearDown; home and
    // savedEnvironment_ are still empty at that point, so TearDown touches neither.
    if (const auto taken = takenPort()) {
        GTEST_FAIL() << "the product's " << *taken
                     << " is taken by another program; the system scenarios need the product's fixed ports "
                        "8788, 49658 and 8080 (TCP) and 10023 (UDP) free";
    }
    // A random Uuid in the name keeps each scenario's home apart from every other run.
    home = std::filesystem::temp_directory_path() / ("vorne-system-" + Uuid::random().text());
    dataHome = home / ".local" / "share";
    // The one-instance lock of the program's own runs, apart from any other scenario's.
    runtimeDir = home / "run";
    for (const char* name : environmentNames) {
        const char* value = std::getenv(name);
        // nullopt records that the variable was unset, so TearDown unsets it rather than setting
        // it to an empty string.
        savedEnvironment_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    const std::map<std::string, std::filesystem::path> folders = {{"HOME", home},
                                                                  {"XDG_DATA_HOME", dataHome},
                                                                  {"XDG_CONFIG_HOME", home / ".config"},
                                                                  {"XDG_CACHE_HOME", home / ".cache"},
                                                                  {"XDG_STATE_HOME", home / ".local" / "state"},
                                                                  {"XDG_RUNTIME_DIR", runtimeDir}};
    for (const auto& [name, folder] : folders) {
        std::filesystem::create_directories(folder);
        ::setenv(name.c_str(), folder.c_str(), 1);
    }
    // The XDG base directory rules expect the runtime folder to be reachable by its owner only.
    std::filesystem::permissions(runtimeDir, std::filesystem::perms::owner_all);
    // The application's own item: the scenarios run alone in the test session's keyring.
    vault = std::make_shared<CredentialsVault>();
    // Clears any session an earlier run left in the keyring, so each scenario starts signed out
    // unless it seeds one.
    vault->remove();
}

void SystemFixture::TearDown() {
    // The application goes first, then the seeding store; the store is released before its pool is
    // joined.
    quit();
    files_.reset();
    if (filesPool_) filesPool_->join();
    filesPool_.reset();
    if (vault) {
        // A keyring failure is swallowed, so the environment is still restored and the home still
        // removed.
        try {
            vault->remove();
        } catch (const std::exception&) {
        }
    }
    for (const auto& [name, value] : savedEnvironment_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::error_code ignored;
    if (!home.empty()) std::filesystem::remove_all(home, ignored);
}

void SystemFixture::launch() {
    // Precondition: the application is not already running; a scenario calls quit before launching
    // again.
    ASSERT_EQ(model, nullptr) << "the application already runs";
    // The store and the cloud client share this two-thread pool; the HTTP session trusts the fake
    // cloud's certificate.
    pool = std::make_unique<asio::thread_pool>(2);
    mainContext = std::make_unique<QtMainContext>();
    session = std::make_unique<HttpClient>(HttpClient::Options{cloud.certificateFile().string()});
    auto store = std::make_shared<OfflineShowStore>(pool->get_executor());
    auto cloudClient = std::make_shared<BravikCloudClient>(pool->get_executor(), cloud.baseURL(), *session);
    VORNEAppModelOptions options;
    // A shorter poll than the product's five seconds keeps each scenario quick.
    options.mixingStationPollingInterval = std::chrono::milliseconds(1000);
    options.bravikCloudAgentConnectionDeadline = localApiConnectionDeadline;
    model = VORNEAppModel::create(mainContext->get_executor(), pool->get_executor(), vault, store, cloudClient,
                                  *session, options);
    link = std::make_unique<VORNEModelLink>(model);
    loadWindow(link->bridge());
}

void SystemFixture::quit() {
    // Returns at once when nothing runs, so TearDown can call quit after a scenario has already
    // quit.
    if (!model) return;
    // The pool is stopped and joined before the model and window are destroyed.
    pool->stop();
    pool->join();
    mainContext->close();
    closeWindow();
    // The link, built from the model, is released before the model.
    link.reset();
    model.reset();
    // The work still queued on the pool holds the services' sockets; it goes with the pool.
    pool.reset();
    mainContext.reset();
    session.reset();
}

fakes::HttpReply SystemFixture::api(std::string_view method, std::string_view target, std::optional<std::string> body,
                                    std::vector<std::pair<std::string, std::string>> headers) {
    // The request runs through whilePumping, like the other blocking calls made while the window
    // runs in this process.
    return whilePumping([&] { return fakes::sendRequest(kBravikCloudAgentPort, method, target, body, headers); });
}

OfflineShowStore& SystemFixture::files() {
    // Created on first use and kept until TearDown, on a one-thread pool separate from the
    // application's.
    if (!files_) {
        filesPool_ = std::make_unique<asio::thread_pool>(1);
        files_ = std::make_unique<OfflineShowStore>(filesPool_->get_executor());
    }
    return *files_;
}

// Keys each file by its path relative to the store's root and holds only its bytes, without times.
// Hidden spares are included, and the result is empty when the store has not been created yet.
std::map<std::filesystem::path, std::string> SystemFixture::storeSnapshot() const {
    std::map<std::filesystem::path, std::string> contents;
    const auto root = dataHome / "fi.velmor.vorne";
    if (!std::filesystem::exists(root)) return contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        contents[std::filesystem::relative(entry.path(), root)] = bytes.str();
    }
    return contents;
}

SystemFixture::SeededShows SystemFixture::seedStore() {
    SeededShows seeded;
    // Show 5 gets the city Oulu, two songs and a plan with two cues for song s1; show 8 gets one
    // song.
    seeded.first = makeBundle("Kevätkiertue: Oulu", "2026-05-01", "Revontuli", 5);
    seeded.first.show.city = "Oulu";
    seeded.first.setlists = {makeSetlist("A", "Pääsetti", {{"s1", "Eka", "", "3:10"}, {"s2", "Toka", "", "4:05"}})};
    VaskPlan plan;
    plan.assignments["A"]["s1"] = VaskSongAssignment{
        "Eka",
        "vask-eka",
        "Eka (VASK)",
        {{"c1", 200, "vask-c1", "Valot sisään", "src-c1", "Intro"}, {"c2", 600, "vask-c2", "Savu", "src-c2", "Kerto"}},
        ""};
    seeded.first.vaskPlan = plan;
    seeded.first.synchronizedAt = Time{std::chrono::seconds{1777000000}};
    seeded.later = makeBundle("Kesäkiertue: Pori", "2026-06-12", "Revontuli", 8);
    seeded.later.setlists = {makeSetlist("B", "Festarisetti", {{"f1", "Festari", "", "2:50"}})};
    seeded.later.synchronizedAt = Time{std::chrono::seconds{1777000100}};

    // Truncated to whole seconds because the stored files keep only whole seconds, so states read
    // back compare equal.
    const auto anHourAgo = std::chrono::time_point_cast<std::chrono::seconds>(currentTime() - std::chrono::hours(1));
    seeded.firstState.revision = 7;
    seeded.firstState.sourceRevision = 7;
    seeded.firstState.sourceDeviceID = "tolv-ipad";
    seeded.firstState.masterEpoch = "epoch-ipad";
    // The lease ended 15 s after an hour ago, so it has already run out when the scenario starts.
    seeded.firstState.leaseExpiresAt = anHourAgo + std::chrono::seconds(15);
    seeded.firstState.lastCommandID = "command-7";
    seeded.firstState.occurredAt = anHourAgo;
    seeded.firstState.selectedSetlistID = "A";
    seeded.firstState.selectedSongID = "s2";
    seeded.firstState.transportState = TransportState::paused;
    seeded.firstState.positionMs = 42000;

    auto store = files().blocking();
    // Pori is saved before Oulu, so the list order cannot simply follow the order of saving.
    store.saveBundle(seeded.later);
    store.saveBundle(seeded.first);
    store.saveLiveState(seeded.firstState, 5);
    vault->save({"stored-token", "2030-01-01T00:00:00Z"});
    return seeded;
}

// Precondition: launched; the port is read from the LAN link's current status.
std::uint16_t SystemFixture::agentPort() const { return model->localAgentStatus().port(); }

bool SystemFixture::agentReady() const {
    // False when nothing is launched, so it is safe to poll before launch.
    return model && model->localAgentStatus().kind() == ServiceStatus::Case::ready;
}

// Builds a show.state envelope for show 5 at revision 1, playing song s1 of setlist A from
// position 0, with a 30 s lease and an epoch named after `device`.
std::string playingEnvelope(const std::string& device, const std::string& commandID) {
    ShowStateEnvelope envelope;
    envelope.type = "show.state";
    envelope.showID = 5;
    envelope.revision = 1;
    envelope.sourceDeviceID = device;
    envelope.occurredAt = currentTime();
    envelope.masterEpoch = "epoch-" + device;
    envelope.leaseExpiresAt = currentTime() + std::chrono::seconds(30);
    envelope.commandID = commandID;
    envelope.controlAuthority = AgentControlAuthority::inactive;
    envelope.showState.setlistID = "A";
    envelope.showState.hasSetlistID = true;
    envelope.showState.songID = "s1";
    envelope.showState.hasSongID = true;
    envelope.showState.transportState = TransportState::playing;
    envelope.showState.positionMs = 0;
    envelope.showState.startedAt = currentTime();
    return writeCompact(toJson(envelope));
}

QString shownPairingCode(const QStringList& texts) {
    for (const auto& text : texts) {
        // Returns the text after the "Parituskoodi: " prefix from the first text that has it, or
        // an empty string when none does.
        if (text.startsWith("Parituskoodi: ")) return text.mid(QString("Parituskoodi: ").size());
    }
    return {};
}

} // namespace vorne::testing
