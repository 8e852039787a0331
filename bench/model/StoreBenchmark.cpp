// The store and the engine on real files: applying accepted envelopes (each saves the live state
// through a flushed, renamed file and appends a journal line), listing 200 stored packages, a start
// over 10 and 1,000 stored packages, and the accepted envelopes' latency while a package is stored
// beside 1,000 others.

#include "common/Await.hpp"
#include "model/LocalShowEngine.hpp"
#include "model/OfflineShowStore.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <memory>
#include <string>
#include <unistd.h>

namespace {

using namespace vorne;
namespace fs = std::filesystem;

using vorne::testing::awaitResult;

class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "vorne-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Three setlists of `songs` songs and a cue plan for the first setlist; twenty is a usual size.
OfflineShowBundle packageOf(std::int64_t showID, int songs = 20) {
    OfflineShowBundle bundle;
    bundle.bundleID = Uuid::random();
    bundle.workspace = {3, "Bändi", "Tampere"};
    bundle.show = {showID,  "Kevätkiertue", "2026-05-" + std::to_string(10 + showID % 20),
                   "Oulu",  "confirmed",    "14:00",
                   "16:00", "19:00",        "21:00",
                   "Bändi", "Teatria"};
    VaskPlan plan;
    for (int s = 0; s < 3; ++s) {
        VorneSetlist setlist{"set-" + std::to_string(s), "Setti", "2026-04-30", "P1", {}};
        for (int n = 0; n < songs; ++n) {
            const auto id = "song-" + std::to_string(s) + "-" + std::to_string(n);
            setlist.songs.push_back({id, "Kappale " + std::to_string(n), "", "3:45"});
            if (s == 0) plan.assignments[setlist.id][id] = {"Kappale", "v", "V", {{"c", 1500, "q", "Q", "s", "S"}}, ""};
        }
        bundle.setlists.push_back(std::move(setlist));
    }
    bundle.integrations = {{IntegrationKey::tolv, {IntegrationConnectionState::connected, "ok"}}};
    bundle.vaskPlan = plan;
    bundle.synchronizedAt = currentTime();
    return bundle;
}

ShowStateEnvelope envelopeOf(std::int64_t revision, bool selectSong) {
    ShowStateEnvelope e;
    e.type = "show.state";
    e.revision = revision;
    e.sourceDeviceID = "tolv-1";
    e.occurredAt = currentTime();
    e.masterEpoch = "epoch-1";
    e.showState.transportState = revision % 2 ? TransportState::playing : TransportState::paused;
    if (selectSong) {
        e.showState.hasSetlistID = e.showState.hasSongID = true;
        e.showState.setlistID = "set-1";
        e.showState.songID = "song-1-" + std::to_string(revision % 20);
    }
    return e;
}

// state.range(0): 1 when each envelope also selects a song, which reads and checks the package;
// state.range(1): songs per setlist.
void applyAccepted(benchmark::State& state) {
    Scratch scratch;
    asio::thread_pool pool{2};
    auto store = std::make_shared<OfflineShowStore>(pool.get_executor(), scratch.path / "root");
    LocalShowEngine engine{store};
    awaitResult(store->saveBundle(packageOf(1, static_cast<int>(state.range(1)))));
    std::int64_t revision = 0;
    for (auto _ : state) {
        const auto result = awaitResult(engine.apply(envelopeOf(++revision, state.range(0) == 1), 1));
        if (!result.accepted) state.SkipWithError("envelope refused");
    }
    pool.join();
}
BENCHMARK(applyAccepted)
    ->Args({0, 20})
    ->Args({1, 20})
    ->Args({1, 1000})
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

void loadBundles200(benchmark::State& state) {
    Scratch scratch;
    asio::thread_pool pool{2};
    OfflineShowStore store{pool.get_executor(), scratch.path / "root"};
    for (std::int64_t id = 1; id <= 200; ++id) awaitResult(store.saveBundle(packageOf(id)));
    for (auto _ : state) {
        const auto bundles = awaitResult(store.loadBundles());
        if (bundles.size() != 200) state.SkipWithError("wrong package count");
        benchmark::DoNotOptimize(bundles.data());
    }
    pool.join();
}
BENCHMARK(loadBundles200)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// The resident set of the process in bytes.
double residentBytes() {
    std::ifstream statm{"/proc/self/statm"};
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE));
}

// A start as the window's model makes it: the list of the stored packages, then the first one
// opened. state.range(0): packages stored. Each iteration is a new store over the same folder.
// Counters: the store's resident growth per byte of package file (goal: at most 1.5 in all).
void startOverStoredPackages(benchmark::State& state) {
    Scratch scratch;
    asio::thread_pool pool{2};
    const auto root = scratch.path / "root";
    {
        OfflineShowStore writer{pool.get_executor(), root};
        for (std::int64_t id = 1; id <= state.range(0); ++id) awaitResult(writer.saveBundle(packageOf(id)));
        awaitResult(writer.packageList());
    }
    double packageBytes = 0;
    for (const auto& entry : fs::directory_iterator(root / "show-bundles")) packageBytes += double(entry.file_size());
    double growth = 0;
    for (auto _ : state) {
        const double before = residentBytes();
        auto store = std::make_unique<OfflineShowStore>(pool.get_executor(), root);
        const auto list = awaitResult(store->packageList());
        if (list.manifests.size() != std::size_t(state.range(0))) state.SkipWithError("wrong package count");
        benchmark::DoNotOptimize(awaitResult(store->openBundle(list.manifests.front().id)));
        growth = std::max(growth, residentBytes() - before);
    }
    state.counters["resident_per_package_byte"] = growth / packageBytes;
    pool.join();
}
BENCHMARK(startOverStoredPackages)
    ->Arg(10)
    ->Arg(1000)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Accepted envelopes' latency with a store of 1,000 packages; state.range(0): 1 while another
// thread stores packages one after another, as a sync does. Counter p99_us: the 99th percentile
// (goal: with the sync within 2 ms of without).
void acksBesideASync(benchmark::State& state) {
    Scratch scratch;
    asio::thread_pool pool{3};
    auto store = std::make_shared<OfflineShowStore>(pool.get_executor(), scratch.path / "root");
    for (std::int64_t id = 1; id <= 1000; ++id) awaitResult(store->saveBundle(packageOf(id)));
    awaitResult(store->packageList());
    LocalShowEngine engine{store};
    std::atomic<bool> stop{false};
    std::thread sync;
    if (state.range(0) == 1) {
        sync = std::thread([&] {
            for (std::int64_t id = 2000; !stop; ++id) {
                awaitResult(store->saveBundle(packageOf(1 + id % 1000)));
                awaitResult(store->packageList());
            }
        });
    }
    std::vector<double> latencies;
    std::int64_t revision = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = awaitResult(engine.apply(envelopeOf(++revision, false), 1));
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!result.accepted) state.SkipWithError("envelope refused");
    }
    stop = true;
    if (sync.joinable()) sync.join();
    std::sort(latencies.begin(), latencies.end());
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    pool.join();
}
BENCHMARK(acksBesideASync)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
