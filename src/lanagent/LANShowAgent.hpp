#pragma once

#include "lanagent/LANProtocol.hpp"
#include "lanagent/PairingDoor.hpp"
#include "lanagent/PeerConnection.hpp"
#include "lanagent/TolvStateRelay.hpp"
#include "lanagent/VaskCuePlayback.hpp"
#include "model/CoreModels.hpp"
#include "model/ShowAuthority.hpp"
#include "support/Serialized.hpp"
#include "support/ServiceStatus.hpp"
#include "support/Time.hpp"
#include "support/Uuid.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vorne {

// The answer to one received "show.state": the verdict and the local revision after it. Callable from
// any thread, any number of times; each call sends one "show.ack" while the connection is still there.
// The sending connection is not read further until the first call, or until every copy of the
// function is gone unanswered.
using ShowStateReply = std::function<void(bool accepted, std::int64_t serverRevision)>;

// The listener could not be opened on the asked port.
class LANShowAgentError : public std::runtime_error {
public:
    LANShowAgentError(std::uint16_t port, std::error_code error);

    std::uint16_t port() const noexcept { return port_; }
    std::error_code error() const noexcept { return error_; }

private:
    std::uint16_t port_;
    std::error_code error_;
};

// The peers that subscribed on paired connections, by kind.
struct LANPairedPeers {
    std::size_t tolv = 0;
    std::size_t vask = 0;
    friend bool operator==(const LANPairedPeers&, const LANPairedPeers&) = default;
};

// The agent's time-outs; tests shorten them, the product uses the defaults.
struct LANShowAgentTiming {
    std::chrono::milliseconds pairingDeadline{5000};
    // Pause before accepting again after the system ran out of descriptors or memory.
    std::chrono::milliseconds acceptRetryDelay{100};
    // Pause before looking for the system bus again when DNS-SD cannot reach it.
    std::chrono::milliseconds advertiserRetryDelay{2000};
    // How long a receiver past its queue's cap may take nothing in before it is taken to have
    // stopped reading and is closed.
    std::chrono::milliseconds drainDeadline{10000};
    // A paired device that left the network without a word (Wi-Fi gone, asleep, a new address) is
    // found by the kernel: probes after this much silence, this often, this many times; and data
    // that stays unacknowledged this long ends the connection too. A live device's kernel answers
    // the probes, so a silent peer still stays for ever.
    std::chrono::seconds keepAliveIdle{10};
    std::chrono::seconds keepAliveInterval{5};
    int keepAliveProbes = 3;
    std::chrono::milliseconds userTimeout{30000};
    // The wall clock that dates what is sent, and the boot clock that leases and play times are
    // counted on; tests set their own.
    std::function<Time()> clock = currentTime;
    std::function<BootTime()> bootClock = currentBootTime;
};

// The server end of the LAN peer link for one show: a TCP listener advertised over DNS-SD, up to 32
// peer connections that pair with the code at its door, subscribe as TOLV or VASK peers and send
// show state. It routes what its paired peers say to the relay and the VASK playback. The paired
// peers, relay and cue timers live on one strand, the listener and the door on a second one;
// callbacks and timers refer to the agent weakly, so anything that outlives it finds it gone and
// does nothing. Make it with std::make_shared.
class LANShowAgent : public std::enable_shared_from_this<LANShowAgent> {
public:
    static constexpr std::string_view queueLabel = "fi.velmor.vorne.local-agent";
    static constexpr std::string_view serviceName = "BRAVIK Gignet";
    static constexpr std::string_view serviceType = "_bravik-show._tcp";
    static constexpr std::size_t maximumConnections = 32;
    // Of those, connections that have not paired yet: beyond it the oldest of them makes room.
    static constexpr std::size_t maximumUnpairedConnections = 8;
    static constexpr std::size_t maximumHelloBytes = PairingDoor::maximumHelloBytes;
    static constexpr std::size_t maximumReadBytes = PeerConnection::maximumReadBytes;
    static constexpr std::size_t maximumUnconsumedBytes = PeerConnection::maximumUnconsumedBytes;
    static constexpr std::size_t maximumPendingOutputBytes = PeerConnection::maximumPendingOutputBytes;
    // A receiver's output beyond which it lags: it does without "show.applied" relays, cues that fell
    // due together join its queue as it takes it in, and it has the drain deadline to take something.
    // No sender ever waits for it.
    static constexpr std::size_t maximumQueuedBroadcastBytes = PeerConnection::maximumQueuedBroadcastBytes;
    static constexpr std::int64_t protocolVersion = 1;
    static constexpr std::chrono::milliseconds lateCueLimit = VaskCuePlayback::lateCueLimit;

    using Timing = LANShowAgentTiming;

    using EnvelopeHandler = std::function<void(const ShowStateEnvelope&, ShowStateReply)>;
    using StatusHandler = ServiceStatusHandler;
    // Called on the strand whenever a peer subscribes or a subscribed peer goes.
    using PeersHandler = std::function<void(LANPairedPeers)>;
    // Called on the advertiser's thread with the DNS-SD name the network knows the link by: "BRAVIK
    // Gignet", or "BRAVIK Gignet #2" where another hub holds the name.
    using AdvertisedNameHandler = std::function<void(const std::string&)>;

    // `executor` runs the paired peers, the relay and the cue timers; the agent makes its own strand
    // on it. `pairingExecutor` accepts connections and reads them until they pair, on a strand of its
    // own; none: `executor`. What unpaired peers send costs what they choose, so the product keeps it
    // off the link's real-time thread. `onEnvelope` is called on the strand and must return at once
    // without waiting on the agent or calling stop(). `onStatus` is called on the caller's thread by
    // start() and stop() and on the pairing strand for listener changes.
    LANShowAgent(asio::any_io_executor executor, std::string pairingToken, std::int64_t showID,
                 std::optional<VaskPlan> vaskPlan, std::optional<LiveShowState> initialState,
                 EnvelopeHandler onEnvelope, StatusHandler onStatus, Timing timing = {},
                 asio::any_io_executor pairingExecutor = {});
    ~LANShowAgent();

    LANShowAgent(const LANShowAgent&) = delete;
    LANShowAgent& operator=(const LANShowAgent&) = delete;

    // Listens on every interface at `port` (0 picks a free one; ready() reports it). Throws
    // LANShowAgentError when the listener cannot be opened. Does nothing while a listener exists,
    // also one that has failed, until stop().
    void start(std::uint16_t port);

    // Who hears of the paired peers and the advertised name; set before start().
    void observe(PeersHandler onPeers, AdvertisedNameHandler onAdvertisedName);

    // Closes every connection, cancels every timer and the listener, withdraws the service and
    // reports stopped. Blocks until the strands have done their part: never call it from either,
    // which includes the agent's own callbacks.
    void stop();

    // Hands an accepted state, as its sender sent it, to the TOLV peers and the VASK playback.
    // Callable from any thread; returns at once. Work queued before it, such as the sender's
    // acknowledgement, goes out first.
    void publishAccepted(ShowStateEnvelope envelope);

    // The envelope dated by the local clock: taken at `receivedAt`, its lease as long as the sender
    // claimed (within the bounds), a start time only while playing. Positions are left as sent.
    static ShowStateEnvelope envelopeAnchoredToLocalClock(const ShowStateEnvelope& envelope, Time receivedAt);

    std::int64_t showID() const noexcept { return showID_; }

    // Cues left unsent since the agent was made, being more than `lateCueLimit` late.
    std::uint64_t lateCuesDropped() const noexcept { return playback_.lateCuesDropped(); }

private:
    struct Listener;
    struct PendingReply;
    using ConnectionPointer = std::shared_ptr<PeerConnection>;
    using ConnectionMap = std::map<Uuid, ConnectionPointer>;
    using Pace = PeerConnection::Pace;

    void report(const ServiceStatus& status) const;
    std::weak_ptr<const void> ownerLink() const { return weak_from_this(); }

    void beginListening(const std::shared_ptr<Listener>& listener);
    void acceptNext(const std::shared_ptr<Listener>& listener);
    void onAccepted(const std::shared_ptr<Listener>& listener, std::error_code error, asio::ip::tcp::socket socket);
    // A connection that paired, taken in on the strand with what it sent after its hello.
    void adoptPaired(asio::ip::tcp::socket::protocol_type protocol, asio::ip::tcp::socket::native_handle_type handle,
                     std::string leftover);

    void handle(PeerConnection& connection, LANMessage message);
    void handleSubscription(const ConnectionPointer& connection, const LANAgentSubscription& subscription);
    void handleShowState(const ConnectionPointer& connection, const ShowStateEnvelope& envelope);
    ShowStateReply makeReply(const ConnectionPointer& connection, const ShowStateEnvelope& envelope);
    bool newerStateInHand(const std::string& sourceDeviceID) const;
    // Forgets a connection that closed itself.
    void forget(const PeerConnection& connection);
    void reportPeers();
    void closeAllConnections();

    template <class Message>
    void send(const Message& message, const ConnectionPointer& connection);
    template <class Message>
    void broadcast(const Message& message, const ConnectionMap& group, Pace pace = Pace::atOnce);

    Time now() const { return timing_.clock ? timing_.clock() : currentTime(); }
    BootTime bootNow() const { return timing_.bootClock ? timing_.bootClock() : currentBootTime(); }
    Moment moment() const { return {now(), bootNow()}; }

    Strand strand_;
    Strand pairingStrand_;
    const std::int64_t showID_;
    const EnvelopeHandler onEnvelope_;
    const StatusHandler onStatus_;
    const Timing timing_;
    const Moment constructedAt_;
    PeersHandler onPeers_;
    AdvertisedNameHandler onAdvertisedName_;

    // Set by start() and cleared by stop() on the caller's thread.
    std::mutex lifecycleMutex_;
    std::shared_ptr<Listener> listener_;

    // Connections that paired, including those on their way to the strand; raised on the pairing
    // strand, lowered on the strand.
    std::atomic<std::size_t> pairedSlots_{0};
    // Touched on the pairing strand only.
    PairingDoor door_;

    // Touched on the strand only.
    ConnectionMap activeConnections_;
    ConnectionMap vaskConnections_;
    ConnectionMap tolvConnections_;
    LANPairedPeers reportedPeers_;
    TolvStateRelay relay_;
    VaskCuePlayback playback_;
};

} // namespace vorne
