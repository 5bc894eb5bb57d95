/*
 * Sends prompt payloads to the web UI's txt2img endpoint and turns each answer into a stored image
 * or a failure message. post_req_txt2img tags each reply with its payload and tracks it in
 * m_inWebUi. onNetworkReplyFinished drops replies no longer tracked, then hands the body to a
 * one-thread pool running ImageStore::store. onStored comes back through a queued call and emits
 * either the failure or, after a short timer, the two finished signals. abandon_txt2img aborts all
 * tracked replies at once.
 */
#include "generation/Generer.h"

#include "generation/ImageStore.h"
#include "generation/WebUi.h"
#include "support/DebugPrefix.h"
#include "support/ProcessExit.h"

#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QTextStream>
#include <QTimer>

#include <exception>

namespace {

// The reply property that carries the payload of the request it answers.
const char* const kPayloadProperty = "tb_txt2img_payload";

// The pause between a stored image and its two signals.
constexpr int kSavedPauseMs = 100;

} // namespace

Generer::Generer(QObject* parent) : QObject(parent), networkManager(new QNetworkAccessManager(this))
{
    connect(networkManager, &QNetworkAccessManager::finished, this, &Generer::onNetworkReplyFinished);
    // Stores run strictly one after another; the stamp search in the image store relies on this to
    // pick a file name no other store is about to take.
    m_storePool.setMaxThreadCount(1);
}

Generer::~Generer()
{
    // A store under way finishes its files; its outcome goes nowhere.
    m_storePool.waitForDone();
}

void Generer::post_req_txt2img(QByteArray decodedPayload)
{
    TB_TIMED << "decodedPayload" << decodedPayload;
    // lastPayload is used only when a reply lacks its own payload property.
    lastPayload = decodedPayload;

    const QNetworkRequest request = WebUi::request(QStringLiteral("/sdapi/v1/txt2img"));
    // The payload is parsed and serialised again, so invalid JSON or a non-object payload is sent
    // as an empty object.
    const QByteArray body = QJsonDocument(QJsonDocument::fromJson(decodedPayload).object()).toJson();

    QNetworkReply* reply = networkManager->post(request, body);
    // Each answer is stored with the payload of its own request.
    reply->setProperty(kPayloadProperty, decodedPayload);
    m_inWebUi.append(reply);
    emit signal_start_recursiv_get_progress(837);
}

void Generer::handleMessage(int value)
{
    qDebug() << "Generer received message:" << value;
}

void Generer::abandon_txt2img(QString err_text)
{
    // The list is copied and cleared before aborting; if the abort leads to finished,
    // onNetworkReplyFinished no longer finds the reply and drops it instead of reporting it a
    // second time.
    const QList<QNetworkReply*> abandoned = m_inWebUi;
    m_inWebUi.clear();
    for (QNetworkReply* reply : abandoned) {
        TB_TIMED << "Error: " << err_text;
        reply->abort();
        emit signal_txt2img_failed(err_text);
    }
}

void Generer::onNetworkReplyFinished(QNetworkReply* reply)
{
    TB_TIMED;
    // Scheduled first, so every return path below frees the reply.
    reply->deleteLater();
    // A reply missing from m_inWebUi was abandoned, and abandon_txt2img has already reported it as
    // failed.
    if (!m_inWebUi.removeOne(reply)) {
        TB_TIMED << "the request was abandoned; its answer is dropped";
        return;
    }
    // Emitted for every tracked answer, errors included, before its outcome is known.
    emit signal_txt2img_answered();

    if (reply->error() != QNetworkReply::NoError) {
        TB_TIMED << "Error: " << reply->errorString();
        emit signal_txt2img_failed(WebUi::failureText(reply));
        return;
    }

    const QVariant own = reply->property(kPayloadProperty);
    // The reply's own payload is preferred, since lastPayload may already belong to a later
    // request.
    const QString text = WebUi::textBeforeZero(own.isValid() ? own.toByteArray() : lastPayload);

    // Parsing, checking and writing happen on the store's worker; the outcome
    // comes back queued. The destructor waits for the worker, so `this` is
    // alive when it posts, and a post left undelivered dies with the object.
    const QByteArray body = reply->readAll();
    // body and text are captured by value, so the worker keeps its copies after the reply is
    // deleted.
    m_storePool.start([this, body, text] {
        const ImageStore::Result result = ImageStore::store(body, text);
        // A queued call runs onStored on the thread this object lives in, not on the worker.
        QMetaObject::invokeMethod(
            this, [this, result] { onStored(result); }, Qt::QueuedConnection);
    });
}

void Generer::onStored(const ImageStore::Result& result)
{
    const char* const replyFunction = "void Generer::onNetworkReplyFinished(QNetworkReply*)";
    // Each outcome other than Stored ends the request with exactly one signal_txt2img_failed.
    switch (result.outcome) {
    case ImageStore::Outcome::NoImages:
        tb::timedPrefix(qDebug(), __TIME__, replyFunction) << "Error: No images in the response";
        emit signal_txt2img_failed(QStringLiteral("The web UI answered without an image."));
        return;
    case ImageStore::Outcome::Undecodable:
        tb::timedPrefix(qDebug(), __TIME__, replyFunction)
            << "Error: the image data of the response cannot be decoded";
        emit signal_txt2img_failed(QStringLiteral("The image sent by the web UI cannot be decoded."));
        return;
    case ImageStore::Outcome::TextFailed:
        // saveTextToFile has already logged this failure, so only the signal is sent.
        emit signal_txt2img_failed(QStringLiteral("The text file of the image cannot be written: ") +
                                   result.path);
        return;
    case ImageStore::Outcome::ImageFailed:
        tb::timedPrefix(qDebug(), __TIME__, replyFunction)
            << "Error: the image cannot be written to" << result.path;
        emit signal_txt2img_failed(QStringLiteral("The image file cannot be written: ") + result.path);
        return;
    case ImageStore::Outcome::Stored:
        break;
    }
    // The pause before the two signals does not hold the event loop.
    const QString pngPath = result.path;
    // With this as the context object, the lambda never runs if the object is destroyed first.
    QTimer::singleShot(kSavedPauseMs, this, [this, pngPath] {
        tb::shortPrefix(qDebug(), "onNetworkReplyFinished", "] : ")
            << "Image saved successfully! " << pngPath;
        emit signal_post_req_txt2img_finished();
        emit signal_txt2img_finished_for_c4d(pngPath);
    });
}

bool addComment(const QString& imagePath, const QString& comment)
{
    try {
        QFile file(imagePath);
        // A file that cannot be opened yields empty bytes, which annotatedPng turns into an empty
        // result, so the call returns false.
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        file.close();
        const QByteArray annotated = ImageStore::annotatedPng(bytes, comment);
        if (annotated.isEmpty()) {
            TB_TIMED << "Comment " << comment << " not added, no image at" << imagePath;
            return false;
        }
        QSaveFile out(imagePath);
        // A short write counts as a failure, just like a failed open or commit.
        if (!out.open(QIODevice::WriteOnly) || out.write(annotated) != annotated.size() || !out.commit()) {
            TB_TIMED << "Comment " << comment << " not added, cannot write" << imagePath;
            return false;
        }
        TB_TIMED << "Comment " << comment << " added successfully";
        return true;
    } catch (const std::exception& e) {
        qDebug() << "Error:" << e.what();
        tb::endProcess(5);
    }
}

bool saveTextToFile(const QString& filePath, const QString& text)
{
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qDebug() << "Ошибка открытия файла для записи" << filePath;
        return false;
    }
    QTextStream out(&file);
    // Fixes the encoding at UTF-8 whatever the locale's default is.
    out.setCodec("UTF-8");
    out << text;
    // Flushing pushes buffered text into the file before status is checked.
    out.flush();
    if (out.status() != QTextStream::Ok || !file.commit()) {
        qDebug() << "Error writing the file" << filePath << file.errorString();
        // Discards the temporary file, so any earlier file at this path stays as it was.
        file.cancelWriting();
        return false;
    }
    qDebug() << "Текст успешно сохранен в файл" << filePath;
    return true;
}
