#include "ui/VORNEShowControlApp.hpp"

#include "app/ProductionModel.hpp"
#include "support/UserFolders.hpp"
#include "ui/AccessibilityBusGuard.hpp"
#include "ui/CommandLine.hpp"
#include "ui/QtMainExecutor.hpp"
#include "ui/SingleInstance.hpp"
#include "ui/VORNEModelLink.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(VornePlugin)

namespace vorne {

namespace {

int quitSignalSockets[2] = {-1, -1};

void onQuitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(quitSignalSockets[0], &byte, 1);
}

// Interrupt and terminate (Ctrl-C in a terminal, most often while the window runs offscreen) quit
// the event loop the way closing the window does. A signal handler may only write to a socket; the
// event loop reads it and quits.
void quitOnSignals(QObject* parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, quitSignalSockets) != 0) return;
    auto* notifier = new QSocketNotifier(quitSignalSockets[1], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, [] { QGuiApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// Work queued on one pool may own sockets and timers of the other (the LAN link runs on a pool of
// its own), so the queued work of both must go before either pool frees its services; asio's own
// destructor does both at once for each pool.
class WorkerPool : public asio::thread_pool {
public:
    using asio::execution_context::shutdown;
    using asio::thread_pool::thread_pool;
};

constexpr const char* notRaisedText =
    "BRAVIK Cloud Server on jo käynnissä, mutta sen ikkuna ei tullut esiin. Sulje käynnissä oleva ohjelma ja "
    "käynnistä se uudelleen.\n";

// A later start only asks the running one to show its window: it needs no display, and writes nothing.
int raiseRunningInstance(int argc, char** argv, const SingleInstance& instance) {
    const QCoreApplication application(argc, argv);
    if (instance.askToRaise()) return 0;
    std::fputs(notRaisedText, stderr);
    return 1;
}

} // namespace

int VORNEShowControlApp::run(int argc, char** argv, const Started& started) {
    const std::vector<const char*> arguments(argv + std::min(argc, 1), argv + argc);
    const auto answer = readCommandLine(arguments);
    if (!answer.opensWindow) {
        std::fputs(answer.standardOutput.c_str(), stdout);
        std::fputs(answer.standardError.c_str(), stderr);
        return answer.exitCode;
    }
    SingleInstance instance{runtimeFolder()};
    if (instance.role() == SingleInstance::Role::later) return raiseRunningInstance(argc, argv, instance);

    // First of all, before the window's QML or anything else takes a descriptor.
    prepareProductionProcess();
    // The style must be chosen before any QML engine exists.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("BRAVIK Cloud Server"));
    // Ties the window to its installed desktop entry, so that the desktop shows the entry's icon and name.
    QGuiApplication::setDesktopFileName(QStringLiteral("fi.velmor.vorne"));
    quitOnSignals(&application);
    AccessibilityBusGuard::guardWhenActive(&application);

    WorkerPool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    // The LAN link's own thread: cue timers and peers' replies never wait behind file work.
    WorkerPool lanThread(1);
    // The live show's file work: a peer's state is stored without waiting behind the local API's.
    WorkerPool liveStateThread(1);
    QtMainContext mainContext;
    asio::post(lanThread, prepareLinkThread);
    asio::post(liveStateThread, prepareLiveStateThread);

    int result = 0;
    {
        auto model = makeProductionModel(mainContext.get_executor(), pool.get_executor(), lanThread.get_executor(),
                                         liveStateThread.get_executor());
        auto link = std::make_unique<VORNEModelLink>(model);
        VORNEBridge::setInstance(&link->bridge());

        auto engine = std::make_unique<QQmlApplicationEngine>();
        engine->load(QUrl(QStringLiteral("qrc:/Vorne/Main.qml")));
        const auto roots = engine->rootObjects();
        auto* window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
        if (window == nullptr) {
            result = 1;
        } else {
            instance.answerRaiseRequests(*window);
            if (started) started(*model);
            result = QGuiApplication::exec();
        }

        // Nothing is stopped on purpose: the services end with the process. What follows only
        // takes the threads down in an order in which no one runs work on a freed object: the
        // pools' threads first, then the work still queued on the pools and for the main thread, then
        // the window and the model.
        lanThread.stop();
        liveStateThread.stop();
        pool.stop();
        lanThread.join();
        liveStateThread.join();
        pool.join();
        lanThread.shutdown();
        liveStateThread.shutdown();
        pool.shutdown();
        mainContext.close();
        engine.reset();
        VORNEBridge::setInstance(nullptr);
        link.reset();
    }
    return result;
}

} // namespace vorne
