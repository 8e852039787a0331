// The soak's load on the running product, and the checks of what came back:
//   - a TOLV master that holds the lease and sends show state at a steady rate, reading its acks;
//   - TOLV listeners that record every relayed state, VASK peers that record transport and cues;
//   - TOLV peers beyond the link's cap, which must be closed at once, and a garbage flooder;
//   - a local-API client that points the product at a fake X32 and reads a bus every second;
//   - local-API clients that misbehave: half a request, garbage, a foreign Origin, oversized bodies.
// wrk and the process samples are the run script's.
#include "SoakShared.hpp"

#include "app/VORNEAppModel.hpp"
#include "common/Percentile.hpp"
#include "fakes/HttpClient/RawHttpClient.hpp"
#include "fakes/LanPeer/LanPeer.hpp"
#include "fakes/Loopback/Loopback.hpp"
#include "fakes/X32Responder/X32Responder.hpp"
#include "lanagent/LANProtocol.hpp"
#include "mixer/X32OSC.hpp"
#include "support/Json.hpp"
#include "support/Time.hpp"
#include "support/Uuid.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace vorne::soak {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::floodWithGarbage;
using testing::LanPeer;
using testing::percentile;

constexpr const char* masterDevice = "soak-master";
constexpr int consoleBus = 3;

std::atomic<bool> stopping{false};

class Failures {
public:
    void add(std::string text) {
        std::lock_guard lock(mutex_);
        if (list_.size() < 50) list_.push_back(std::move(text));
        ++count_;
    }
    std::vector<std::string> list() const {
        std::lock_guard lock(mutex_);
        auto copy = list_;
        if (count_ > list_.size()) copy.push_back("... and " + std::to_string(count_ - list_.size()) + " more");
        return copy;
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return count_ == 0;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
    std::size_t count_ = 0;
};

Failures failures;

double millisecondsBetween(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The "type" of a received line, and the line as JSON; empty type when it is no JSON object.
std::pair<std::string, Json> typed(const std::string& line) {
    try {
        Json json = parseJson(line);
        if (json.is_object() && json.contains("type") && json["type"].is_string()) {
            return {json["type"].get<std::string>(), std::move(json)};
        }
    } catch (const std::exception&) {
    }
    return {"", Json()};
}

// The TOLV master.

// One change the master sent, with where the show stands after it.
struct SentChange {
    std::int64_t revision = 0;
    std::string kind;
    Steady::time_point sentAt;
    std::string setlistID;
    std::string songID;
    bool playing = false;
};

struct Ack {
    bool accepted = false;
    std::int64_t serverRevision = 0;
    Steady::time_point at;
};

// Plays the show: at the top of each cycle it starts the next song of the running order and keeps
// quiet for a moment, so that the song's first cues fire (every applied state silences the cues
// armed before it); the rest of the cycle is a steady stream of what a master does during a song:
// position corrections, stage settings, pause and resume, stop and start again, the next song.
class Master {
public:
    Master(std::uint16_t port, std::vector<Slot> order) : peer_(port), order_(std::move(order)) {}

    bool join(const std::string& code) { return peer_.join(code, "tolv"); }

    void startReading() {
        reader_ = std::thread([this] { read(); });
    }

    void play(Steady::time_point until, int changesPerCycle, std::chrono::milliseconds cycle,
              std::chrono::milliseconds quiet) {
        static const char* const rest[] = {"position", "stage", "pause", "resume", "position",
                                           "stop",     "top",   "next",  "stage"};
        const auto spacing = (cycle - quiet) / std::max(1, changesPerCycle - 1);
        auto cycleStart = Steady::now();
        while (cycleStart < until) {
            for (int k = 0; k < changesPerCycle && !stopping; ++k) {
                const auto due = k == 0 ? cycleStart : cycleStart + quiet + spacing * (k - 1);
                std::this_thread::sleep_until(due);
                send(k == 0 ? "start" : rest[(k - 1) % std::size(rest)]);
            }
            cycleStart += cycle;
        }
    }

    void stopReading() {
        if (reader_.joinable()) reader_.join();
    }

    const std::vector<SentChange>& sent() const { return sent_; }
    std::map<std::int64_t, Ack> acks() const {
        std::lock_guard lock(mutex_);
        return acks_;
    }
    std::size_t ackCount() const {
        std::lock_guard lock(mutex_);
        return acks_.size();
    }
    std::size_t relayedToMaster() const { return relayedToMaster_; }

private:
    std::int64_t positionNow(Steady::time_point now) const {
        if (!playing_) return positionBase_;
        return positionBase_ + static_cast<std::int64_t>(millisecondsBetween(playingSince_, now));
    }

    void send(const std::string& kind) {
        const auto now = Steady::now();
        ShowStateEnvelope envelope;
        envelope.type = "show.state";
        envelope.showID = runningShowID;
        envelope.revision = ++revision_;
        envelope.sourceDeviceID = masterDevice;
        envelope.occurredAt = currentTime();
        envelope.masterEpoch = epoch_;
        envelope.leaseExpiresAt = envelope.occurredAt + 30s;
        envelope.commandID = "soak-" + std::to_string(revision_);
        envelope.controlAuthority = AgentControlAuthority{IntegrationConnectionState::connected,
                                                          "TOLV ohjaa",
                                                          {AuthorityMode::external, "tolv", "TOLV"},
                                                          {AuthorityMode::external, "tolv", "TOLV"}};
        auto& change = envelope.showState;
        const auto selectSong = [&](std::size_t slot, bool withSetlist) {
            const bool setlistChanges = order_[slot].setlistID != order_[slot_].setlistID;
            slot_ = slot;
            if (withSetlist || setlistChanges) {
                change.setlistID = order_[slot_].setlistID;
                change.hasSetlistID = true;
            }
            change.songID = order_[slot_].songID;
            change.hasSongID = true;
        };
        const auto startPlaying = [&](std::int64_t from) {
            change.transportState = TransportState::playing;
            change.positionMs = from;
            change.startedAt = envelope.occurredAt;
            positionBase_ = from;
            playingSince_ = now;
            playing_ = true;
        };
        if (kind == "start") {
            selectSong(sent_.empty() ? 0 : (slot_ + 1) % order_.size(), sent_.empty());
            startPlaying(0);
        } else if (kind == "position") {
            if (playing_) startPlaying(positionNow(now));
        } else if (kind == "stage") {
            StageSettings stage;
            stage.softwareClickEnabled = revision_ % 2 == 0;
            stage.softwareClickPattern = "4/4";
            stage.softwareClickSound = revision_ % 3 == 0 ? "woodblock" : "beep";
            stage.softwareClickStageFlashEnabled = revision_ % 5 == 0;
            stage.clickAccentPattern = "x...";
            stage.trackGains = {{"click", 0.5 + static_cast<double>(revision_ % 10) / 20}, {"cues", 0.8}};
            change.stageSettings = stage;
        } else if (kind == "pause") {
            positionBase_ = positionNow(now);
            playing_ = false;
            change.transportState = TransportState::paused;
            change.positionMs = positionBase_;
        } else if (kind == "resume") {
            change.transportState = TransportState::playing;
            playingSince_ = now;
            playing_ = true;
        } else if (kind == "stop") {
            change.transportState = TransportState::stopped;
            positionBase_ = 0;
            playing_ = false;
        } else if (kind == "top") {
            startPlaying(0);
        } else if (kind == "next") {
            // The next song of the same setlist, chosen while the transport runs on.
            const auto& setlist = order_[slot_].setlistID;
            std::size_t next = (slot_ + 1) % order_.size();
            if (order_[next].setlistID != setlist) {
                while (next > 0 && order_[next - 1].setlistID == setlist) --next;
            }
            selectSong(next, false);
            positionBase_ = 0;
            playingSince_ = now;
        }
        const auto line = encodeLine(envelope);
        const auto sentAt = Steady::now();
        sent_.push_back({revision_, kind, sentAt, order_[slot_].setlistID, order_[slot_].songID, playing_});
        if (!peer_.sendRaw(line)) failures.add("the master could not send change " + std::to_string(revision_));
    }

    void read() {
        while (!stopping) {
            const auto line = peer_.readLine(200ms);
            if (!line) {
                if (peer_.closed()) {
                    failures.add("the link closed the master's connection");
                    return;
                }
                continue;
            }
            const auto at = Steady::now();
            const auto [type, json] = typed(*line);
            if (type == "show.ack") {
                const auto ack = JsonReader(json).as<ShowStateAcknowledgement>();
                const auto revision = std::stoll(ack.commandID.substr(std::string("soak-").size()));
                std::lock_guard lock(mutex_);
                if (!acks_.emplace(revision, Ack{ack.accepted, ack.serverRevision, at}).second) {
                    failures.add("change " + std::to_string(revision) + " was acknowledged twice");
                }
            } else if (type == "show.state") {
                ++relayedToMaster_;
            }
        }
    }

    LanPeer peer_;
    std::vector<Slot> order_;
    std::string epoch_ = "soak-epoch-" + Uuid::random().text();
    std::int64_t revision_ = 0;
    std::size_t slot_ = 0;
    bool playing_ = false;
    std::int64_t positionBase_ = 0;
    Steady::time_point playingSince_;
    std::vector<SentChange> sent_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::map<std::int64_t, Ack> acks_;
    std::atomic<std::size_t> relayedToMaster_{0};
};

// Listeners and VASK peers.

struct Received {
    std::int64_t revision = 0;
    Steady::time_point at;
};

// A paired peer with a reading thread of its own until the run stops; each message goes to take()
// with when it came.
class ReadingPeer {
public:
    ReadingPeer(std::uint16_t port, std::string name, std::string adapter)
        : peer_(port), name_(std::move(name)), adapter_(std::move(adapter)) {}
    // The run joins every peer once it is stopping, before any is destroyed.
    virtual ~ReadingPeer() = default;

    bool join(const std::string& code) { return peer_.join(code, adapter_); }
    void start() {
        thread_ = std::thread([this] { read(); });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    const std::string& name() const { return name_; }

protected:
    virtual void take(const std::string& type, const Json& json, Steady::time_point at) = 0;

private:
    void read() {
        while (!stopping) {
            const auto line = peer_.readLine(200ms);
            if (!line) {
                if (peer_.closed()) {
                    failures.add("the link closed " + name_ + "'s connection");
                    return;
                }
                continue;
            }
            const auto at = Steady::now();
            const auto [type, json] = typed(*line);
            take(type, json, at);
        }
    }

    LanPeer peer_;
    std::string name_;
    std::string adapter_;
    std::thread thread_;
};

// A TOLV peer that only follows: every relayed state of the master, with when it came.
class Listener : public ReadingPeer {
public:
    Listener(std::uint16_t port, std::string name) : ReadingPeer(port, std::move(name), "tolv") {}

    const std::vector<Received>& received() const { return received_; }
    std::int64_t lastRevision() const { return lastRevision_; }

private:
    void take(const std::string& type, const Json& json, Steady::time_point at) override {
        if (type != "show.state") return;
        const auto envelope = JsonReader(json).as<ShowStateEnvelope>();
        if (envelope.sourceDeviceID != masterDevice) return;
        received_.push_back({envelope.revision, at});
        lastRevision_ = envelope.revision;
    }

    std::vector<Received> received_;
    std::atomic<std::int64_t> lastRevision_{0};
};

struct CueSeen {
    Steady::time_point at;
    VaskLocalCueEvent event;
};

class VaskPeer : public ReadingPeer {
public:
    VaskPeer(std::uint16_t port, std::string name) : ReadingPeer(port, std::move(name), "vask") {}

    const std::vector<CueSeen>& cues() const { return cues_; }
    std::size_t transports() const { return transports_; }

private:
    void take(const std::string& type, const Json& json, Steady::time_point at) override {
        if (type == "vask.transport") {
            (void)JsonReader(json).as<VaskLocalTransportEvent>();
            ++transports_;
        } else if (type == "vask.cue") {
            cues_.push_back({at, JsonReader(json).as<VaskLocalCueEvent>()});
        }
    }

    std::vector<CueSeen> cues_;
    std::size_t transports_ = 0;
};

// Peers the link must keep out.

struct Outsiders {
    std::atomic<std::size_t> extraAttempts{0};
    std::atomic<std::size_t> extraRefused{0};
    std::atomic<std::size_t> floodConnections{0};
    std::atomic<std::size_t> floodBytes{0};
};

// TOLV peers beyond the link's cap: while it holds its full count, each must be closed at once and
// hear nothing.
void knockEveryFewSeconds(std::uint16_t port, const std::string& code, int count, Outsiders& outsiders) {
    while (!stopping) {
        for (int i = 0; i < count && !stopping; ++i) {
            ++outsiders.extraAttempts;
            try {
                LanPeer peer(port);
                peer.hello(code);
                peer.subscribe("tolv");
                const bool closed = peer.waitClosed(2000ms);
                if (closed && peer.bytesReceived() == 0) {
                    ++outsiders.extraRefused;
                } else {
                    failures.add("a TOLV peer beyond the cap was " +
                                 std::string(closed ? "sent " : "kept open, sent ") +
                                 std::to_string(peer.bytesReceived()) + " bytes");
                }
            } catch (const std::exception&) {
                // A connection the kernel refused did not get in either.
                ++outsiders.extraRefused;
            }
        }
        for (int i = 0; i < 50 && !stopping; ++i) std::this_thread::sleep_for(100ms);
    }
}

// Garbage on the link's port, connecting again each time it is closed.
void flood(std::uint16_t port, Outsiders& outsiders) {
    while (!stopping) {
        // Four times what the link keeps unread on a connection is plenty to be thrown out for;
        // more would only heat the loopback.
        if (const auto bytes = floodWithGarbage(port, 4 * 65536, [] { return !stopping; })) {
            ++outsiders.floodConnections;
            outsiders.floodBytes += *bytes;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// The local API.

std::string channelPath(int channel, const char* leaf) {
    char path[40];
    std::snprintf(path, sizeof path, "/ch/%02d/mix/%02d/%s", channel, consoleBus, leaf);
    return path;
}

// How the local API turned a bad request away.
struct Refusals {
    std::atomic<std::size_t> answered{0}; // a 4xx reply
    std::atomic<std::size_t> closed{0};   // closed without a reply
    std::atomic<std::size_t> open{0};     // neither within ten seconds

    std::string text() const {
        return std::to_string(answered) + " answered 4xx, " + std::to_string(closed) + " closed without a reply, " +
               std::to_string(open) + " still open after 10 s";
    }
};

struct ApiCounts {
    std::atomic<std::size_t> busReads{0};
    std::atomic<std::size_t> busReadFailures{0};
    std::atomic<std::size_t> foreignRefused{0};
    Refusals garbage;
    Refusals oversized;
    std::atomic<std::size_t> halfRequestsDropped{0};
    std::mutex mutex;
    std::vector<double> busReadMilliseconds;
};

// Reads bus 3 of the fake console through the local API about once a second and checks the values.
void readBusEverySecond(fakes::X32Responder& console, ApiCounts& counts) {
    while (!stopping) {
        const auto began = Steady::now();
        const auto reply = fakes::sendRequest(kBravikCloudAgentPort, "GET", "/v1/groups/bus-3/channels");
        const auto took = millisecondsBetween(began, Steady::now());
        bool good = reply.status == 200;
        if (good) {
            try {
                const auto channels = reply.json()["channels"];
                good = channels.size() == 32 && channels[6]["level"] == 7 / 64.0 && channels[6]["on"] == false &&
                       channels[31]["level"] == 0.5 && channels[31]["on"] == true;
            } catch (const std::exception&) {
                good = false;
            }
        }
        if (good) {
            ++counts.busReads;
            std::lock_guard lock(counts.mutex);
            counts.busReadMilliseconds.push_back(took);
        } else {
            ++counts.busReadFailures;
            failures.add("a bus read through the local API failed: status " + std::to_string(reply.status) + " " +
                         reply.body.substr(0, 200));
        }
        // Every /health of wrk asks the console too; the fake would keep all of it.
        console.clearReceived();
        std::this_thread::sleep_until(began + 1s);
    }
}

std::optional<int> statusOf(const std::string& raw) {
    const auto reply = fakes::parseHttpReply(raw);
    if (!reply) return std::nullopt;
    return reply->status;
}

template <class Send>
void refusal(Refusals& counts, const char* what, Send send) {
    try {
        fakes::RawHttpClient client(kBravikCloudAgentPort);
        try {
            send(client);
        } catch (const std::exception&) {
            // Closed while it was still being sent: what came back still counts.
        }
        const auto answer = client.receive(10s);
        const auto status = statusOf(answer.bytes);
        if (status && *status >= 400 && *status < 500) {
            ++counts.answered;
        } else if (status) {
            failures.add(std::string(what) + " on the local API got status " + std::to_string(*status));
        } else if (answer.closed) {
            ++counts.closed;
        } else {
            ++counts.open;
        }
    } catch (const std::exception& error) {
        failures.add(std::string("could not reach the local API to send ") + what + ": " + error.what());
    }
}

// Foreign pages, garbage and oversized bodies, one of each every second.
void misbehaveOnTheApi(ApiCounts& counts) {
    std::mt19937 random(12345);
    std::string oversized = "PUT /v1/config HTTP/1.1\r\nHost: 127.0.0.1:8788\r\nContent-Type: application/json\r\n"
                            "Content-Length: 200000\r\n\r\n{\"mixerType\":\"x32\",\"ipAddress\":\"";
    oversized += std::string(200000 - 34, '1');
    oversized += "\"}";
    while (!stopping) {
        const auto began = Steady::now();
        const auto foreign = fakes::sendRequest(kBravikCloudAgentPort, "GET", "/v1/show-packages", std::nullopt,
                                                {{"Origin", "https://evil.example"}});
        if (foreign.status == 403) {
            ++counts.foreignRefused;
        } else {
            failures.add("a foreign Origin got status " + std::to_string(foreign.status) + ", not 403");
        }

        std::string garbage(1 + random() % 2048, '\0');
        for (auto& byte : garbage) byte = static_cast<char>(random() % 256);
        garbage += "\r\n\r\n";
        // Garbage that then ends its stream must be answered; an oversized body is refused once the
        // local API has read as much as it keeps.
        refusal(counts.garbage, "garbage", [&](fakes::RawHttpClient& client) { client.sendAndFinish(garbage); });
        refusal(counts.oversized, "an oversized body", [&](fakes::RawHttpClient& client) { client.send(oversized); });
        std::this_thread::sleep_until(began + 1s);
    }
}

// Half a request, then nothing, again each time the local API drops it.
void holdHalfRequests(ApiCounts& counts) {
    while (!stopping) {
        try {
            fakes::RawHttpClient slow(kBravikCloudAgentPort);
            slow.send("GET /v1/show-packages HTTP/1.1\r\nHost: 127.0.0.1:8788\r\nX-Slow: ");
            while (!stopping) {
                if (slow.receive(1s).closed) {
                    ++counts.halfRequestsDropped;
                    break;
                }
            }
        } catch (const std::exception&) {
            std::this_thread::sleep_for(1s);
        }
    }
}

void writeEpoch(std::ostream& out, const char* key) {
    out << key << ": "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()
        << "\n";
}

} // namespace

int runLoad(const std::vector<std::string>& args) {
    const std::string code = option(args, "--code", "");
    const auto seconds = numberOption(args, "--seconds", 1800);
    const auto listenerCount = numberOption(args, "--tolv-listeners", 27);
    const auto vaskCount = numberOption(args, "--vask-peers", 4);
    const auto extraCount = numberOption(args, "--extra-tolv", 4);
    const auto rate = numberOption(args, "--changes-per-second", 20);
    const std::chrono::milliseconds quiet{numberOption(args, "--quiet-ms", 400)};
    const std::string out = option(args, "--out", ".");
    if (code.empty()) throw std::runtime_error("no pairing code (--code)");

    std::ofstream summary(out + "/driver-summary.txt");
    const auto report = [&](const std::string& key, const std::string& value) {
        summary << key << ": " << value << "\n";
        summary.flush();
    };

    // The console first, so the local API's first bus read already finds it.
    fakes::X32Responder console(kX32OSCPort);
    for (int c = 1; c <= 32; ++c) {
        console.setFloat(channelPath(c, "level"), static_cast<float>(c) / 64.0f);
        console.setInteger(channelPath(c, "on"), c == 7 ? 0 : 1);
    }
    // What the local API's /health asks the console for.
    console.setInteger("/main/st/eq/on", 1);
    const auto config = fakes::sendRequest(kBravikCloudAgentPort, "PUT", "/v1/config",
                                           Json{{"mixerType", "x32"}, {"ipAddress", "127.0.0.1"}}.dump());
    if (config.status != 200) throw std::runtime_error("PUT /v1/config answered " + std::to_string(config.status));

    // Everyone who stays joins before anything else happens on the link: its 32 places are theirs.
    const auto order = runningOrder(runningShow());
    Master master(gignetPort, order);
    if (!master.join(code)) throw std::runtime_error("the master could not join the link");
    std::vector<std::unique_ptr<Listener>> listeners;
    for (int i = 0; i < listenerCount; ++i) {
        listeners.push_back(std::make_unique<Listener>(gignetPort, "TOLV listener " + std::to_string(i + 1)));
        if (!listeners.back()->join(code)) throw std::runtime_error(listeners.back()->name() + " could not join");
    }
    std::vector<std::unique_ptr<VaskPeer>> vasks;
    for (int i = 0; i < vaskCount; ++i) {
        vasks.push_back(std::make_unique<VaskPeer>(gignetPort, "VASK peer " + std::to_string(i + 1)));
        if (!vasks.back()->join(code)) throw std::runtime_error(vasks.back()->name() + " could not join");
    }
    for (auto& l : listeners) l->start();
    for (auto& v : vasks) v->start();
    master.startReading();

    Outsiders outsiders;
    ApiCounts counts;
    std::vector<std::thread> crowd;
    crowd.emplace_back([&] { knockEveryFewSeconds(gignetPort, code, static_cast<int>(extraCount), outsiders); });
    crowd.emplace_back([&] { flood(gignetPort, outsiders); });
    crowd.emplace_back([&] { readBusEverySecond(console, counts); });
    crowd.emplace_back([&] { misbehaveOnTheApi(counts); });
    crowd.emplace_back([&] { holdHalfRequests(counts); });

    writeEpoch(summary, "load_started_epoch");
    const auto loadStart = Steady::now();
    master.play(loadStart + std::chrono::seconds(seconds), static_cast<int>(rate), 1000ms, quiet);
    const auto loadEnd = Steady::now();
    writeEpoch(summary, "load_stopped_epoch");

    // Whatever is still on its way: the acks, then the relays of the last accepted change.
    const auto& sent = master.sent();
    const auto drainUntil = Steady::now() + 10s;
    while (master.ackCount() < sent.size() && Steady::now() < drainUntil) std::this_thread::sleep_for(50ms);
    auto acks = master.acks();
    std::int64_t lastAccepted = 0;
    for (const auto& [revision, ack] : acks) {
        if (ack.accepted) lastAccepted = std::max(lastAccepted, revision);
    }
    while (Steady::now() < drainUntil && std::any_of(listeners.begin(), listeners.end(),
                                                     [&](const auto& l) { return l->lastRevision() < lastAccepted; })) {
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    stopping = true;
    for (auto& thread : crowd) thread.join();
    for (auto& l : listeners) l->join();
    for (auto& v : vasks) v->join();
    master.stopReading();

    // Acks: every change answered, and accepted, with the server's revision rising by one.
    acks = master.acks();
    std::vector<const SentChange*> accepted;
    std::size_t refused = 0;
    std::int64_t previousServerRevision = 0;
    std::ofstream acceptedFile(out + "/accepted.txt");
    for (const auto& change : sent) {
        const auto ack = acks.find(change.revision);
        if (ack == acks.end()) {
            failures.add("change " + std::to_string(change.revision) + " (" + change.kind + ") got no show.ack");
            continue;
        }
        if (!ack->second.accepted) {
            ++refused;
            failures.add("change " + std::to_string(change.revision) + " (" + change.kind +
                         ") was refused, though the master holds the lease and the song is in the package");
            continue;
        }
        if (previousServerRevision != 0 && ack->second.serverRevision != previousServerRevision + 1) {
            failures.add("change " + std::to_string(change.revision) + " was accepted at server revision " +
                         std::to_string(ack->second.serverRevision) + " after " +
                         std::to_string(previousServerRevision));
        }
        previousServerRevision = ack->second.serverRevision;
        accepted.push_back(&change);
        acceptedFile << change.revision << " " << ack->second.serverRevision << "\n";
    }
    acceptedFile.close();

    // Relay: each listener has every accepted change once, in order of revision. The relay
    // re-dates each state to the agent's clock but keeps the sender's revision, so that is the key.
    std::map<std::int64_t, std::size_t> acceptedIndex;
    for (std::size_t i = 0; i < accepted.size(); ++i) acceptedIndex[accepted[i]->revision] = i;
    std::vector<double> latencies;
    latencies.reserve(accepted.size() * listeners.size());
    std::vector<Steady::time_point> firstReceived(accepted.size(), Steady::time_point::max());
    for (const auto& l : listeners) {
        const auto& got = l->received();
        std::size_t next = 0;
        bool reported = false;
        for (const auto& r : got) {
            const auto index = acceptedIndex.find(r.revision);
            if (index == acceptedIndex.end()) {
                failures.add(l->name() + " received revision " + std::to_string(r.revision) +
                             ", which was never accepted");
                reported = true;
                continue;
            }
            if (index->second != next) {
                if (!reported) {
                    failures.add(l->name() + " received revision " + std::to_string(r.revision) + " where " +
                                 (next < accepted.size() ? std::to_string(accepted[next]->revision) : "nothing more") +
                                 (index->second < next ? " was due (a repeat or out of order)" : " was due (missing)"));
                }
                reported = true;
            }
            next = std::max(next, index->second + 1);
            latencies.push_back(millisecondsBetween(accepted[index->second]->sentAt, r.at));
            firstReceived[index->second] = std::min(firstReceived[index->second], r.at);
        }
        if (got.size() != accepted.size() && !reported) {
            failures.add(l->name() + " received " + std::to_string(got.size()) + " states for " +
                         std::to_string(accepted.size()) + " accepted changes");
        }
    }

    // Cues: each one's song is the song playing at that moment. The agent applies a state to
    // the VASK playback in the same turn in which it relays it to the listeners, so the playback
    // holds change j from before its first listener has it until change j+1 is applied, which is
    // before the first listener has j+1. A cue the agent sent while j was current reaches its VASK
    // peer a little later, on the same kind of path as a relayed state; `cueTrip` bounds that trip
    // (relays take milliseconds, see the latency figures). So a cue seen at t may come from any
    // change j sent before t whose successor no listener had yet at t - cueTrip.
    constexpr auto cueTrip = 250ms;
    std::size_t cueEvents = 0;
    std::size_t cuesAtChanges = 0;
    std::size_t badCues = 0;
    for (const auto& v : vasks) {
        for (const auto& cue : v->cues()) {
            ++cueEvents;
            const auto after =
                std::upper_bound(accepted.begin(), accepted.end(), cue.at,
                                 [](Steady::time_point t, const SentChange* c) { return t < c->sentAt; });
            bool matched = false;
            for (auto j = static_cast<std::ptrdiff_t>(after - accepted.begin()) - 1; j >= 0; --j) {
                const auto& change = *accepted[static_cast<std::size_t>(j)];
                if (change.playing && change.setlistID == cue.event.setlistID && change.songID == cue.event.songID) {
                    matched = true;
                    if (j + 1 != after - accepted.begin()) ++cuesAtChanges;
                    break;
                }
                if (firstReceived[static_cast<std::size_t>(j)] <= cue.at - cueTrip) break;
            }
            if (!matched) {
                ++badCues;
                failures.add(v->name() + " got cue " + cue.event.cueID + " of " + cue.event.setlistID + "/" +
                             cue.event.songID + " while another song or no song was playing");
            }
        }
    }
    const bool anyCue = cueEvents > 0;
    if (!anyCue && !accepted.empty()) failures.add("no VASK peer got a single cue");
    std::size_t transports = 0;
    for (const auto& v : vasks) transports += v->transports();

    // Report.
    std::vector<double> busMilliseconds;
    {
        std::lock_guard lock(counts.mutex);
        busMilliseconds = counts.busReadMilliseconds;
    }
    char text[128];
    std::snprintf(text, sizeof text, "%.1f", millisecondsBetween(loadStart, loadEnd) / 1000);
    report("load_seconds", text);
    report("lan_connections_held", std::to_string(1 + listeners.size() + vasks.size()) + " (1 master, " +
                                       std::to_string(listeners.size()) + " TOLV listeners, " +
                                       std::to_string(vasks.size()) + " VASK)");
    report("changes_sent", std::to_string(sent.size()));
    report("changes_accepted", std::to_string(accepted.size()));
    report("changes_refused", std::to_string(refused));
    report("changes_unanswered", std::to_string(sent.size() - acks.size()));
    report("relayed_states_received", std::to_string(latencies.size()));
    std::snprintf(text, sizeof text, "median %.2f ms, p99 %.2f ms, max %.2f ms", percentile(latencies, 0.5),
                  percentile(latencies, 0.99),
                  latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
    report("relay_latency", text);
    report("vask_transport_events", std::to_string(transports));
    report("vask_cue_events", std::to_string(cueEvents) + " (" + std::to_string(cuesAtChanges) +
                                  " within the hand-over at a change, " + std::to_string(badCues) +
                                  " outside their song)");
    report("extra_tolv_refused",
           std::to_string(outsiders.extraRefused) + " of " + std::to_string(outsiders.extraAttempts));
    report("lan_flood", std::to_string(outsiders.floodConnections) + " connections, " +
                            std::to_string(outsiders.floodBytes / 1024) + " KiB");
    std::snprintf(text, sizeof text, "%zu (%zu failed), median %.2f ms, p99 %.2f ms", counts.busReads.load(),
                  counts.busReadFailures.load(), percentile(busMilliseconds, 0.5), percentile(busMilliseconds, 0.99));
    report("x32_bus_reads", text);
    report("api_foreign_origin_403", std::to_string(counts.foreignRefused));
    report("api_garbage", counts.garbage.text());
    report("api_oversized", counts.oversized.text());
    report("api_half_requests_dropped", std::to_string(counts.halfRequestsDropped));
    for (const auto& failure : failures.list()) summary << "FAIL: " << failure << "\n";
    summary.close();
    return failures.empty() ? 0 : 1;
}

} // namespace vorne::soak
