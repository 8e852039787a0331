/*
 * Reaches the Secret Service directly through libsecret. Each call opens its own connection,
 * addresses items by a service and account attribute table, and turns a GError into
 * std::runtime_error. PrivateSecretService gives a temporary folder as the home and runtime
 * directory to a private bus and to a gnome-keyring daemon on that bus. The daemon is unlocked
 * with a password fed through a pipe.
 */
#include "fakes/SecretService/SecretServiceTools.hpp"

#include "fakes/DBus/PrivateBus.hpp"

#include "support/Uuid.hpp"

#include <libsecret/secret.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace vorne::testing {

namespace {

// Frees the GError after copying its message, so callers hand over ownership; a null error still
// throws with the bare description.
[[noreturn]] void failWith(GError* error, const char* what) {
    std::string text = what;
    if (error != nullptr) {
        text += ": ";
        text += error->message;
        g_error_free(error);
    }
    throw std::runtime_error(text);
}

struct Attributes {
    Attributes(const std::string& service, const std::string& account)
        : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    GHashTable* table;
};

SecretService* openService() {
    GError* error = nullptr;
    // Opens a session and loads collections up front; the caller owns the returned reference.
    SecretService* service = secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr,
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
        &error);
    if (service == nullptr) failWith(error, "no secret service");
    return service;
}

} // namespace

void storeRawSecret(const std::string& service, const std::string& account, const std::string& bytes) {
    SecretService* secrets = openService();
    Attributes attributes{service, account};
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    GError* error = nullptr;
    const bool stored = secret_service_store_sync(secrets, nullptr, attributes.table, SECRET_COLLECTION_DEFAULT, "",
                                                  value, nullptr, &error);
    // Both references are dropped before the check, while error stays owned here for failWith.
    secret_value_unref(value);
    g_object_unref(secrets);
    if (!stored) failWith(error, "cannot store");
}

std::optional<std::string> lookupRawSecret(const std::string& service, const std::string& account) {
    SecretService* secrets = openService();
    Attributes attributes{service, account};
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(secrets, nullptr, attributes.table, nullptr, &error);
    g_object_unref(secrets);
    if (error != nullptr) failWith(error, "cannot look up");
    // No error and no value means that no item matches.
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string bytes{data, length};
    secret_value_unref(value);
    return bytes;
}

int countSecretItems(const std::string& service, const std::string& account) {
    SecretService* secrets = openService();
    Attributes attributes{service, account};
    GError* error = nullptr;
    GList* items = secret_service_search_sync(secrets, nullptr, attributes.table,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL), nullptr, &error);
    g_object_unref(secrets);
    if (error != nullptr) failWith(error, "cannot search");
    const int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return count;
}

void lockDefaultCollection() {
    SecretService* secrets = openService();
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (collection == nullptr) {
        g_object_unref(secrets);
        failWith(error, "no default collection");
    }
    // The lock call takes a list. The one-node list is freed without dropping collection, which is
    // released on its own.
    GList* objects = g_list_append(nullptr, collection);
    const int locked = secret_service_lock_sync(secrets, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    const bool nowLocked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    g_object_unref(secrets);
    // Success needs exactly one object reported locked, and the collection itself reading locked
    // afterwards.
    if (locked != 1 || !nowLocked) failWith(error, "cannot lock");
}

PrivateSecretService::PrivateSecretService()
    : folder_(std::filesystem::temp_directory_path() / ("vorne-keyring-" + Uuid::random().text())) {
    try {
        start();
    } catch (...) {
        // Undoes whatever start got to before rethrowing, since the destructor does not run for a
        // throwing constructor.
        stopProgram(keyring_);
        bus_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw;
    }
}

void PrivateSecretService::start() {
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(folder_ / "run");
    // Owner-only access, as the XDG base directory spec requires of a runtime directory.
    std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Drops the variables that would point the daemon at the real display, home, runtime
        // directory or bus.
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
            entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) {
            continue;
        }
        environment.push_back(entry);
    }
    environment.push_back("HOME=" + (folder_ / "home").string());
    environment.push_back("XDG_RUNTIME_DIR=" + (folder_ / "run").string());

    // The bus must start before its address can be added to the environment the keyring gets.
    bus_ = std::make_unique<PrivateBus>(environment);
    address_ = bus_->address();
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);

    int passwordPipe[2];
    // Close-on-exec keeps both ends out of other children; the read end goes to spawnProgram, and
    // this process closes its own copy.
    if (::pipe2(passwordPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    keyring_ = spawnProgram({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, environment,
                            passwordPipe[0], -1);
    ::close(passwordPipe[0]);
    const char password[] = "vorne-test";
    // Written without the trailing NUL; closing the write end then marks the end of the password.
    if (::write(passwordPipe[1], password, sizeof password - 1) < 0) throw std::runtime_error("write");
    ::close(passwordPipe[1]);

    // The keyring owning this name on the private bus is the sign that it is ready.
    const bool up = bus_->waitForOwner("org.freedesktop.secrets");
    if (!up) throw std::runtime_error("the private keyring did not start");
}

PrivateSecretService::~PrivateSecretService() {
    // The keyring is stopped before the bus it was started on, and the folder is removed last.
    stopProgram(keyring_);
    bus_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

} // namespace vorne::testing
