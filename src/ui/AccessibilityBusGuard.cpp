#include "ui/AccessibilityBusGuard.hpp"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMetaObject>
#include <QRect>
#include <QWindow>

#include <cmath>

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

// The adaptor's object paths: the application at ".../root", every other object at ".../<its id>".
QAccessibleInterface* objectAt(const QString& path) {
    const QString prefix = QLatin1String(AccessibilityBusGuard::accessiblePath) + QLatin1Char('/');
    if (!path.startsWith(prefix)) return nullptr;
    const QString name = path.mid(prefix.size());
    if (name == QLatin1String("root")) return QAccessible::queryAccessibleInterface(qGuiApp);
    bool ok = false;
    const uint id = name.toUInt(&ok);
    return ok ? QAccessible::accessibleInterface(QAccessible::Id(id)) : nullptr;
}

// In screen coordinates, or (the window and parent kinds, as the adaptor treats both) relative to
// the object's window.
QRect extentsOf(QAccessibleInterface* object, uint coordinateKind) {
    QRect rect = object->rect();
    if (coordinateKind == 0) return rect;
    if (QWindow* window = object->window()) {
        if (QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(window))
            rect.translate(-frame->rect().topLeft());
    }
    return rect;
}

// One screen at the origin: device pixels are the logical ones times the scale.
QRect scaled(const QRect& rect, qreal scale) {
    const auto device = [scale](int value) { return int(std::lround(value * scale)); };
    return {device(rect.x()), device(rect.y()), device(rect.width()), device(rect.height())};
}

} // namespace

qreal AccessibilityBusGuard::windowScale(QAccessibleInterface* object) {
    if (QWindow* window = object->window()) return window->devicePixelRatio();
    return qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
}

void AccessibilityBusGuard::guardWhenActive(QObject* owner) { new ActivationWatch(owner); }

bool AccessibilityBusGuard::guard(QDBusConnection connection, const QString& path, QObject* owner, Scale scale) {
    if (!connection.isConnected()) return false;
    auto* adaptor = qobject_cast<QDBusVirtualObject*>(connection.objectRegisteredAt(path));
    if (!adaptor || qobject_cast<AccessibilityBusGuard*>(adaptor)) return false;
    auto* guard = new AccessibilityBusGuard(adaptor, owner, std::move(scale));
    connection.unregisterObject(path, QDBusConnection::UnregisterTree);
    if (connection.registerVirtualObject(path, guard, QDBusConnection::SubPath)) return true;
    // Nothing is left without its adaptor.
    delete guard;
    connection.registerVirtualObject(path, adaptor, QDBusConnection::SubPath);
    return false;
}

AccessibilityBusGuard::AccessibilityBusGuard(QDBusVirtualObject* adaptor, QObject* owner, Scale scale)
    : QDBusVirtualObject(owner), adaptor_(adaptor), scale_(std::move(scale)) {}

QString AccessibilityBusGuard::introspect(const QString& path) const {
    return adaptor_ ? adaptor_->introspect(path) : QString();
}

bool AccessibilityBusGuard::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    if (lacksItsArguments(message)) {
        connection.send(message.createErrorReply(QDBusError::NotSupported,
                                                 QStringLiteral("Ominaisuudet luetaan yksi kerrallaan.")));
        return true;
    }
    if (answerInDevicePixels(message, connection)) return true;
    if (answerPasswordFieldName(message, connection)) return true;
    return adaptor_ && adaptor_->handleMessage(message, connection);
}

// At a scale of 1 the adaptor's own answers are right and every call goes on to it.
bool AccessibilityBusGuard::answerInDevicePixels(const QDBusMessage& message, const QDBusConnection& connection) const {
    if (message.interface() != QLatin1String("org.a11y.atspi.Component")) return false;
    const QString member = message.member();
    const QVariantList arguments = message.arguments();
    QAccessibleInterface* object = objectAt(message.path());
    if (!object || !object->isValid() || !scale_) return false;
    const qreal scale = scale_(object);
    if (scale == 1.0) return false;

    if (member == QLatin1String("GetExtents") && arguments.size() == 1) {
        connection.send(message.createReply(QVariant(scaled(extentsOf(object, arguments[0].toUInt()), scale))));
    } else if (member == QLatin1String("GetPosition") && arguments.size() == 1) {
        const QRect rect = scaled(extentsOf(object, arguments[0].toUInt()), scale);
        connection.send(message.createReply(QVariantList{rect.x(), rect.y()}));
    } else if (member == QLatin1String("GetSize") && arguments.isEmpty()) {
        const QRect rect = scaled(object->rect(), scale);
        connection.send(message.createReply(QVariantList{rect.width(), rect.height()}));
    } else if (member == QLatin1String("Contains") && arguments.size() == 3) {
        const QRect rect = scaled(extentsOf(object, arguments[2].toUInt()), scale);
        connection.send(message.createReply(QVariant(rect.contains(arguments[0].toInt(), arguments[1].toInt()))));
    } else {
        return false;
    }
    return true;
}

// Qt withholds the name of anything in the password state; a name that Qt does give (as a later
// Qt may) is left as it is.
bool AccessibilityBusGuard::answerPasswordFieldName(const QDBusMessage& message,
                                                    const QDBusConnection& connection) const {
    if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties") ||
        message.member() != QLatin1String("Get"))
        return false;
    const QVariantList arguments = message.arguments();
    if (arguments.value(0).toString() != QLatin1String("org.a11y.atspi.Accessible") ||
        arguments.value(1).toString() != QLatin1String("Name"))
        return false;
    QAccessibleInterface* object = objectAt(message.path());
    if (!object || !object->isValid() || !object->state().passwordEdit) return false;
    if (!object->text(QAccessible::Name).isEmpty()) return false;
    const QString description = object->text(QAccessible::Description);
    if (description.isEmpty()) return false;
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(description))));
    return true;
}

} // namespace vorne
