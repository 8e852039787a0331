#include "ui/VORNEShowControlApp.hpp"

#include "app/BravikCloudClient.hpp"
#include "app/CredentialsVault.hpp"
#include "app/VORNEAppModel.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/HttpClient.hpp"
#include "ui/QtMainExecutor.hpp"
#include "ui/VORNEModelLink.hpp"

#include <asio/thread_pool.hpp>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <memory>
#include <thread>

Q_IMPORT_QML_PLUGIN(VornePlugin)

namespace vorne {

int VORNEShowControlApp::run(int argc, char** argv) {
    // The style must be chosen before any QML engine exists.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("BRAVIK Cloud Server"));

    asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    QtMainContext mainContext;

    int result = 0;
    {
        HttpClient session;
        auto vault = std::make_shared<CredentialsVault>();
        auto store = std::make_shared<OfflineShowStore>(pool.get_executor());
        auto cloud = std::make_shared<BravikCloudClient>(pool.get_executor(), BravikCloudClient::productionBaseURL(), session);
        auto model = VORNEAppModel::create(mainContext.get_executor(), pool.get_executor(), vault, store, cloud,
                                           session);
        auto link = std::make_unique<VORNEModelLink>(model);
        VORNEBridge::setInstance(&link->bridge());

        auto engine = std::make_unique<QQmlApplicationEngine>();
        engine->load(QUrl(QStringLiteral("qrc:/Vorne/Main.qml")));
        result = engine->rootObjects().isEmpty() ? 1 : QGuiApplication::exec();

        // Nothing is stopped on purpose: the services end with the process. What follows only
        // takes the threads down in an order in which no one runs work on a freed object: the
        // pool first, then the work still queued for the main thread, then the window and the model.
        pool.stop();
        pool.join();
        mainContext.close();
        engine.reset();
        VORNEBridge::setInstance(nullptr);
        link.reset();
    }
    return result;
}

} // namespace vorne
