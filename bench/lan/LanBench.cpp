// Latency of the LAN link of the running product, seen from its peers:
//   vorne_lan_bench seed                  one package of 3,000 songs with VASK cues, and a stored session
//   vorne_lan_bench relay --code C        a master sends 300 states at 20 a second to 31 TOLV listeners:
//                                         "show.ack" and the relayed state at all listeners, after the send
//   vorne_lan_bench cues --code C         the same pace of song changes while two clients list the package
//                                         over the local API in a loop: how late each VASK cue arrives
//   vorne_lan_bench flood --code C        the same pace of song changes, first alone, then while 64 devices
//                                         without the code each send one 60 KB line and reconnect at once:
//                                         how late each VASK cue arrives, and how "/health" is answered
//   vorne_lan_bench disk                  the durable writes that store each accepted state, alone: as
//                                         many replaces at the same pace of the stored state's text into a
//                                         file beside it, each with an append of its journal record, for
//                                         the disk's share of the ack
// Each figure is one "name value" line on standard output, in milliseconds. A line's arrival is
// when the kernel put it in the peer's socket: here 32 peers and two listers share the product's
// cores, where at a venue each peer is a device of its own, so the bench's own threads would only
// add their wait for a core. The same figures as those threads read them follow, marked "read".
#include "app/CredentialsVault.hpp"
#include "app/VORNEAppModel.hpp"
#include "common/Percentile.hpp"
#include "fakes/HttpClient/RawHttpClient.hpp"
#include "fakes/LanPeer/LanPeer.hpp"
#include "lanagent/LANProtocol.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/AtomicFile.hpp"
#include "support/Json.hpp"
#include "support/Uuid.hpp"

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorne::lanbench {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::LanPeer;
using testing::percentile;

constexpr std::int64_t showID = 5;
constexpr int songCount = 3000;
constexpr int changes = 300;
constexpr auto changeInterval = 50ms;
// Early in each song, so every cue fires before the next change silences the song's rest.
constexpr std::int64_t cueOffsetsMs[] = {10, 25, 40};

std::string songID(int index) { return "s" + std::to_string(index); }

OfflineShowBundle package() {
    OfflineShowBundle b;
    b.bundleID = Uuid::random();
    b.workspace = {7, "Revontuli", "Tampere"};
    b.show.id = showID;
    b.show.title = "Kiertue: Oulu";
    b.show.gigDate = "2026-05-01";
    b.show.city = "Oulu";
    b.show.bandName = "Revontuli";
    b.synchronizedAt = Time{std::chrono::seconds{1777000000}};
    VorneSetlist setlist{"A", "Pääsetti", "", "", {}};
    VaskPlan plan;
    plan.updatedAt = "2026-04-20T12:00:00Z";
    for (int i = 0; i < songCount; ++i) {
        const VorneSong song{songID(i), "Kappale " + std::to_string(i), "", "3:30"};
        setlist.songs.push_back(song);
        VaskSongAssignment assignment{song.title, "vask-" + song.id, song.title, {}, "2026-04-20T12:00:00Z"};
        for (const auto at : cueOffsetsMs) {
            const auto id = song.id + "-" + std::to_string(at);
            assignment.cueBindings.push_back({"b-" + id, at, "cue-" + id, "Cue", "src-" + id, "Cue"});
        }
        plan.assignments["A"][song.id] = assignment;
    }
    b.setlists = {setlist};
    b.vaskPlan = plan;
    return b;
}

int seed() {
    asio::thread_pool pool(1);
    OfflineShowStore store(pool.get_executor());
    store.blocking().saveBundle(package());
    // Any stored session opens the offline view; the cloud is never asked.
    CredentialsVault vault;
    vault.save({"bench-session-token", "2030-01-01T00:00:00Z"});
    pool.join();
    return 0;
}

double milliseconds(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string changeLine(std::int64_t revision) {
    ShowStateEnvelope envelope;
    envelope.type = "show.state";
    envelope.showID = showID;
    envelope.revision = revision;
    envelope.sourceDeviceID = "bench-master";
    envelope.occurredAt = currentTime();
    envelope.masterEpoch = "bench-epoch";
    envelope.commandID = "c-" + std::to_string(revision);
    envelope.controlAuthority = AgentControlAuthority::inactive;
    envelope.showState.setlistID = "A";
    envelope.showState.songID = songID(static_cast<int>(revision % songCount));
    envelope.showState.hasSetlistID = true;
    envelope.showState.hasSongID = true;
    envelope.showState.transportState = TransportState::playing;
    envelope.showState.positionMs = 0;
    return writeCompact(toJson(envelope));
}

// A peer that reads on a thread of its own and notes when each line came.
class Listener {
public:
    Listener(std::uint16_t port, const std::string& code, const char* adapter) : peer_(port) {
        if (!peer_.join(code, adapter)) throw std::runtime_error("a peer could not join the link");
        peer_.stampArrivals();
        thread_ = std::thread([this] { read(); });
    }
    ~Listener() {
        stopping_ = true;
        thread_.join();
    }

    struct Line {
        // When it reached the peer's socket, and when the peer's thread read it.
        Steady::time_point arrivedAt;
        Steady::time_point readAt;
        nlohmann::json json;
    };
    std::vector<Line> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void read() {
        while (!stopping_) {
            const auto line = peer_.readLine(100ms);
            if (!line) continue;
            const auto readAt = Steady::now();
            std::lock_guard lock(mutex_);
            lines_.push_back({peer_.lastLineArrivedAt(), readAt, nlohmann::json::parse(*line)});
        }
    }

    LanPeer peer_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<Line> lines_;
    std::thread thread_;
};

// Sends the changes on the beat and hands back when each was sent and acknowledged.
struct Sent {
    Steady::time_point sentAt;
    Steady::time_point ackArrivedAt;
    Steady::time_point ackReadAt;
};
std::map<std::int64_t, Sent> playChangesFrom(LanPeer& master, std::int64_t first) {
    std::map<std::int64_t, Sent> sent;
    auto next = Steady::now();
    for (std::int64_t revision = first; revision < first + changes; ++revision) {
        const auto line = changeLine(revision);
        std::this_thread::sleep_until(next);
        next += changeInterval;
        const auto at = Steady::now();
        if (!master.sendLine(line)) throw std::runtime_error("the link closed the master");
        const auto ack = master.readMessage(5s);
        if (ack.value("type", "") != "show.ack" || !ack.value("accepted", false)) {
            throw std::runtime_error("change " + std::to_string(revision) + " was not accepted: " + ack.dump());
        }
        sent[revision] = {at, master.lastLineArrivedAt(), Steady::now()};
    }
    std::this_thread::sleep_for(300ms);
    return sent;
}

std::unique_ptr<LanPeer> pairedMaster(std::uint16_t port, const std::string& code) {
    auto master = std::make_unique<LanPeer>(port);
    master->hello(code);
    master->stampArrivals();
    return master;
}

std::map<std::int64_t, Sent> playChanges(std::uint16_t port, const std::string& code, std::int64_t first) {
    return playChangesFrom(*pairedMaster(port, code), first);
}

int relay(const std::string& code) {
    std::vector<std::unique_ptr<Listener>> listeners;
    for (int i = 0; i < 31; ++i) listeners.push_back(std::make_unique<Listener>(gignetPort, code, "tolv"));
    const auto sent = playChanges(gignetPort, code, 1);

    // Each figure twice: at the peers' sockets (the goal), and as the bench's own threads read it.
    std::map<std::int64_t, Steady::time_point> lastArrival;
    std::map<std::int64_t, Steady::time_point> lastRead;
    std::map<std::int64_t, int> arrivals;
    for (auto& listener : listeners) {
        for (const auto& line : listener->lines()) {
            if (line.json.value("type", "") != "show.state") continue;
            const auto revision = line.json.value("revision", std::int64_t{0});
            lastArrival[revision] = std::max(lastArrival[revision], line.arrivedAt);
            lastRead[revision] = std::max(lastRead[revision], line.readAt);
            ++arrivals[revision];
        }
    }
    std::vector<double> acks, acksRead, relays, relaysRead;
    for (const auto& [revision, times] : sent) {
        acks.push_back(milliseconds(times.ackArrivedAt - times.sentAt));
        acksRead.push_back(milliseconds(times.ackReadAt - times.sentAt));
        if (arrivals[revision] != 31) continue;
        relays.push_back(milliseconds(lastArrival[revision] - times.sentAt));
        relaysRead.push_back(milliseconds(lastRead[revision] - times.sentAt));
    }
    std::printf("ack_p50 %.2f\nack_p99 %.2f\nrelay_p50 %.2f\nrelay_p99 %.2f\nrelay_complete %zu/%d\n",
                percentile(acks, 0.5), percentile(acks, 0.99), percentile(relays, 0.5), percentile(relays, 0.99),
                relays.size(), changes);
    std::printf("ack_read_p50 %.2f\nack_read_p99 %.2f\nrelay_read_p50 %.2f\nrelay_read_p99 %.2f\n",
                percentile(acksRead, 0.5), percentile(acksRead, 0.99), percentile(relaysRead, 0.5),
                percentile(relaysRead, 0.99));
    return 0;
}

// A client of the local API that lists the packages and reads the big one, again and again.
class Lister {
public:
    Lister() : thread_([this] { run(); }) {}
    ~Lister() {
        stopping_ = true;
        thread_.join();
    }
    int requests() const { return requests_; }

private:
    // Only answered listings count.
    void run() {
        const char* paths[] = {"/v1/show-packages", "/v1/show-packages/5"};
        for (int i = 0; !stopping_; ++i) {
            if (fakes::sendRequest(kBravikCloudAgentPort, "GET", paths[i % 2]).status == 200) ++requests_;
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// How late each cue of a song reached the peer, counted from the transport event that started the
// song: both leave the agent the same way, so the trip to this peer cancels out. At the socket, and
// as the peer's thread read it.
struct Lateness {
    std::vector<double> arrived;
    std::vector<double> read;
};
Lateness cueLateness(const std::vector<Listener::Line>& lines) {
    std::map<std::string, const Listener::Line*> started;
    Lateness lateness;
    for (const auto& line : lines) {
        const auto type = line.json.value("type", "");
        if (type == "vask.transport") {
            started[line.json.value("song_id", "")] = &line;
        } else if (type == "vask.cue") {
            const auto song = started.find(line.json.value("song_id", ""));
            if (song == started.end()) continue;
            const auto at = std::chrono::milliseconds(line.json.value("at_ms", std::int64_t{0}));
            lateness.arrived.push_back(std::max(0.0, milliseconds(line.arrivedAt - (song->second->arrivedAt + at))));
            lateness.read.push_back(std::max(0.0, milliseconds(line.readAt - (song->second->readAt + at))));
        }
    }
    return lateness;
}

int cues(const std::string& code) {
    Listener vask(gignetPort, code, "vask");
    std::vector<std::unique_ptr<Lister>> listers;
    listers.push_back(std::make_unique<Lister>());
    listers.push_back(std::make_unique<Lister>());
    (void)playChanges(gignetPort, code, changes + 1);
    int listed = 0;
    for (auto& lister : listers) listed += lister->requests();
    listers.clear();

    const auto lateness = cueLateness(vask.lines());
    std::printf("cue_late_p50 %.2f\ncue_late_p99 %.2f\ncue_late_max %.2f\ncues_seen %zu/%zu\nlistings %d\n",
                percentile(lateness.arrived, 0.5), percentile(lateness.arrived, 0.99),
                percentile(lateness.arrived, 1.0), lateness.arrived.size(), std::size(cueOffsetsMs) * changes, listed);
    std::printf("cue_late_read_p50 %.2f\ncue_late_read_p99 %.2f\n", percentile(lateness.read, 0.5),
                percentile(lateness.read, 0.99));
    return 0;
}

// A device on the venue network without the pairing code: one 60 KB line with a wrong code, and
// once the link has closed the connection, the same again at once.
class Flooder {
public:
    explicit Flooder(std::uint16_t port) : thread_([this, port] { run(port); }) {}
    ~Flooder() {
        stopping_ = true;
        thread_.join();
    }
    int rounds() const { return rounds_; }

private:
    void run(std::uint16_t port) {
        const std::string line =
            R"({"type":"agent.hello","pairing_token":"wrong","padding":")" + std::string(60000, 'x') + "\"}\n";
        while (!stopping_) {
            try {
                LanPeer peer(port);
                peer.sendRaw(line);
                peer.waitClosed(2s);
                ++rounds_;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(1ms);
            }
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

// Asks the local API for "/health" every 50 ms, one request at a time, and notes how long each answer
// took; a request unanswered within a second counts as a second.
class HealthProber {
public:
    static constexpr auto unanswered = 1000ms;

    HealthProber() : thread_([this] { run(); }) {}
    ~HealthProber() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::vector<double>& waits() const { return waits_; }
    std::size_t answered() const { return answered_; }

private:
    void run() {
        auto next = Steady::now();
        while (!stopping_) {
            std::this_thread::sleep_until(next);
            next += 50ms;
            const auto before = Steady::now();
            const auto received = fakes::exchangeRaw(kBravikCloudAgentPort, "GET /health HTTP/1.1\r\n\r\n", unanswered);
            const auto reply = fakes::parseHttpReply(received.bytes);
            const auto took = Steady::now() - before;
            if (reply && reply->status == 200 && took < unanswered) {
                ++answered_;
                waits_.push_back(milliseconds(took));
            } else {
                waits_.push_back(milliseconds(unanswered));
            }
            next = std::max(next, Steady::now());
        }
    }

    std::atomic<bool> stopping_{false};
    std::vector<double> waits_;
    std::size_t answered_ = 0;
    std::thread thread_;
};

int flood(const std::string& code) {
    Listener vask(gignetPort, code, "vask");
    // Connected before the flood, as the band's devices are when a stranger starts.
    auto master = pairedMaster(gignetPort, code);
    (void)playChangesFrom(*master, 2 * changes + 1);
    const auto idle = cueLateness(vask.lines());
    const auto idleCount = vask.lines().size();

    auto prober = std::make_unique<HealthProber>();
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < 64; ++i) flooders.push_back(std::make_unique<Flooder>(gignetPort));
    (void)playChangesFrom(*master, 3 * changes + 1);
    prober->stop();
    int rounds = 0;
    for (auto& flooder : flooders) rounds += flooder->rounds();
    flooders.clear();

    const auto lines = vask.lines();
    const auto flooded = cueLateness({lines.begin() + static_cast<std::ptrdiff_t>(idleCount), lines.end()});
    std::printf("idle_cue_late_p50 %.2f\nidle_cue_late_p99 %.2f\n", percentile(idle.arrived, 0.5),
                percentile(idle.arrived, 0.99));
    std::printf("flood_cue_late_p50 %.2f\nflood_cue_late_p99 %.2f\nflood_cue_late_max %.2f\nflood_cues_seen %zu/%zu\n",
                percentile(flooded.arrived, 0.5), percentile(flooded.arrived, 0.99), percentile(flooded.arrived, 1.0),
                flooded.arrived.size(), std::size(cueOffsetsMs) * changes);
    const auto& waits = prober->waits();
    std::printf("health_p50 %.2f\nhealth_p90 %.2f\nhealth_p99 %.2f\nhealth_answered %zu\nhealth_probes %zu\n",
                percentile(waits, 0.5), percentile(waits, 0.9), percentile(waits, 0.99), prober->answered(),
                waits.size());
    std::printf("flood_rounds %d\n", rounds);
    return 0;
}

// The durable write of one accepted state as the product makes it: the state replaced, then its
// journal record appended and flushed, into files of their own beside the product's.
int disk() {
    const auto root = OfflineShowStore::defaultRootURL();
    const auto name = "show-" + std::to_string(showID);
    const auto state = readFileIfExists(root / "live-state" / (name + ".json"), std::uintmax_t{1} << 20);
    if (!state) throw std::runtime_error("no live state is stored yet");
    std::string record;
    readLinesBackwards(root / "journals" / (name + ".ndjson"), [&](std::string_view line) {
        record = std::string{line} + "\n";
        return true;
    });
    if (record.empty()) throw std::runtime_error("no journal record is stored yet");
    RewrittenFile file{root / "live-state" / "bench-disk.json"};
    const auto journal = root / "journals" / "bench-disk.ndjson";
    // The first two writes make the file and its spare, which the product's writes find already there;
    // the first append makes the journal.
    file.write(*state);
    file.write(*state);
    appendToFile(journal, record, true);
    std::vector<double> writes;
    std::vector<double> states;
    std::vector<double> records;
    auto next = Steady::now();
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_until(next);
        next += changeInterval;
        const auto before = Steady::now();
        file.write(*state);
        const auto written = Steady::now();
        appendToFile(journal, record);
        const auto appended = Steady::now();
        writes.push_back(milliseconds(appended - before));
        states.push_back(milliseconds(written - before));
        records.push_back(milliseconds(appended - written));
    }
    std::printf("disk_write_p99 %.2f\ndisk_write_p50 %.2f\n", percentile(writes, 0.99), percentile(writes, 0.5));
    std::printf("disk_state_p99 %.2f\ndisk_state_p50 %.2f\n", percentile(states, 0.99), percentile(states, 0.5));
    std::printf("disk_record_p99 %.2f\ndisk_record_p50 %.2f\n", percentile(records, 0.99), percentile(records, 0.5));
    return 0;
}

} // namespace
} // namespace vorne::lanbench

int main(int argc, char** argv) {
    using namespace vorne::lanbench;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string command = args.empty() ? "" : args.front();
    const std::string code = args.size() >= 3 && args[1] == "--code" ? args[2] : "";
    try {
        if (command == "seed") return seed();
        if (command == "relay" && !code.empty()) return relay(code);
        if (command == "cues" && !code.empty()) return cues(code);
        if (command == "flood" && !code.empty()) return flood(code);
        if (command == "disk") return disk();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "FAIL: %s: %s\n", command.c_str(), error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: vorne_lan_bench seed | relay --code C | cues --code C | flood --code C | disk\n");
    return 2;
}
