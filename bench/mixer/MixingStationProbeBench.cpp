// What a Mixing Station that answers every probe with 1 MiB of nested arrays costs in resident
// memory: the peak growth over 30 s of probes one after another, which should stay below 64 MiB.
#include "mixer/MixingStationClient.hpp"

#include "common/Await.hpp"
#include "common/ProcessGauges.hpp"
#include "fakes/MixingStation/FakeMixingStation.hpp"

#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>

#include <chrono>

namespace vorne {
namespace {

// The single benchmark iteration probes for this long, so the whole run is one 30 s stretch.
constexpr std::chrono::seconds probingFor{30};

void BM_MixingStationNestedReplies(benchmark::State& bench) {
    testing::FakeMixingStation station;
    // One nested body, sized to the client's largestReplyBody, is served on each of the three
    // routes.
    const auto nested = testing::FakeMixingStation::nestedArrays(MixingStationClient::largestReplyBody);
    for (const char* route : {testing::FakeMixingStation::mixerRoute, testing::FakeMixingStation::appStateRoute,
                              testing::FakeMixingStation::consoleRoute}) {
        station.answerJson(route, nested);
    }
    asio::thread_pool pool{2};
    HttpClient http;
    MixingStationClient client{pool.get_executor(), "127.0.0.1", station.port(), http};
    // The peak is reset and the baseline taken after the station, pool and client exist, so the
    // growth counters count only what probing adds.
    testing::resetPeakResident();
    const auto before = testing::residentBytes();
    std::size_t probes = 0;
    for (auto _ : bench) {
        const auto until = std::chrono::steady_clock::now() + probingFor;
        while (std::chrono::steady_clock::now() < until) {
            // awaitResult blocks until each probe ends, so probes never overlap; DoNotOptimize
            // keeps the result from being discarded.
            benchmark::DoNotOptimize(testing::awaitResult(client.probe()));
            ++probes;
        }
    }
    // Both sides are converted to MiB before subtracting: a 150 MiB peak over a 100 MiB baseline
    // gives 50.
    const auto growthMiB = [before](std::size_t bytes) {
        return testing::mebibytes(bytes) - testing::mebibytes(before);
    };
    bench.counters["resident_before_MiB"] = testing::mebibytes(before);
    bench.counters["peak_growth_MiB"] = growthMiB(testing::peakResidentBytes());
    bench.counters["end_growth_MiB"] = growthMiB(testing::residentBytes());
    bench.counters["probes"] = static_cast<double>(probes);
    pool.join();
}
BENCHMARK(BM_MixingStationNestedReplies)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace vorne
