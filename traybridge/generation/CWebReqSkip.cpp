/*
 * Asks the web UI to skip its current generation by posting an empty JSON object. When the reply
 * fails and carries text of its own, that text is reported through signal_skip_failed; otherwise
 * the outcome is only logged.
 */
#include "generation/CWebReqSkip.h"

#include "generation/WebUi.h"
#include "support/DebugPrefix.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

CWebReqSkip::CWebReqSkip(QObject* parent) : QObject(parent), networkManager(new QNetworkAccessManager(this))
{
    // One manager serves every skip, so each reply, success or error, arrives in
    // onNetworkReplyFinished.
    connect(networkManager, &QNetworkAccessManager::finished, this, &CWebReqSkip::onNetworkReplyFinished);
}

void CWebReqSkip::post_req_skip()
{
    TB_TIMED;
    networkManager->post(WebUi::request(QStringLiteral("/sdapi/v1/skip")),
                         QJsonDocument(QJsonObject()).toJson());
}

void CWebReqSkip::onNetworkReplyFinished(QNetworkReply* reply)
{
    TB_TIMED << "str121";
    if (reply->error() != QNetworkReply::NoError) {
        TB_TIMED << "str135 Error: " << reply->errorString();
        // A web UI that refuses us, or runs without its API, must not lose the skip silently.
        if (WebUi::hasOwnText(reply))
            emit signal_skip_failed(WebUi::failureText(reply));
    } else {
        const QString text = WebUi::textBeforeZero(reply->readAll());
        TB_TIMED << "str129" << text.left(200);
    }
    // deleteLater rather than delete, since the reply is still inside the manager's finished
    // emission.
    reply->deleteLater();
    TB_TIMED << "str299 End.";
}

void CWebReqSkip::handleMessage(int value)
{
    qDebug() << "CWebReqSkip received message:" << value;
}
