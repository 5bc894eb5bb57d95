// The web UI status model: the state table walked through its updates, the
// process-wide launch counter, the start log's runtime errors and the lines.
#include "DebugLines.h"
#include "MessageCapture.h"
#include "RelocatedTestMain.h"
#include "backend/CStableDiffusionManger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// The status texts that update_tree_model() is checked against; the last one is what
// get_stablediffusion_status() must still give after every step of a walk.
const QString notWork = QStringLiteral("STABLE_DIFFUSION_NOT_WORK");
const QString work = QStringLiteral("STABLE_DIFFUSION_WORK");
const QString startEnd = QStringLiteral("STABLE_DIFFUSION_START_END");
const QString runtimeErrors = QStringLiteral("STABLE_DIFFUSION_RUNTIME_ERRORS");
const QString initStatus = QStringLiteral("m_stablediffusion_status->don't INIT");

// The text of an update during a followed launch; with init() setting launch_counter to 1, the
// first update after a launch gives launchText(2), the next launchText(3).
QString launchText(int n)
{
    return QStringLiteral("STABLE_DIFFUSION_LAUNCH_PROCESS : ") + QString::number(n);
}

// One action or check of a state walk: only Update reads status, icon, stop and start, and only
// StartLog reads log, so the other kinds need just their kind.
struct Step
{
    enum Kind
    {
        Update,   // update_tree_model and check what it gives
        Launch,   // start_stablediffusion with a real program
        Follow,   // set_process_start_stable(true)
        Stop,     // set_process_start_stable(false)
        Up,       // a liveness probe was answered
        Down,     // a liveness probe failed
        StartLog, // the start log's content; null removes it
    };
    Kind kind = Update;
    QString status;
    int icon = 0;
    bool stop = false;
    bool start = false;
    // Null, not just empty, removes the start log, since writeStartLog tests isNull();
    // QByteArray("") writes an empty file.
    QByteArray log;
};

// An update whose text follows a launch or ends one: stop offered, start not.
Step launching(const QString& status, int icon)
{
    // Aggregate order is kind, status, icon, stop, start, log.
    return {Step::Update, status, icon, true, false, {}};
}
Step notWorking()
{
    // The only expected state that offers start: nothing answers and no launch is followed.
    return {Step::Update, notWork, CTreeModel::IconNotRunning, false, true, {}};
}
Step working()
{
    return {Step::Update, work, CTreeModel::IconRunning, true, false, {}};
}
// An action step; its fields stay at their defaults, as only Update reads them.
Step act(Step::Kind kind)
{
    Step s;
    s.kind = kind;
    return s;
}
Step startLog(const QByteArray& content)
{
    Step s;
    s.kind = Step::StartLog;
    s.log = content;
    return s;
}

// One line holding RuntimeError, counted as 1, which the walk shows is not enough to end a launch.
const QByteArray oneError("Launching Web UI\nRuntimeError: Couldn't load custom C++ ops\n");
// A second RuntimeError line brings the count to 2, the count that turns a followed launch into
// the runtime-errors status.
const QByteArray twoErrors = oneError + "Traceback\nRuntimeError: CUDA out of memory\n";

} // namespace

// Lets a whole step list travel as one data column through addColumn and QFETCH.
Q_DECLARE_METATYPE(QList<Step>)

class TestStableDiffusionManager : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls initTestCase once, then init and cleanup around every data row of each test.
    void initTestCase();
    void init();
    void cleanup();
    void stateWalk_data();
    void stateWalk();
    void countRuntimeErrors_data();
    void countRuntimeErrors();
    void debugLines();

private:
    void writeStartLog(const QByteArray& content);
    QStringList launcherEnds(const MessageCapture& capture) const;

    // Holds the web UI program and its marks file for the whole run.
    QTemporaryDir m_dir;
    QString m_program;
    QString m_marks;
};

#ifdef Q_OS_WIN
// The line each launch appends: cmd's echo ends it with CR LF, the shell's with LF, so the marks
// compare byte for byte on each platform.
const char* const kMarkLine = "launched\r\n";
#else
const char* const kMarkLine = "launched\n";
#endif

void TestStableDiffusionManager::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The start log is the one beside this copy of the test, no one else's.
    QCOMPARE(startLogPath(), QCoreApplication::applicationDirPath() + QStringLiteral("/start.log"));
    // The copy must run outside TB_BIN_DIR; were they the same folder, copies run side by side
    // would share one start.log.
    QVERIFY(QFileInfo(QCoreApplication::applicationDirPath()) !=
            QFileInfo(qEnvironmentVariable("TB_BIN_DIR")));

    // The web UI's batch file: each launch leaves a mark.
    m_marks = m_dir.filePath(QStringLiteral("launches"));
#ifdef Q_OS_WIN
    // A batch file, started by its path as the web UI's is.
    m_program = m_dir.filePath(QStringLiteral("webui.bat"));
    QFile program(m_program);
    QVERIFY(program.open(QIODevice::WriteOnly));
    // Launches overlap, and a second cmd cannot open the file while the first
    // appends: a folder made and removed around the append serves as a lock.
    const QByteArray marks = QDir::toNativeSeparators(m_marks).toLocal8Bit();
    // cmd /c exit 0 clears errorlevel before each try; mkdir fails while another launch holds the
    // folder, and the loop retries until this one makes it, appends, and removes it.
    program.write("@echo off\r\n:lock\r\ncmd /c exit 0\r\nmkdir \"" + marks +
                  ".lock\" 2>nul\r\n"
                  "if errorlevel 1 goto lock\r\necho launched>> \"" +
                  marks + "\"\r\nrmdir \"" + marks + ".lock\"\r\n");
#else
    m_program = m_dir.filePath(QStringLiteral("webui.sh"));
    QFile program(m_program);
    QVERIFY(program.open(QIODevice::WriteOnly));
    // One append per run, so the marks file holds exactly one line per launch that ran the
    // program.
    program.write("#!/bin/sh\necho launched >> '" + QFile::encodeName(m_marks) + "'\n");
#endif
    program.close();
    // The owner's execute bit lets the manager start the program by its path.
    QVERIFY(program.setPermissions(program.permissions() | QFileDevice::ExeOwner));
}

void TestStableDiffusionManager::init()
{
    // The counter is process-wide: without this reset a row would go on from the count the
    // previous row left.
    launch_counter = 1;
    // Each row counts only its own launches' marks.
    QFile::remove(m_marks);
    // The start-up content of the start log, which counts zero runtime errors.
    writeStartLog("1");
}

void TestStableDiffusionManager::cleanup()
{
    QFile::remove(startLogPath());
}

void TestStableDiffusionManager::writeStartLog(const QByteArray& content)
{
    // Built here rather than taken from startLogPath(); initTestCase checked the two agree.
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/start.log");
    // Removed first, so null content leaves no start log at all.
    QFile::remove(path);
    if (content.isNull())
        return;
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

QStringList TestStableDiffusionManager::launcherEnds(const MessageCapture& capture) const
{
    // Each launch logs this line with the program's path when its launcher ends, so the number of
    // matches is the number of ended launches.
    return capture.matching(QStringLiteral("End BEFORE EXIT run utilityPath= ") + m_program);
}

void TestStableDiffusionManager::stateWalk_data()
{
    QTest::addColumn<QList<Step>>("steps");
    const Step launch = act(Step::Launch);
    const Step follow = act(Step::Follow);
    const Step stop = act(Step::Stop);
    const Step up = act(Step::Up);
    const Step down = act(Step::Down);
    // The two launch pictures take turns.
    const int first = CTreeModel::IconLaunchFirst;
    const int second = CTreeModel::IconLaunchSecond;

    // No probe and no launch: every update reports not working and offers start.
    QTest::newRow("before any probe succeeded") << QList<Step>{notWorking(), notWorking()};
    // The counter climbs by one per update, 2 to 5, while nothing answers.
    QTest::newRow("launch while the web UI is down")
        << QList<Step>{launch, launching(launchText(2), second), launching(launchText(3), first),
                       launching(launchText(4), second), launching(launchText(5), first)};
    // An answering web UI ends a launch at its next update with START_END; the update after that
    // reports working.
    QTest::newRow("launch while the web UI already answers")
        << QList<Step>{up, working(), launch, launching(startEnd, second), working(), working()};
    // The answer ends the launch; after the web UI goes down, a new launch counts from 2 again.
    QTest::newRow("web UI answers during a launch, counter starts again")
        << QList<Step>{launch,
                       launching(launchText(2), second),
                       launching(launchText(3), first),
                       up,
                       launching(startEnd, second),
                       working(),
                       down,
                       notWorking(),
                       launch,
                       launching(launchText(2), second)};
    // START_END takes the icon due at that update, here first after second, not a fixed one.
    QTest::newRow("the end of a launch keeps the icon of its update")
        << QList<Step>{launch,
                       launching(launchText(2), second),
                       launching(launchText(3), first),
                       launching(launchText(4), second),
                       up,
                       launching(startEnd, first),
                       working()};
    // With one error the launch counts on; writing two ends it with the runtime-errors status, and
    // while those errors stay in the log the next launch ends at its first update.
    QTest::newRow("one runtime error goes on, the second ends the launch") << QList<Step>{
        startLog(oneError), launch, launching(launchText(2), second), launching(launchText(3), first),
        startLog(twoErrors), launching(runtimeErrors, second), notWorking(),
        // The errors stay in the log: the next launch ends at once.
        launch, launching(runtimeErrors, second), startLog("1"), launch, launching(launchText(2), second)};
    // Two errors in the log end the launch even though the web UI answers; the update after that
    // reports working.
    QTest::newRow("runtime errors win over an answering web UI") << QList<Step>{
        up, startLog(twoErrors), working(), launch, launching(runtimeErrors, second), working()};
    // With no launch followed, the same two errors leave the status to the probes alone.
    QTest::newRow("runtime errors are only looked for during a launch")
        << QList<Step>{startLog(twoErrors), notWorking(), up, working(), down, notWorking()};
    // Only the exact case RuntimeError counts: one line, below the two needed, so the counter goes
    // on.
    QTest::newRow("other letter cases do not count")
        << QList<Step>{startLog("runtimeerror\nRUNTIMEERROR\nRuntime Error\nruntimeError\nRuntimeError\n"),
                       launch, launching(launchText(2), second), launching(launchText(3), first)};
    // Three occurrences on one line count as one error, so the launch goes on.
    QTest::newRow("a line counts once however often the word occurs")
        << QList<Step>{startLog("RuntimeError RuntimeError RuntimeError\n"), launch,
                       launching(launchText(2), second), launching(launchText(3), first)};
    // No start log lets the launch count on, and an answer still ends it.
    QTest::newRow("a start log that cannot be read lets the launch go on") << QList<Step>{
        startLog(QByteArray()), launch, launching(launchText(2), second), up, launching(startEnd, first)};
    // Stop turns following off but keeps the counter, so the next launch resumes at 4; following
    // again while the web UI answers gives START_END at once.
    QTest::newRow("a stop during a launch keeps the counter") << QList<Step>{launch,
                                                                             launching(launchText(2), second),
                                                                             launching(launchText(3), first),
                                                                             stop,
                                                                             notWorking(),
                                                                             launch,
                                                                             launching(launchText(4), second),
                                                                             launching(launchText(5), first),
                                                                             stop,
                                                                             up,
                                                                             working(),
                                                                             follow,
                                                                             launching(startEnd, second)};
    // Following with no program counts on from where the stop left it: 2, then 3.
    QTest::newRow("following without a program")
        << QList<Step>{follow, launching(launchText(2), second), stop, notWorking(),
                       follow, launching(launchText(3), first)};
}

// launches counts the program runs expected; following tracks whether the manager is following a
// launch, which tells whether an update should read the start log.
void TestStableDiffusionManager::stateWalk()
{
    QFETCH(QList<Step>, steps);

    MessageCapture capture;
    CStableDiffusionManger manager;
    int launches = 0;
    bool following = false;
    // The quoted path the manager logs each time it reads the start log.
    const QString startLogLine = QLatin1Char('"') + startLogPath() + QLatin1Char('"');

    for (int i = 0; i < steps.size(); ++i) {
        const Step& step = steps.at(i);
        const QByteArray where = "step " + QByteArray::number(i);
        switch (step.kind) {
        case Step::Launch:
            manager.start_stablediffusion(m_program);
            ++launches;
            following = true;
            break;
        case Step::Follow:
        case Step::Stop:
            manager.set_process_start_stable(step.kind == Step::Follow);
            following = step.kind == Step::Follow;
            break;
        case Step::Up:
        case Step::Down:
            manager.set_status_is_stable_diffusion_run(step.kind == Step::Up);
            break;
        case Step::StartLog:
            writeStartLog(step.log);
            break;
        case Step::Update: {
            // The launch threads write lines too: look only at what this update adds.
            const int mark = capture.lines().size();
            const CTreeModel model = manager.update_tree_model();
            QVERIFY2(model.status() == step.status,
                     where + ": " + model.status().toUtf8() + " instead of " + step.status.toUtf8());
            QVERIFY2(model.icon_index() == step.icon,
                     where + ": icon " + QByteArray::number(model.icon_index()));
            QVERIFY2(model.is_stop_enabled() == step.stop, where);
            QVERIFY2(model.is_start_enabled() == step.start, where);
            // Only a launch-process text means the launch is still followed; START_END and the
            // runtime-errors status end it.
            const bool stillFollowing =
                step.status.startsWith(QLatin1String("STABLE_DIFFUSION_LAUNCH_PROCESS"));
            QVERIFY2(model.is_launch_process() == stillFollowing, where);
            // The start log is read only while a launch is followed.
            const QStringList added = capture.lines().mid(mark);
            // One read of the start log per update while following, none otherwise.
            QVERIFY2(added.count(startLogLine) == (following ? 1 : 0), where);
            QVERIFY2(added.filter(QStringLiteral("STABLE_DIFFUSION_NOT_WORK")).size() ==
                         (step.status == notWork ? 1 : 0),
                     where);
            // This fixed line appears once, only on the update that gives the runtime-errors
            // status.
            QVERIFY2(added.count(QStringLiteral(" AHTUNG ЧТО-ТО СЛОМАЛОСЬ")) ==
                         (step.status == runtimeErrors ? 1 : 0),
                     where);
            // The next update reads the start log only if this one kept following.
            following = stillFollowing;
            break;
        }
        }
        // No action or update changes this status field; it keeps its initial text.
        QCOMPARE(manager.get_stablediffusion_status(), initStatus);
    }

    // Every launch ran the program, on a thread of its own.
    QTRY_COMPARE_WITH_TIMEOUT(launcherEnds(capture).size(), launches, 30000);
    if (launches > 0) {
        QFile marks(m_marks);
        QVERIFY(marks.open(QIODevice::ReadOnly));
        // Each launch left exactly one mark, checked once all of them have ended.
        QCOMPARE(marks.readAll(), QByteArray(kMarkLine).repeated(launches));
    }
}

void TestStableDiffusionManager::countRuntimeErrors_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no start log
    QTest::addColumn<int>("count");

    // -1 tells a missing start log apart from one with no errors.
    QTest::newRow("no start log") << QByteArray() << -1;
    QTest::newRow("reset at start-up") << QByteArray("1") << 0;
    QTest::newRow("empty") << QByteArray("") << 0;
    QTest::newRow("two lines") << twoErrors << 2;
    // Each line counts once wherever the word sits in it, so three lines give 3.
    QTest::newRow("anywhere in the line, once per line")
        << QByteArray("xRuntimeErrorx\nRuntimeErrorRuntimeError\n  at RuntimeError") << 3;
    // A CR before the LF does not hide a match: two of the three lines count.
    QTest::newRow("CR LF line ends") << QByteArray("RuntimeError\r\nok\r\nRuntimeError\r\n") << 2;
    QTest::newRow("other letter cases") << QByteArray("runtimeerror\nRUNTIMEERROR\nRuntime Error\n") << 0;
}

void TestStableDiffusionManager::countRuntimeErrors()
{
    QFETCH(QByteArray, content);
    QFETCH(int, count);
    writeStartLog(content);
    // The free function, not a member of this test class.
    QCOMPARE(::countRuntimeErrors(), count);
}

void TestStableDiffusionManager::debugLines()
{
    MessageCapture capture;
    CStableDiffusionManger manager;
    // The lines expected below must appear in this order, the start log's path last, once the
    // launch has read it.
    manager.set_process_start_stable(true);
    manager.set_process_start_stable(false);
    manager.set_status_is_stable_diffusion_run(true);
    manager.start_stablediffusion(m_program);
    const QString path = startLogPath();
    QTRY_COMPARE_WITH_TIMEOUT(launcherEnds(capture).size(), 1, 30000);

    const QString setStable = QStringLiteral("void CStableDiffusionManger::set_process_start_stable(bool)");
    const QStringList expected{
        DebugLines::timedLine(QStringLiteral("CStableDiffusionManger::CStableDiffusionManger()"),
                              {QStringLiteral("Create! ")}),
        DebugLines::timedLine(setStable, {QStringLiteral("bVal="), QStringLiteral("true")}),
        DebugLines::timedLine(setStable, {QStringLiteral("bVal="), QStringLiteral("false")}),
        DebugLines::timedLine(QStringLiteral("void CTreeModel::setIs_stable_diffusion_not_work(bool)")),
        DebugLines::timedLine(QStringLiteral("void CStableDiffusionManger::start_stablediffusion(QString)")),
        DebugLines::pattern({QLatin1Char('"') + path + QLatin1Char('"')}),
    };
    QString missing;
    // On failure, missing names the first expected line that was not found in order.
    QVERIFY2(DebugLines::inOrder(capture.lines(), expected, -1, &missing),
             qPrintable("no line, in order, for " + missing));
}

TB_RELOCATED_TEST_MAIN(TestStableDiffusionManager)
#include "tst_stablediffusionmanager.moc"
