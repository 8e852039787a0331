#include "app/CredentialsVault.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace vorne {

namespace {

constexpr const char* contentType = "application/json";

struct GDeleter {
    void operator()(GError* error) const { g_error_free(error); }
    void operator()(SecretValue* value) const { secret_value_unref(value); }
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
    void operator()(SecretService* service) const { g_object_unref(service); }
    void operator()(SecretCollection* collection) const { g_object_unref(collection); }
};

using ErrorPtr = std::unique_ptr<GError, GDeleter>;
using ValuePtr = std::unique_ptr<SecretValue, GDeleter>;
using TablePtr = std::unique_ptr<GHashTable, GDeleter>;
using ServicePtr = std::unique_ptr<SecretService, GDeleter>;
using CollectionPtr = std::unique_ptr<SecretCollection, GDeleter>;

// A lookup or a clear on a locked keyring looks just like a missing item, and a failed unlock
// prompt can surface as any D-Bus error, so the lock state is asked for separately.
bool defaultCollectionLocked(SecretService* service) {
    GError* raw = nullptr;
    CollectionPtr collection{secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                              nullptr, &raw)};
    ErrorPtr error{raw};
    return collection && secret_collection_get_locked(collection.get());
}

bool serviceUnreachable(const GError* error) {
    if (error->domain == G_IO_ERROR) return true; // no session bus to speak to
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND: return true;
    default: return false;
    }
}

std::int32_t statusOf(const GError* error, SecretService* service) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return CredentialsVault::statusLocked;
    if (service != nullptr && defaultCollectionLocked(service)) return CredentialsVault::statusLocked;
    if (serviceUnreachable(error)) return CredentialsVault::statusNoSecretService;
    return CredentialsVault::statusRefused;
}

// The item query: the two attributes, with no schema name of their own.
TablePtr itemQuery(const std::string& service, const std::string& account) {
    TablePtr attributes{g_hash_table_new(g_str_hash, g_str_equal)};
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return attributes;
}

ServicePtr openService() {
    GError* raw = nullptr;
    // A proxy of its own for every call, so that a restarted service is found again.
    ServicePtr service{secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw)};
    ErrorPtr error{raw};
    if (error) throw CredentialsVaultError::keychain(statusOf(error.get(), nullptr));
    if (!service) throw CredentialsVaultError::keychain(CredentialsVault::statusNoSecretService);
    return service;
}

} // namespace

StoredVorneCredentials JsonCoding<StoredVorneCredentials>::decode(const JsonReader& r) {
    return {r.get<std::string>("token"), r.get<std::string>("tokenExpiresAt")};
}

OrderedJson JsonCoding<StoredVorneCredentials>::encode(const StoredVorneCredentials& v) {
    OrderedJson out = OrderedJson::object();
    out["token"] = v.token;
    out["tokenExpiresAt"] = v.tokenExpiresAt;
    return out;
}

CredentialsVaultError::CredentialsVaultError(Kind kind, std::int32_t status, const std::string& text)
    : std::runtime_error(text), kind_(kind), status_(status) {}

CredentialsVaultError CredentialsVaultError::keychain(std::int32_t status) {
    return {Kind::keychain, status, "Mac-avainnipun käsittely epäonnistui (" + std::to_string(status) + ")."};
}

CredentialsVaultError CredentialsVaultError::unexpectedData() {
    return {Kind::unexpectedData, 0, "VORNE-tunnisteen muoto ei ole kelvollinen."};
}

CredentialsVault::CredentialsVault() : CredentialsVault(defaultService, defaultAccount) {}

CredentialsVault::CredentialsVault(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

std::optional<StoredVorneCredentials> CredentialsVault::load() const {
    const auto service = openService();
    const auto query = itemQuery(service_, account_);
    GError* raw = nullptr;
    ValuePtr value{secret_service_lookup_sync(service.get(), nullptr, query.get(), nullptr, &raw)};
    ErrorPtr error{raw};
    if (error) throw CredentialsVaultError::keychain(statusOf(error.get(), service.get()));
    if (!value) {
        if (defaultCollectionLocked(service.get())) throw CredentialsVaultError::keychain(statusLocked);
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    if (data == nullptr) throw CredentialsVaultError::unexpectedData();
    return decodeJson<StoredVorneCredentials>(std::string_view{data, length});
}

void CredentialsVault::save(const StoredVorneCredentials& credentials) const {
    const std::string data = writeCompact(toJson(credentials));
    const auto service = openService();
    const auto query = itemQuery(service_, account_);
    ValuePtr value{secret_value_new(data.data(), static_cast<gssize>(data.size()), contentType)};
    GError* raw = nullptr;
    // Storing with the same attributes replaces the item's secret, or adds the item.
    const bool stored = secret_service_store_sync(service.get(), nullptr, query.get(), SECRET_COLLECTION_DEFAULT, "",
                                                  value.get(), nullptr, &raw);
    ErrorPtr error{raw};
    if (error) throw CredentialsVaultError::keychain(statusOf(error.get(), service.get()));
    if (!stored) throw CredentialsVaultError::keychain(statusRefused);
}

void CredentialsVault::remove() const {
    const auto service = openService();
    const auto query = itemQuery(service_, account_);
    GError* raw = nullptr;
    const bool removed = secret_service_clear_sync(service.get(), nullptr, query.get(), nullptr, &raw);
    ErrorPtr error{raw};
    if (error) throw CredentialsVaultError::keychain(statusOf(error.get(), service.get()));
    if (!removed && defaultCollectionLocked(service.get())) throw CredentialsVaultError::keychain(statusLocked);
}

} // namespace vorne
