#include "lanagent/AvahiServiceAdvertiser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <mutex>
#include <utility>

namespace vorne {

// Every member but the withdraw flag is touched only on the poll thread, or while that thread is
// not running (before it starts and after it has been stopped).
struct AvahiServiceAdvertiser::State {
    std::string name;
    std::string type;
    std::uint16_t port = 0;
    std::chrono::milliseconds retryDelay{};

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiTimeout* reconnectTimer = nullptr;

    std::mutex withdrawMutex;
    bool withdrawn = false;

    const AvahiPoll* api() const { return avahi_threaded_poll_get(poll); }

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
            const int result = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                             AvahiPublishFlags{}, name.c_str(), type.c_str(),
                                                             nullptr, nullptr, port, nullptr);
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
        self->connect();
    }

    static void onClientState(AvahiClient* c, AvahiClientState clientState, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        switch (clientState) {
        case AVAHI_CLIENT_S_RUNNING:
            self->publish(c);
            break;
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
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    static void onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState groupState, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (groupState == AVAHI_ENTRY_GROUP_COLLISION) {
            // Another host on the network holds the name.
            self->takeAlternativeName();
            self->group = g;
            self->publish(avahi_entry_group_get_client(g));
        }
    }
};

AvahiServiceAdvertiser::AvahiServiceAdvertiser(std::string name, std::string type, std::uint16_t port,
                                               std::chrono::milliseconds retryDelay)
    : state_(std::make_unique<State>()) {
    state_->name = std::move(name);
    state_->type = std::move(type);
    state_->port = port;
    state_->retryDelay = retryDelay;
    state_->poll = avahi_threaded_poll_new();
    if (!state_->poll) return;
    // The first connection is made on the poll thread too, so the caller never waits on D-Bus.
    state_->armReconnect(std::chrono::milliseconds{0});
    if (avahi_threaded_poll_start(state_->poll) < 0) {
        state_->api()->timeout_free(state_->reconnectTimer);
        state_->reconnectTimer = nullptr;
        avahi_threaded_poll_free(state_->poll);
        state_->poll = nullptr;
    }
}

AvahiServiceAdvertiser::~AvahiServiceAdvertiser() { withdraw(); }

void AvahiServiceAdvertiser::withdraw() {
    std::lock_guard lock{state_->withdrawMutex};
    if (state_->withdrawn) return;
    state_->withdrawn = true;
    if (!state_->poll) return;
    avahi_threaded_poll_stop(state_->poll);
    if (state_->reconnectTimer) {
        state_->api()->timeout_free(state_->reconnectTimer);
        state_->reconnectTimer = nullptr;
    }
    // Freeing the group asks the daemon to remove the service at once.
    state_->dropClient();
    avahi_threaded_poll_free(state_->poll);
    state_->poll = nullptr;
}

} // namespace vorne
