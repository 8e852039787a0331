/*
 * Hands out the LAN pairing code. persistent() reuses the stored text when it is exactly 32
 * lower-case hex characters, and otherwise falls through to rotated(), which makes a fresh code
 * from a random UUID and stores it. A failed store does not fail the call: the code is returned
 * with the error as text for the caller to show.
 */
#include "app/PairingCode.hpp"

#include "app/UserDefaults.hpp"
#include "support/Uuid.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace vorne {

namespace {

// A pairing code is exactly 32 lower-case hexadecimal characters; nothing around them.
bool isValidPairingToken(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string newPairingToken() {
    std::string code;
    // Drops hyphens and lower-cases A to F, so a hyphenated 36-character UUID text yields 32
    // characters that pass isValidPairingToken.
    for (char c : Uuid::random().text()) {
        if (c == '-') continue;
        code.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return code;
}

} // namespace

PairingCode::PairingCode(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}

PairingCode::Issued PairingCode::persistent() {
    // A stored value that is missing, not a string or malformed is replaced by a new code.
    if (auto stored = defaults_->string(pairingTokenDefaultsKey); stored && isValidPairingToken(*stored)) {
        return {std::move(*stored), std::nullopt};
    }
    return rotated();
}

PairingCode::Issued PairingCode::rotated() {
    Issued issued{newPairingToken(), std::nullopt};
    // Only UserDefaultsError is caught. UserDefaults::set stores the value in memory before
    // writing, so a later persistent() in this run returns the same code.
    try {
        defaults_->set(pairingTokenDefaultsKey, issued.code);
    } catch (const UserDefaultsError& error) {
        issued.saveFailure = std::string{"Parituskoodia ei voitu tallentaa: "} + error.what();
    }
    return issued;
}

} // namespace vorne
