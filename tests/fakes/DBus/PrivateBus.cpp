/*
 * Starts a private dbus-daemon and reads the address it prints through a pipe. It also gives tests
 * helpers to spawn and stop other programs, to wait until a bus name has an owner, and to hold a
 * name without ever answering. PrivateBus owns the daemon process and ends it with SIGTERM on
 * destruction. SilentNameOwner owns one GDBus connection whose filter discards incoming method
 * calls. Each use opens its own connection through connectTo, which throws when the address cannot
 * be reached.
 */
#include "fakes/DBus/PrivateBus.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace vorne::testing {

namespace {

// Authenticates as a client and registers with the bus, so calls to org.freedesktop.DBus work at
// once; the caller owns the returned reference.
GDBusConnection* connectTo(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        const std::string text = error ? error->message : "";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot reach the private bus: " + text);
    }
    return bus;
}

bool nameHasOwner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    // A failed or timed-out call (1000 ms) counts as not owned, so waitForOwner simply asks again.
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Runs on the connection's own worker thread. Dropping a call here keeps GDBus from answering it
// with "unknown method" itself.
GDBusMessage* dropMethodCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

} // namespace

pid_t spawnProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int in,
                   int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With a negative `in` the child inherits standard input. Output is opened on /dev/null first
    // and replaced by the dup2 only when `out` is given.
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The daemons must not hold on to the test's own pipes.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0], and the child sees only `environment`, not the
    // test's own variables.
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + arguments[0]);
    return pid;
}

void stopProgram(pid_t pid) {
    // Zero and negative pids never reach kill, where they would address groups of processes rather
    // than one child. waitpid then reaps the stopped child.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

PrivateBus::PrivateBus(const std::vector<std::string>& environment) {
    int addressPipe[2];
    // Close-on-exec, or the children would hold the other ends open themselves.
    if (::pipe2(addressPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    daemon_ =
        spawnProgram({"dbus-daemon", "--session", "--nofork", "--print-address"}, environment, -1, addressPipe[1]);
    ::close(addressPipe[1]);
    char buffer[512];
    std::string line;
    ssize_t got = 0;
    // The daemon prints its address and a newline. Reading stops at the first newline or at end of
    // file, and anything after the newline is discarded below.
    while (line.find('\n') == std::string::npos && (got = ::read(addressPipe[0], buffer, sizeof buffer)) > 0) {
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(addressPipe[0]);
    address_ = line.substr(0, line.find('\n'));
    if (address_.empty()) {
        stopProgram(daemon_);
        throw std::runtime_error("the private bus gave no address");
    }
}

PrivateBus::~PrivateBus() { stopProgram(daemon_); }

bool PrivateBus::waitForOwner(const char* name) const {
    GDBusConnection* bus = connectTo(address_);
    bool up = false;
    // 200 tries with 25 ms sleeps between them bound the wait at about five seconds, plus the time
    // taken by the calls themselves.
    for (int i = 0; i < 200 && !up; ++i) {
        up = nameHasOwner(bus, name);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    g_object_unref(bus);
    return up;
}

SilentNameOwner::SilentNameOwner(const std::string& address, const char* name) : connection_(connectTo(address)) {
    g_dbus_connection_add_filter(connection_, &dropMethodCalls, nullptr, nullptr);
    // Asked for here, before the filter can drop anything of ours: the bus's reply is no call.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 result = 0;
    // A failed call leaves result at 0, which is treated like any outcome other than becoming the
    // primary owner.
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    // 1: the primary owner.
    if (result != 1) {
        g_object_unref(connection_);
        throw std::runtime_error(std::string{"cannot own "} + name);
    }
}

SilentNameOwner::~SilentNameOwner() {
    // Closing before the last unref makes the bus release the name at once.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

} // namespace vorne::testing
