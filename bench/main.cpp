// tb_bench: measures a running traybridge against baselines made in the same
// run, and prints the figures as a Markdown table. bench/run.sh sets up the
// desktop, the settings and the namespaces; this program starts traybridge and
// the tick baseline, plays the web UI (port 7860) and the plug-in (port 20837).
//
//   tb_bench --traybridge PATH --ticks PATH --store DIR [--label TEXT]
//            [--idle-windows N] [--idle-window-ms MS] [--store-runs N] [--fanout-polls N] [--idle-only]

#include "BenchWebUi.h"
#include "Clock.h"
#include "FanOutWriter.h"
#include "ProcStats.h"
#include "Samples.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTextStream>
#include <QThread>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

// The plug-in port that traybridge serves and that PluginConnection dials by default.
constexpr quint16 kBridgePort = 20837;
// The port the bench's own web UI server listens on; traybridge's web UI requests reach it there.
constexpr quint16 kWebUiPort = 7860;

// One stream shared by every call; setCodec runs again on each call but always sets the same
// codec.
QTextStream& out()
{
    static QTextStream stream(stdout);
    stream.setCodec("UTF-8");
    return stream;
}

void note(const QString& text)
{
    std::fprintf(stderr, "tb_bench: %s\n", qPrintable(text));
}

// For example, 1 500 000 ns gives 1.5 ms.
double ms(qint64 ns)
{
    return ns / 1e6;
}

// Runs the event loop until done() holds; false when the time is up.
bool serveUntil(const std::function<bool()>& done, int timeoutMs)
{
    // The deadline counts from the call. Each turn handles events for at most 20 ms, then done()
    // and the deadline are checked again. With a done() that is always false, this is how the
    // bench waits while still serving its sockets and the web UI.
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// One plug-in connection: sends its request at once and collects what comes back.
struct PluginConnection
{
    // The request is written right after connectToHost, before the connection is up.
    explicit PluginConnection(const QByteArray& request, quint16 port = kBridgePort)
    {
        // data keeps everything ever received; readers keep their own offsets into it. onData gets
        // the clock at the moment of reading, so latencies use arrival time.
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            data += socket.readAll();
            if (onData)
                onData(clockNs());
        });
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket.write(request);
    }

    QTcpSocket socket;
    QByteArray data;
    // Optional. It may be set after construction, because readyRead is only delivered from the
    // event loop during a later serveUntil.
    std::function<void(qint64)> onData;
};

// Round trip of one "MSG_PING_SYSTRAY_GUI" on a new connection, as the plug-in
// makes it; -1 when no answer came.
qint64 pingNs(int timeoutMs = 30000)
{
    // The start is taken before the connection is made, so the round trip includes the connect.
    const qint64 start = clockNs();
    PluginConnection ping("MSG_PING_SYSTRAY_GUI");
    qint64 answered = -1;
    ping.onData = [&](qint64 ns) {
        // Bytes may arrive in pieces, so the check repeats on each read until the whole reply is
        // in. Only the first match is kept.
        if (answered < 0 && ping.data.startsWith("MSG_PING_SYSTRAY_GUI"))
            answered = ns;
    };
    if (!serveUntil([&] { return answered >= 0; }, timeoutMs))
        return -1;
    // For example, a start of 1 000 000 ns and an answer at 1 350 000 ns give 350 000 ns.
    return answered - start;
}

QByteArray promptRequest(int width, int height)
{
    QJsonObject parameters{{QStringLiteral("prompt"), QStringLiteral("benchmark texture")},
                           {QStringLiteral("width"), width},
                           {QStringLiteral("height"), height},
                           {QStringLiteral("steps"), 20}};
    // The request is "prompt:" followed by the base64 of the compact JSON parameters.
    return "prompt:" + QJsonDocument(parameters).toJson(QJsonDocument::Compact).toBase64();
}

// A PNG as the web UI makes it: 8-bit RGB with its "parameters" text.
QByteArray makePng(int side, bool noise)
{
    QImage image(side, side, QImage::Format_RGB888);
    // A fixed seed gives the same noise, and so the same PNG size, in every run. Random bytes
    // barely compress while the gradient compresses well, so each side yields one large and one
    // small file.
    QRandomGenerator random(20837);
    for (int y = 0; y < side; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < side; ++x) {
            if (noise) {
                const quint32 value = random.generate();
                line[3 * x] = value & 0xff;
                line[3 * x + 1] = (value >> 8) & 0xff;
                line[3 * x + 2] = (value >> 16) & 0xff;
            } else {
                // Red rises with x and green with y. For example, with side 512 and x 256, the red
                // value is 255*256/512 = 127.
                line[3 * x] = static_cast<uchar>(255 * x / side);
                line[3 * x + 1] = static_cast<uchar>(255 * y / side);
                line[3 * x + 2] = static_cast<uchar>(128);
            }
        }
    }
    // Stored as the PNG's "parameters" text.
    image.setText(QStringLiteral("parameters"), QStringLiteral("benchmark texture\nSteps: 20, Seed: 20837"));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

QByteArray txt2imgAnswer(const QByteArray& png)
{
    // The PNG's base64 becomes images[0] of a txt2img-shaped JSON answer.
    return "{\"images\": [\"" + png.toBase64() + "\"], \"parameters\": {}, \"info\": \"{}\"}";
}

// Progress values of one fixed length, so that a value is never the start of another.
QByteArray valueText(int k)
{
    // The last digit is always 1, so 'g' drops no zeros. For k from 0 to 899 this gives "0.1001"
    // up to "0.9991", and k = 900 gives "1.0001". All are six characters, which is the length
    // progressReader cuts.
    return QByteArray::number((1000 + 10 * k + 1) / 10000.0, 'g', 6);
}

// Records, for each "PROGRESS_TXT2IMG:" value arriving on the connection, the
// time since that value was sent.
std::function<void(qint64)> progressReader(PluginConnection* connection, int* position,
                                           const std::map<QByteArray, qint64>& sentAt, Samples& latencies)
{
    // sentAt and latencies are held by reference and position by pointer, so all three must
    // outlive the connection's callbacks. The callers declare them before the connections.
    return [connection, position, &sentAt, &latencies](qint64 ns) {
        static const QByteArray mark("PROGRESS_TXT2IMG:");
        for (;;) {
            const int at = connection->data.indexOf(mark, *position);
            // The loop stops while a value's six bytes are not all in; position is not moved, so
            // the next read retries from the same mark. One read can carry several values, and the
            // loop takes each of them.
            if (at < 0 || connection->data.size() < at + mark.size() + 6)
                return;
            const QByteArray value = connection->data.mid(at + mark.size(), 6);
            *position = at + mark.size() + 6;
            // A value missing from the map is consumed but not timed.
            const auto sent = sentAt.find(value);
            if (sent != sentAt.end())
                latencies.add(ms(ns - sent->second));
        }
    };
}

struct Options
{
    QString traybridge;
    QString ticks;
    QString store;
    QString label;
    int idleWindows = 5;
    int idleWindowMs = 4000;
    int storeRuns = 3;
    int fanoutPolls = 20;
    bool idleOnly = false;
};

class Bench
{
public:
    explicit Bench(const Options& options) : m_options(options) {}

    int run();

private:
    bool startPrograms();
    void idle();
    void pings();
    void stores();
    void fanOut(int connections);
    void fanOutBaseline(int connections);
    void printReport();

    // One test image. answer is the txt2img JSON sent to traybridge, and base64 is the same PNG
    // for the baseline. program and baseline are in ms.
    struct StoreCase
    {
        QString name;
        int side;
        QByteArray answer;
        QByteArray base64;
        Samples program;
        Samples baseline;
    };

    Options m_options;
    BenchWebUi m_webUi;
    QProcess m_tray;
    QProcess m_ticks;
    Samples m_idleWakeups, m_tickWakeups, m_idleCpu, m_tickCpu;
    std::map<QString, Samples> m_idleByThread; // wake-ups per second in each idle window
    Samples m_pingIdle, m_pingDuringStore;
    std::vector<StoreCase> m_stores;
    // Fan-out latencies in ms, keyed by connection count. The next two maps use the same keys.
    std::map<int, Samples> m_fanOut;
    std::map<int, Samples> m_fanOutBaseline;
    std::map<int, int> m_fanOutMissing;
};

bool Bench::startPrograms()
{
    // The server listens before traybridge starts, so traybridge's first web UI requests find it.
    if (!m_webUi.listen(QHostAddress::LocalHost, kWebUiPort)) {
        note(QStringLiteral("cannot listen on %1: %2").arg(kWebUiPort).arg(m_webUi.errorString()));
        return false;
    }
    m_tray.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    // traybridge's stdout goes through to the bench's stdout; its stderr goes to traybridge.log in
    // the store folder.
    m_tray.setStandardErrorFile(QDir(m_options.store).filePath(QStringLiteral("traybridge.log")));
    m_tray.start(m_options.traybridge, QStringList());
    m_ticks.start(m_options.ticks, QStringList());
    if (!m_tray.waitForStarted() || !m_ticks.waitForStarted()) {
        note(QStringLiteral("cannot start the programs"));
        return false;
    }
    // traybridge answers once its server is up; its heartbeats start a moment later.
    const QDeadlineTimer deadline(60000);
    // Each attempt waits at most 1 s. The loop ends on the first answer, after 60 s, or when
    // traybridge has exited.
    while (pingNs(1000) < 0) {
        if (deadline.hasExpired() || m_tray.state() != QProcess::Running) {
            note(QStringLiteral("traybridge did not come up"));
            return false;
        }
    }
    // The first liveness probe (3 s) finds the web UI up, and the "Web UI
    // running" notification stays 10 s; idle begins after it.
    serveUntil([] { return false; }, 15000);
    return true;
}

void Bench::idle()
{
    note(QStringLiteral("idle: %1 windows of %2 ms").arg(m_options.idleWindows).arg(m_options.idleWindowMs));
    for (int window = 0; window < m_options.idleWindows; ++window) {
        // Both processes are read back to back, before and after the same wait, so they are
        // compared over one span.
        const ProcStats trayBefore = ProcStats::of(m_tray.processId());
        const ProcStats ticksBefore = ProcStats::of(m_ticks.processId());
        const qint64 start = clockNs();
        // The bench sleeps meanwhile, apart from answering the liveness probes.
        serveUntil([] { return false; }, m_options.idleWindowMs);
        // Uses the elapsed time, not the requested window, since serveUntil can run over. For
        // example, 6120 switches in 4.08 s give 1500/s.
        const double seconds = (clockNs() - start) / 1e9;
        const ProcStats trayAfter = ProcStats::of(m_tray.processId());
        const ProcStats ticksAfter = ProcStats::of(m_ticks.processId());
        m_idleWakeups.add((trayAfter.voluntarySwitches - trayBefore.voluntarySwitches) / seconds);
        m_tickWakeups.add((ticksAfter.voluntarySwitches - ticksBefore.voluntarySwitches) / seconds);
        // CPU in ms per second: 12 000 000 ns over 4 s gives 3 ms/s.
        m_idleCpu.add(ms(trayAfter.cpuNs - trayBefore.cpuNs) / seconds);
        // A thread name first seen in this window counts from zero; names seen only before it
        // record nothing.
        for (const auto& [name, switches] : trayAfter.switchesByThread) {
            const auto before = trayBefore.switchesByThread.find(name);
            const qint64 earlier = before == trayBefore.switchesByThread.end() ? 0 : before->second;
            m_idleByThread[name].add((switches - earlier) / seconds);
        }
        m_tickCpu.add(ms(ticksAfter.cpuNs - ticksBefore.cpuNs) / seconds);
    }
}

void Bench::pings()
{
    // Each ping uses a new connection; failed pings (-1) are not recorded.
    for (int i = 0; i < 50; ++i) {
        const qint64 ns = pingNs();
        if (ns >= 0)
            m_pingIdle.add(ms(ns));
    }
}

void Bench::stores()
{
    const QByteArray progress = "{\"progress\": 0.5, \"eta_relative\": 1.0, \"state\": {}}";
    // Six cases, three sides each as noise and as gradient. All PNGs are encoded before any
    // timing, so encoding is never measured.
    for (int side : {512, 1024, 2048}) {
        for (bool noise : {true, false}) {
            const QByteArray png = makePng(side, noise);
            StoreCase store;
            // Not arg(): "%1²" reads as the place marker %12.
            store.name = QString::number(side) + QStringLiteral("² ") +
                         (noise ? QStringLiteral("noise") : QStringLiteral("gradient"));
            store.side = side;
            store.answer = txt2imgAnswer(png);
            store.base64 = png.toBase64();
            note(QStringLiteral("store: %1, PNG of %2 bytes").arg(store.name).arg(png.size()));
            m_stores.push_back(std::move(store));
        }
    }
    const QString baselineFile = QDir(m_options.store).filePath(QStringLiteral("baseline.png"));
    // Progress polls get the same fixed 0.5 body through every store.
    m_webUi.setProgressBody(progress);

    for (StoreCase& store : m_stores) {
        // Only the 2048 noise case, the largest PNG, also measures pings while it is stored.
        const bool pingMeanwhile = store.side == 2048 && store.name.endsWith(QStringLiteral("noise"));
        for (int run = 0; run < m_options.storeRuns; ++run) {
            // The baseline: base64 decode and one write of the PNG.
            {
                // The timed span covers decode, open, write and close.
                const qint64 start = clockNs();
                const QByteArray bytes = QByteArray::fromBase64(store.base64);
                QFile file(baselineFile);
                if (file.open(QIODevice::WriteOnly)) {
                    file.write(bytes);
                    file.close();
                }
                store.baseline.add(ms(clockNs() - start));
            }

            PluginConnection plugin(promptRequest(store.side, store.side));
            // The plug-in's prompt makes traybridge send txt2img; the run is skipped if the web UI
            // holds none within 30 s.
            if (!serveUntil([&] { return m_webUi.heldTxt2img() > 0; }, 30000)) {
                note(QStringLiteral("no txt2img request came"));
                continue;
            }
            qint64 answered = -1;
            qint64 saved = -1;
            // The lambda captures locals by reference, so it is disconnected again before this
            // run's locals end.
            const QMetaObject::Connection stamp =
                QObject::connect(&m_webUi, &BenchWebUi::txt2imgAnswered, [&](qint64 ns) { answered = ns; });
            // Records when the save confirmation first arrives.
            plugin.onData = [&](qint64 ns) {
                if (saved < 0 && plugin.data.contains("IMAGE_SAVED_SUCCESSFULLY: "))
                    saved = ns;
            };
            // Used only in the note below.
            const qint64 asked = clockNs();
            m_webUi.answerTxt2img(store.answer);
            if (pingMeanwhile) {
                serveUntil([&] { return answered >= 0; }, 30000);
                note(QStringLiteral("answered %1 ms after the request, saved: %2")
                         .arg(ms(answered - asked))
                         .arg(saved >= 0));
                // Pings one after another, each begun before the image was saved.
                while (saved < 0) {
                    // Each ping is a fresh connection. A failed ping ends the loop, so it cannot
                    // spin once traybridge stops answering.
                    const qint64 ns = pingNs();
                    if (ns < 0)
                        break;
                    m_pingDuringStore.add(ms(ns));
                }
            }
            // Waits for both stamps. The figure is saved minus answered, e.g. 1 200 000 000 − 1
            // 150 000 000 ns gives 50 ms.
            const bool ok = serveUntil([&] { return saved >= 0 && answered >= 0; }, 60000);
            QObject::disconnect(stamp);
            if (!ok) {
                note(QStringLiteral("%1: no \"IMAGE_SAVED_SUCCESSFULLY: \" (got \"%2\")")
                         .arg(store.name, QString::fromUtf8(plugin.data.right(200))));
                continue;
            }
            store.program.add(ms(saved - answered));
        }
        note(QStringLiteral("store %1: %2 ms").arg(store.name, store.program.summary(1)));
    }
}

void Bench::fanOut(int connections)
{
    note(QStringLiteral("fan-out: %1 connections").arg(connections));
    // Maps each progress value to the time the web UI answered the poll that carried it.
    std::map<QByteArray, qint64> answeredAt;
    int next = 0;
    // Sets the body the next progress poll will get, then advances next, so each answered poll
    // carries a distinct value.
    auto setNext = [&] {
        m_webUi.setProgressBody("{\"progress\": " + valueText(next) +
                                ", \"eta_relative\": 1.0, \"state\": {}}");
        ++next;
    };
    setNext();
    const QMetaObject::Connection stamp =
        QObject::connect(&m_webUi, &BenchWebUi::progressAnswered, [&](qint64 ns, const QByteArray& body) {
            // "\"progress\": " is 12 characters, and the value runs up to the next comma. For
            // example, a body holding "\"progress\": 0.1011," gives "0.1011".
            const int at = body.indexOf("\"progress\": ") + 12;
            answeredAt[body.mid(at, body.indexOf(',', at) - at)] = ns;
            setNext();
        });

    Samples& latencies = m_fanOut[connections];
    std::vector<std::unique_ptr<PluginConnection>> open;
    // Sized once, so the pointers taken into it stay valid.
    std::vector<int> parsed(connections, 0);
    for (int i = 0; i < connections; ++i) {
        // Each connection opens with a ping. The 20-byte reply "MSG_PING_SYSTRAY_GUI" is skipped
        // by starting at 20.
        open.push_back(std::make_unique<PluginConnection>("MSG_PING_SYSTRAY_GUI"));
        PluginConnection* connection = open.back().get();
        int* position = &parsed[i];
        *position = 20; // after the reply
        connection->onData = progressReader(connection, position, answeredAt, latencies);
    }
    // Waits until every connection has its full ping reply.
    serveUntil(
        [&] {
            for (const auto& connection : open) {
                if (connection->data.size() < 20)
                    return false;
            }
            return true;
        },
        60000);

    // A separate prompt starts a generation. While its txt2img is held, each progress poll yields
    // a value that the readers time on every connection.
    PluginConnection prompt(promptRequest(512, 512));
    serveUntil([&] { return m_webUi.heldTxt2img() > 0; }, 30000);
    const int first = next;
    // Counts the polls from here on, allowing at most 2 s per poll.
    serveUntil([&] { return next - first >= m_options.fanoutPolls; }, m_options.fanoutPolls * 2000);
    serveUntil([] { return false; }, 300); // the last values arrive

    // The generation ends; the poller stops.
    QObject::disconnect(stamp);
    auto savedEverywhere = [&] {
        if (!prompt.data.contains("IMAGE_SAVED_SUCCESSFULLY: "))
            return false;
        for (const auto& connection : open) {
            if (!connection->data.contains("IMAGE_SAVED_SUCCESSFULLY: "))
                return false;
        }
        return true;
    };
    // A small 64-pixel PNG ends the generation.
    m_webUi.answerTxt2img(txt2imgAnswer(makePng(64, false)));
    serveUntil(savedEverywhere, 30000);
    serveUntil([] { return false; }, 300); // a poll under way may still add a value

    // Values relayed by the program (liveness probes take values too, but relay none).
    int relayed = 0;
    for (const auto& [value, ns] : answeredAt) {
        Q_UNUSED(ns);
        // Counts a value only if it was relayed to the prompt connection.
        if (prompt.data.contains("PROGRESS_TXT2IMG:" + value))
            ++relayed;
    }
    // Every relayed value should arrive on every connection. For example, 20 relayed × 50
    // connections is 1000 expected; 998 timed values mean 2 missing.
    m_fanOutMissing[connections] = relayed * connections - latencies.size();
    open.clear();
    // The connections close, and the wait lets traybridge handle that before the next case.
    serveUntil([] { return false; }, 500);
}

void Bench::fanOutBaseline(int connections)
{
    // The writer lives on its own thread. BlockingQueuedConnection calls wait for it there and
    // return its result, here the port it listens on.
    QThread thread;
    auto* writer = new FanOutWriter;
    writer->moveToThread(&thread);
    thread.start();
    quint16 port = 0;
    QMetaObject::invokeMethod(writer, &FanOutWriter::listen, Qt::BlockingQueuedConnection, &port);

    std::map<QByteArray, qint64> sentAt;
    Samples& latencies = m_fanOutBaseline[connections];
    std::vector<std::unique_ptr<PluginConnection>> open;
    std::vector<int> parsed(connections, 0);
    for (int i = 0; i < connections; ++i) {
        // These connections send nothing; they only receive what the writer sends.
        open.push_back(std::make_unique<PluginConnection>(QByteArray(), port));
        open.back()->onData = progressReader(open.back().get(), &parsed[i], sentAt, latencies);
    }
    serveUntil(
        [&] {
            int accepted = 0;
            // Asks the writer thread for its accepted count on each check.
            QMetaObject::invokeMethod(writer, &FanOutWriter::connections, Qt::BlockingQueuedConnection,
                                      &accepted);
            return accepted == connections;
        },
        60000);
    for (int k = 0; k < m_options.fanoutPolls; ++k) {
        const QByteArray value = valueText(k);
        // The time is taken before the send is queued, so latency includes the hop to the writer
        // thread. One value goes out every 250 ms.
        sentAt[value] = clockNs();
        const QByteArray bytes = "PROGRESS_TXT2IMG:" + value;
        QMetaObject::invokeMethod(
            writer, [writer, bytes] { writer->send(bytes); }, Qt::QueuedConnection);
        serveUntil([] { return false; }, 250);
    }
    serveUntil([] { return false; }, 300);
    // closeAll runs on the writer thread before it quits. The writer is deleted only after wait,
    // once its thread has ended.
    QMetaObject::invokeMethod(writer, &FanOutWriter::closeAll, Qt::BlockingQueuedConnection);
    open.clear();
    thread.quit();
    thread.wait();
    delete writer;
}

void Bench::printReport()
{
    const auto ratio = [](double program, double baseline) {
        // A zero baseline shows "—"; otherwise, e.g., 3.06 over 1.53 gives "2.0×".
        return baseline > 0 ? QStringLiteral("%1×").arg(program / baseline, 0, 'f', 1) : QStringLiteral("—");
    };
    QTextStream& o = out();
    o << "\n## " << m_options.label << "\n\n";
    o << "| Figure | traybridge, median (min-max) | Baseline, median (min-max) | Ratio |\n";
    o << "|---|---|---|---|\n";
    o << "| Idle wake-ups, 1/s | " << m_idleWakeups.summary(1) << " | tick process "
      << m_tickWakeups.summary(1) << "; the ticks alone 1.53 | "
      << ratio(m_idleWakeups.median(), m_tickWakeups.median()) << " |\n";
    o << "| Idle CPU, ms/s | " << m_idleCpu.summary(2) << " | tick process " << m_tickCpu.summary(2) << " | "
      << ratio(m_idleCpu.median(), m_tickCpu.median()) << " |\n";
    for (const StoreCase& store : m_stores) {
        o << QStringLiteral("| Answer → saved, ") << store.name << ", ms | " << store.program.summary(1)
          << " | decode + one write " << store.baseline.summary(1) << " | "
          << ratio(store.program.median(), store.baseline.median()) << " |\n";
    }
    if (!m_pingDuringStore.isEmpty()) {
        o << QStringLiteral("| Ping round trip during a 2048² noise store, ms | ")
          << m_pingDuringStore.summary(1) << " (" << m_pingDuringStore.size() << " pings) | idle "
          << m_pingIdle.summary(2) << " | max " << ratio(m_pingDuringStore.max(), m_pingIdle.median())
          << " |\n";
    }
    for (const auto& [connections, latencies] : m_fanOut) {
        // operator[] gives an empty Samples when no baseline ran for this count.
        const Samples& bare = m_fanOutBaseline[connections];
        o << "| Fan-out to " << connections << " connection" << (connections == 1 ? "" : "s") << ", ms | p50 "
          << QString::number(latencies.median(), 'f', 2) << ", p99 "
          << QString::number(latencies.percentile(0.99), 'f', 2) << " (min "
          << QString::number(latencies.min(), 'f', 2) << ", max " << QString::number(latencies.max(), 'f', 2)
          << "; " << latencies.size() << " values";
        const int missing = m_fanOutMissing[connections];
        if (missing != 0)
            o << ", " << missing << " missing";
        o << ") | bare writer: p50 " << QString::number(bare.median(), 'f', 2) << ", p99 "
          << QString::number(bare.percentile(0.99), 'f', 2) << " (" << bare.size() << " values) | p99 "
          << ratio(latencies.percentile(0.99), bare.percentile(0.99)) << " |\n";
    }
    if (!m_idleByThread.empty()) {
        o << "\nIdle wake-ups by thread (first 15 characters of its name), 1/s, median (min-max):\n\n";
        for (const auto& [name, samples] : m_idleByThread)
            o << "- " << name << ": " << samples.summary(2) << "\n";
    }
    o.flush();
}

int Bench::run()
{
    // Idle is measured first, before any pings or stores add load. Each fan-out count is followed
    // by its own baseline.
    if (!startPrograms())
        return 1;
    idle();
    if (!m_options.idleOnly) {
        pings();
        stores();
        for (int connections : {1, 50, 200}) {
            fanOut(connections);
            fanOutBaseline(connections);
        }
    }
    printReport();
    // Both processes are killed, then waited for, so neither outlives the bench.
    m_tray.kill();
    m_ticks.kill();
    m_tray.waitForFinished();
    m_ticks.waitForFinished();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption traybridge(QStringLiteral("traybridge"), QStringLiteral("the program"),
                                        QStringLiteral("path"));
    const QCommandLineOption ticks(QStringLiteral("ticks"), QStringLiteral("the tick baseline"),
                                   QStringLiteral("path"));
    const QCommandLineOption store(QStringLiteral("store"), QStringLiteral("a scratch folder"),
                                   QStringLiteral("dir"));
    const QCommandLineOption label(QStringLiteral("label"), QStringLiteral("title of the table"),
                                   QStringLiteral("text"), QStringLiteral("traybridge"));
    const QCommandLineOption idleWindows(QStringLiteral("idle-windows"), QStringLiteral("idle windows"),
                                         QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption idleWindowMs(QStringLiteral("idle-window-ms"), QStringLiteral("length of one"),
                                          QStringLiteral("ms"), QStringLiteral("4000"));
    const QCommandLineOption storeRuns(QStringLiteral("store-runs"), QStringLiteral("runs per image"),
                                       QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption fanoutPolls(QStringLiteral("fanout-polls"), QStringLiteral("polls per fan-out"),
                                         QStringLiteral("n"), QStringLiteral("20"));
    const QCommandLineOption idleOnly(QStringLiteral("idle-only"),
                                      QStringLiteral("measure only the idle figures"));
    parser.addOptions(
        {traybridge, ticks, store, label, idleWindows, idleWindowMs, storeRuns, fanoutPolls, idleOnly});
    parser.process(app);
    // The other options have defaults, and a non-number gives 0 through toInt().
    if (!parser.isSet(traybridge) || !parser.isSet(ticks) || !parser.isSet(store)) {
        note(QStringLiteral("--traybridge, --ticks and --store are needed"));
        return 2;
    }
    Options options;
    options.traybridge = parser.value(traybridge);
    options.ticks = parser.value(ticks);
    options.store = parser.value(store);
    options.label = parser.value(label);
    options.idleWindows = parser.value(idleWindows).toInt();
    options.idleWindowMs = parser.value(idleWindowMs).toInt();
    options.storeRuns = parser.value(storeRuns).toInt();
    options.fanoutPolls = parser.value(fanoutPolls).toInt();
    options.idleOnly = parser.isSet(idleOnly);
    clockNs();
    Bench bench(options);
    return bench.run();
}
