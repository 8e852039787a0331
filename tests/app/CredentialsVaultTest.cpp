/*
 * Tests the vault that keeps one token record per service and account in the session's Secret
 * Service, stored as a JSON string. Most tests give the fixture a random account and remove its
 * item in TearDown. The SecretServiceTools helpers read, write and count raw items to check what
 * the vault writes. The error tests check the Finnish text chosen by status. The service tests run
 * in death-test child processes that point the D-Bus session address elsewhere before the vault
 * first connects.
 */
#include "app/CredentialsVault.hpp"

#include "fakes/SecretService/SecretServiceTools.hpp"
#include "support/Uuid.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vorne {
namespace {

constexpr const char* testService = "fi.velmor.vorne.tests";

// Every test keeps an item of its own, so that tests running side by side never meet.
class CredentialsVaultTest : public ::testing::Test {
protected:
    // TearDown runs even after a failed assertion, and remove on a missing item does not throw, so
    // cleanup is always possible.
    void TearDown() override { vault.remove(); }

    std::string account = "account-" + Uuid::random().text();
    CredentialsVault vault{testService, account};
};

TEST_F(CredentialsVaultTest, SavesReplacesLoadsAndRemovesTheOneItem) {
    EXPECT_EQ(vault.load(), std::nullopt);

    vault.save({"first-token", "2026-12-31T23:59:59Z"});
    EXPECT_EQ(vault.load(), (StoredVorneCredentials{"first-token", "2026-12-31T23:59:59Z"}));
    vault.save({"second-token", "later"});
    EXPECT_EQ(vault.load(), (StoredVorneCredentials{"second-token", "later"}));
    // Saving twice replaces the item instead of adding a second one.
    EXPECT_EQ(testing::countSecretItems(testService, account), 1);
    // The record is stored as JSON with the keys token and tokenExpiresAt.
    EXPECT_EQ(testing::lookupRawSecret(testService, account), R"({"token":"second-token","tokenExpiresAt":"later"})");

    vault.remove();
    EXPECT_EQ(vault.load(), std::nullopt);
    EXPECT_EQ(testing::countSecretItems(testService, account), 0);
    // Removing an item that is already gone is not an error.
    EXPECT_NO_THROW(vault.remove());
}

TEST_F(CredentialsVaultTest, ReadsStoredDataAsTheRecordOrFailsAsTheDecoder) {
    // Key order and extra fields don't matter when loading; only token and tokenExpiresAt are
    // read.
    testing::storeRawSecret(testService, account, R"({"tokenExpiresAt":"e","extra":[1],"token":"t"})");
    EXPECT_EQ(vault.load(), (StoredVorneCredentials{"t", "e"}));

    // Empty data, non-JSON, an array, a missing field and a wrongly typed field all throw the
    // decoder's DecodingError rather than a vault error.
    for (const char* data : {"", "not json", "[]", R"({"token":"t"})", R"({"token":1,"tokenExpiresAt":"e"})"}) {
        SCOPED_TRACE(data);
        testing::storeRawSecret(testService, account, data);
        EXPECT_THROW(vault.load(), DecodingError);
    }
}

TEST_F(CredentialsVaultTest, TheApplicationAddressesItsOwnItem) {
    // A default-constructed vault addresses the application's fixed service and account.
    const CredentialsVault application;
    EXPECT_EQ(application.service(), "fi.velmor.vorne");
    EXPECT_EQ(application.account(), "spqdrc-tittm-fytwual-l5");
}

TEST(CredentialsVaultError, DescriptionsNameTheServicesReasonInFinnish) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {CredentialsVault::statusLocked, "Avainnipun käsittely epäonnistui: avainnippu on lukittu."},
        {CredentialsVault::statusNoSecretService,
         "Avainnipun käsittely epäonnistui: Secret Service -palvelu ei ole käytettävissä."},
        {CredentialsVault::statusRefused, "Avainnipun käsittely epäonnistui: Secret Service torjui pyynnön."},
        {7, "Avainnipun käsittely epäonnistui: Secret Service torjui pyynnön."},
    };
    for (const auto& [status, text] : cases)
        EXPECT_STREQ(CredentialsVaultError::keychain(status).what(), text) << status;
    // The raw status is kept as given, even a negative one.
    EXPECT_EQ(CredentialsVaultError::keychain(-25291).status(), -25291);
    EXPECT_EQ(CredentialsVaultError::unexpectedData().kind(), CredentialsVaultError::Kind::unexpectedData);
    EXPECT_STREQ(CredentialsVaultError::unexpectedData().what(), "VORNE-tunnisteen muoto ei ole kelvollinen.");
}

// Both run in a child process of their own: GLib keeps the first session bus a process reaches.
class CredentialsVaultServiceTest : public ::testing::Test {
protected:
    // The threadsafe style re-runs the test binary for each death test, so every child starts
    // before any session bus has been reached.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Prints the vault's error and gives the exit code of the child: 0 for a keychain status.
int reportVaultError(const CredentialsVault& vault, const char* operation) {
    try {
        if (std::string{operation} == "load") vault.load();
        if (std::string{operation} == "save") vault.save({"secret-token", "x"});
        if (std::string{operation} == "remove") vault.remove();
    } catch (const CredentialsVaultError& error) {
        std::fprintf(stderr, "%s: %s\n", operation, error.what());
        // Exit code 0 only for an error that carries a nonzero status, 2 for an error without one
        // and 1 when nothing was thrown; EXPECT_EXIT expects 0.
        return error.status() == 0 ? 2 : 0;
    }
    std::fprintf(stderr, "%s: no error\n", operation);
    return 1;
}

[[noreturn]] void withoutSecretService(const char* operation) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorne-bus", 1);
    std::exit(reportVaultError(CredentialsVault{testService, "nobody"}, operation));
}

// The item exists, but its keyring is locked and no one can answer the unlock prompt.
[[noreturn]] void withLockedKeyring(const char* operation) {
    int code = 3;
    {
        testing::PrivateSecretService keyring;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
        const CredentialsVault vault{testService, "locked"};
        // The item is saved while the collection is still unlocked, so the later call meets a
        // locked keyring holding an existing item.
        vault.save(StoredVorneCredentials{"secret-token", "x"});
        testing::lockDefaultCollection();
        code = reportVaultError(vault, operation);
    }
    std::exit(code);
}

TEST_F(CredentialsVaultServiceTest, WithoutASecretServiceEveryCallFailsWithItsStatus) {
    for (const char* operation : {"load", "save", "remove"}) {
        EXPECT_EXIT(withoutSecretService(operation), ::testing::ExitedWithCode(0),
                    "Avainnipun käsittely epäonnistui: Secret Service -palvelu ei ole käytettävissä\\.")
            << operation;
    }
}

TEST_F(CredentialsVaultServiceTest, ALockedKeyringIsNeverTakenForAMissingItem) {
    for (const char* operation : {"load", "save", "remove"}) {
        EXPECT_EXIT(withLockedKeyring(operation), ::testing::ExitedWithCode(0),
                    "Avainnipun käsittely epäonnistui: avainnippu on lukittu\\.")
            << operation;
    }
}

} // namespace
} // namespace vorne
