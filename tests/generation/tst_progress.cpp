/*
 * Checks Progress, the poller and liveness probe, against an HTTP server controlled through
 * FakeWebUi. Each test sets how the server's progress endpoint behaves (normal, delayed, raw body,
 * hung, failing or stopped), builds a new Progress, and watches its signals with QSignalSpy and
 * its debug output with MessageCapture. The poll timer is found as Progress's only direct QTimer
 * child, so tests can see whether polling runs without reaching into private state. Polling starts
 * with start_recursiv_get_progress and ends either through txt2img_answered or through an emitted
 * error.
 */
#include "FakeWebUi.h"
#include "MessageCapture.h"
#include "SettingsStore.h"
#include "generation/Progress.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopedPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// Progress poller and liveness probe against the stand-in web UI.
class TestProgress : public QObject
{
    Q_OBJECT

private:
    // Server shared by every test function: it is started once in initTestCase, and init calls
    // prepare on it before each test function.
    FakeWebUi m_web;
    // Directory exported through TRAYBRIDGE_REGISTRY_ROOT in the stall test; SettingsStore writes
    // the stall limit into it.
    QTemporaryDir m_registry;
    // Exact path and query every poll must use; recorded requests are looked up by this string, so
    // a poll sent without skip_current_image=true would not be counted.
    const QString kPollPath = QStringLiteral("/sdapi/v1/progress?skip_current_image=true");

    static QTimer* pollTimer(Progress& p)
    {
        // Only direct children are searched, so timers owned by deeper objects are ignored.
        const QList<QTimer*> timers = p.findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
        // Null when Progress has zero or several direct timers, so a failing QVERIFY(timer) points
        // at a change in how Progress owns its timer.
        return timers.size() == 1 ? timers.first() : nullptr;
    }
    // How QDebug writes a text piece (quoted, escaped).
    static QString quoted(const QString& text)
    {
        QString out;
        QDebug(&out) << text;
        // trimmed drops the space QDebug appends after each item, leaving only the quoted, escaped
        // text that Progress's own log lines contain.
        return out.trimmed();
    }

private slots:
    // If the server cannot start, QVERIFY2 fails in initTestCase, no test function runs, and the
    // server's error text is the failure message.
    void initTestCase() { QVERIFY2(m_web.start(), qPrintable(m_web.error())); }

    void init() { QVERIFY2(m_web.prepare(), qPrintable(m_web.error())); }

    // While requests are with the web UI, polls every 250 ms relay rising
    // values; polling ends when the last request is answered.
    void relaysProgressWhileGenerating()
    {
        // The short delay given to reset, together with 40 steps, keeps the generation running
        // long enough for several 250 ms polls to arrive while it is underway.
        QVERIFY(m_web.reset(0.05));
        MessageCapture capture;
        Progress progress;
        QSignalSpy values(&progress, &Progress::signal_progress_txt2img_for_c4d);
        QSignalSpy errors(&progress, &Progress::signal_progress_txt2img_error);
        QTimer* timer = pollTimer(progress);
        QVERIFY(timer);
        // The timer exists from construction but stays idle until polling is requested.
        QVERIFY(!timer->isActive());

        QNetworkAccessManager client;
        QNetworkReply* generation =
            FakeWebUi::postTxt2img(client, R"({"prompt":"sand","width":8,"height":8,"steps":40})");
        QSignalSpy generated(generation, &QNetworkReply::finished);

        // Two requests: the second restarts the period; still one timer.
        progress.start_recursiv_get_progress();
        // A second start must reuse the one timer rather than add another; two timers would send
        // two polls per period.
        progress.start_recursiv_get_progress();
        QCOMPARE(progress.findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 250);
        QVERIFY(!timer->isSingleShot());

        QVERIFY(generated.wait(60000));
        QCOMPARE(generation->error(), QNetworkReply::NoError);
        // Two starts count as two outstanding requests, so the first answer alone must leave
        // polling running.
        progress.txt2img_answered();
        QVERIFY2(timer->isActive(), "polling stopped while a request is still with the web UI");
        // A store's end does not stop polling for a request still running.
        progress.post_req_txt2img_finished();
        QVERIFY(timer->isActive());
        QVERIFY(capture.contains(
            QStringLiteral("[ void Progress::post_req_txt2img_finished() ] : TODO: STOP WHILE")));
        // The second answer clears the last outstanding request, and only then does the timer
        // stop.
        progress.txt2img_answered();
        QVERIFY(!timer->isActive());

        QVERIFY(errors.isEmpty());
        // Every relayed value must lie in [0, 1]; at least one strictly between the end points
        // shows that a poll was answered during the generation.
        bool between = false;
        for (const QList<QVariant>& v : values) {
            const double value = v.at(0).toDouble();
            QVERIFY2(value >= 0 && value <= 1.0, qPrintable(QString::number(value)));
            between = between || (value > 0 && value < 1);
        }
        QVERIFY2(between, "no progress value seen while the image was made");
        // Each emitted value has exactly one "Progress value:" log line, so a value that is logged
        // but not emitted, or the reverse, fails here.
        QCOMPARE(capture.count(QStringLiteral("Progress value:")), values.count());
        // tick logs Start once per poll it sends, and every value comes from a poll, so ticks can
        // never be fewer than values.
        QVERIFY(capture.count(QStringLiteral("[ void Progress::tick() ] : Start")) >= values.count());

        // Polls ask the web UI to leave its preview image out.
        QCOMPARE(m_web.requests(QStringLiteral("/sdapi/v1/progress")).size(), 0);
        // Zero requests on the bare path above means every poll carried the query.
        const QJsonArray polls = m_web.requests(kPollPath);
        QVERIFY(polls.size() >= values.count());
        for (const QJsonValue& poll : polls) {
            QCOMPARE(poll["method"].toString(), QStringLiteral("GET"));
            QCOMPARE(poll["content_type"].toString(), QStringLiteral("application/json"));
        }
        delete generation;
    }

    // A slow progress endpoint gets no second poll before it answers the first.
    void onePollAtATime()
    {
        // Each progress answer is held back 0.8 s, longer than three poll periods, so a poller
        // that sent on every tick would have several requests in flight.
        QVERIFY(m_web.fault("progress", "slow", {{"seconds", 0.8}}));
        MessageCapture capture;
        Progress progress;
        QSignalSpy values(&progress, &Progress::signal_progress_txt2img_for_c4d);
        const QString sent = QStringLiteral("[ void Progress::tick() ] : Start");
        progress.start_recursiv_get_progress();
        for (int answered = 1; answered <= 3; ++answered) {
            QTRY_COMPARE_WITH_TIMEOUT(values.count(), answered, 30000);
            // Allowing answered + 1 Start lines covers the single poll that may already be on its
            // way after the latest answer.
            QVERIFY2(capture.count(sent) <= answered + 1, qPrintable(capture.lines().join('\n')));
        }
        // Three answers plus at most one pending poll gives the bound of four recorded requests.
        QVERIFY(m_web.requests(kPollPath).size() <= 4);
        // Ends the single outstanding request so that the timer stops.
        progress.txt2img_answered();
    }

    void answerShapes_data()
    {
        // Each row gives a raw 200 body, whether it must yield a value, that value, and a log text
        // that must appear.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("emits");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("line");

        // Log lines written inside the reply handler's lambda carry this signature tag instead of
        // the handler's own.
        const QString lambda =
            QStringLiteral("[ Progress::onGetNetworkReplyFinished(QNetworkReply*)::<lambda()> ] : ");
        QTest::newRow("fraction") << QByteArray(R"({"progress": 0.35, "eta_relative": 2.5})") << true << 0.35
                                  << lambda + QStringLiteral("Progress value: 0.35");
        QTest::newRow("integer") << QByteArray(R"({"progress": 1})") << true << 1.0
                                 << lambda + QStringLiteral("Progress value: 1");
        // Only the prefix is checked because the printed digits depend on log formatting, while
        // the emitted double must still match the input.
        QTest::newRow("full precision") << QByteArray(R"({"progress": 0.123456789012345})") << true
                                        << 0.123456789012345 << lambda + QStringLiteral("Progress value:");
        // A value above 1 is relayed as it is, with no clamping.
        QTest::newRow("above one") << QByteArray(R"({"progress": 1.75})") << true << 1.75
                                   << lambda + QStringLiteral("Progress value: 1.75");
        const QString missing = lambda + QStringLiteral("Invalid JSON format or missing 'progress' key");
        // A progress key that is not a JSON number, whether a quoted number or null, is reported
        // the same way as a missing key.
        QTest::newRow("string") << QByteArray(R"({"progress": "0.5"})") << false << 0.0 << missing;
        QTest::newRow("missing") << QByteArray(R"({"eta_relative": 0.2})") << false << 0.0 << missing;
        QTest::newRow("null") << QByteArray(R"({"progress": null})") << false << 0.0 << missing;
        const QString invalid = lambda + QStringLiteral("Invalid JSON format");
        // An array parses but is not an object, so it is logged with the same shorter message as
        // an empty body or text that is not JSON.
        QTest::newRow("empty body") << QByteArray() << false << 0.0 << invalid;
        QTest::newRow("array") << QByteArray("[0.5]") << false << 0.0 << invalid;
        QTest::newRow("not JSON") << QByteArray("progress=0.5") << false << 0.0 << invalid;
    }

    void answerShapes()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, emits);
        QFETCH(double, value);
        QFETCH(QString, line);

        // raw makes the progress endpoint reply with this status and body.
        QVERIFY(m_web.fault("progress", "raw", {{"status", 200}, {"body", QString::fromUtf8(body)}}));
        MessageCapture capture;
        Progress progress;
        QSignalSpy values(&progress, &Progress::signal_progress_txt2img_for_c4d);
        QSignalSpy errors(&progress, &Progress::signal_progress_txt2img_error);
        const QString bodyLine =
            QStringLiteral("[ void Progress::onGetNetworkReplyFinished(QNetworkReply*) ] :");

        progress.start_recursiv_get_progress();
        // Two answered polls: a bad answer does not stop polling.
        QTRY_VERIFY_WITH_TIMEOUT(capture.count(bodyLine) >= 2, 30000);
        progress.txt2img_answered();

        // Malformed answers are only logged and never reported through the error signal.
        QVERIFY(errors.isEmpty());
        QVERIFY2(capture.contains(line), qPrintable(capture.lines().join('\n')));
        if (emits) {
            // QCOMPARE on doubles uses fuzzy comparison; every emitted value must match the row's
            // value.
            QVERIFY(values.count() >= 2);
            for (const QList<QVariant>& v : values)
                QCOMPARE(v.at(0).toDouble(), value);
        } else {
            QCOMPARE(values.count(), 0);
            QVERIFY(!capture.contains(QStringLiteral("Progress value:")));
        }
        // Line P carries the first 20 characters of the body.
        const QString expected = QStringLiteral("][ ") + bodyLine.mid(2) + QStringLiteral(" ") +
                                 quoted(QString::fromUtf8(body).left(20));
        bool found = false;
        for (const QString& l : capture.lines())
            found = found || (l.startsWith(QStringLiteral("[ ")) && l.endsWith(expected));
        QVERIFY2(found, qPrintable(expected));
    }

    // Failed polls are reported only when the web UI stays unreachable: after
    // that many in a row, one error, and polling ends.
    void unreachableAfterFailedPollsInARow_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("failures");  // of the stand-in's progress endpoint; 0: all
        QTest::addColumn<QString>("error"); // empty: none reported
        const QString prefix = QStringLiteral("The web UI cannot be reached: ");
        // A refused connection and an HTTP 500 both count as failed polls; the text after the
        // prefix is the reply's errorString.
        QTest::newRow("web UI not running")
            << "stopped" << 0 << prefix + QStringLiteral("Connection refused");
        QTest::newRow("HTTP 500") << "error500" << 0
                                  << prefix +
                                         QStringLiteral(
                                             "Error transferring %1/sdapi/v1/progress?skip_current_image=true"
                                             " - server replied: Internal Server Error")
                                             .arg(FakeWebUi::baseUrl());
        // Both rows stop failing before Progress::unreachablePolls in a row, so the successful
        // answers that follow must let polling carry on silently.
        QTest::newRow("one failure") << "error500" << 1 << QString();
        QTest::newRow("one short of the rule") << "error500" << Progress::unreachablePolls - 1 << QString();
    }

    void unreachableAfterFailedPollsInARow()
    {
        QFETCH(QString, setup);
        QFETCH(int, failures);
        QFETCH(QString, error);
        // With a count, the fault covers only the first failures answers; without one, every
        // answer fails.
        if (setup == QLatin1String("stopped"))
            m_web.stop();
        else if (failures > 0)
            QVERIFY(m_web.fault("progress", setup, {{"count", failures}}));
        else
            QVERIFY(m_web.fault("progress", setup));

        MessageCapture capture;
        Progress progress;
        QSignalSpy errors(&progress, &Progress::signal_progress_txt2img_error);
        QSignalSpy values(&progress, &Progress::signal_progress_txt2img_for_c4d);
        QSignalSpy alive(&progress, &Progress::signal_set_status_is_stable_diffusion_run);
        const QString failed =
            QStringLiteral("[ void Progress::onGetNetworkReplyFinished(QNetworkReply*) ] : Error: ");
        progress.start_recursiv_get_progress();

        if (error.isEmpty()) {
            // The web UI answers again: values flow, nothing is reported.
            QTRY_VERIFY_WITH_TIMEOUT(values.count() >= 2, 30000);
            // Each failed poll is logged once, even when no error is reported.
            QCOMPARE(capture.count(failed), failures);
            QVERIFY(errors.isEmpty());
            QVERIFY(pollTimer(progress)->isActive());
            progress.txt2img_answered();
            return;
        }
        // Exactly unreachablePolls failures in a row lead to one error and a stopped timer.
        QVERIFY(errors.wait(30000));
        QCOMPARE(errors.at(0).at(0).toString(), error);
        QVERIFY(!pollTimer(progress)->isActive());
        QCOMPARE(capture.count(failed), Progress::unreachablePolls);

        // Let a probe go round the event loop: no poll is sent after giving
        // up, and nothing more is reported.
        const QString tick = QStringLiteral("[ void Progress::tick() ] : Start");
        const int sent = capture.count(tick);
        // The probe sends one request and emits the run status when its reply arrives; that gives
        // a moment after which any stray poll would already have logged a tick.
        progress.get_stable_diffusion_progress_bar();
        QVERIFY(alive.wait(30000));
        QCOMPARE(capture.count(tick), sent);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(values.count(), 0);
    }

    // A web UI that makes no progress for the stall limit is given up on.
    void stalledWebUiIsGivenUp_data()
    {
        // kind selects the endpoint's behaviour; "none" leaves it normal while a real generation
        // runs.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("stalls");
        QTest::newRow("value unchanged") << "raw" << true;
        QTest::newRow("poll not answered") << "hang" << true;
        QTest::newRow("value rising") << "none" << false;
    }

    void stalledWebUiIsGivenUp()
    {
        QFETCH(QString, kind);
        QFETCH(bool, stalls);
        QVERIFY(m_registry.isValid());
        qputenv("TRAYBRIDGE_REGISTRY_ROOT", QFile::encodeName(m_registry.path()));
        // A limit of 1 keeps the stalled rows short and produces the "for 1 seconds" text checked
        // below.
        QVERIFY(SettingsStore::write(m_registry.path(), Progress::stallSetting, "1"));

        QNetworkAccessManager client;
        QScopedPointer<QNetworkReply> generation;
        if (kind == QLatin1String("raw")) {
            // A fixed 0.25 on every answer: polls are answered, but the value never moves.
            QVERIFY(m_web.fault("progress", "raw", {{"status", 200}, {"body", R"({"progress": 0.25})"}}));
        } else if (kind == QLatin1String("hang")) {
            // Polls are accepted and never answered, so no value arrives at all.
            QVERIFY(m_web.fault("progress", "hang"));
        } else {
            // Each step takes less than the limit.
            QVERIFY(m_web.reset(0.3));
            generation.reset(
                FakeWebUi::postTxt2img(client, R"({"prompt":"dune","width":8,"height":8,"steps":12})"));
        }

        MessageCapture capture;
        Progress progress;
        QSignalSpy errors(&progress, &Progress::signal_progress_txt2img_error);
        QSignalSpy values(&progress, &Progress::signal_progress_txt2img_for_c4d);
        progress.start_recursiv_get_progress();
        // While values keep rising, no error may appear during the whole generation, and at least
        // four values must be relayed.
        if (!stalls) {
            QSignalSpy generated(generation.data(), &QNetworkReply::finished);
            QVERIFY(generated.wait(60000));
            QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0).value(0).toString()));
            QVERIFY(values.count() >= 4);
            progress.txt2img_answered();
            return;
        }
        QVERIFY(errors.wait(30000));
        QCOMPARE(errors.at(0).at(0).toString(),
                 QStringLiteral("The web UI made no progress for 1 seconds; the request was abandoned."));
        QVERIFY(!pollTimer(progress)->isActive());
        // A value unchanged since the first one is not progress.
        QCOMPARE(values.count(),
                 kind == QLatin1String("raw") ? capture.count(QStringLiteral("Progress value:")) : 0);
        QVERIFY(m_web.reset()); // releases the hung poll
        // Releasing the hung poll after giving up must not produce a second error.
        QCOMPARE(errors.count(), 1);
    }

    void livenessProbe_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("line");
        // Each row's line is the expected middle one of the probe's three log lines; it holds the
        // reply body when the server answers and the error text otherwise.
        const QString probe = QStringLiteral("[ void Progress::onNetworkReplyFinished(QNetworkReply*) ] : ");
        // The normal progress body is checked only up to its first keys, as QDebug quotes and
        // escapes it.
        QTest::newRow("answers") << "none" << true
                                 << probe +
                                        QStringLiteral("str285 \"{\\\"progress\\\": 0.0, \\\"eta_relative");
        // Any successful answer counts as running; the probe does not parse the body.
        QTest::newRow("answers something else")
            << "raw" << true << probe + QStringLiteral("str285 \"hello\"");
        QTest::newRow("not running") << "stopped" << false
                                     << probe + QStringLiteral("str291 Error:  \"Connection refused\"");
        QTest::newRow("HTTP 500") << "error500" << false
                                  << probe + QStringLiteral("str291 Error:  \"Error transferring");
    }

    void livenessProbe()
    {
        QFETCH(QString, setup);
        QFETCH(bool, running);
        QFETCH(QString, line);
        if (setup == QLatin1String("stopped"))
            m_web.stop();
        else if (setup == QLatin1String("raw"))
            QVERIFY(m_web.fault("progress", "raw", {{"status", 200}, {"body", "hello"}}));
        else if (setup != QLatin1String("none"))
            QVERIFY(m_web.fault("progress", setup));

        MessageCapture capture;
        Progress progress;
        QSignalSpy alive(&progress, &Progress::signal_set_status_is_stable_diffusion_run);
        QSignalSpy values(&progress, &Progress::signal_progress_txt2img_for_c4d);
        QSignalSpy errors(&progress, &Progress::signal_progress_txt2img_error);
        progress.get_stable_diffusion_progress_bar();
        // A probe emits the run status exactly once: true when the request succeeded, false on a
        // refused connection or an HTTP error.
        QVERIFY(alive.wait(30000));
        QCOMPARE(alive.count(), 1);
        QCOMPARE(alive.at(0).at(0).toBool(), running);
        // The probe is not a poll: it starts nothing and relays nothing.
        QVERIFY(!pollTimer(progress)->isActive());
        QVERIFY(values.isEmpty());
        QVERIFY(errors.isEmpty());

        // The probe handler writes three lines in a fixed order, and only the middle one differs
        // between success and error.
        const QStringList lines = capture.matching(QStringLiteral("Progress::onNetworkReplyFinished"));
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.at(0).endsWith(QStringLiteral("] : str279 before QNetworkReply")));
        QVERIFY2(lines.at(1).contains(line), qPrintable(lines.at(1)));
        QVERIFY(lines.at(2).endsWith(QStringLiteral("] : str299 End.")));
    }
};

// QTEST_MAIN creates the application object the event loop needs, and the moc include supplies the
// meta-object for the test slots declared in this .cpp.
QTEST_MAIN(TestProgress)
#include "tst_progress.moc"
