#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vorne {

class UserDefaults;

// The key under which the LAN pairing code persists in the user defaults.
inline constexpr const char* pairingTokenDefaultsKey = "fi.velmor.bravik-gignet.pairing-token.v1";

// The LAN link's pairing code, kept in the user defaults across launches.
class PairingCode {
public:
    // A code handed out, and the notice to show when it could not be written: it still serves this
    // run, but the next launch makes a new one and every peer has to pair again.
    struct Issued {
        std::string code;
        std::optional<std::string> saveFailure;
    };

    explicit PairingCode(std::shared_ptr<UserDefaults> defaults);

    // The stored code when it is a valid one, else a new one, stored.
    Issued persistent();
    // Always a new code, stored.
    Issued rotated();

private:
    std::shared_ptr<UserDefaults> defaults_;
};

} // namespace vorne
