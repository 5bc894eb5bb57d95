// A plug-in's view of text-to-image work: real TCP clients on the bridge
// server, the generation client behind it and the stand-in web UI.

#include "FakeWebUi.h"
#include "MessageCapture.h"
#include "SettingsStore.h"
#include "bridge/CTcpServer.h"
#include "generation/Progress.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// One plug-in connection that gathers everything the server sends it.
class PluginClient
{
public:
    bool open(const QByteArray& request)
    {
        socket = std::make_unique<QTcpSocket>();
        // Every byte that arrives is appended to received, so received holds the whole stream of
        // the connection, whatever pieces it came in.
        QObject::connect(socket.get(), &QTcpSocket::readyRead, [this] { received += socket->readAll(); });
        socket->connectToHost(QStringLiteral("127.0.0.1"), CTcpServer::port);
        if (!socket->waitForConnected(30000))
            return false;
        socket->write(request);
        // True when flush wrote something or nothing was left to write.
        return socket->flush() || socket->bytesToWrite() == 0;
    }
    QStringList progress() const
    {
        QStringList values;
        // The pattern also takes exponents, so a value written as "5e-05" is captured whole.
        static const QRegularExpression rx(QStringLiteral("PROGRESS_TXT2IMG:([0-9.]+(?:e[-+][0-9]+)?)"));
        auto it = rx.globalMatch(QString::fromUtf8(received));
        while (it.hasNext())
            values << it.next().captured(1);
        return values;
    }
    std::unique_ptr<QTcpSocket> socket;
    QByteArray received;
};

const QByteArray kSaved = "IMAGE_SAVED_SUCCESSFULLY: ";
const QByteArray kStarted = "IMAGE_GENERATION_PROCESS_STARTED";
const QString kPollPath = QStringLiteral("/sdapi/v1/progress?skip_current_image=true");

// Builds "prompt:" followed by the Base64 of a small JSON object, with no newline at the end.
QByteArray prompt(int steps)
{
    return "prompt:" + QStringLiteral(R"({"width":8,"height":8,"steps":%1})").arg(steps).toUtf8().toBase64();
}

// Progress values in the given bytes that lie strictly between 0 and 1.
int valuesBetween(const QByteArray& bytes)
{
    int n = 0;
    static const QRegularExpression rx(QStringLiteral("PROGRESS_TXT2IMG:([0-9.]+(?:e[-+][0-9]+)?)"));
    auto it = rx.globalMatch(QString::fromUtf8(bytes));
    while (it.hasNext()) {
        const double v = it.next().captured(1).toDouble();
        n += v > 0 && v < 1;
    }
    return n;
}

// The PNG path of a saved notification (the first from `from`), or empty
// while it has not come whole.
QString savedPath(const QByteArray& received, int from = 0)
{
    const int at = received.indexOf(kSaved, from);
    const int end = at < 0 ? -1 : received.indexOf(".png", at);
    if (end < 0)
        return QString();
    return QString::fromUtf8(received.mid(at + kSaved.size(), end + 4 - at - kSaved.size()));
}

} // namespace

class TestGenerationRoundTrip : public QObject
{
    Q_OBJECT

private:
    FakeWebUi m_web;
    // The temporary home is kept for the whole run, so images stored by one test are still there
    // in the next. unreachableWebUiFailsTheRequestOnce compares storedImages() before and after
    // its request rather than expecting none.
    QScopedPointer<QTemporaryDir> m_home;
    QScopedPointer<CTcpServer> m_server;

    // A second connection that only pings, then stays open for notifications.
    void openWatcher(PluginClient& watcher)
    {
        QVERIFY(watcher.open("MSG_PING_SYSTRAY_GUI"));
        // The server sends the ping text back unchanged on this connection.
        QTRY_COMPARE_WITH_TIMEOUT(watcher.received, QByteArray("MSG_PING_SYSTRAY_GUI"), 30000);
        // From here on, received holds only what the server sends unasked.
        watcher.received.clear();
    }
    QStringList storedImages() const
    {
        return QDir(QDir::homePath() + QStringLiteral("/Documents/AI_TEXTURES/FULL_RES"))
            .entryList(QDir::Files);
    }
    // Counts the progress polls m_web has recorded for the current test.
    int progressPolls() { return m_web.requests(kPollPath).size(); }
    // Waits on the stand-in for a skip answered after `seconds` and tells how
    // many polls arrived meanwhile: far more than one means polling goes on.
    int pollsDuring(double seconds)
    {
        const int before = progressPolls();
        m_web.fault(QStringLiteral("skip"), QStringLiteral("slow"), {{"seconds", seconds}, {"count", 1}});
        FakeWebUi::request("POST", QStringLiteral("/sdapi/v1/skip"), "{}");
        return progressPolls() - before;
    }

private slots:
    void initTestCase()
    {
        // HOME points at a temporary folder, so the images are stored under it, where
        // storedImages() and the path checks look.
        m_home.reset(new QTemporaryDir);
        QVERIFY(m_home->isValid());
        qputenv("HOME", QFile::encodeName(m_home->path()));
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));
        // The server is created after m_web has started, and cleanupTestCase destroys it before
        // m_web stops.
        m_server.reset(new CTcpServer(nullptr));
        QVERIFY(m_server->isListening());
    }

    void init() { QVERIFY2(m_web.prepare(), qPrintable(m_web.error())); }

    void promptYieldsProgressAndTheStoredImage()
    {
        QVERIFY(m_web.reset(0.04));
        PluginClient watcher;
        openWatcher(watcher);
        // A QVERIFY that fails inside openWatcher returns only from openWatcher, so the test must
        // check for the failure itself and stop.
        if (QTest::currentTestFailed())
            return;

        // The non-Latin words check that the payload reaches the PNG's "Comment" and the .txt as
        // the same UTF-8 bytes.
        const QByteArray payload =
            u8R"({"prompt":"cobblestones, мох","width":24,"height":16,"steps":40,"seed":3})";
        MessageCapture capture;
        PluginClient plugin;
        QVERIFY(plugin.open("prompt:" + payload.toBase64() + "\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!savedPath(plugin.received).isEmpty(), 60000);

        // Between the web UI's answer and the saved notification no progress is relayed.
        const QStringList lines = capture.lines();
        // answered is the first line of the finished reply, and stored is the last "Image saved
        // successfully!" line. The loop after them checks each line in between.
        int answered = -1, stored = -1;
        for (int i = 0; i < lines.size(); ++i) {
            if (answered < 0 && lines.at(i).endsWith(QStringLiteral(
                                    "[ void Generer::onNetworkReplyFinished(QNetworkReply*) ] :")))
                answered = i;
            if (lines.at(i).contains(QStringLiteral("Image saved successfully!")))
                stored = i;
        }
        QVERIFY(answered >= 0 && stored > answered);
        for (int i = answered; i < stored; ++i)
            QVERIFY2(!lines.at(i).contains(QStringLiteral("progress_txt2img_for_c4d")),
                     qPrintable(lines.at(i)));
        QVERIFY2(plugin.received.startsWith(kStarted), plugin.received.constData());

        // Progress while it ran, on both connections.
        for (const PluginClient* client : {&plugin, &watcher}) {
            const QStringList values = client->progress();
            QVERIFY2(!values.isEmpty(), client->received.constData());
            bool between = false;
            for (const QString& v : values)
                between = between || (v.toDouble() > 0 && v.toDouble() < 1);
            QVERIFY2(between, client->received.constData());
        }
        const QString png = savedPath(plugin.received);
        // The watcher hears the same saved path as the plug-in that asked.
        QTRY_COMPARE_WITH_TIMEOUT(savedPath(watcher.received), png, 30000);
        QCOMPARE(plugin.received.count(kSaved), 1);
        QCOMPARE(QFileInfo(png).absolutePath(),
                 QDir::homePath() + QStringLiteral("/Documents/AI_TEXTURES/FULL_RES"));
        QImage image;
        QVERIFY(image.load(png));
        QCOMPARE(image.size(), QSize(24, 16));
        QCOMPARE(image.text(QStringLiteral("Comment")), QString::fromUtf8(payload));
        // The .txt sits in AI_TEXTURES, one folder above the PNG, under the same base name.
        QFile text(QDir::homePath() + QStringLiteral("/Documents/AI_TEXTURES/") +
                   QFileInfo(png).completeBaseName() + QStringLiteral(".txt"));
        QVERIFY(text.open(QIODevice::ReadOnly));
        QCOMPARE(text.readAll(), payload);

        // The stored image stops the polling, and no progress value follows it.
        QVERIFY(pollsDuring(1.5) <= 2);
        // Nothing, not even a late progress value, follows the saved notification.
        QVERIFY2(plugin.received.endsWith(kSaved + png.toUtf8()), plugin.received.constData());
    }

    // The plug-in hears why a generation failed, and polling stops.
    void failedGenerationIsTold_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("HTTP 500") << "error500"
                                  << (QStringLiteral(
                                          "Error transferring %1/sdapi/v1/txt2img - server replied: "
                                          "Internal Server Error")
                                          .arg(FakeWebUi::baseUrl())
                                          .toUtf8());
        QTest::newRow("undecodable image")
            << "undecodable" << QByteArray("The image sent by the web UI cannot be decoded.");
        QTest::newRow("no images") << "no_images" << QByteArray("The web UI answered without an image.");
    }

    void failedGenerationIsTold()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, error);
        // The fault is given once, so only this request's txt2img fails.
        QVERIFY(m_web.fault(QStringLiteral("txt2img"), kind, {{"count", 1}}));
        PluginClient watcher;
        openWatcher(watcher);
        if (QTest::currentTestFailed())
            return;

        PluginClient plugin;
        QVERIFY(plugin.open("prompt:" + QByteArray(R"({"width":8,"height":8,"steps":1})").toBase64()));
        QTRY_VERIFY_WITH_TIMEOUT(plugin.received.contains(error), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(watcher.received.contains(error), 30000);
        QVERIFY2(plugin.received.startsWith(kStarted), plugin.received.constData());
        // Each connection hears the error exactly once.
        QCOMPARE(plugin.received.count(error), 1);
        QCOMPARE(watcher.received.count(error), 1);

        QVERIFY(pollsDuring(1.5) <= 2);
        QVERIFY(!plugin.received.contains(kSaved));
        // The count is checked again after the polls have had 1.5 seconds to go on, and no second
        // error has come.
        QCOMPARE(plugin.received.count(error), 1);
    }

    // A single failed poll is not the plug-in's business: the image still comes.
    void singleFailedPollIsNotTold()
    {
        QVERIFY(m_web.reset(0.05));
        QVERIFY(m_web.fault(QStringLiteral("progress"), QStringLiteral("error500"), {{"count", 1}}));
        PluginClient plugin;
        QVERIFY(plugin.open(prompt(30)));
        QTRY_VERIFY_WITH_TIMEOUT(!savedPath(plugin.received).isEmpty(), 60000);
        // An empty fault list shows the one-shot fault was used up, so a poll did fail.
        QVERIFY(m_web.status().value(QStringLiteral("faults")).toObject().isEmpty()); // it did fail
        QVERIFY2(!plugin.received.contains("Error"), plugin.received.constData());
        // Progress values kept coming after the failed poll.
        QVERIFY(valuesBetween(plugin.received) > 0);
    }

    // Polls that keep failing end the request: one error, no more polls, and
    // its answer, when it comes, claims no success.
    void unreachableWebUiFailsTheRequestOnce()
    {
        QVERIFY(m_web.reset(0.1));
        // With no count, every poll fails until the test ends.
        QVERIFY(m_web.fault(QStringLiteral("progress"), QStringLiteral("error500")));
        const QByteArray error = QStringLiteral("The web UI cannot be reached: Error transferring "
                                                "%1/sdapi/v1/progress?skip_current_image=true - server "
                                                "replied: Internal Server Error")
                                     .arg(FakeWebUi::baseUrl())
                                     .toUtf8();
        PluginClient watcher;
        openWatcher(watcher);
        if (QTest::currentTestFailed())
            return;
        const QStringList storedBefore = storedImages();
        PluginClient plugin;
        QVERIFY(plugin.open(prompt(40)));
        QTRY_VERIFY_WITH_TIMEOUT(plugin.received.contains(error), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(watcher.received.contains(error), 30000);
        // Exactly Progress::unreachablePolls polls reached m_web before the error was told.
        QCOMPARE(progressPolls(), int(Progress::unreachablePolls));

        // The stand-in finishes the image it was making and answers.
        QTRY_VERIFY_WITH_TIMEOUT(!m_web.status().value(QStringLiteral("running")).toBool(), 60000);
        // Not one poll comes in a second: the late answer started no new polling.
        QVERIFY(pollsDuring(1.0) == 0);
        // The plug-in got only the started notice and the error, and the watcher only the error.
        // The late answer was neither saved nor relayed.
        QCOMPARE(plugin.received, kStarted + error);
        QCOMPARE(watcher.received, error);
        QCOMPARE(storedImages(), storedBefore);
    }

    // A txt2img that hangs with no progress is given up after the stall limit.
    void stalledTxt2imgIsTold()
    {
        // The stall limit is read from a fresh settings root, set through TRAYBRIDGE_REGISTRY_ROOT
        // and holding Progress::stallSetting = "2", so the error names 2 seconds.
        QTemporaryDir registry;
        QVERIFY(registry.isValid());
        qputenv("TRAYBRIDGE_REGISTRY_ROOT", QFile::encodeName(registry.path()));
        QVERIFY(SettingsStore::write(registry.path(), QString::fromLatin1(Progress::stallSetting), "2"));
        // With "hang" and no count, txt2img does not answer, so the stall limit is what ends the
        // request.
        QVERIFY(m_web.fault(QStringLiteral("txt2img"), QStringLiteral("hang")));
        const QByteArray error = "The web UI made no progress for 2 seconds; the request was abandoned.";

        PluginClient plugin;
        QVERIFY(plugin.open(prompt(1)));
        QTRY_VERIFY_WITH_TIMEOUT(plugin.received.contains(error), 60000);
        // At most one poll arrives in a second once the request has been abandoned.
        QVERIFY(pollsDuring(1.0) <= 1);
        QVERIFY2(plugin.received.startsWith(kStarted), plugin.received.constData());
        QVERIFY2(plugin.received.endsWith(error), plugin.received.constData());
        QCOMPARE(plugin.received.count(error), 1);
        // The variable is removed so later tests do not read settings from this folder, which is
        // deleted when registry goes out of scope.
        qunsetenv("TRAYBRIDGE_REGISTRY_ROOT");
    }

    // Two overlapping prompts: storing the first does not end the progress of
    // the second.
    void overlappingPromptsBothGetProgress()
    {
        QVERIFY(m_web.reset(0.05));
        PluginClient first, second;
        // The first prompt has 20 steps and the second 30; the second is sent only after the first
        // has been started.
        QVERIFY(first.open(prompt(20)));
        QTRY_VERIFY_WITH_TIMEOUT(first.received.startsWith(kStarted), 30000);
        QVERIFY(second.open(prompt(30)));
        // Every connection hears every saved notification. The second connection's second notice
        // counts as complete once its ".png" has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(
            second.received.count(kSaved) == 2 &&
                !savedPath(second.received, second.received.lastIndexOf(kSaved)).isEmpty(),
            60000);

        const int firstSaved = second.received.indexOf(kSaved);
        const int secondSaved = second.received.lastIndexOf(kSaved);
        QVERIFY(savedPath(second.received) != savedPath(second.received, secondSaved));
        // The bytes from the first saved notice up to the second must hold progress values between
        // 0 and 1. This shows the second prompt kept its progress after the first image was
        // stored.
        const QByteArray between = second.received.mid(firstSaved, secondSaved - firstSaved);
        QVERIFY2(valuesBetween(between) > 0, second.received.constData());
        // The first connection also hears both saved notices.
        QTRY_COMPARE_WITH_TIMEOUT(first.received.count(kSaved), 2, 30000);
        QVERIFY(pollsDuring(1.0) <= 2);
    }

    void twoSkipsSendTwoPosts()
    {
        PluginClient first, second;
        QVERIFY(first.open("REQUEST_SKIP_GENERATION"));
        // The second request ends in CRLF, and both forms get the same answer.
        QVERIFY(second.open("REQUEST_SKIP_GENERATION\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(first.received, QByteArray("OK_SKIP_GENERATION"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(second.received, QByteArray("OK_SKIP_GENERATION"), 30000);
        // Two requests give two POSTs to /sdapi/v1/skip; neither is merged with the other.
        QTRY_COMPARE_WITH_TIMEOUT(m_web.requests(QStringLiteral("/sdapi/v1/skip")).size(), 2, 30000);
    }

    void cleanupTestCase()
    {
        m_server.reset();
        m_web.stop();
    }
};

QTEST_MAIN(TestGenerationRoundTrip)
#include "tst_generation_roundtrip.moc"
