#include "FakeWebUi.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

FakeWebUi::~FakeWebUi()
{
    stop();
}

QString FakeWebUi::script()
{
    return qEnvironmentVariable("TB_SOURCE_DIR") + QStringLiteral("/tools/fakewebui/fakewebui.py");
}

bool FakeWebUi::start(const QStringList& extraArgs)
{
    // Any earlier child is ended first, so start() can be called again to restart with other
    // options.
    stop();
    if (external()) {
        if (!extraArgs.isEmpty()) {
            m_error = QStringLiteral("the stand-in web UI runs outside this test and takes no options");
            return false;
        }
        // An external server cannot take command-line options, so only its status endpoint is
        // probed.
        const Answer answer = request("GET", QStringLiteral("/fakewebui/status"));
        if (answer.status != 200) {
            m_error =
                QStringLiteral("the stand-in web UI outside this test does not answer: ") + answer.error;
            return false;
        }
        return true;
    }
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    m_process.start(QStringLiteral("python3"), QStringList{script(), QStringLiteral("--quiet")} + extraArgs);
    if (!m_process.waitForStarted(30000)) {
        m_error = QStringLiteral("python3 does not start: ") + m_process.errorString();
        return false;
    }
    // It prints its "serving on" line once it listens.
    QByteArray out;
    // One 30 s budget covers all reads, and waitForReadyRead only gets what is left, so a slow
    // startup still ends at the deadline.
    QDeadlineTimer deadline(30000);
    // Output is accumulated because the marker text may arrive split across several reads.
    while (!out.contains("serving on")) {
        if (m_process.state() != QProcess::Running || deadline.hasExpired() ||
            !m_process.waitForReadyRead(int(deadline.remainingTime()))) {
            m_error = QStringLiteral("the stand-in web UI did not come up: ") +
                      QString::fromUtf8(out + m_process.readAllStandardError());
            stop();
            return false;
        }
        out += m_process.readAllStandardOutput();
    }
    // Seeing the line is not taken as enough: a status GET confirms that HTTP answers before
    // start() returns true.
    const Answer answer = request("GET", QStringLiteral("/fakewebui/status"));
    if (answer.status != 200) {
        m_error = QStringLiteral("the stand-in web UI does not answer: ") + answer.error;
        stop();
        return false;
    }
    return true;
}

bool FakeWebUi::external()
{
    return !qEnvironmentVariableIsEmpty("TB_FAKEWEBUI_EXTERNAL");
}

bool FakeWebUi::prepare()
{
    // For an external server isRunning() is always true, so only reset() runs.
    if (!isRunning() && !start())
        return false;
    return reset();
}

void FakeWebUi::stop()
{
    // A process that was never started or has already ended needs nothing, so this returns at once
    // in the external case and in the destructor.
    if (m_process.state() == QProcess::NotRunning)
        return;
    // terminate() is tried first, and kill() follows only if the process has not ended within 10
    // s.
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

FakeWebUi::Answer FakeWebUi::request(const QByteArray& method, const QString& path, const QByteArray& body,
                                     const QByteArray& contentType)
{
    // A fresh manager for each call lets this stay static. The manager and the buffer outlive the
    // reply, which is deleted before they go out of scope.
    QNetworkAccessManager manager;
    QNetworkRequest req(QUrl(baseUrl() + path));
    req.setRawHeader("Content-Type", contentType);
    QBuffer buffer;
    buffer.setData(body);
    buffer.open(QIODevice::ReadOnly);
    // sendCustomRequest accepts any verb, and the buffer supplies the body, which is empty for
    // GETs.
    QNetworkReply* reply = manager.sendCustomRequest(req, method, &buffer);
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(60000);
    // The loop runs only if the reply is not already done, and it ends on finish or when the 60 s
    // guard fires.
    if (!reply->isFinished())
        loop.exec();
    Answer answer;
    if (!reply->isFinished()) {
        answer.error = QStringLiteral("no answer within 60 s");
        // On timeout the status stays 0 and the reply is aborted before it is deleted.
        reply->abort();
    } else {
        // A connection failure gives no status attribute, which converts to 0, and the reason goes
        // to error.
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answer.headers = reply->rawHeaderPairs();
        if (reply->error() != QNetworkReply::NoError)
            answer.error = reply->errorString();
    }
    delete reply;
    return answer;
}

QNetworkReply* FakeWebUi::postTxt2img(QNetworkAccessManager& client, const QByteArray& payload)
{
    QNetworkRequest request(QUrl(baseUrl() + QStringLiteral("/sdapi/v1/txt2img")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    return client.post(request, payload);
}

bool FakeWebUi::control(const QJsonObject& command)
{
    const Answer answer =
        request("POST", QStringLiteral("/fakewebui/control"), QJsonDocument(command).toJson());
    if (answer.status != 200) {
        // The server's body is included alongside the network error to show the reason for the
        // refusal.
        m_error = QStringLiteral("control request refused: ") + QString::fromUtf8(answer.body) + answer.error;
        return false;
    }
    return true;
}

bool FakeWebUi::reset(double stepDelay)
{
    // One control call clears the log and the faults and sets step_delay. For example, reset(0.5)
    // sends {"clear_log":true,"clear_faults":true,"step_delay":0.5}.
    return control({{"clear_log", true}, {"clear_faults", true}, {"step_delay", stepDelay}});
}

bool FakeWebUi::fault(const QString& endpoint, const QString& kind, const QJsonObject& extra)
{
    // `extra` may carry further fault options, and the endpoint and kind keys are written over any
    // entries of the same name. The array sent holds exactly one fault.
    QJsonObject f = extra;
    f.insert(QStringLiteral("endpoint"), endpoint);
    f.insert(QStringLiteral("kind"), kind);
    return control({{"faults", QJsonArray{f}}});
}

QJsonArray FakeWebUi::requests(const QString& path)
{
    const Answer answer = request("GET", QStringLiteral("/fakewebui/log"));
    // A failed request or malformed JSON yields an empty array, because each step falls back to an
    // empty value.
    const QJsonArray all =
        QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("requests")).toArray();
    if (path.isEmpty())
        return all;
    QJsonArray found;
    for (const QJsonValue& r : all) {
        // Uses an exact string comparison against each entry's path field.
        if (r.toObject().value(QStringLiteral("path")).toString() == path)
            found.append(r);
    }
    return found;
}

QJsonObject FakeWebUi::status()
{
    // Any failure, whether network or parsing, gives an empty object.
    return QJsonDocument::fromJson(request("GET", QStringLiteral("/fakewebui/status")).body).object();
}
