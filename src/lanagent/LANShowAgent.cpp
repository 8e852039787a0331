#include "lanagent/LANShowAgent.hpp"

#include "lanagent/AvahiServiceAdvertiser.hpp"
#include "support/AcceptFailure.hpp"
#include "support/SystemErrorText.hpp"
#include "support/Text.hpp"

#include <asio/bind_executor.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <deque>
#include <future>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorne {

namespace {

using asio::ip::tcp;

std::string commandIDFor(const ShowStateEnvelope& envelope) {
    if (envelope.commandID) return *envelope.commandID;
    return "revision-" + std::to_string(envelope.revision);
}

tcp::acceptor openAcceptor(const Strand& strand, std::uint16_t port) {
    tcp::acceptor acceptor{strand};
    std::error_code error;
    // One dual-stack socket takes IPv4 and IPv6 peers on every interface; hosts without IPv6
    // get an IPv4 one.
    tcp::endpoint endpoint{tcp::v6(), port};
    acceptor.open(tcp::v6(), error);
    if (!error) acceptor.set_option(asio::ip::v6_only(false), error);
    if (error) {
        std::error_code ignored;
        acceptor.close(ignored);
        error.clear();
        endpoint = tcp::endpoint{tcp::v4(), port};
        acceptor.open(tcp::v4(), error);
    }
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(tcp::socket::max_listen_connections, error);
    if (error) throw LANShowAgentError(port, error);
    return acceptor;
}

template <int Level, int Name>
void setIntegerOption(tcp::socket& socket, int value) {
    // A socket that refuses one still serves its peer; it only loses that watch.
    std::error_code ignored;
    socket.set_option(asio::detail::socket_option::integer<Level, Name>{value}, ignored);
}

void watchForVanishing(tcp::socket& socket, const LANShowAgentTiming& timing) {
    setIntegerOption<SOL_SOCKET, SO_KEEPALIVE>(socket, 1);
    setIntegerOption<IPPROTO_TCP, TCP_KEEPIDLE>(socket, static_cast<int>(timing.keepAliveIdle.count()));
    setIntegerOption<IPPROTO_TCP, TCP_KEEPINTVL>(socket, static_cast<int>(timing.keepAliveInterval.count()));
    setIntegerOption<IPPROTO_TCP, TCP_KEEPCNT>(socket, timing.keepAliveProbes);
    setIntegerOption<IPPROTO_TCP, TCP_USER_TIMEOUT>(socket, static_cast<int>(timing.userTimeout.count()));
}

} // namespace

LANShowAgentError::LANShowAgentError(std::uint16_t port, std::error_code error)
    : std::runtime_error("Lähiverkon yhteyttä ei voitu avata porttiin " + std::to_string(port) + ": " +
                         describeSystemError(error, ErrorSubject::network) + "."),
      port_(port), error_(error) {}

struct LANShowAgent::Listener {
    explicit Listener(tcp::acceptor opened) : acceptor(std::move(opened)), retryTimer(acceptor.get_executor()) {}

    tcp::acceptor acceptor;
    asio::steady_timer retryTimer;
    std::uint16_t port = 0;
    // Strand only.
    bool cancelled = false;
    // Made before the listener is shared and never replaced; withdraw() may come from any thread.
    std::unique_ptr<AvahiServiceAdvertiser> advertiser;
};

// The answer to one handed-over "show.state". The first reply, or the last copy of the reply
// function going away unanswered, lets the connection be read again.
struct LANShowAgent::PendingReply {
    PendingReply(std::weak_ptr<LANShowAgent> agent, std::weak_ptr<PeerConnection> connection, std::string commandID)
        : agent(std::move(agent)), connection(std::move(connection)), commandID(std::move(commandID)) {}
    ~PendingReply() {
        // Only memory running out stops the post; the connection then stays unread until it closes,
        // which beats ending the program from a destructor.
        try {
            answer(std::nullopt);
        } catch (...) {
        }
    }

    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(std::optional<ShowStateAcknowledgement> acknowledgement) {
        const bool first = !answered.exchange(true);
        if (!first && !acknowledgement) return;
        const auto self = agent.lock();
        if (!self) return;
        asio::post(self->strand_,
                   [agent = agent, connection = connection, acknowledgement = std::move(acknowledgement), first] {
                       const auto self = agent.lock();
                       if (!self) return;
                       if (const auto peer = connection.lock()) {
                           if (acknowledgement) self->send(*acknowledgement, peer);
                           if (first) peer->resumeReading();
                       }
                       // A refused or unanswered state is never published, so a transport held back for it
                       // goes out now; an accepted one is published next and settles it there.
                       if (first && !(acknowledgement && acknowledgement->accepted))
                           self->playback_.settleWithheldTransport();
                   });
    }

    const std::weak_ptr<LANShowAgent> agent;
    const std::weak_ptr<PeerConnection> connection;
    const std::string commandID;
    std::atomic<bool> answered{false};
};

LANShowAgent::LANShowAgent(asio::any_io_executor executor, std::string pairingToken, std::int64_t showID,
                           std::optional<VaskPlan> vaskPlan, std::optional<LiveShowState> initialState,
                           EnvelopeHandler onEnvelope, StatusHandler onStatus, Timing timing,
                           asio::any_io_executor pairingExecutor)
    : strand_(asio::make_strand(executor)),
      pairingStrand_(asio::make_strand(pairingExecutor ? std::move(pairingExecutor) : std::move(executor))),
      showID_(showID), onEnvelope_(std::move(onEnvelope)), onStatus_(std::move(onStatus)), timing_(std::move(timing)),
      constructedAt_(moment()),
      door_(
          pairingStrand_, [this] { return ownerLink(); }, std::move(pairingToken), timing_.pairingDeadline,
          maximumConnections, maximumUnpairedConnections, pairedSlots_,
          [this](tcp::socket::protocol_type protocol, tcp::socket::native_handle_type handle, std::string leftover) {
              // The socket moves to the strand's own event loop, so that the paired peer is served there.
              asio::post(strand_,
                         [weak = weak_from_this(), protocol, handle, leftover = std::move(leftover)]() mutable {
                             if (const auto self = weak.lock()) {
                                 self->adoptPaired(protocol, handle, std::move(leftover));
                             } else {
                                 ::close(handle);
                             }
                         });
          }),
      relay_(showID),
      playback_(
          strand_, [this] { return ownerLink(); }, showID, std::move(vaskPlan), initialState, constructedAt_,
          Clocks{timing_.clock, timing_.bootClock},
          {[this](const VaskLocalTransportEvent& event) { broadcast(event, vaskConnections_); },
           [this](const VaskLocalCueEvent& event) { broadcast(event, vaskConnections_, Pace::asTheReaderTakesIt); },
           [this](const std::string& source) { return newerStateInHand(source); }}) {
    if (initialState) relay_.adoptStored(*initialState, constructedAt_);
}

LANShowAgent::~LANShowAgent() = default;

void LANShowAgent::report(const ServiceStatus& status) const {
    if (onStatus_) onStatus_(status);
}

void LANShowAgent::observe(PeersHandler onPeers, AdvertisedNameHandler onAdvertisedName) {
    onPeers_ = std::move(onPeers);
    onAdvertisedName_ = std::move(onAdvertisedName);
}

void LANShowAgent::start(std::uint16_t port) {
    std::lock_guard lock{lifecycleMutex_};
    if (listener_) return;
    report(ServiceStatus::starting());
    auto listener = std::make_shared<Listener>(openAcceptor(pairingStrand_, port));
    std::error_code error;
    listener->port = listener->acceptor.local_endpoint(error).port();
    listener->advertiser =
        std::make_unique<AvahiServiceAdvertiser>(std::string{serviceName}, std::string{serviceType}, listener->port,
                                                 timing_.advertiserRetryDelay, onAdvertisedName_);
    listener_ = listener;
    asio::post(pairingStrand_, [weak = weak_from_this(), listener] {
        if (auto self = weak.lock()) self->beginListening(listener);
    });
}

void LANShowAgent::stop() {
    assert(!strand_.running_in_this_thread() && !pairingStrand_.running_in_this_thread() &&
           "stop() waits for the strands and cannot run on them");
    std::lock_guard lock{lifecycleMutex_};
    auto listener = listener_;
    // The door first: a connection that paired before it closed is on its way to the strand and
    // is closed there with the others.
    std::promise<void> doorClosed;
    asio::post(pairingStrand_, [this, &listener, &doorClosed] {
        if (listener) {
            listener->cancelled = true;
            std::error_code ignored;
            listener->acceptor.close(ignored);
            listener->retryTimer.cancel();
        }
        door_.dismissAll();
        doorClosed.set_value();
    });
    doorClosed.get_future().wait();
    std::promise<void> done;
    asio::post(strand_, [this, &done] {
        playback_.cancelCues();
        closeAllConnections();
        done.set_value();
    });
    done.get_future().wait();
    if (!listener) {
        report(ServiceStatus::stopped());
        return;
    }
    listener->advertiser->withdraw();
    listener_.reset();
    report(ServiceStatus::stopped());
    // The cancelled listener reports back from its strand. Waiting for it keeps the two reports in
    // order and keeps this agent from reporting anything after stop() returned, when a new agent may
    // already be reporting to the same receiver.
    std::promise<void> reported;
    asio::post(pairingStrand_, [this, &reported] {
        report(ServiceStatus::stopped());
        reported.set_value();
    });
    reported.get_future().wait();
}

void LANShowAgent::beginListening(const std::shared_ptr<Listener>& listener) {
    if (listener->cancelled) return;
    report(ServiceStatus::ready(listener->port));
    acceptNext(listener);
}

void LANShowAgent::acceptNext(const std::shared_ptr<Listener>& listener) {
    const auto accepted = [weak = weak_from_this(), listener](std::error_code error, tcp::socket socket) {
        if (auto self = weak.lock()) self->onAccepted(listener, error, std::move(socket));
    };
    listener->acceptor.async_accept(pairingStrand_, asio::bind_executor(pairingStrand_, accepted));
}

void LANShowAgent::onAccepted(const std::shared_ptr<Listener>& listener, std::error_code error, tcp::socket socket) {
    // stop() reports the cancellation itself; a connection that arrived meanwhile is closed.
    if (listener->cancelled) return;
    if (error) {
        switch (classifyAcceptFailure(error)) {
        case AcceptFailure::retryNow: acceptNext(listener); return;
        case AcceptFailure::retryLater:
            // Accepting at once would fail again in a tight loop until a descriptor frees up.
            listener->retryTimer.expires_after(timing_.acceptRetryDelay);
            listener->retryTimer.async_wait(
                asio::bind_executor(pairingStrand_, [weak = weak_from_this(), listener](std::error_code) {
                    if (auto self = weak.lock()) self->onAccepted(listener, {}, tcp::socket{self->pairingStrand_});
                }));
            return;
        case AcceptFailure::fatal:
            // The listener stays as it is until stop(); peers are no longer told about it.
            listener->advertiser->withdraw();
            report(ServiceStatus::failed(
                "Lähiverkon kuuntelija pysähtyi: " + describeSystemError(error, ErrorSubject::network) + "."));
            return;
        }
    }
    if (socket.is_open()) door_.accept(std::move(socket));
    acceptNext(listener);
}

void LANShowAgent::adoptPaired(tcp::socket::protocol_type protocol, tcp::socket::native_handle_type handle,
                               std::string leftover) {
    std::error_code error;
    tcp::socket socket{strand_};
    socket.assign(protocol, handle, error);
    if (error) {
        ::close(handle);
        --pairedSlots_;
        return;
    }
    // A peer's small lines must not wait for the acknowledgement of the one before.
    socket.set_option(tcp::no_delay(true), error);
    watchForVanishing(socket, timing_);
    auto connection = std::make_shared<PeerConnection>(
        Uuid::random(), std::move(socket), strand_, ownerLink(), timing_.drainDeadline,
        [this](PeerConnection& peer, LANMessage message) { this->handle(peer, std::move(message)); },
        [this](PeerConnection& peer) { forget(peer); });
    activeConnections_.emplace(connection->id(), connection);
    // Lines that came with the hello are handled before anything more is read.
    connection->start(std::move(leftover));
}

void LANShowAgent::handle(PeerConnection& peer, LANMessage message) {
    const auto found = activeConnections_.find(peer.id());
    if (found == activeConnections_.end()) return;
    const auto& connection = found->second;
    if (const auto* subscription = std::get_if<LANAgentSubscription>(&message)) {
        handleSubscription(connection, *subscription);
    } else if (const auto* envelope = std::get_if<ShowStateEnvelope>(&message)) {
        handleShowState(connection, *envelope);
    } else if (const auto* applied = std::get_if<TolvAppliedAcknowledgement>(&message)) {
        // However fast they come, the sender is read on: its "show.state" lines are among them.
        broadcast(*applied, tolvConnections_, Pace::unlessLagging);
    }
    // A hello on a paired connection changes nothing.
}

void LANShowAgent::handleSubscription(const ConnectionPointer& connection, const LANAgentSubscription& subscription) {
    if (subscription.type != "agent.subscribe" || subscription.protocolVersion != protocolVersion) return;
    const auto adapter = lowercased(subscription.adapter);
    if (adapter == "vask") {
        vaskConnections_.insert_or_assign(connection->id(), connection);
        send(VaskAgentReady{showID_}, connection);
        send(playback_.snapshot(), connection);
    } else if (adapter == "tolv") {
        tolvConnections_.insert_or_assign(connection->id(), connection);
        send(TolvAgentReady{showID_}, connection);
        if (const auto current = relay_.forNewSubscriber(moment())) send(*current, connection);
    }
    reportPeers();
}

void LANShowAgent::reportPeers() {
    const LANPairedPeers peers{tolvConnections_.size(), vaskConnections_.size()};
    if (peers == reportedPeers_) return;
    reportedPeers_ = peers;
    if (onPeers_) onPeers_(peers);
}

void LANShowAgent::handleShowState(const ConnectionPointer& connection, const ShowStateEnvelope& envelope) {
    if (!envelope.showID || *envelope.showID != showID_) {
        send(ShowStateAcknowledgement{commandIDFor(envelope), false, 0}, connection);
        return;
    }
    if (onEnvelope_) onEnvelope_(envelope, makeReply(connection, envelope));
}

ShowStateReply LANShowAgent::makeReply(const ConnectionPointer& connection, const ShowStateEnvelope& envelope) {
    connection->holdReading(envelope.sourceDeviceID);
    auto pending = std::make_shared<PendingReply>(weak_from_this(), connection, commandIDFor(envelope));
    return [pending](bool accepted, std::int64_t serverRevision) {
        pending->answer(ShowStateAcknowledgement{pending->commandID, accepted, serverRevision});
    };
}

bool LANShowAgent::newerStateInHand(const std::string& sourceDeviceID) const {
    return std::any_of(activeConnections_.begin(), activeConnections_.end(),
                       [&](const auto& member) { return member.second->holdsStateFrom(sourceDeviceID); });
}

void LANShowAgent::forget(const PeerConnection& connection) {
    const auto id = connection.id();
    if (activeConnections_.erase(id) > 0) --pairedSlots_;
    vaskConnections_.erase(id);
    tolvConnections_.erase(id);
    reportPeers();
}

void LANShowAgent::closeAllConnections() {
    pairedSlots_ -= activeConnections_.size();
    for (auto* group : {&vaskConnections_, &tolvConnections_, &activeConnections_}) {
        for (const auto& [id, connection] : *group) connection->close();
        group->clear();
    }
    reportPeers();
}

void LANShowAgent::publishAccepted(ShowStateEnvelope envelope) {
    asio::post(strand_, [weak = weak_from_this(), envelope = std::move(envelope)] {
        const auto self = weak.lock();
        if (!self) return;
        const auto anchored = self->relay_.accept(envelope, self->moment());
        self->broadcast(anchored, self->tolvConnections_);
        self->playback_.apply(anchored, !self->newerStateInHand(envelope.sourceDeviceID));
    });
}

ShowStateEnvelope LANShowAgent::envelopeAnchoredToLocalClock(const ShowStateEnvelope& envelope, Time receivedAt) {
    return TolvStateRelay::anchoredToLocalClock(envelope, receivedAt);
}

namespace {

// None when the message cannot be written: then it is not sent.
template <class Message>
std::shared_ptr<const std::string> sharedLine(const Message& message) {
    try {
        return std::make_shared<const std::string>(encodeLine(message));
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace

template <class Message>
void LANShowAgent::send(const Message& message, const ConnectionPointer& connection) {
    if (!connection->isOpen()) return;
    if (auto line = sharedLine(message)) connection->send(std::move(line));
}

template <class Message>
void LANShowAgent::broadcast(const Message& message, const ConnectionMap& group, Pace pace) {
    const auto line = sharedLine(message);
    if (!line) return;
    // A send may close a member that stopped reading, and with it change the group.
    const ConnectionMap members = group;
    for (const auto& [id, connection] : members) connection->send(line, pace);
}

} // namespace vorne
