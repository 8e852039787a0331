/*
 * Stores one JSON-encoded credentials record in the user's Secret Service through libsecret's
 * synchronous calls, and turns each failure into a CredentialsVaultError whose status says locked,
 * unreachable or refused. Each of load, save and remove opens a fresh service proxy, builds the
 * two-attribute query and wraps its work in a BoundedCall. A timer cancels that BoundedCall's
 * cancellable after the worker's timeout, and the Worker's destructor cancels it too. The async
 * forms hand the same calls to runSerialized on the Worker's strand, so they run one after another
 * on the worker's pool.
 */
#include "app/CredentialsVault.hpp"

#include "support/Serialized.hpp"

#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vorne {

namespace {

constexpr const char* contentType = "application/json";

// One deleter type serves every GLib and libsecret handle here; overload resolution picks the
// matching free or unref by pointer type, so each unique_ptr alias below releases correctly.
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
bool defaultCollectionLocked(SecretService* service, GCancellable* cancellable) {
    GError* raw = nullptr;
    CollectionPtr collection{secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE, cancellable, &raw)};
    // The error is taken only so it is freed; a default collection that cannot be found reads as
    // not locked, so statusOf goes on to its other checks.
    ErrorPtr error{raw};
    return collection && secret_collection_get_locked(collection.get());
}

bool serviceUnreachable(const GError* error) {
    // No session bus to speak to, or a service that did not answer in time.
    if (error->domain == G_IO_ERROR) return true;
    // Errors outside the GIO and D-Bus domains are never counted as unreachable, so they fall
    // through to a refusal in statusOf.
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

// Maps a failed call to a status in a fixed order: an explicit is-locked error, then a locked
// default collection, then unreachable, and refused for all else. The lock is asked only with a
// proxy and an uncancelled call, since a cancelled call would fail that query too. Example: a
// lookup whose cancellable the timer fired skips the lock check and, as a GIO cancellation error,
// comes out as statusNoSecretService.
std::int32_t statusOf(const GError* error, SecretService* service, GCancellable* cancellable) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return CredentialsVault::statusLocked;
    if (service != nullptr && !g_cancellable_is_cancelled(cancellable) &&
        defaultCollectionLocked(service, cancellable)) {
        return CredentialsVault::statusLocked;
    }
    if (serviceUnreachable(error)) return CredentialsVault::statusNoSecretService;
    return CredentialsVault::statusRefused;
}

// The item query: the two attributes, with no schema name of their own.
TablePtr itemQuery(const std::string& service, const std::string& account) {
    // The table borrows keys and values without copying, so it must not outlive `service` and
    // `account`; callers pass the vault's own members and drop the table within the same call.
    TablePtr attributes{g_hash_table_new(g_str_hash, g_str_equal)};
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return attributes;
}

ServicePtr openService(GCancellable* cancellable) {
    GError* raw = nullptr;
    // A proxy of its own for every call, so that a restarted service is found again.
    ServicePtr service{
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &raw)};
    ErrorPtr error{raw};
    // No proxy exists yet, so statusOf cannot ask the lock state of the default collection here.
    if (error) throw CredentialsVaultError::keychain(statusOf(error.get(), nullptr, cancellable));
    // A null proxy with no error is still reported as a missing service.
    if (!service) throw CredentialsVaultError::keychain(CredentialsVault::statusNoSecretService);
    return service;
}

} // namespace

// Two threads: one makes the calls, one at a time, on the strand; the other is free to cancel a call
// that ran out of time.
struct CredentialsVault::Worker {
    explicit Worker(std::chrono::milliseconds timeout) : callTimeout(timeout) {}

    // Sets closing and cancels every call in flight under the mutex, so a blocked libsecret call
    // returns early and any BoundedCall made afterwards starts cancelled; only then does join wait
    // for both threads.
    ~Worker() {
        {
            std::lock_guard lock{mutex};
            closing = true;
            for (GCancellable* call : inFlight) g_cancellable_cancel(call);
        }
        threads.join();
    }

    std::chrono::milliseconds callTimeout;
    asio::thread_pool threads{2};
    Strand calls{asio::make_strand(threads.get_executor())};
    std::mutex mutex;
    // Cancellables of the calls now running, added and erased by BoundedCall under `mutex`.
    std::vector<GCancellable*> inFlight;
    bool closing = false;
};

namespace {

// One call's cancellable, cancelled when the call runs out of time or the vault goes.
class BoundedCall {
public:
    // Registers the cancellable under the worker's mutex and starts a timer on the worker's pool
    // that cancels it after callTimeout; the timer callback holds its own reference, so the
    // cancellable stays valid even after the call has ended.
    template <class Worker>
    explicit BoundedCall(Worker& worker)
        : mutex_(worker.mutex), inFlight_(worker.inFlight), cancellable_(g_cancellable_new()),
          timer_(worker.threads.get_executor()) {
        {
            std::lock_guard lock{mutex_};
            // A call still queued when the vault goes does not wait at all.
            if (worker.closing) g_cancellable_cancel(cancellable_);
            inFlight_.push_back(cancellable_);
        }
        timer_.expires_after(worker.callTimeout);
        timer_.async_wait([call = G_CANCELLABLE(g_object_ref(cancellable_))](std::error_code error) {
            // An error means the wait was aborted, as when the timer goes with the call; only a
            // real expiry cancels.
            if (!error) g_cancellable_cancel(call);
            g_object_unref(call);
        });
    }

    // The timer's wait ends with the timer, the last member to go; its cancel() could throw here.
    ~BoundedCall() {
        {
            std::lock_guard lock{mutex_};
            // Erased under the mutex before the unref, so the Worker's destructor never reaches a
            // cancellable this call has released.
            std::erase(inFlight_, cancellable_);
        }
        g_object_unref(cancellable_);
    }

    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    GCancellable* get() const { return cancellable_; }

private:
    std::mutex& mutex_;
    std::vector<GCancellable*>& inFlight_;
    GCancellable* cancellable_;
    asio::steady_timer timer_;
};

} // namespace

StoredVorneCredentials JsonCoding<StoredVorneCredentials>::decode(const JsonReader& r) {
    return {r.get<std::string>("token"), r.get<std::string>("tokenExpiresAt")};
}

// Writes the same two keys decode reads, so a saved record loads back equal.
OrderedJson JsonCoding<StoredVorneCredentials>::encode(const StoredVorneCredentials& v) {
    OrderedJson out = OrderedJson::object();
    out["token"] = v.token;
    out["tokenExpiresAt"] = v.tokenExpiresAt;
    return out;
}

CredentialsVaultError::CredentialsVaultError(Kind kind, std::int32_t status, const std::string& text)
    : std::runtime_error(text), kind_(kind), status_(status) {}

namespace {

// The service's reason in the user's words; the status itself is ours, not the user's.
const char* keyringReason(std::int32_t status) {
    switch (status) {
    case CredentialsVault::statusLocked: return "avainnippu on lukittu.";
    case CredentialsVault::statusNoSecretService: return "Secret Service -palvelu ei ole käytettävissä.";
    default: return "Secret Service torjui pyynnön.";
    }
}

} // namespace

// Any status other than locked or missing service reads as a refusal, statusItemNotFound included.
CredentialsVaultError CredentialsVaultError::keychain(std::int32_t status) {
    return {Kind::keychain, status, std::string{"Avainnipun käsittely epäonnistui: "} + keyringReason(status)};
}

// Status 0 marks a failure that did not come from the keyring.
CredentialsVaultError CredentialsVaultError::unexpectedData() {
    return {Kind::unexpectedData, 0, "VORNE-tunnisteen muoto ei ole kelvollinen."};
}

CredentialsVault::CredentialsVault() : CredentialsVault(defaultService, defaultAccount, defaultCallTimeout) {}

// Each vault owns its Worker, so two vaults never share threads or a strand.
CredentialsVault::CredentialsVault(std::string service, std::string account, std::chrono::milliseconds callTimeout)
    : service_(std::move(service)), account_(std::move(account)), worker_(std::make_unique<Worker>(callTimeout)) {}

CredentialsVault::~CredentialsVault() = default;

std::optional<StoredVorneCredentials> CredentialsVault::load() const {
    // Declared first, so the call's cancellable and timer outlive every step below; each step
    // blocks the calling thread.
    const BoundedCall call{*worker_};
    const auto service = openService(call.get());
    const auto query = itemQuery(service_, account_);
    GError* raw = nullptr;
    ValuePtr value{secret_service_lookup_sync(service.get(), nullptr, query.get(), call.get(), &raw)};
    ErrorPtr error{raw};
    if (error) throw CredentialsVaultError::keychain(statusOf(error.get(), service.get(), call.get()));
    // No value and no error means either no item or a locked keyring that hides its items; the
    // lock check tells them apart.
    if (!value) {
        if (defaultCollectionLocked(service.get(), call.get())) throw CredentialsVaultError::keychain(statusLocked);
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    if (data == nullptr) throw CredentialsVaultError::unexpectedData();
    // The length from the value bounds the view, so the data need not end in a null byte.
    return decodeJson<StoredVorneCredentials>(std::string_view{data, length});
}

void CredentialsVault::save(const StoredVorneCredentials& credentials) const {
    // Encoded before the BoundedCall exists, so the timeout covers only the service calls.
    const std::string data = writeCompact(toJson(credentials));
    const BoundedCall call{*worker_};
    const auto service = openService(call.get());
    const auto query = itemQuery(service_, account_);
    ValuePtr value{secret_value_new(data.data(), static_cast<gssize>(data.size()), contentType)};
    GError* raw = nullptr;
    // Storing with the same attributes replaces the item's secret, or adds the item.
    const bool stored = secret_service_store_sync(service.get(), nullptr, query.get(), SECRET_COLLECTION_DEFAULT, "",
                                                  value.get(), call.get(), &raw);
    ErrorPtr error{raw};
    if (error) throw CredentialsVaultError::keychain(statusOf(error.get(), service.get(), call.get()));
    // A false return with no error still counts as a refusal.
    if (!stored) throw CredentialsVaultError::keychain(statusRefused);
}

void CredentialsVault::remove() const {
    const BoundedCall call{*worker_};
    const auto service = openService(call.get());
    const auto query = itemQuery(service_, account_);
    GError* raw = nullptr;
    const bool removed = secret_service_clear_sync(service.get(), nullptr, query.get(), call.get(), &raw);
    ErrorPtr error{raw};
    if (error) throw CredentialsVaultError::keychain(statusOf(error.get(), service.get(), call.get()));
    // Clearing a missing item returns false with no error and counts as removed; only a locked
    // default collection turns that false into an error.
    if (!removed && defaultCollectionLocked(service.get(), call.get())) {
        throw CredentialsVaultError::keychain(statusLocked);
    }
}

asio::awaitable<std::optional<StoredVorneCredentials>> CredentialsVault::asyncLoad() const {
    // Captures this, so the vault must outlive the awaited call; the load runs on the strand and
    // its result or exception comes back through runSerialized.
    return runSerialized(worker_->calls, [this] { return load(); });
}

asio::awaitable<void> CredentialsVault::asyncSave(StoredVorneCredentials credentials) const {
    // The credentials are moved into the task, so the caller's value may go before the call runs.
    return runSerialized(worker_->calls, [this, credentials = std::move(credentials)] { save(credentials); });
}

asio::awaitable<void> CredentialsVault::asyncRemove() const {
    return runSerialized(worker_->calls, [this] { remove(); });
}

} // namespace vorne
