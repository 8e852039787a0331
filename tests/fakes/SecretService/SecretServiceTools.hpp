#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vorne::testing {

class PrivateBus;

// Direct access to the session's Secret Service, past the code under test. Items are addressed
// by the attributes service and account alone. Each throws std::runtime_error when the service
// fails.
void storeRawSecret(const std::string& service, const std::string& account, const std::string& bytes);
std::optional<std::string> lookupRawSecret(const std::string& service, const std::string& account);
int countSecretItems(const std::string& service, const std::string& account);
void lockDefaultCollection();

// A session bus of its own with an unlocked gnome-keyring on it, for the life of the object, so
// that a test can lock a keyring without disturbing any other. Point DBUS_SESSION_BUS_ADDRESS at
// address() before the process first speaks to a session bus (GLib keeps the first one).
class PrivateSecretService {
public:
    PrivateSecretService();
    ~PrivateSecretService();
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    const std::string& address() const { return address_; }

private:
    void start();

    std::filesystem::path folder_;
    std::string address_;
    std::unique_ptr<PrivateBus> bus_;
    pid_t keyring_ = -1;
};

} // namespace vorne::testing
