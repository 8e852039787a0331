#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vorne {

// Publishes one DNS-SD service through the Avahi daemon for as long as the object lives or until
// withdraw(). The daemon is optional: without it the advertiser keeps waiting and publishes once
// the daemon appears, and it publishes again after the daemon went away and came back. A name that
// another host or client already holds is replaced by the daemon's alternative name ("Name #2").
// Nothing here ever fails the caller.
class AvahiServiceAdvertiser {
public:
    // How long to wait before trying again when not even the system bus can be reached.
    static constexpr std::chrono::milliseconds reconnectDelay{2000};

    // Told the name the network knows the service by, each time the daemon has established it
    // (again after a collision); called on the advertiser's own thread, also after withdraw().
    using EstablishedHandler = std::function<void(const std::string& name)>;

    AvahiServiceAdvertiser(std::string name, std::string type, std::uint16_t port,
                           std::chrono::milliseconds retryDelay = reconnectDelay,
                           EstablishedHandler onEstablished = {});
    ~AvahiServiceAdvertiser();

    AvahiServiceAdvertiser(const AvahiServiceAdvertiser&) = delete;
    AvahiServiceAdvertiser& operator=(const AvahiServiceAdvertiser&) = delete;

    // Removes the service from the network and ends the advertiser's thread, on that thread: returns at
    // once, also when the daemon does not answer. An advertiser made afterwards in this process
    // publishes only once this entry is gone. Safe to call more than once and from any thread.
    void withdraw();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace vorne
