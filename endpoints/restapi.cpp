#include "restapi.h"

#include "jsonvalue.h"

#include <QDateTime>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

QByteArray answer200(const QByteArray &contentType, const QByteArray &body)
{
    return QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Type: ") + contentType
           + QByteArrayLiteral("\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nContent-Length: ")
           + QByteArray::number(body.size()) + QByteArrayLiteral("\r\nConnection: close\r\n\r\n") + body;
}

// A password in the webhook URL's user info stays out of the log. Done on the
// text, so that it also holds for a URL that does not parse.
QString urlForLog(const QString &text)
{
    const qsizetype scheme = text.indexOf(QLatin1String("://"));
    if (scheme < 0)
        return text;
    const qsizetype from = scheme + 3;
    qsizetype end = from;
    while (end < text.size() && text.at(end) != u'/' && text.at(end) != u'?' && text.at(end) != u'#')
        ++end;
    const qsizetype at = text.lastIndexOf(u'@', end - 1);
    if (at < from)
        return text;
    const qsizetype colon = text.indexOf(u':', from);
    if (colon < 0 || colon > at)
        return text;
    return text.left(colon) + text.mid(at);
}

// The network library's error text names the URL it was given, password and all.
QString errorForLog(QString error, const QUrl &url)
{
    for (const auto form : {QUrl::PrettyDecoded, QUrl::FullyEncoded}) {
        const QString password = url.password(form);
        if (!password.isEmpty())
            error.replace(u':' + password + u'@', QStringLiteral("@"));
    }
    return error;
}

} // namespace

QByteArray restRequestPath(const QByteArray &request)
{
    const qsizetype cr = request.indexOf('\r');
    const QByteArray line = cr < 0 ? QByteArray() : request.left(cr);
    const QList<QByteArray> pieces = line.split(' ');
    return pieces.size() < 2 ? QByteArrayLiteral("/") : pieces.at(1);
}

QByteArray restAnswer(const QByteArray &path, const QString &lastValue, const QString &json)
{
    if (path == "/value.txt")
        return answer200(QByteArrayLiteral("text/plain; charset=utf-8"), lastValue.toUtf8());
    if (path == "/value" || path == "/")
        return answer200(QByteArrayLiteral("application/json; charset=utf-8"), json.toUtf8());
    return QByteArrayLiteral("HTTP/1.1 404 Not Found\r\n"
                             "Content-Type: text/plain\r\n"
                             "Access-Control-Allow-Origin: *\r\n"
                             "Content-Length: 9\r\n"
                             "Connection: close\r\n"
                             "\r\n"
                             "Not found");
}

RestApi::RestApi(QObject *parent)
    : QObject(parent)
    , nam(new QNetworkAccessManager(this))
{
}

RestApi::~RestApi()
{
    stop();
}

bool RestApi::configure(const RestConfig &config)
{
    stop();
    cfg = config;
    if (!cfg.enabled) {
        emit logMessage(QStringLiteral("REST: disabled."));
        return false;
    }

    server = new QTcpServer(this);
    connect(server, &QTcpServer::newConnection, this, &RestApi::onNewConnection);
    if (server->listen(listenAddress, cfg.port)) {
        emit runningChanged(true);
        emit logMessage(QStringLiteral("REST: HTTP server on http://<host>:") + QString::number(cfg.port)
                        + QStringLiteral("/value")
                        + (cfg.webhookEnabled ? QStringLiteral("  (+ webhook POST)") : QString()));
        return true;
    }

    emit logMessage(QStringLiteral("REST: failed to listen on port ") + QString::number(cfg.port)
                    + QStringLiteral(" (") + server->errorString() + u')');
    server->deleteLater();
    server = nullptr;
    return false;
}

void RestApi::setValue(const QString &text)
{
    if (!cfg.enabled)
        return;
    ++seq;
    lastValue = text;
    lastTs = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    if (cfg.webhookEnabled && !cfg.webhookUrl.isEmpty())
        postWebhook();
}

bool RestApi::isListening() const
{
    return server && server->isListening();
}

void RestApi::setConnectionLimits(int maxConnections_, int deadlineMs, qint64 maxReadBytes_)
{
    maxConnections = qMax(1, maxConnections_);
    connectionDeadlineMs = qMax(1, deadlineMs);
    maxReadBytes = qMax<qint64>(1, maxReadBytes_);
}

void RestApi::setListenAddress(const QHostAddress &address)
{
    listenAddress = address;
}

void RestApi::onNewConnection()
{
    while (server && server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        connections.removeIf([](const QPointer<QTcpSocket> &s) {
            return !s || s->state() == QAbstractSocket::UnconnectedState;
        });
        // At the bound the oldest unanswered connection makes room: a real client
        // sends its request as soon as it connects, so the oldest is the likeliest
        // silent one. Answered connections close on their own once flushed.
        while (connections.size() >= maxConnections)
            connections.takeFirst()->abort();
        connections.append(socket);

        socket->setReadBufferSize(maxReadBytes);
        connect(socket, &QTcpSocket::readyRead, this, &RestApi::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(connectionDeadlineMs, socket, [socket] { socket->abort(); });
    }
}

void RestApi::onReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    // One answer per connection: whatever comes after the first read is not read.
    disconnect(socket, &QTcpSocket::readyRead, this, &RestApi::onReadyRead);
    connections.removeOne(socket);
    const QByteArray request = socket->readAll();
    socket->write(restAnswer(restRequestPath(request), lastValue, buildJson()));
    socket->disconnectFromHost();
}

void RestApi::stop()
{
    if (!server)
        return;
    server->close();
    server->deleteLater();
    server = nullptr;
    connections.clear();
    emit runningChanged(false);
}

void RestApi::setWebhookTimeout(int ms)
{
    webhookTimeoutMs = ms;
}

QString RestApi::buildJson() const
{
    return QString::fromUtf8(jsonValueDocument(lastValue, seq, lastTs));
}

void RestApi::postWebhook()
{
    const QUrl url(cfg.webhookUrl, QUrl::TolerantMode);
    if (!url.isValid()) {
        emit logMessage(QStringLiteral("REST: invalid webhook URL \"") + urlForLog(cfg.webhookUrl)
                        + QStringLiteral("\"."));
        return;
    }

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setTransferTimeout(webhookTimeoutMs);
    QNetworkReply *reply = nam->post(request, buildJson().toUtf8());
    connect(reply, &QNetworkReply::finished, this, [this, reply, url] {
        if (reply->error() != QNetworkReply::NoError)
            emit logMessage(QStringLiteral("REST: webhook POST failed (") + errorForLog(reply->errorString(), url)
                            + QStringLiteral(")."));
        else
            emit logMessage(QStringLiteral("REST: webhook POST \u2192 ") + urlForLog(cfg.webhookUrl)
                            + QStringLiteral(" ok."));
        reply->deleteLater();
    });
}
