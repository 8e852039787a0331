#include "ui/AccessibilityBusGuard.hpp"

#include "fakes/DBus/PrivateBus.hpp"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>

#include <gtest/gtest.h>

namespace vorne::testing {
namespace {

// Stands in for Qt's AT-SPI adaptor: answers Get with the property's name, as the adaptor reads
// its two arguments; it must never see a call without them.
class AdaptorStandIn : public QDBusVirtualObject {
public:
    int calls = 0;
    bool sawCallWithoutItsArguments = false;

    QString introspect(const QString&) const override { return {}; }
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

class AccessibilityBusGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "guard-test-server");
        client = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "guard-test-client");
        ASSERT_TRUE(server.isConnected() && client.isConnected());
        ASSERT_TRUE(server.registerVirtualObject(path, &adaptor, QDBusConnection::SubPath));
    }
    void TearDown() override {
        server.unregisterObject(path, QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus("guard-test-server");
        QDBusConnection::disconnectFromBus("guard-test-client");
    }

    // A Properties call on the root, as a screen reader makes it; the reply, or an invalid message
    // when none came.
    QDBusMessage call(const QString& member, const QVariantList& arguments) {
        auto message = QDBusMessage::createMethodCall(server.baseService(), path + "/root",
                                                      "org.freedesktop.DBus.Properties", member);
        message.setArguments(arguments);
        QDBusPendingCall pending = client.asyncCall(message, 3000);
        QDeadlineTimer deadline(5000);
        while (!pending.isFinished() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return pending.isFinished() ? pending.reply() : QDBusMessage();
    }

    const QString path = QString::fromLatin1(AccessibilityBusGuard::accessiblePath);
    PrivateBus bus;
    QDBusConnection server{QString()};
    QDBusConnection client{QString()};
    AdaptorStandIn adaptor;
    QObject owner;
};

TEST_F(AccessibilityBusGuardTest, RefusesPropertiesCallsWithoutTheirArgumentsAndPassesTheRestOn) {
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

TEST_F(AccessibilityBusGuardTest, WithoutAnAdaptorThereIsNothingToGuard) {
    server.unregisterObject(path, QDBusConnection::UnregisterTree);
    EXPECT_FALSE(AccessibilityBusGuard::guard(server, path, &owner));
    EXPECT_FALSE(AccessibilityBusGuard::guard(QDBusConnection(QStringLiteral("no-such-connection")), path, &owner));
}

} // namespace
} // namespace vorne::testing
