#include "ui/AccessibilityBusGuard.hpp"

#include "WindowFixture.hpp"
#include "fakes/DBus/PrivateBus.hpp"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRect>

#include <gtest/gtest.h>

#include <memory>

namespace vorne::testing {
namespace {

// Stands in for Qt's AT-SPI adaptor: answers Get with the property's name, as the adaptor reads
// its two arguments; it must never see a call without them.
class AdaptorStandIn : public QDBusVirtualObject {
public:
    // Counts every message that reaches the adaptor, including ones it leaves unanswered. The
    // tests compare it before and after a call to tell whether the guard answered alone.
    int calls = 0;
    // Set when a call arrives with fewer than two arguments, which is the kind the guard has to
    // stop.
    bool sawCallWithoutItsArguments = false;

    QString introspect(const QString&) const override { return {}; }
    // For Get the arguments are the interface, then the property name. The reply wraps argument 1
    // in a QDBusVariant, so Get(…, "Name") answers "Name", as the first test expects. Returning
    // false leaves the message unhandled.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        ++calls;
        if (message.arguments().size() < 2) {
            sawCallWithoutItsArguments = true;
            return false;
        }
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(message.arguments().at(1)))));
        return true;
    }
};

// Answers a Name as Qt's adaptor does: the accessible object's own name, as Qt gives it.
class QtNameAnswers : public AdaptorStandIn {
public:
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        ++calls;
        // The path's last segment is the decimal unique id that the tests build from
        // QAccessible::uniqueId; it is parsed back here to find the object.
        const QString id = message.path().section('/', -1);
        QAccessibleInterface* object = QAccessible::accessibleInterface(QAccessible::Id(id.toUInt()));
        // Anything other than a Name Get on an object Qt knows is left unanswered.
        if (!object || message.arguments().value(1).toString() != QLatin1String("Name")) return false;
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(object->text(QAccessible::Name)))));
        return true;
    }
};

// A bus of its own with `adaptor` serving the accessible objects on one connection and a screen
// reader's connection to call it.
class AccessibilityBus {
public:
    // Both connections use fixed names that every test reuses, so the destructor must disconnect
    // them or the next test would get the old connections back. connected is false if either
    // connection fails or the registration fails; the fixtures assert it.
    explicit AccessibilityBus(AdaptorStandIn& adaptor) : adaptor_(adaptor) {
        server = QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "guard-test-server");
        client_ = QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "guard-test-client");
        connected = server.isConnected() && client_.isConnected() &&
                    server.registerVirtualObject(path, &adaptor_, QDBusConnection::SubPath);
    }
    ~AccessibilityBus() {
        server.unregisterObject(path, QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus("guard-test-server");
        QDBusConnection::disconnectFromBus("guard-test-client");
    }

    // A Properties call on the root, as a screen reader makes it; the reply, or an invalid message
    // when none came.
    QDBusMessage call(const QString& member, const QVariantList& arguments, const QString& object = "root",
                      const QString& interface = "org.freedesktop.DBus.Properties") {
        // The call is addressed to the server's unique name, since the server connection owns no
        // well-known name.
        auto message = QDBusMessage::createMethodCall(server.baseService(), path + "/" + object, interface, member);
        message.setArguments(arguments);
        // Both ends are served on this thread, so the loop must process events or the server never
        // sees the request. The call times out after 3 s and the wait gives up after 5 s. An
        // unfinished call yields an invalid message, whose type matches no expectation.
        QDBusPendingCall pending = client_.asyncCall(message, 3000);
        QDeadlineTimer deadline(5000);
        while (!pending.isFinished() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return pending.isFinished() ? pending.reply() : QDBusMessage();
    }

    // The same path the guard is given, so guard and adaptor sit on one object tree.
    const QString path = QString::fromLatin1(AccessibilityBusGuard::accessiblePath);
    QDBusConnection server{QString()};
    bool connected = false;

private:
    // Declared before client_ and started before the constructor body reads its address; it goes
    // down only after the destructor has disconnected both names.
    PrivateBus bus_;
    AdaptorStandIn& adaptor_;
    QDBusConnection client_{QString()};
};

// adaptor is declared before bus so it is still alive whenever bus is; server and path are aliases
// for the bus's own.
class AccessibilityBusGuardTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.connected); }

    QDBusMessage call(const QString& member, const QVariantList& arguments, const QString& object = "root",
                      const QString& interface = "org.freedesktop.DBus.Properties") {
        return bus.call(member, arguments, object, interface);
    }

    AdaptorStandIn adaptor;
    AccessibilityBus bus{adaptor};
    QDBusConnection& server = bus.server;
    const QString path = bus.path;
    QObject owner;
};

TEST_F(AccessibilityBusGuardTest, RefusesPropertiesCallsWithoutTheirArgumentsAndPassesTheRestOn) {
    // A second guard on the same connection and path is refused.
    ASSERT_TRUE(AccessibilityBusGuard::guard(server, path, &owner));
    EXPECT_FALSE(AccessibilityBusGuard::guard(server, path, &owner)) << "guarded once only";

    const QString accessible = "org.a11y.atspi.Accessible";
    const struct {
        const char* member;
        QVariantList arguments;
    } refused[] = {{"GetAll", {accessible}}, {"GetAll", {}}, {"Get", {accessible}}, {"Get", {}}};
    for (const auto& c : refused) {
        const QDBusMessage reply = call(c.member, c.arguments);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage) << c.member << " with " << c.arguments.size();
        EXPECT_EQ(reply.errorName(), "org.freedesktop.DBus.Error.NotSupported");
    }
    EXPECT_EQ(adaptor.calls, 0);

    const QDBusMessage name = call("Get", {accessible, QStringLiteral("Name")});
    ASSERT_EQ(name.type(), QDBusMessage::ReplyMessage) << name.errorMessage().toStdString();
    EXPECT_EQ(name.arguments().value(0).value<QDBusVariant>().variant().toString(), "Name");
    EXPECT_EQ(adaptor.calls, 1);
    EXPECT_FALSE(adaptor.sawCallWithoutItsArguments);
}

// A window at (100, 50) with a 100×30 box at (10, 20) in it, as a screen reader finds them.
class ScaledGeometryTest : public AccessibilityBusGuardTest {
protected:
    // The box's screen rectangle is the window's origin plus its offset: (100+10, 50+20) = (110,
    // 70), size 100×30.
    void SetUp() override {
        AccessibilityBusGuardTest::SetUp();
        QQmlComponent component(&engine);
        component.setData(R"(import QtQuick
            Window { x: 100; y: 50; width: 400; height: 300; visible: true
                Rectangle { objectName: "box"; x: 10; y: 20; width: 100; height: 30
                            Accessible.role: Accessible.Button; Accessible.name: "Laatikko" } })",
                          QUrl());
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        ASSERT_NE(window, nullptr) << component.errorString().toStdString();
        QQuickItem* box = window->findChild<QQuickItem*>("box");
        ASSERT_NE(box, nullptr);
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(box);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->rect(), QRect(110, 70, 100, 30)) << "the logical extents the adaptor would give";
        // The box's object path segment, in the same decimal form QtNameAnswers parses.
        boxPath = QString::number(QAccessible::uniqueId(node));
    }

    // The reply carries a D-Bus structure, which Qt's streaming operator reads into a QRect.
    static QRect rectOf(const QDBusMessage& reply) {
        const auto argument = reply.arguments().value(0).value<QDBusArgument>();
        QRect rect;
        argument >> rect;
        return rect;
    }

    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    QString boxPath;
};

TEST_F(ScaledGeometryTest, AtScaleTwoTheComponentGeometryIsInDevicePixels) {
    // Scale 2 for every object, so the guard must double the logical geometry.
    ASSERT_TRUE(AccessibilityBusGuard::guard(server, path, &owner, [](QAccessibleInterface*) { return 2.0; }));
    const QString component = "org.a11y.atspi.Component";
    const uint screen = 0, inWindow = 1;

    // Screen extents are (110, 70, 100, 30) × 2 = (220, 140, 200, 60); relative to the window the
    // offset (10, 20) × 2 gives (20, 40).
    EXPECT_EQ(rectOf(call("GetExtents", {screen}, boxPath, component)), QRect(220, 140, 200, 60));
    EXPECT_EQ(rectOf(call("GetExtents", {inWindow}, boxPath, component)), QRect(20, 40, 200, 60));
    EXPECT_EQ(call("GetPosition", {screen}, boxPath, component).arguments(), (QVariantList{220, 140}));
    EXPECT_EQ(call("GetSize", {}, boxPath, component).arguments(), (QVariantList{200, 60}));
    // A click at the centre of the extents lands on the box; the logical centre does not.
    const struct {
        int x, y;
        bool inside;
    } points[] = {{320, 170, true}, {160, 85, false}, {419, 199, true}, {420, 200, false}};
    for (const auto& p : points)
        EXPECT_EQ(call("Contains", {p.x, p.y, screen}, boxPath, component).arguments().value(0).toBool(), p.inside)
            << p.x << "," << p.y;
    EXPECT_EQ(adaptor.calls, 0) << "answered by the guard alone";
}

TEST_F(ScaledGeometryTest, AtScaleOneEveryComponentCallGoesToTheAdaptor) {
    // At scale 1 the guard does not answer geometry, so one GetExtents reaches the adaptor.
    ASSERT_TRUE(AccessibilityBusGuard::guard(server, path, &owner, [](QAccessibleInterface*) { return 1.0; }));
    call("GetExtents", {0u}, boxPath, "org.a11y.atspi.Component");
    EXPECT_EQ(adaptor.calls, 1);
}

// The sign-in page's fields, as a screen reader reads their names over the bus.
class PasswordFieldNameTest : public WindowFixture {
protected:
    // Accessibility is switched on first so the field has an interface and an id. A failed call
    // returns the error name in angle brackets, which shows up in the failing expectation.
    QString nameOf(const char* field) {
        QAccessible::setActive(true);
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(find(field));
        if (!node) return QStringLiteral("<no accessible object>");
        const QDBusMessage reply =
            bus.call("Get", {QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")},
                     QString::number(QAccessible::uniqueId(node)));
        return reply.type() == QDBusMessage::ReplyMessage
                   ? reply.arguments().value(0).value<QDBusVariant>().variant().toString()
                   : QStringLiteral("<") + reply.errorName() + QStringLiteral(">");
    }

    // Replies with Qt's own Name for the object, so the first expectation shows what Qt says
    // without the guard.
    QtNameAnswers adaptor;
    AccessibilityBus bus{adaptor};
    QObject owner;
};

TEST_F(PasswordFieldNameTest, ThePasswordFieldIsNamedSalasanaOverTheBus) {
    ASSERT_TRUE(bus.connected);
    showSignInPage();
    EXPECT_EQ(nameOf("passwordField"), QString()) << "Qt's own answer, which the guard stands in for";

    // From here on the guard stands between the reader and Qt's answers.
    ASSERT_TRUE(AccessibilityBusGuard::guard(bus.server, bus.path, &owner));
    const int before = adaptor.calls;
    EXPECT_EQ(nameOf("passwordField"), QStringLiteral("Salasana"));
    EXPECT_EQ(adaptor.calls, before) << "answered by the guard alone";
    // Every other name is Qt's.
    EXPECT_EQ(nameOf("usernameField"), QString::fromUtf8("Sähköposti tai käyttäjänimi"));
    EXPECT_EQ(adaptor.calls, before + 1);
}

TEST_F(AccessibilityBusGuardTest, WithoutAnAdaptorThereIsNothingToGuard) {
    // With nothing registered under path, and on a connection that was never opened, there is no
    // adaptor to go over, so guard refuses.
    server.unregisterObject(path, QDBusConnection::UnregisterTree);
    EXPECT_FALSE(AccessibilityBusGuard::guard(server, path, &owner));
    EXPECT_FALSE(AccessibilityBusGuard::guard(QDBusConnection(QStringLiteral("no-such-connection")), path, &owner));
}

} // namespace
} // namespace vorne::testing
