#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QPointer>
#include <QString>

#include <functional>

class QAccessibleInterface;
class QObject;

namespace vorne {

// Qt's AT-SPI adaptor reads an interface and a property name from every Properties call, also
// from GetAll, which carries only the interface: it reads past the call's arguments and takes the
// program down, so a screen reader that asks for all of the root's properties at once ends the
// window. The guard takes the adaptor's place on the accessibility bus, refuses a Properties call
// that lacks those arguments with an error reply and hands every other message to the adaptor.
// Qt 6.4's adaptor also gives the Component interface's geometry in logical pixels, which at a
// scale of 2 puts every extent at half its place on the screen, where magnifiers, flat review and
// clicks at an extent's centre go astray: the guard answers those calls itself in device pixels.
// And Qt 6.4 gives a password field an empty name whatever the window names it, so a screen reader
// hears only "password text": the guard names such a field by its description.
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
    // How many device pixels one logical pixel of the object's window takes.
    using Scale = std::function<qreal(QAccessibleInterface*)>;
    static qreal windowScale(QAccessibleInterface* object);

    static bool guard(QDBusConnection connection, const QString& path, QObject* owner, Scale scale = windowScale);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    explicit AccessibilityBusGuard(QDBusVirtualObject* adaptor, QObject* owner, Scale scale);
    bool answerInDevicePixels(const QDBusMessage& message, const QDBusConnection& connection) const;
    bool answerPasswordFieldName(const QDBusMessage& message, const QDBusConnection& connection) const;

    QPointer<QDBusVirtualObject> adaptor_;
    Scale scale_;
};

} // namespace vorne
