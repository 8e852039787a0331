#include "lanagent/AvahiServiceAdvertiser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/timeval.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace vorne {

namespace {

// The entries of every advertiser of the process that are still being withdrawn. A new advertiser
// publishes only once they are gone, so a link started again never meets its own old name and
// becomes "Name #2". Never destroyed: a withdrawal may still run while the process exits.
class PendingWithdrawals {
public:
    static PendingWithdrawals& shared() {
        static auto* pending = new PendingWithdrawals;
        return *pending;
    }

    void begin() {
        std::lock_guard lock{mutex_};
        ++count_;
    }

    void end() {
        {
            std::lock_guard lock{mutex_};
            --count_;
        }
        changed_.notify_all();
    }

    // Returns early when `giveUp` turns true; whoever sets it calls wake() to be heard.
    void waitUntilNone(const std::atomic<bool>& giveUp) {
        std::unique_lock lock{mutex_};
        changed_.wait(lock, [&] { return count_ == 0 || giveUp.load(); });
    }

    void waitFor(const std::atomic<bool>& flag) {
        std::unique_lock lock{mutex_};
        changed_.wait(lock, [&] { return flag.load(); });
    }

    void wake() {
        { std::lock_guard lock{mutex_}; }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

} // namespace

// Every member but the two flags and the poll's wake-up is touched only on the advertiser's thread.
// The thread owns the state with the advertiser, so a withdrawal that waits on a daemon that never
// answers outlives the advertiser without holding up whoever dropped it.
struct AvahiServiceAdvertiser::State {
    std::string name;
    std::string type;
    std::uint16_t port = 0;
    std::chrono::milliseconds retryDelay{};
    EstablishedHandler onEstablished;

    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiTimeout* reconnectTimer = nullptr;

    std::atomic<bool> withdrawCalled = false;
    std::atomic<bool> withdrawRequested = false;

    ~State() {
        if (poll) avahi_simple_poll_free(poll);
    }

    const AvahiPoll* api() const { return avahi_simple_poll_get(poll); }

    void run() {
        PendingWithdrawals::shared().waitUntilNone(withdrawRequested);
        // The first connection is made here too, so the caller never waits on D-Bus.
        if (!withdrawRequested) connect();
        while (!withdrawRequested) {
            if (avahi_simple_poll_iterate(poll, -1) != 0) PendingWithdrawals::shared().waitFor(withdrawRequested);
        }
        // Freeing the group asks the daemon to remove the service at once; the daemon may take its
        // time to answer, on this thread only.
        if (reconnectTimer) {
            api()->timeout_free(reconnectTimer);
            reconnectTimer = nullptr;
        }
        dropClient();
        PendingWithdrawals::shared().end();
    }

    void armReconnect(std::chrono::milliseconds delay) {
        timeval when{};
        avahi_elapse_time(&when, static_cast<unsigned>(delay.count()), 0);
        if (reconnectTimer) {
            api()->timeout_update(reconnectTimer, &when);
        } else {
            reconnectTimer = api()->timeout_new(api(), &when, &State::onReconnectTimer, this);
        }
    }

    void disarmReconnect() {
        if (reconnectTimer) api()->timeout_update(reconnectTimer, nullptr);
    }

    void dropClient() {
        // The group belongs to the client and goes first.
        if (group) {
            avahi_entry_group_free(group);
            group = nullptr;
        }
        if (client) {
            avahi_client_free(client);
            client = nullptr;
        }
    }

    void connect() {
        int error = 0;
        // With NO_FAIL a client on a bus without the daemon waits for it; only a missing bus gives
        // no client at all, and then we try again later.
        AvahiClient* made = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &State::onClientState, this, &error);
        if (!made) {
            client = nullptr;
            armReconnect(retryDelay);
            return;
        }
        client = made;
    }

    void takeAlternativeName() {
        char* alternative = avahi_alternative_service_name(name.c_str());
        if (alternative) {
            name = alternative;
            avahi_free(alternative);
        }
    }

    void publish(AvahiClient* owner) {
        if (!group) {
            group = avahi_entry_group_new(owner, &State::onGroupState, this);
            if (!group) return;
        }
        avahi_entry_group_reset(group);
        for (;;) {
            // No TXT strings: the service carries no TXT data of its own.
            const int result =
                avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{},
                                              name.c_str(), type.c_str(), nullptr, nullptr, port, nullptr);
            if (result == AVAHI_ERR_COLLISION) {
                // Another client of this daemon holds the name.
                takeAlternativeName();
                avahi_entry_group_reset(group);
                continue;
            }
            if (result < 0) return;
            avahi_entry_group_commit(group);
            return;
        }
    }

    static void onReconnectTimer(AvahiTimeout*, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        self->disarmReconnect();
        self->dropClient();
        if (!self->withdrawRequested) self->connect();
    }

    static void onClientState(AvahiClient* c, AvahiClientState clientState, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        switch (clientState) {
        case AVAHI_CLIENT_S_RUNNING: self->publish(c); break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being (re)established; the service follows once the server runs.
            if (self->group) avahi_entry_group_reset(self->group);
            break;
        case AVAHI_CLIENT_FAILURE:
            // The daemon or the bus went away. This client cannot recover; a new one is made outside
            // this callback and waits for the daemon to return.
            self->armReconnect(std::chrono::milliseconds{0});
            break;
        case AVAHI_CLIENT_CONNECTING: break;
        }
    }

    static void onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState groupState, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (groupState == AVAHI_ENTRY_GROUP_ESTABLISHED && self->onEstablished) self->onEstablished(self->name);
        if (groupState == AVAHI_ENTRY_GROUP_COLLISION) {
            // Another host on the network holds the name.
            self->takeAlternativeName();
            self->group = g;
            self->publish(avahi_entry_group_get_client(g));
        }
    }
};

AvahiServiceAdvertiser::AvahiServiceAdvertiser(std::string name, std::string type, std::uint16_t port,
                                               std::chrono::milliseconds retryDelay, EstablishedHandler onEstablished)
    : state_(std::make_shared<State>()) {
    state_->onEstablished = std::move(onEstablished);
    state_->name = std::move(name);
    state_->type = std::move(type);
    state_->port = port;
    state_->retryDelay = retryDelay;
    state_->poll = avahi_simple_poll_new();
    if (!state_->poll) return;
    std::thread{[state = state_] { state->run(); }}.detach();
}

AvahiServiceAdvertiser::~AvahiServiceAdvertiser() { withdraw(); }

void AvahiServiceAdvertiser::withdraw() {
    if (!state_->poll || state_->withdrawCalled.exchange(true)) return;
    // Counted before this returns, so an advertiser made next waits for this entry to go.
    PendingWithdrawals::shared().begin();
    state_->withdrawRequested = true;
    avahi_simple_poll_wakeup(state_->poll);
    PendingWithdrawals::shared().wake();
}

} // namespace vorne
