#include "ui/AccessibilityBusGuard.hpp"

#include <QAccessible>
#include <QDBusMessage>
#include <QMetaObject>

namespace vorne {

namespace {

// Get and Set name an interface and a property; GetAll names an interface.
bool lacksItsArguments(const QDBusMessage& message) {
    if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties")) return false;
    return message.member() == QLatin1String("GetAll") || message.arguments().size() < 2;
}

// Waits for accessibility to go on, then guards Qt's adaptor once it has registered.
class ActivationWatch final : public QObject, public QAccessible::ActivationObserver {
public:
    explicit ActivationWatch(QObject* owner) : QObject(owner) {
        QAccessible::installActivationObserver(this);
        if (QAccessible::isActive()) accessibilityActiveChanged(true);
    }
    ~ActivationWatch() override { QAccessible::removeActivationObserver(this); }

    // Qt tells its observers before its adaptor registers, so the guard goes up from the event loop.
    void accessibilityActiveChanged(bool active) override {
        if (!active) return;
        QMetaObject::invokeMethod(
            this,
            [this] {
                AccessibilityBusGuard::guard(QDBusConnection(QLatin1String(AccessibilityBusGuard::connectionName)),
                                             QLatin1String(AccessibilityBusGuard::accessiblePath), parent());
            },
            Qt::QueuedConnection);
    }
};

} // namespace

void AccessibilityBusGuard::guardWhenActive(QObject* owner) { new ActivationWatch(owner); }

bool AccessibilityBusGuard::guard(QDBusConnection connection, const QString& path, QObject* owner) {
    if (!connection.isConnected()) return false;
    auto* adaptor = qobject_cast<QDBusVirtualObject*>(connection.objectRegisteredAt(path));
    if (!adaptor || qobject_cast<AccessibilityBusGuard*>(adaptor)) return false;
    auto* guard = new AccessibilityBusGuard(adaptor, owner);
    connection.unregisterObject(path, QDBusConnection::UnregisterTree);
    if (connection.registerVirtualObject(path, guard, QDBusConnection::SubPath)) return true;
    // Nothing is left without its adaptor.
    delete guard;
    connection.registerVirtualObject(path, adaptor, QDBusConnection::SubPath);
    return false;
}

AccessibilityBusGuard::AccessibilityBusGuard(QDBusVirtualObject* adaptor, QObject* owner)
    : QDBusVirtualObject(owner), adaptor_(adaptor) {}

QString AccessibilityBusGuard::introspect(const QString& path) const {
    return adaptor_ ? adaptor_->introspect(path) : QString();
}

bool AccessibilityBusGuard::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    if (lacksItsArguments(message)) {
        connection.send(message.createErrorReply(QDBusError::NotSupported,
                                                 QStringLiteral("Ominaisuudet luetaan yksi kerrallaan.")));
        return true;
    }
    return adaptor_ && adaptor_->handleMessage(message, connection);
}

} // namespace vorne
