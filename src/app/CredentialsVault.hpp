#pragma once

#include "support/Json.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vorne {

// The cloud session kept between runs: the sign-in token and its expiry text as the cloud gave it.
struct StoredVorneCredentials {
    std::string token;
    std::string tokenExpiresAt;

    friend bool operator==(const StoredVorneCredentials&, const StoredVorneCredentials&) = default;
};

template <>
struct JsonCoding<StoredVorneCredentials> {
    static StoredVorneCredentials decode(const JsonReader& r);
    static OrderedJson encode(const StoredVorneCredentials& v);
};

// Never carries the token or the service's own message: the text names the reason the status stands for.
class CredentialsVaultError : public std::runtime_error {
public:
    enum class Kind { keychain, unexpectedData };

    static CredentialsVaultError keychain(std::int32_t status);
    static CredentialsVaultError unexpectedData();

    Kind kind() const noexcept { return kind_; }
    // The status of a keychain failure; 0 otherwise.
    std::int32_t status() const noexcept { return status_; }

private:
    CredentialsVaultError(Kind kind, std::int32_t status, const std::string& text);

    Kind kind_;
    std::int32_t status_;
};

// Keeps the one cloud session in one item of the user's Secret Service (the login keyring),
// addressed by the attributes service and account and nothing else. Holds nothing in memory:
// every load reads the item anew. Each call waits for the service, at most `callTimeout`; a service
// that has not answered by then counts as missing. The async forms make the same calls one at a
// time on the vault's own thread, so that a service that hangs never holds up the caller's thread.
class CredentialsVault {
public:
    static constexpr const char* defaultService = "fi.velmor.vorne";
    static constexpr const char* defaultAccount = "spqdrc-tittm-fytwual-l5";
    // The D-Bus libraries' own time-out for a call.
    static constexpr std::chrono::milliseconds defaultCallTimeout{25000};

    // The vault's statuses. A locked keyring or a missing service is never "no such item".
    static constexpr std::int32_t statusSuccess = 0;
    static constexpr std::int32_t statusItemNotFound = -25300;
    static constexpr std::int32_t statusNoSecretService = -25291;
    static constexpr std::int32_t statusLocked = -25308;
    static constexpr std::int32_t statusRefused = -25293;

    CredentialsVault();
    // An item of its own, so that tests never touch the application's session.
    CredentialsVault(std::string service, std::string account,
                     std::chrono::milliseconds callTimeout = defaultCallTimeout);
    // Cuts short a call still waiting for the service.
    ~CredentialsVault();

    CredentialsVault(const CredentialsVault&) = delete;
    CredentialsVault& operator=(const CredentialsVault&) = delete;

    const std::string& service() const noexcept { return service_; }
    const std::string& account() const noexcept { return account_; }

    // Nothing when no item exists. Data that is no stored record throws the DecodingError.
    std::optional<StoredVorneCredentials> load() const;
    // Replaces the item's record, or adds the item.
    void save(const StoredVorneCredentials& credentials) const;
    // A missing item counts as removed.
    void remove() const;

    // The three calls above on the vault's thread; the caller resumes on its own executor, and an
    // error travels back through the co_await.
    asio::awaitable<std::optional<StoredVorneCredentials>> asyncLoad() const;
    asio::awaitable<void> asyncSave(StoredVorneCredentials credentials) const;
    asio::awaitable<void> asyncRemove() const;

private:
    struct Worker;

    std::string service_;
    std::string account_;
    std::unique_ptr<Worker> worker_;
};

} // namespace vorne
