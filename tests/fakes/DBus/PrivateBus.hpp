#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace vorne::testing {

// A message bus of its own (a dbus-daemon with the session policy), for the life of the object.
// The D-Bus libraries read a bus address once per process: point DBUS_SESSION_BUS_ADDRESS or
// DBUS_SYSTEM_BUS_ADDRESS at address() before the process first speaks to that bus.
class PrivateBus {
public:
    // `environment` is the daemon's; the bus needs nothing of it.
    explicit PrivateBus(const std::vector<std::string>& environment = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

    // Waits up to five seconds for `name` to have an owner on this bus.
    bool waitForOwner(const char* name) const;

private:
    pid_t daemon_ = -1;
    std::string address_;
};

// Owns `name` on the bus at `address` and never answers a call: every method call to it waits for
// the caller's own time-out, as with a service that hangs.
class SilentNameOwner {
public:
    SilentNameOwner(const std::string& address, const char* name);
    ~SilentNameOwner();
    SilentNameOwner(const SilentNameOwner&) = delete;
    SilentNameOwner& operator=(const SilentNameOwner&) = delete;

private:
    GDBusConnection* connection_ = nullptr;
};

// Starts a program with `environment` (standard output and error to /dev/null, or standard output
// to `out`) and ends it with SIGTERM.
pid_t spawnProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int in,
                   int out);
void stopProgram(pid_t pid);

} // namespace vorne::testing
