#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QPointer>
#include <QString>

class QObject;

namespace vorne {

// Qt's AT-SPI adaptor reads an interface and a property name from every Properties call, also
// from GetAll, which carries only the interface: it reads past the call's arguments and takes the
// program down, so a screen reader that asks for all of the root's properties at once ends the
// window. The guard takes the adaptor's place on the accessibility bus, refuses a Properties call
// that lacks those arguments with an error reply and hands every other message to the adaptor.
class AccessibilityBusGuard final : public QDBusVirtualObject {
    Q_OBJECT

public:
    // Where Qt's adaptor serves the accessible objects, and the name of its bus connection.
    static constexpr const char* accessiblePath = "/org/a11y/atspi/accessible";
    static constexpr const char* connectionName = "a11y";

    // Puts a guard in front of the adaptor as soon as accessibility is on (now, or once a screen
    // reader turns it on); the guard lives as long as `owner`.
    static void guardWhenActive(QObject* owner);
    // Puts a guard in front of the virtual object at `path` on `connection`; false when there is
    // none there yet or it is guarded already.
    static bool guard(QDBusConnection connection, const QString& path, QObject* owner);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    explicit AccessibilityBusGuard(QDBusVirtualObject* adaptor, QObject* owner);

    QPointer<QDBusVirtualObject> adaptor_;
};

} // namespace vorne
