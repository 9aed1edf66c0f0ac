#include "restapi.h"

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

bool isJsonBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

// QString::toDouble also takes "inf", "nan", "+5", ".5", "007" and blanks such
// as U+00A0; written bare, those would break the document for every reader.
bool isJsonNumber(const QString &text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto digits = [&] {
        const qsizetype from = i;
        while (i < n && text.at(i) >= u'0' && text.at(i) <= u'9')
            ++i;
        return i - from;
    };
    while (i < n && isJsonBlank(text.at(i)))
        ++i;
    if (i < n && text.at(i) == u'-')
        ++i;
    if (i < n && text.at(i) == u'0')
        ++i;
    else if (digits() == 0)
        return false;
    if (i < n && text.at(i) == u'.') {
        ++i;
        if (digits() == 0)
            return false;
    }
    if (i < n && (text.at(i) == u'e' || text.at(i) == u'E')) {
        ++i;
        if (i < n && (text.at(i) == u'+' || text.at(i) == u'-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    while (i < n && isJsonBlank(text.at(i)))
        ++i;
    return i == n;
}

QString jsonString(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"': out += QLatin1String("\\\""); break;
        case u'\\': out += QLatin1String("\\\\"); break;
        case u'\b': out += QLatin1String("\\b"); break;
        case u'\f': out += QLatin1String("\\f"); break;
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += u'"';
    return out;
}

// TODO(jsonvalue): use jsonValueDocument
QString valueDocument(const QString &value, quint32 seq, const QString &ts)
{
    bool numeric = false;
    value.toDouble(&numeric);
    const QString member = numeric && isJsonNumber(value) ? value : jsonString(value);
    // Concatenated rather than filled with arg(), so that a value such as
    // "5%2" cannot be mistaken for a placeholder.
    return QLatin1String("{\"value\":") + member + QLatin1String(",\"seq\":") + QString::number(seq)
           + QLatin1String(",\"ts\":\"") + ts + QLatin1String("\"}");
}

QByteArray answer200(const QByteArray &contentType, const QByteArray &body)
{
    return QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Type: ") + contentType
           + QByteArrayLiteral("\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nContent-Length: ")
           + QByteArray::number(body.size()) + QByteArrayLiteral("\r\nConnection: close\r\n\r\n") + body;
}

// Passwords in a webhook URL stay out of the log.
QString urlForLog(const QString &text)
{
    const QUrl url(text, QUrl::TolerantMode);
    if (url.password().isEmpty())
        return text;
    return url.toDisplayString(QUrl::RemovePassword);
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
    if (server->listen(QHostAddress::Any, cfg.port)) {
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

void RestApi::onNewConnection()
{
    while (server && server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        connections.removeIf([](const QPointer<QTcpSocket> &s) {
            return !s || s->state() == QAbstractSocket::UnconnectedState;
        });
        // At the bound the oldest connection makes room: a real client sends its
        // request as soon as it connects, so the oldest is the likeliest silent one.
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

QString RestApi::buildJson() const
{
    return valueDocument(lastValue, seq, lastTs);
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
    QNetworkReply *reply = nam->post(request, buildJson().toUtf8());
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (reply->error() != QNetworkReply::NoError)
            emit logMessage(QStringLiteral("REST: webhook POST failed (") + reply->errorString()
                            + QStringLiteral(")."));
        else
            emit logMessage(QStringLiteral("REST: webhook POST \u2192 ") + urlForLog(cfg.webhookUrl)
                            + QStringLiteral(" ok."));
        reply->deleteLater();
    });
}
