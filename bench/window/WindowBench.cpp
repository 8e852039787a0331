// The window with a long gig list, then a long setlist, then the same songs in three setlists, as
// the model hands them over: each step
// runs on the window thread as the model's publication would, and is measured by how much resident
// memory it adds and by the longest time the window thread goes without serving its event loop,
// while the list is shown and while the page is scrolled through it. Prints each figure beside its
// goal, like the other figures of bench/run; exits 1 only when it could not measure.
#include "ui/OffscreenDesktop.hpp"
#include "ui/VORNEBridge.hpp"
#include "ui/ViewValues.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtPlugin>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

Q_IMPORT_QML_PLUGIN(VornePlugin)

namespace vorne {
namespace {

constexpr int gigCount = 5000;
constexpr int songCount = 3000;
constexpr double memoryGoalMB = 50;
constexpr double holdGoalMs = 100;
// A step whose memory grows past this has not settled: the window would go on until the system
// stops it, so the step stops being measured there.
constexpr double runawayMB = 1000;

// Publishes what the window writes back, as the model does; the rest is not asked for here.
class PublishingActions : public VORNEBridgeActions {
public:
    VORNEBridge* bridge = nullptr;
    void setUsername(std::string) override {}
    void setPassword(std::string) override {}
    void setSelectedBundleID(std::optional<Uuid> value) override {
        bridge->updateSelectedBundleID(viewvalues::optionalID(value));
    }
    void setSelectedWorkspaceID(std::optional<std::int64_t> value) override {
        bridge->updateSelectedWorkspaceID(viewvalues::optionalID(value));
    }
    void signIn() override {}
    void loadWorkspaces() override {}
    void useOfflineMode() override {}
    void loadShows() override {}
    void synchronize(std::size_t) override {}
    void signOut() override {}
    void startLocalAgent() override {}
    void stopLocalAgent() override {}
    void rotateGignetPairingToken() override {}
    void select(std::size_t) override {}
    void refreshMixingStation() override {}
};

// A field of /proc/self/status in kB.
double statusKB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
    return 0;
}
double residentMB() { return statusKB("VmRSS") / 1024; }
double peakMB() { return statusKB("VmHWM") / 1024; }
// Starts the peak anew from the present resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The longest gap between the ticks of a 1 ms timer on the window thread: how long at most the
// thread was kept from its events.
class HoldMeter {
public:
    HoldMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            longest_ = std::max(longest_, clock_.nsecsElapsed());
            clock_.restart();
        });
    }
    void start() {
        longest_ = 0;
        clock_.start();
        timer_.start();
    }
    double stopMs() {
        timer_.stop();
        longest_ = std::max(longest_, clock_.nsecsElapsed());
        return double(longest_) / 1e6;
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
};

// Runs the window's event loop for `ms` milliseconds.
void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Watches a step from beside the window thread, which a step that does not settle never gives
// back: past `runawayMB` of growth it prints the step's verdict and ends the run.
class RunawayWatch {
public:
    RunawayWatch(std::string name, double startMB)
        : thread_([name = std::move(name), startMB](std::stop_token stop) {
              QElapsedTimer clock;
              clock.start();
              while (!stop.stop_requested()) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  const double added = residentMB() - startMB;
                  if (added < runawayMB) continue;
                  std::printf("%-32s product: never settles, %.0f MB added in %.1f s and growing, the window "
                              "thread held all along  goal < %.0f MB, < %.0f ms  NOT met\n",
                              name.c_str(), added, double(clock.elapsed()) / 1000, memoryGoalMB, holdGoalMs);
                  std::fflush(stdout);
                  std::_Exit(0);
              }
          }) {}

private:
    std::jthread thread_;
};

void walk(QQuickItem* item, const std::function<void(QQuickItem*)>& visit) {
    visit(item);
    for (QQuickItem* child : item->childItems()) walk(child, visit);
}

// The page's scrolling area around the visible list of `count` rows, whatever makes its rows.
QQuickItem* scrollingAreaOf(QQuickWindow& window, int count) {
    QQuickItem* list = nullptr;
    walk(window.contentItem(), [&](QQuickItem* item) {
        if (!list && item->isVisible() && item->property("count").toInt() == count) list = item;
    });
    for (QQuickItem* item = list ? list->parentItem() : nullptr; item; item = item->parentItem())
        if (item->inherits("QQuickFlickable")) return item;
    return nullptr;
}

int madeRows(QQuickWindow& window, const QString& objectName) {
    int rows = 0;
    walk(window.contentItem(), [&](QQuickItem* item) { rows += item->objectName() == objectName ? 1 : 0; });
    return rows;
}

// Scrolls through the whole page: a view at a time over its first screens, then jumps to its
// middle, its end and back to its top, one step a frame.
void scrollThrough(QQuickItem& area) {
    const qreal view = area.height();
    const qreal most = std::max<qreal>(0, area.property("contentHeight").toReal() - view);
    std::vector<qreal> stops;
    for (int step = 1; step <= 30; ++step) stops.push_back(std::min(most, step * view));
    stops.insert(stops.end(), {most / 2, most, 0});
    for (qreal y : stops) {
        area.setProperty("contentY", y);
        runFor(16);
    }
    runFor(300);
}

struct Figures {
    double addedMB = 0;
    double peakAddedMB = 0;
    double shownHoldMs = 0;
    double scrollHoldMs = 0;
    int rows = 0;
};

// Runs `publish` on the window thread as the model's publication would, waits for the window to
// settle, then scrolls through the list of `count` rows.
Figures measure(const std::string& name, QQuickWindow& window, int count, const QString& rowName,
                const std::function<void()>& publish) {
    Figures figures;
    HoldMeter meter;
    runFor(500);
    const double before = residentMB();
    const RunawayWatch watch(name, before);
    resetPeak();
    meter.start();
    QTimer::singleShot(0, publish);
    runFor(1500);
    figures.shownHoldMs = meter.stopMs();
    figures.rows = madeRows(window, rowName);
    if (QQuickItem* area = scrollingAreaOf(window, count)) {
        meter.start();
        scrollThrough(*area);
        figures.scrollHoldMs = meter.stopMs();
    } else {
        std::fprintf(stderr, "no list of %d rows is shown\n", count);
        figures.scrollHoldMs = -1;
    }
    runFor(500);
    figures.addedMB = residentMB() - before;
    figures.peakAddedMB = peakMB() - before;
    return figures;
}

void report(const char* name, const Figures& figures) {

    const bool memoryMet = figures.addedMB < memoryGoalMB && figures.peakAddedMB < memoryGoalMB;
    const double hold = std::max(figures.shownHoldMs, figures.scrollHoldMs);
    const bool holdMet = figures.scrollHoldMs >= 0 && hold < holdGoalMs;
    std::printf("%-32s product %8.1f MB (peak %.1f MB, %d rows made)  goal < %.0f MB  %s\n",
                (std::string(name) + ", resident").c_str(), figures.addedMB, figures.peakAddedMB, figures.rows,
                memoryGoalMB, memoryMet ? "met" : "NOT met");
    std::printf("%-32s product %8.1f ms (shown %.1f ms, scrolled %.1f ms)  goal < %.0f ms  %s\n",
                (std::string(name) + ", longest hold").c_str(), hold, figures.shownHoldMs, figures.scrollHoldMs,
                holdGoalMs, holdMet ? "met" : "NOT met");
    std::fflush(stdout);
}

std::vector<VorneShow> tourOfGigs() {
    std::vector<VorneShow> shows(gigCount);
    for (int i = 0; i < gigCount; ++i) {
        auto& show = shows[std::size_t(i)];
        show.id = 90000 + i;
        show.title = "Talvikiertue " + std::to_string(2027 + i / 365) + " · keikka " + std::to_string(i + 1);
        show.gigDate =
            std::to_string(2027 + i / 365) + "-" + std::to_string(10 + i % 3) + "-" + std::to_string(10 + i % 18);
        show.city = "Tampere";
        show.venueName = "Tavara-asema";
    }
    return shows;
}

OfflineShowBundle setlistPackage(int setlists, int songsEach) {
    OfflineShowBundle bundle;
    bundle.bundleID = Uuid::random();
    bundle.workspace = {7, "Revontuli Orkesteri", "Tampere"};
    bundle.show.id = 4102;
    bundle.show.title = "Koko tuotanto · maratonkeikka";
    bundle.show.gigDate = "2027-01-14";
    bundle.show.venueName = "Tavara-asema";
    bundle.show.city = "Tampere";
    for (int s = 0; s < setlists; ++s) {
        VorneSetlist setlist;
        setlist.id = "s" + std::to_string(s + 1);
        setlist.title = "Setti " + std::to_string(s + 1);
        for (int i = 0; i < songsEach; ++i)
            setlist.songs.push_back(
                {setlist.id + "-" + std::to_string(i), "Kappale " + std::to_string(i + 1) + " · Pakkasyö",
                 i % 3 == 0 ? "intro + click" : "", std::to_string(3 + i % 4) + ":" + std::to_string(10 + i % 50)});
        bundle.setlists.push_back(std::move(setlist));
    }
    return bundle;
}

int run() {
    PublishingActions actions;
    VORNEBridge bridge(actions);
    actions.bridge = &bridge;
    VORNEBridge::setInstance(&bridge);
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/Vorne/Main.qml")));
    auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) {
        std::fprintf(stderr, "the window did not load\n");
        return 2;
    }
    window->show();

    // Online with a workspace chosen, as before the gigs are fetched.
    bridge.updateWorkspaces(viewvalues::workspaces({{7, "Revontuli Orkesteri", "Tampere"}}));
    bridge.updateSelectedWorkspaceID("7");
    bridge.updateAccessState("onlineReady");
    runFor(500);

    const auto shows = tourOfGigs();
    const auto gigs = measure("5,000-gig list", *window, gigCount, "gigRow",
                              [&] { bridge.updateCloudShows(viewvalues::cloudShows(shows)); });
    report("5,000-gig list", gigs);

    // Opens `package` as the model does when its row is chosen.
    const auto open = [&](const OfflineShowBundle& package) {
        const std::vector<OfflineShowPackageManifest> manifests{OfflineShowPackageManifest(package)};
        return [&bridge, &package, manifests] {
            bridge.updateCachedBundles(viewvalues::bundles(manifests));
            bridge.updateSelectedBundleID(viewvalues::text(package.bundleID.text()));
            bridge.updateOpenBundle(viewvalues::bundle(package));
        };
    };
    const auto longSetlist = setlistPackage(1, songCount);
    const auto songs = measure("3,000-song setlist", *window, songCount, "songRow", open(longSetlist));
    report("3,000-song setlist", songs);

    // The same songs as a show has them, in three setlists.
    bridge.updateOpenBundle(QVariant::fromValue(nullptr));
    runFor(500);
    const auto threeSetlists = setlistPackage(3, songCount / 3);
    const auto split = measure("3 setlists of 1,000 songs", *window, songCount / 3, "songRow", open(threeSetlists));
    report("3 setlists of 1,000 songs", split);

    VORNEBridge::setInstance(nullptr);
    return gigs.scrollHoldMs >= 0 && songs.scrollHoldMs >= 0 && split.scrollHoldMs >= 0 ? 0 : 1;
}

} // namespace
} // namespace vorne

int main(int argc, char** argv) {
    QTemporaryDir folder;
    if (!vorne::testing::useOffscreenDesktop(folder)) return 2;
    // Qt wants a private runtime folder; a bare root shell has none.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", folder.path().toUtf8());
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication application(argc, argv);
    return vorne::run();
}
