// The agent on the loopback: how long an accepted state takes to reach 31 TOLV peers, how late the
// cue events of one song reach a VASK peer (received minus due), median and 99th percentile, how
// long a master's state waits for its "show.ack" while another subscriber's queue is full, what a
// "show.applied" flood to slow listeners holds in memory, how long the places of devices that left
// the network stay taken (this one needs root and nftables), and what a VASK peer is sent when the
// link's threads come back from a 30 s stall.
// Run it inside scripts/lib/with-test-services.sh, so the agent's DNS-SD entry has a daemon.

#include "common/Percentile.hpp"
#include "common/PrivateNetwork.hpp"
#include "common/ProcessGauges.hpp"
#include "fakes/LanPeer/LanPeer.hpp"
#include "lanagent/LANShowAgent.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vorne;
using Steady = std::chrono::steady_clock;
using vorne::testing::percentile;

constexpr std::string_view pairingCode = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t showID = 42;

// Holds the agent and the port it reported ready on. `answering`: every state is accepted at once and
// relayed, as the application model does.
class RunningAgent {
public:
    explicit RunningAgent(std::optional<VaskPlan> plan, bool answering = false) {
        agent_ = std::make_shared<LANShowAgent>(
            pool_.get_executor(), std::string{pairingCode}, showID, std::move(plan), std::nullopt,
            [this, answering](const ShowStateEnvelope& envelope, ShowStateReply reply) {
                if (!answering) return;
                reply(true, envelope.revision);
                agent_->publishAccepted(envelope);
            },
            [this](const ServiceStatus& status) {
                if (status.kind() != ServiceStatus::Case::ready) return;
                std::lock_guard lock{mutex_};
                port_ = status.port();
                ready_.notify_all();
            });
        agent_->start(0);
        std::unique_lock lock{mutex_};
        if (!ready_.wait_for(lock, std::chrono::seconds{5}, [&] { return port_ != 0; })) std::abort();
    }

    ~RunningAgent() {
        agent_->stop();
        agent_.reset();
        pool_.join();
    }

    LANShowAgent& agent() { return *agent_; }
    std::uint16_t port() const { return port_; }

    // Holds every thread of the agent's pool, as SIGSTOP or a swapping machine would, for `span`.
    void stall(std::chrono::milliseconds span) {
        auto gate = std::make_shared<std::promise<void>>();
        const auto released = gate->get_future().share();
        for (int i = 0; i < threads; ++i) asio::post(pool_, [released] { released.wait(); });
        std::this_thread::sleep_for(span);
        gate->set_value();
    }

    // A peer that paired and subscribed, or none when the agent closed it.
    std::unique_ptr<testing::LanPeer> tryPeer(std::string_view adapter) {
        auto peer = std::make_unique<testing::LanPeer>(port_);
        return peer->join(pairingCode, adapter) ? std::move(peer) : nullptr;
    }

    // A receive buffer other than 0 stands for a peer on a slow link.
    std::unique_ptr<testing::LanPeer> peer(std::string_view adapter, int receiveBufferBytes = 0) {
        auto peer = std::make_unique<testing::LanPeer>(port_, receiveBufferBytes);
        if (!peer->join(pairingCode, adapter)) std::abort();
        // A VASK peer is sent its transport snapshot right after "agent.ready".
        if (adapter == "vask" && !peer->readLine()) std::abort();
        return peer;
    }

private:
    static constexpr int threads = 4;
    asio::thread_pool pool_{threads};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::uint16_t port_ = 0;
    std::shared_ptr<LANShowAgent> agent_;
};

ShowStateEnvelope playing(std::int64_t revision) {
    const ControlAuthority tolv{AuthorityMode::external, "tolv", "TOLV"};
    ShowStateEnvelope envelope;
    envelope.type = "show.state";
    envelope.showID = showID;
    envelope.revision = revision;
    envelope.sourceDeviceID = "tolv-1";
    envelope.occurredAt = currentTime();
    envelope.controlAuthority = {IntegrationConnectionState::connected, "", tolv, tolv};
    envelope.showState.setlistID = "s1";
    envelope.showState.songID = "g1";
    envelope.showState.hasSetlistID = true;
    envelope.showState.hasSongID = true;
    envelope.showState.transportState = TransportState::playing;
    envelope.showState.positionMs = 0;
    return envelope;
}

void BM_RelayToThirtyOneTolvPeers(benchmark::State& bench) {
    RunningAgent running{std::nullopt};
    std::vector<std::unique_ptr<testing::LanPeer>> peers;
    for (int i = 0; i < 31; ++i) peers.push_back(running.peer("tolv"));

    std::vector<double> micros;
    std::int64_t revision = 0;
    for (auto _ : bench) {
        const auto published = Steady::now();
        running.agent().publishAccepted(playing(++revision));
        // Read in turn; the last read ends when every peer holds its line.
        for (auto& peer : peers) {
            if (!peer->readLine()) std::abort();
        }
        const std::chrono::duration<double> took = Steady::now() - published;
        bench.SetIterationTime(took.count());
        micros.push_back(took.count() * 1e6);
    }
    bench.counters["median_us"] = percentile(micros, 0.5);
    bench.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_RelayToThirtyOneTolvPeers)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_CueLateness(benchmark::State& bench) {
    constexpr int cueCount = 200;
    constexpr std::int64_t spacingMs = 5;
    VaskPlan plan;
    std::vector<VaskCueBinding> bindings;
    for (int i = 0; i < cueCount; ++i) {
        const auto id = "b" + std::to_string(i);
        bindings.push_back({id, spacingMs * (i + 1), "cue-" + id, id, "src-" + id, id});
    }
    plan.assignments["s1"]["g1"] = VaskSongAssignment{"Song", "v1", "Song", bindings, ""};
    RunningAgent running{plan};
    auto vask = running.peer("vask");

    std::vector<double> lateness;
    std::int64_t revision = 0;
    for (auto _ : bench) {
        // Out of playing first, so the next state arms the song again.
        auto stop = playing(++revision);
        stop.showState.transportState = TransportState::stopped;
        running.agent().publishAccepted(stop);
        if (!vask->readLine()) std::abort();

        const auto published = Steady::now();
        running.agent().publishAccepted(playing(++revision));
        if (!vask->readLine()) std::abort();
        for (int i = 0; i < cueCount; ++i) {
            if (!vask->readLine()) std::abort();
            const auto due = published + std::chrono::milliseconds{spacingMs * (i + 1)};
            lateness.push_back(std::chrono::duration<double, std::micro>(Steady::now() - due).count());
        }
    }
    bench.counters["median_late_us"] = percentile(lateness, 0.5);
    bench.counters["p99_late_us"] = percentile(lateness, 0.99);
    bench.counters["cues"] = static_cast<double>(lateness.size());
}
BENCHMARK(BM_CueLateness)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Master A fell off the network while subscribed as TOLV: what is relayed to it piles up in its
// queue, some 400 KB of states here. Master B sends a state every 50 ms and answers each relayed one
// with "show.applied", as a TOLV master does: how long each of B's states waits for its "show.ack".
void BM_StateAckWhileAReceiverLags(benchmark::State& bench) {
    RunningAgent running{std::nullopt, true};
    auto vanished = running.peer("tolv", 4096);
    // What a venue's network holds for it, not the loopback's megabytes.
    if (!vanished->limitAgentSendBuffer()) std::abort();
    auto master = running.peer("tolv");
    std::int64_t revision = 0;
    while (revision < 800) running.agent().publishAccepted(playing(++revision));
    for (int i = 0; i < 800; ++i) {
        if (!master->readLine()) std::abort();
    }

    std::vector<double> millis;
    for (auto _ : bench) {
        const auto sent = Steady::now();
        if (!master->sendRaw(encodeLine(playing(++revision)))) std::abort();
        // The acknowledgement comes before the state's own relayed copy.
        for (;;) {
            const auto line = master->readLine(std::chrono::seconds{30});
            if (!line) std::abort();
            if (line->find(R"("type":"show.ack")") != std::string::npos) break;
        }
        const std::chrono::duration<double> took = Steady::now() - sent;
        bench.SetIterationTime(took.count());
        millis.push_back(took.count() * 1e3);
        if (!master->readLine()) std::abort();
        const auto applied = R"({"type":"show.applied","accepted":true,"command_id":"revision-)" +
                             std::to_string(revision) +
                             R"(","device_id":"tolv-b"})"
                             "\n";
        if (!master->sendRaw(applied)) std::abort();
        std::this_thread::sleep_until(sent + std::chrono::milliseconds{50});
    }
    bench.counters["median_ack_ms"] = percentile(millis, 0.5);
    bench.counters["max_ack_ms"] = *std::max_element(millis.begin(), millis.end());
}
BENCHMARK(BM_StateAckWhileAReceiverLags)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// Four TOLV listeners on slow links, each taking in about 100 KB a second all the while, and a paired
// peer that sends "show.applied" reports at 4 MB a second for 2 s: the most heap the process held
// beyond what it held before, how many reports the sender got through, and how many listeners were
// cut off.
void BM_ShowAppliedFloodToSlowListeners(benchmark::State& bench) {
    RunningAgent running{std::nullopt};
    std::string piece;
    const std::string report = R"({"type":"show.applied","accepted":true,"command_id":"flood","device_id":")" +
                               std::string(200, 'd') + "\"}\n";
    while (piece.size() < 16000) piece += report;
    for (auto _ : bench) {
        std::vector<std::unique_ptr<testing::LanPeer>> listeners;
        for (int i = 0; i < 4; ++i) {
            listeners.push_back(running.peer("tolv", 4096));
            if (!listeners.back()->limitAgentSendBuffer()) std::abort();
        }
        std::atomic<bool> flooding{true};
        std::atomic<int> cutOff{0};
        std::vector<std::thread> readers;
        for (auto& listener : listeners) {
            readers.emplace_back([&, peer = listener.get()] {
                const auto start = Steady::now();
                while (flooding) {
                    if (!peer->readLine(std::chrono::milliseconds{50}) && peer->closed()) {
                        ++cutOff;
                        return;
                    }
                    std::this_thread::sleep_until(start + std::chrono::microseconds(peer->bytesReceived() * 10));
                }
            });
        }
        testing::LanPeer sender{running.port()};
        sender.hello(pairingCode);
        const auto heapBefore = testing::heapInUse();
        std::size_t peak = heapBefore;
        std::size_t sent = 0;
        const auto start = Steady::now();
        for (auto next = start; Steady::now() - start < std::chrono::seconds{2};) {
            if (!sender.sendRaw(piece)) std::abort();
            sent += piece.size();
            peak = std::max(peak, testing::heapInUse());
            next += std::chrono::microseconds(piece.size() / 4);
            std::this_thread::sleep_until(next);
        }
        bench.SetIterationTime(std::chrono::duration<double>(Steady::now() - start).count());
        flooding = false;
        for (auto& reader : readers) reader.join();
        bench.counters["heap_peak_growth_kib"] = static_cast<double>(peak - heapBefore) / 1024;
        bench.counters["sent_mb"] = static_cast<double>(sent) / 1e6;
        bench.counters["cut_off"] = cutOff.load();
    }
}
BENCHMARK(BM_ShowAppliedFloodToSlowListeners)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// 16 TOLV and 16 VASK peers paired while no song plays leave the network at once: nothing reaches
// or leaves them from then on. How long until the first and the last of their places take a new
// peer, tried every 100 ms; 0 when none did within 75 s.
void BM_PlacesOfVanishedPeers(benchmark::State& bench) {
    std::string whyNot;
    const auto network = testing::PrivateNetwork::enter(whyNot);
    if (!network) {
        bench.SkipWithError(("no network namespace with nftables: " + whyNot).c_str());
        return;
    }
    RunningAgent running{std::nullopt};
    std::vector<std::unique_ptr<testing::LanPeer>> vanished, newcomers;
    for (auto _ : bench) {
        for (int i = 0; i < 32; ++i) vanished.push_back(running.peer(i % 2 ? "vask" : "tolv"));
        for (const auto& peer : vanished) {
            if (!network->cutOff(peer->localPort())) std::abort();
        }
        const auto cut = Steady::now();
        std::chrono::duration<double> first{0}, last{0};
        while (newcomers.size() < vanished.size() && Steady::now() - cut < std::chrono::seconds{75}) {
            auto next = running.tryPeer("tolv");
            if (!next) {
                std::this_thread::sleep_for(std::chrono::milliseconds{100});
                continue;
            }
            if (newcomers.empty()) first = Steady::now() - cut;
            newcomers.push_back(std::move(next));
            last = Steady::now() - cut;
        }
        bench.SetIterationTime(std::chrono::duration<double>(Steady::now() - cut).count());
        bench.counters["first_free_s"] = first.count();
        bench.counters["all_free_s"] = newcomers.size() == vanished.size() ? last.count() : 0;
        bench.counters["freed"] = static_cast<double>(newcomers.size());
    }
}
BENCHMARK(BM_PlacesOfVanishedPeers)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// What a VASK peer is sent in the first half second after the link's threads come back from a 30 s
// stall, while a song with a cue every second plays: the cues, and the transports with how far the
// first of them put the song behind where it is. With `masterSends`, the master sends its state
// every two seconds meanwhile, each with the position it has then.
struct AfterStall {
    int cues = 0;
    std::uint64_t dropped = 0;
    int transports = 0;
    std::int64_t firstTransportBehindMs = 0;
};

AfterStall vaskAfterAThirtySecondStall(bool masterSends) {
    constexpr auto stall = std::chrono::seconds{30};
    VaskPlan plan;
    std::vector<VaskCueBinding> bindings;
    for (int i = 1; i <= 90; ++i) {
        const auto id = "c" + std::to_string(i);
        bindings.push_back({id, 1000LL * i, "cue-" + id, id, "src-" + id, id});
    }
    plan.assignments["s1"]["g1"] = VaskSongAssignment{"Song", "v1", "Song", bindings, ""};
    RunningAgent running{plan, true};
    auto vask = running.peer("vask");
    testing::LanPeer master{running.port()};
    master.hello(pairingCode);
    const auto started = Steady::now();
    std::int64_t revision = 0;
    const auto sendState = [&] {
        auto state = playing(++revision);
        state.showState.positionMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started).count();
        if (!master.sendLine(encodeLine(state))) std::abort();
    };
    sendState();
    std::this_thread::sleep_for(std::chrono::milliseconds{1500});
    std::thread sender{[&] {
        if (!masterSends) return;
        for (int i = 0; i < static_cast<int>(stall.count() / 2); ++i) {
            std::this_thread::sleep_for(std::chrono::seconds{2});
            sendState();
        }
    }};
    // Before the stall: the first transport and cue c1.
    while (vask->readLine(std::chrono::milliseconds{50})) {
    }
    running.stall(std::chrono::duration_cast<std::chrono::milliseconds>(stall));
    const auto resumed = Steady::now();
    const auto trueMs = std::chrono::duration_cast<std::chrono::milliseconds>(resumed - started).count();
    sender.join();
    AfterStall seen;
    while (Steady::now() - resumed < std::chrono::milliseconds{500}) {
        const auto line = vask->readLine(std::chrono::milliseconds{100});
        if (!line) continue;
        const auto event = nlohmann::json::parse(*line);
        if (event["type"] == "vask.cue") ++seen.cues;
        if (event["type"] == "vask.transport" && seen.transports++ == 0) {
            seen.firstTransportBehindMs = trueMs - event["transport"]["position_ms"].get<std::int64_t>();
        }
    }
    seen.dropped = running.agent().lateCuesDropped();
    return seen;
}

void BM_VaskCuesAfterAThirtySecondStall(benchmark::State& bench) {
    for (auto _ : bench) {
        const auto seen = vaskAfterAThirtySecondStall(false);
        bench.counters["cues_after_stall"] = seen.cues;
        bench.counters["cues_dropped"] = static_cast<double>(seen.dropped);
    }
}
BENCHMARK(BM_VaskCuesAfterAThirtySecondStall)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_VaskTransportsAfterAThirtySecondStall(benchmark::State& bench) {
    for (auto _ : bench) {
        const auto seen = vaskAfterAThirtySecondStall(true);
        bench.counters["transports_after_stall"] = seen.transports;
        bench.counters["first_transport_behind_ms"] = static_cast<double>(seen.firstTransportBehindMs);
    }
}
BENCHMARK(BM_VaskTransportsAfterAThirtySecondStall)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
