#pragma once

#include "WindowFixture.hpp"

#include "app/BravikCloudClient.hpp"
#include "app/CredentialsVault.hpp"
#include "app/VORNEAppModel.hpp"
#include "fakes/Cloud/FakeCloud.hpp"
#include "fakes/HttpClient/RawHttpClient.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/HttpClient.hpp"
#include "ui/QtMainExecutor.hpp"
#include "ui/VORNEModelLink.hpp"

#include <asio/thread_pool.hpp>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace vorne::testing {

// The product as the program puts it together (one model with its services on the product's own
// ports, the window's QML engine over it), in this process, with HOME and the XDG folders in a
// temporary folder of the scenario's own and the session in the test session's Secret Service. Only
// the cloud's address differs: it is the fake HTTPS cloud.
class SystemFixture : public WindowFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the model and shows the window, in the program's order.
    void launch();
    // The program's way out after its window closed: the pool, then the main thread's queued work,
    // then the window and the model. Every listener is gone when this returns.
    void quit();

    // Runs `work` on a thread of its own while this (the main) thread keeps the event loop going, so a
    // blocking peer never holds up the model's main-thread work; its result or exception comes back.
    template <class F>
    auto whilePumping(F work) -> std::invoke_result_t<F&> {
        auto future = std::async(std::launch::async, std::move(work));
        while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        settle();
        return future.get();
    }

    // One request to the local API on 127.0.0.1:8788.
    fakes::HttpReply api(std::string_view method, std::string_view target, std::optional<std::string> body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {});

    // A store over the application's own folder under the scenario's XDG data folder, for seeding and
    // reading what the application wrote, with a pool of its own.
    OfflineShowStore& files();
    // Every file under the store's root with its bytes.
    std::map<std::filesystem::path, std::string> storeSnapshot() const;

    // Two packages (the earlier gig, show 5, written last), a live state of show 5 whose master's
    // lease ran out an hour ago, and a stored session.
    struct SeededShows {
        OfflineShowBundle first;
        OfflineShowBundle later;
        LiveShowState firstState;
    };
    SeededShows seedStore();

    std::uint16_t agentPort() const;
    bool agentReady() const;

    // How long the local API keeps a connection; set before launch() to shorten the product's.
    std::chrono::milliseconds localApiConnectionDeadline = kBravikAgentConnectionDeadline;

    std::filesystem::path home;
    std::filesystem::path dataHome;
    std::filesystem::path runtimeDir;
    FakeCloud cloud;
    std::shared_ptr<CredentialsVault> vault;
    std::unique_ptr<asio::thread_pool> pool;
    std::unique_ptr<QtMainContext> mainContext;
    std::unique_ptr<HttpClient> session;
    std::shared_ptr<VORNEAppModel> model;
    std::unique_ptr<VORNEModelLink> link;

private:
    std::unique_ptr<asio::thread_pool> filesPool_;
    std::unique_ptr<OfflineShowStore> files_;
    std::map<std::string, std::optional<std::string>> savedEnvironment_;
};

// The state a TOLV master sends when it starts song "s1" of setlist "A" of show 5 from its top.
std::string playingEnvelope(const std::string& device, const std::string& commandID = "start-1");

// The pairing code the page shows ("Parituskoodi: …"), or empty.
QString shownPairingCode(const QStringList& texts);

} // namespace vorne::testing
