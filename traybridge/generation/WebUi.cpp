/*
 * Builds requests to the local web UI and turns failed replies into texts for the plug-in. request
 * adds the JSON content type and, from the settings value, a Basic Authorization header. The
 * failure helpers read the reply's HTTP status, its URL path, and whether that header was sent.
 * ownText picks a fixed text for 401, and for 404 or 405 on an API path.
 */
#include "generation/WebUi.h"

#include "CRegedit.h"

#include <QNetworkReply>
#include <QUrl>

#include <string>

namespace WebUi {

namespace {

constexpr int unauthorized = 401;

// Gives 0 when the reply carried no HTTP status, as on a connection failure, since an invalid
// QVariant converts to 0.
int httpStatus(const QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool sentCredentials(const QNetworkReply* reply)
{
    // Looks at the request the reply came from, so it tells whether credentials were sent, not
    // whether they were right.
    return reply->request().hasRawHeader(QByteArrayLiteral("Authorization"));
}

bool isApiPath(const QString& path)
{
    return path.startsWith(QLatin1String("/sdapi/v1/"));
}

} // namespace

QNetworkRequest request(const QString& path)
{
    // The path is joined to the base address with no separator, so it needs its leading slash.
    QNetworkRequest request(QUrl(QStringLiteral("%1%2").arg(baseAddress(), path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    std::string credentials;
    // A failed read or an empty value sends no Authorization header.
    if (CRegedit::readValue(authSettingName(), credentials) == CRegedit::Outcome::Ok && !credentials.empty())
        request.setRawHeader(QByteArrayLiteral("Authorization"),
                             basicAuthorization(QByteArray::fromStdString(credentials)));
    return request;
}

QByteArray basicAuthorization(const QByteArray& credentials)
{
    if (credentials.isEmpty())
        return QByteArray();
    return QByteArrayLiteral("Basic ") + credentials.toBase64();
}

QString credentialsWantedText()
{
    return QStringLiteral("The web UI wants API credentials: put them as user:password in the setting "
                          "\"webui_api_auth\".");
}

QString credentialsRefusedText()
{
    return QStringLiteral("The web UI refused the API credentials of the setting \"webui_api_auth\": "
                          "put the user:password it was started with there.");
}

QString apiMissingText()
{
    return QStringLiteral("The web UI answers without its API: start it with --api.");
}

namespace {

// The own text of an HTTP answer, empty when it has none.
QString ownText(int status, const QString& path, bool credentials)
{
    if (status == unauthorized)
        return credentials ? credentialsRefusedText() : credentialsWantedText();
    // A 404 or 405 outside "/sdapi/v1/", or any other status, has no own text.
    if ((status == 404 || status == 405) && isApiPath(path))
        return apiMissingText();
    return QString();
}

} // namespace

QString failureText(int status, const QString& path, bool credentials, const QString& clientText)
{
    const QString own = ownText(status, path, credentials);
    return own.isEmpty() ? clientText : own;
}

QString failureText(const QNetworkReply* reply)
{
    return failureText(httpStatus(reply), reply->url().path(), sentCredentials(reply), reply->errorString());
}

QString textBeforeZero(const QByteArray& bytes)
{
    // qstrnlen is bounded by the array size, so bytes with no zero byte are taken whole; for
    // example "{}\0xx" gives "{}".
    return QString::fromUtf8(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
}

bool hasOwnText(const QNetworkReply* reply)
{
    return !ownText(httpStatus(reply), reply->url().path(), sentCredentials(reply)).isEmpty();
}

bool isRefusal(const QNetworkReply* reply)
{
    return httpStatus(reply) == unauthorized;
}

} // namespace WebUi
