// The two heartbeats and the Cinema 4D watcher thread: their periods, that
// their threads sleep between beats, that a stop is prompt, and the liveness
// heartbeat's settings reads that never stop it.
#include "CRegedit.h"
#include "MessageCapture.h"
#include "SettingsStore.h"
#include "backend/QThreadExecuteUtil.h"
#include "backend/QThreadUpdateGui.h"
#include "shell/QThreadProcessChecker.h"
#include "support/SettingsReporter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class TestHeartbeats : public QObject
{
    Q_OBJECT

private slots:
    void period_data();
    void period();
    void stopIsPrompt_data();
    void stopIsPrompt();
    void livenessHeartbeatRunsOnAfterFailedReads();
};

namespace {

// The watcher has no signal per check; its beats are the debug lines of its checks.
std::function<void()> g_onWatcherCheck;
// A std::mutex, not a QMutex: ThreadSanitizer sees its waits.
std::mutex g_watcherMutex;
std::atomic<QtMessageHandler> g_previousHandler{nullptr};

void watcherLines(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QStringLiteral("Cinema 4D.exe"))) {
        std::lock_guard<std::mutex> lock(g_watcherMutex);
        if (g_onWatcherCheck)
            g_onWatcherCheck();
    }
    if (const QtMessageHandler previous = g_previousHandler.load())
        previous(type, context, message);
}

// Voluntary context switches of the calling thread: how often it went to sleep.
qint64 voluntarySwitches()
{
    QFile status(QStringLiteral("/proc/thread-self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("voluntary_ctxt_switches:"))
            return line.mid(int(qstrlen("voluntary_ctxt_switches:"))).trimmed().toLongLong();
    return -1;
}

// The heartbeat named by kind ("update" or "liveness"), not started, with
// onBeat connected to its signal.
template <typename OnBeat> std::unique_ptr<Heartbeat> makeHeartbeat(const QString& kind, OnBeat onBeat)
{
    if (kind == QLatin1String("update")) {
        auto heartbeat = std::make_unique<QThreadUpdateGui>();
        QObject::connect(heartbeat.get(), &QThreadUpdateGui::signal_update_tree, onBeat);
        return heartbeat;
    }
    auto heartbeat = std::make_unique<QThreadExecuteUtil>();
    QObject::connect(heartbeat.get(), &QThreadExecuteUtil::signal_get_stable_diffusion_progress_bar, onBeat);
    return heartbeat;
}

// The watcher thread, started, with onCheck called in it at every check and its
// signal connected to onGone (automatic, so queued to context's thread).
template <typename OnCheck, typename OnGone>
std::unique_ptr<QThreadProcessChecker> startWatcher(QObject* context, OnCheck onCheck, OnGone onGone)
{
    {
        std::lock_guard<std::mutex> lock(g_watcherMutex);
        g_onWatcherCheck = onCheck;
    }
    auto watcher = std::make_unique<QThreadProcessChecker>();
    QObject::connect(watcher.get(), &QThreadProcessChecker::signal_cinema_4D_doesnt_work, context, onGone);
    watcher->start(QThread::InheritPriority);
    return watcher;
}

struct WatcherHook
{
    WatcherHook() { g_previousHandler = qInstallMessageHandler(watcherLines); }
    ~WatcherHook()
    {
        qInstallMessageHandler(g_previousHandler);
        std::lock_guard<std::mutex> lock(g_watcherMutex);
        g_onWatcherCheck = nullptr;
    }
};

} // namespace

void TestHeartbeats::period_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("periodMs");

    QTest::newRow("update heartbeat") << "update" << 1000;
    QTest::newRow("liveness heartbeat") << "liveness" << 3000;
    QTest::newRow("Cinema 4D watcher") << "watcher" << 5000;
}

void TestHeartbeats::period()
{
    QFETCH(QString, kind);
    QFETCH(int, periodMs);

    QTemporaryDir root; // an empty store: the liveness reads fail
    qputenv("TRAYBRIDGE_REGISTRY_ROOT", QFile::encodeName(root.path()));
    WatcherHook hook;

    std::mutex mutex;
    QList<qint64> beats;    // clock readings, taken in the beating thread as it emits
    QList<qint64> switches; // that thread's voluntary context switches at each beat
    QElapsedTimer clock;
    clock.start();
    const auto onBeat = [&] {
        const qint64 now = clock.elapsed();
        const qint64 slept = voluntarySwitches();
        std::lock_guard<std::mutex> lock(mutex);
        beats.append(now);
        switches.append(slept);
    };
    const auto beatCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return beats.size();
    };

    if (kind == QLatin1String("watcher")) {
        // Its checks run on a thread of its own, and it signals only when Cinema 4D has gone.
        int gone = 0;
        QObject guiSide; // takes a signal still queued at the end with it
        std::unique_ptr<QThreadProcessChecker> watcher = startWatcher(&guiSide, onBeat, [&] { ++gone; });
        QTRY_VERIFY_WITH_TIMEOUT(beatCount() >= 2, 10 * periodMs + 10000);
        watcher.reset();   // the thread stops and is waited for
        QCOMPARE(gone, 0); // Cinema 4D never ran here
    } else {
        // It beats on the thread it lives in, which waits here in an event
        // loop that sleeps until something happens (QSignalSpy::wait).
        bool allOnThisThread = true;
        std::unique_ptr<Heartbeat> heartbeat = makeHeartbeat(kind, [&] {
            allOnThisThread = allOnThisThread && QThread::currentThread() == thread();
            onBeat();
        });
        QSignalSpy beatsSeen(heartbeat.get(), kind == QLatin1String("update")
                                                  ? SIGNAL(signal_update_tree())
                                                  : SIGNAL(signal_get_stable_diffusion_progress_bar()));
        heartbeat->start();
        QVERIFY(heartbeat->isRunning());
        while (beatsSeen.count() < 2)
            QVERIFY(beatsSeen.wait(10 * periodMs + 10000));
        heartbeat->request_stop();
        QVERIFY(allOnThisThread);
    }

    std::lock_guard<std::mutex> lock(mutex);
    // Nothing before one period has passed, and never faster than the period:
    // beat k comes no earlier than k periods after the start.
    for (int i = 0; i < beats.size(); ++i)
        QVERIFY2(beats[i] >= (i + 1) * qint64(periodMs),
                 qPrintable(QStringLiteral("beat %1 at %2 ms").arg(i).arg(beats[i])));
    // Between two beats the thread sleeps through, rather than waking in small steps.
    QVERIFY(switches[0] >= 0);
    QVERIFY2(switches[1] - switches[0] <= 10,
             qPrintable(QStringLiteral("%1 wake-ups between two beats").arg(switches[1] - switches[0])));
    qunsetenv("TRAYBRIDGE_REGISTRY_ROOT");
}

// A stop request is prompt, and no beat follows it.
void TestHeartbeats::stopIsPrompt_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("periodMs");
    QTest::addColumn<bool>("afterBeat");

    QTest::newRow("update heartbeat, before the first beat") << "update" << 1000 << false;
    QTest::newRow("update heartbeat, after a beat") << "update" << 1000 << true;
    QTest::newRow("liveness heartbeat, before the first beat") << "liveness" << 3000 << false;
    QTest::newRow("liveness heartbeat, after a beat") << "liveness" << 3000 << true;
    QTest::newRow("watcher, between checks") << "watcher" << 60000 << false;
}

void TestHeartbeats::stopIsPrompt()
{
    QFETCH(QString, kind);
    QFETCH(int, periodMs);
    QFETCH(bool, afterBeat);

    QTemporaryDir root;
    qputenv("TRAYBRIDGE_REGISTRY_ROOT", QFile::encodeName(root.path()));
    QThreadProcessChecker::setCheckIntervalForTests(periodMs);
    WatcherHook hook;

    QAtomicInt beats;
    if (kind == QLatin1String("watcher")) {
        // The thread ends at once, well within a period.
        std::unique_ptr<QThreadProcessChecker> watcher = startWatcher(
            this, [&] { beats.ref(); }, [] {});
        QTRY_VERIFY(watcher->isRunning());
        watcher->request_stop();
        QVERIFY(watcher->wait(periodMs / 2));
        QCOMPARE(beats.loadAcquire(), 0);
    } else {
        std::unique_ptr<Heartbeat> heartbeat = makeHeartbeat(kind, [&] { beats.ref(); });
        heartbeat->start();
        if (afterBeat)
            QTRY_VERIFY_WITH_TIMEOUT(beats.loadAcquire() >= 1, 10 * periodMs + 10000);
        const int before = beats.loadAcquire();

        heartbeat->request_stop();
        QVERIFY(!heartbeat->isRunning());
        // A timer of the same period started now fires after the heartbeat's
        // next beat would have come.
        QTimer later;
        later.setTimerType(Qt::PreciseTimer);
        later.setSingleShot(true);
        QSignalSpy laterFired(&later, &QTimer::timeout);
        later.start(periodMs);
        QVERIFY(laterFired.wait(10 * periodMs + 10000));
        QCOMPARE(beats.loadAcquire(), before);
    }

    QThreadProcessChecker::setCheckIntervalForTests(QThreadProcessChecker::checkIntervalMs);
    qunsetenv("TRAYBRIDGE_REGISTRY_ROOT");
}

void TestHeartbeats::livenessHeartbeatRunsOnAfterFailedReads()
{
    QTemporaryDir root;
    QTemporaryDir work;
    // One of the two values is there, the other is missing.
    QVERIFY(SettingsStore::write(root.path(), QStringLiteral("path_python"), "/usr/bin/python3"));
    const QString boxLog = work.filePath(QStringLiteral("boxes.log"));
    qputenv("TRAYBRIDGE_REGISTRY_ROOT", QFile::encodeName(root.path()));
    qputenv("TRAYBRIDGE_BOX_LOG", QFile::encodeName(boxLog));
    installSettingsReporter();

    MessageCapture capture;
    int beats = 0;
    std::unique_ptr<Heartbeat> heartbeat = makeHeartbeat(QStringLiteral("liveness"), [&] { ++beats; });
    heartbeat->start();
    QTRY_COMPARE_WITH_TIMEOUT(beats, 1, 20000);
    heartbeat->request_stop();

    // Both reads, in order, with their debug lines; the failed one raised its box.
    QCOMPARE(
        capture.matching(QStringLiteral("key: ")),
        (QStringList{QStringLiteral("[ static bool CRegedit::ReadPathInstallClient(std::__cxx11::string, "
                                    "std::__cxx11::string&) ] :  key:  path_python_progress_bar = "),
                     QStringLiteral("[ static bool CRegedit::ReadPathInstallClient(std::__cxx11::string, "
                                    "std::__cxx11::string&) ] :  key:  path_python = /usr/bin/python3")}));
    QFile log(boxLog);
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The reader's fixed text, then where the settings were read and how to fill them in.
    const QByteArray box = log.readAll();
    QVERIFY2(box.startsWith("information\tError!\tError, not found <path_python_progress_bar> in "
                            "<SOFTWARE\\\\Cinema4DPluginSettings>\\n\\nSettings read from the folder "),
             box.constData());
    QCOMPARE(box.count('\n'), 1);

    CRegedit::setReporter(nullptr);
    qunsetenv("TRAYBRIDGE_BOX_LOG");
    qunsetenv("TRAYBRIDGE_REGISTRY_ROOT");
}

QTEST_MAIN(TestHeartbeats)
#include "tst_heartbeats.moc"
