/*
 * Sets up a real run. It provides process and thread setup helpers that must be called first, and
 * makeProductionModel. That function builds the credentials vault, the package store and the cloud
 * client on the pool, then passes them with one HttpClient to VORNEAppModel::create. The link and
 * live-state executors go in through the options, so the model runs its LAN link and live-state
 * storage on those threads rather than on the pool.
 */
#include "app/ProductionModel.hpp"

#include "app/BravikCloudClient.hpp"
#include "app/CredentialsVault.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/HttpClient.hpp"
#include "support/OpenFileLimit.hpp"
#include "support/ThreadPriority.hpp"

#include <pthread.h>

namespace vorne {

void prepareProductionProcess() { raiseOpenFileLimit(); }

// Must run on the link thread itself, since both the name and the scheduling request apply to the
// calling thread through pthread_self().
void prepareLinkThread() {
    ::pthread_setname_np(::pthread_self(), "vorne-lan-link");
    // Low among real-time threads: the sound server's own stay ahead of it.
    constexpr int linkThreadPriority = 10;
    requestRealtimeScheduling(linkThreadPriority);
}

void prepareLiveStateThread() { ::pthread_setname_np(::pthread_self(), "vorne-live-state"); }

std::shared_ptr<VORNEAppModel> makeProductionModel(asio::any_io_executor main, asio::any_io_executor pool,
                                                   asio::any_io_executor link, asio::any_io_executor liveState) {
    // The cloud client is handed `session` before it is moved into create(), so this order has to
    // stay.
    HttpClient session;
    auto vault = std::make_shared<CredentialsVault>();
    auto store = std::make_shared<OfflineShowStore>(pool);
    auto cloud = std::make_shared<BravikCloudClient>(pool, BravikCloudClient::productionBaseURL(), session);
    VORNEAppModelOptions options;
    options.linkExecutor = std::move(link);
    options.liveStateExecutor = std::move(liveState);
    return VORNEAppModel::create(std::move(main), std::move(pool), std::move(vault), std::move(store), std::move(cloud),
                                 std::move(session), std::move(options));
}

} // namespace vorne
