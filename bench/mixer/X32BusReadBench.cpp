// A bus read's wall time: against a silent console it should cost one exchange time-out, since
// its 64 queries run together, and against an answering console a few round trips on loopback.
// Beside it, the datagrams each read sends (64, one per query) and the update clients the reads
// left registered on the console (0: a query registers nothing, so a monitor-mix app finds a place).
#include "mixer/BravikCloudAgentState.hpp"

#include "common/Await.hpp"
#include "fakes/X32Responder/X32Responder.hpp"

#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace vorne {
namespace {

void runBusReads(benchmark::State& bench, fakes::X32Responder& console) {
    asio::thread_pool pool{4};
    BravikCloudAgentState state{pool.get_executor()};
    const BravikAgentMixerTarget target{"x32", "127.0.0.1", console.port()};
    std::chrono::steady_clock::duration total{};
    console.clearReceived();
    for (auto _ : bench) {
        const auto start = std::chrono::steady_clock::now();
        auto rows = testing::awaitResult(state.channels(1, target));
        total += std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(rows);
    }
    const double perRead = std::chrono::duration<double>(total).count() / static_cast<double>(bench.iterations());
    bench.counters["per_timeout"] = perRead / std::chrono::duration<double>(kX32OSCExchangeTimeout).count();
    bench.counters["exchanges"] = 64;
    bench.counters["datagrams_per_read"] =
        static_cast<double>(console.received().size()) / static_cast<double>(bench.iterations());
    bench.counters["update_clients_left"] = static_cast<double>(console.remoteClients().size());
    // Ended exchanges still hold their time-outs; the figures do not wait for those.
    pool.stop();
    pool.join();
}

void BM_BusReadSilentConsole(benchmark::State& bench) {
    fakes::X32Responder console;
    console.silenceAll();
    runBusReads(bench, console);
}
BENCHMARK(BM_BusReadSilentConsole)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BusReadAnsweringConsole(benchmark::State& bench) {
    fakes::X32Responder console;
    for (int c = 1; c <= 32; ++c) {
        char path[32];
        std::snprintf(path, sizeof path, "/ch/%02d/mix/01/level", c);
        console.setFloat(path, 0.5f);
        std::snprintf(path, sizeof path, "/ch/%02d/mix/01/on", c);
        console.setInteger(path, 1);
    }
    runBusReads(bench, console);
}
BENCHMARK(BM_BusReadAnsweringConsole)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace vorne
