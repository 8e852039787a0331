// The local API alone, for whole-process load runs: serves a store under the given folder on
// 127.0.0.1 (port 0 picks a free one), prints "ready <port>" and runs until its standard input closes.
//   local_api_server <store folder> [<port> [<packages to store first> [<worker threads>]]]
#include "localapi/BravikCloudAgent.hpp"
#include "model/OfflineShowStore.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

namespace {

using namespace vorne;

// Builds the package for showID: two setlists of twelve songs each, one connected integration and
// a fresh random bundle ID on every call; the date's day is 10 + showID % 20, so show 25 gets
// "2026-05-15".
OfflineShowBundle benchBundle(std::int64_t showID) {
    OfflineShowBundle bundle;
    bundle.bundleID = Uuid::random();
    bundle.workspace = {3, "Bändi", "Tampere"};
    bundle.show = {showID,
                   "Kiertue " + std::to_string(showID),
                   "2026-05-" + std::to_string(10 + showID % 20),
                   "Oulu",
                   "confirmed",
                   "14:00",
                   "16:00",
                   "19:00",
                   "21:00",
                   "Bändi",
                   "Teatria"};
    for (int s = 0; s < 2; ++s) {
        VorneSetlist setlist{"set-" + std::to_string(s), "Setti " + std::to_string(s), "2026-04-30", "P1", {}};
        for (int song = 0; song < 12; ++song) {
            setlist.songs.push_back({"s" + std::to_string(song), "Kappale " + std::to_string(song), "", "3:45"});
        }
        bundle.setlists.push_back(std::move(setlist));
    }
    bundle.integrations = {{IntegrationKey::tolv, {IntegrationConnectionState::connected, "ok"}}};
    bundle.synchronizedAt = currentTime();
    return bundle;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: local_api_server <store folder> [<port> [<packages> [<worker threads>]]]\n";
        return 2;
    }
    // Arguments must be numbers, since std::stoi throws on other text and ends the process; a port
    // above 65535 is reduced modulo 65536 by the cast.
    const std::uint16_t port = argc > 2 ? static_cast<std::uint16_t>(std::stoi(argv[2])) : 0;
    const int packages = argc > 3 ? std::stoi(argv[3]) : 0;
    const int threads = argc > 4 ? std::stoi(argv[4]) : 4;

    asio::thread_pool pool{static_cast<std::size_t>(threads)};
    auto store = std::make_shared<OfflineShowStore>(pool.get_executor(), std::filesystem::path{argv[1]});
    // get() blocks on each save, so packages 1 to the given count are stored one after another and
    // all are in place before the listener starts; a failing save rethrows here.
    for (int i = 1; i <= packages; ++i) {
        asio::co_spawn(pool, store->saveBundle(benchBundle(i)), asio::use_future).get();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<ServiceStatus> latest;
    auto server = std::make_shared<BravikCloudAgent>(
        store,
        [&](const ServiceStatus& status) {
            std::lock_guard lock{mutex};
            latest = status;
            changed.notify_all();
        },
        pool.get_executor());
    server->start(port);
    {
        std::unique_lock lock{mutex};
        // Skips every starting status; the first other one decides, and only ready goes on,
        // printing the port actually bound, which is the free one chosen when 0 was asked.
        changed.wait(lock, [&] { return latest && latest->kind() != ServiceStatus::Case::starting; });
        if (latest->kind() != ServiceStatus::Case::ready) {
            std::cerr << "listener failed: " << latest->text() << "\n";
            return 1;
        }
        // std::endl flushes, so a script reading the output sees the line at once.
        std::cout << "ready " << latest->port() << std::endl;
    }

    std::string line;
    // Input is read and discarded; only its end matters.
    while (std::getline(std::cin, line)) {
    }
    // The agent is stopped and released before the pool is joined, so the pool's threads can run
    // out of work and end.
    server->stop();
    server.reset();
    pool.join();
    return 0;
}
