#include "restapi.h"

#include "jsonvalue.h"
#include "listenrights.h"

#include <QDateTime>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/resource.h>
#include <sys/socket.h>
#endif

#include <iterator>
#include <limits>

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

// Ends our side of the connection while the peer's side stays open for reading.
void shutdownWrite(QTcpSocket *socket)
{
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0)
        return;
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(fd), SD_SEND);
#else
    ::shutdown(int(fd), SHUT_WR);
#endif
}

QString secondsText(int ms)
{
    return QString::number(ms / 1000.0) + QStringLiteral(" s");
}

} // namespace

int restConnectionBound(quint64 openFiles)
{
    return int(qBound<quint64>(64, openFiles / 4, 2048));
}

int restConnectionBound()
{
#ifdef Q_OS_WIN
    // Sockets there are handles, not counted against a descriptor limit.
    return restConnectionBound(std::numeric_limits<quint64>::max());
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return restConnectionBound(std::numeric_limits<quint64>::max());
    return restConnectionBound(quint64(limit.rlim_cur));
#endif
}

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
    , sweepTimer(new QTimer(this))
{
    clock.start();
    sweepTimer->setSingleShot(true);
    connect(sweepTimer, &QTimer::timeout, this, &RestApi::sweep);
}

RestApi::~RestApi()
{
    stop();
}

bool RestApi::configure(const RestConfig &config)
{
    stop();
    // Re-applying the page (Return in an unchanged field, another port) is no
    // reason to lose the POSTs waiting for the same webhook.
    if (!sameWebhook(cfg, config))
        dropUnsentPosts();
    cfg = config;
    if (!cfg.enabled) {
        emit logMessage(QStringLiteral("REST: disabled."));
        return false;
    }

    maxConnections = limits.maxConnections > 0 ? limits.maxConnections : restConnectionBound();
    server = new QTcpServer(this);
    server->setListenBacklogSize(listenBacklog);
    connect(server, &QTcpServer::newConnection, this, &RestApi::onNewConnection);
    if (server->listen(listenAddress, cfg.port)) {
        emit runningChanged(true);
        emit logMessage(QStringLiteral("REST: HTTP server on http://<host>:") + QString::number(cfg.port)
                        + QStringLiteral("/value")
                        + (cfg.webhookEnabled ? QStringLiteral("  (+ webhook POST)") : QString()));
        return true;
    }

    const QString line = QStringLiteral("REST: failed to listen on port ") + QString::number(cfg.port)
        + QStringLiteral(" (") + server->errorString() + u')';
    emit logMessage(ListenRights::withHint(line, cfg.port));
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

void RestApi::setConnectionLimits(const RestConnectionLimits &limits_)
{
    limits = limits_;
    limits.maxConnections = qMax(0, limits.maxConnections);
    if (server && limits.maxConnections > 0)
        maxConnections = limits.maxConnections;
    limits.deadlineMs = qMax(1, limits.deadlineMs);
    limits.maxReadBytes = qMax<qint64>(1, limits.maxReadBytes);
    limits.maxDiscardBytes = qMax<qint64>(0, limits.maxDiscardBytes);
    limits.evictionGraceMs = qMax(0, limits.evictionGraceMs);
}

void RestApi::setListenAddress(const QHostAddress &address)
{
    listenAddress = address;
}

void RestApi::onNewConnection()
{
    while (server && server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        const qint64 now = clock.elapsed();
        if (!makeRoom(now)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }

        socket->setReadBufferSize(limits.maxReadBytes);
        connect(socket, &QTcpSocket::readyRead, this, &RestApi::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { forget(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);

        Connection connection;
        connection.socket = socket;
        connection.acceptedAt = now;
        connection.deadline = now + limits.deadlineMs;
        ConnectionList incoming{connection};
        const auto it = incoming.begin();
        insertByDeadline(waiting, it, incoming);
        bySocket.insert(socket, it);
        armSweep();
    }
}

void RestApi::onReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    const auto found = bySocket.constFind(socket);
    if (found == bySocket.cend())
        return;
    const ConnectionList::iterator it = found.value();

    if (it->answered) {
        it->discarded += socket->skip(socket->bytesAvailable());
        if (it->discarded > limits.maxDiscardBytes)
            drop(it);
        return;
    }

    const QByteArray request = socket->readAll();
    it->answered = true;
    insertByDeadline(draining, it, waiting);
    socket->write(restAnswer(restRequestPath(request), lastValue, buildJson()));
    // Closing with unread bytes would reset the connection and could take the
    // answer with it: only our side is closed once the answer is out, and what
    // follows is read and dropped until the peer closes too.
    socket->flush();
    if (socket->bytesToWrite() == 0) {
        shutdownWrite(socket);
    } else {
        connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
            if (socket->bytesToWrite() == 0)
                shutdownWrite(socket);
        });
    }
}

bool RestApi::makeRoom(qint64 now)
{
    while (bySocket.size() >= maxConnections) {
        // An answered connection has had what it came for. A waiting one that
        // has had its time to send is the likeliest silent one; a younger one
        // may hold a request not read yet, and is not given up for a newcomer.
        if (!draining.empty())
            drop(draining.begin());
        else if (!waiting.empty() && now - waiting.front().acceptedAt >= limits.evictionGraceMs)
            drop(waiting.begin());
        else
            return false;
    }
    return true;
}

void RestApi::drop(ConnectionList::iterator it)
{
    QTcpSocket *socket = it->socket;
    bySocket.remove(socket);
    (it->answered ? draining : waiting).erase(it);
    socket->abort();
}

void RestApi::forget(QTcpSocket *socket)
{
    const auto found = bySocket.constFind(socket);
    if (found == bySocket.cend())
        return;
    const ConnectionList::iterator it = found.value();
    bySocket.erase(found);
    (it->answered ? draining : waiting).erase(it);
}

void RestApi::insertByDeadline(ConnectionList &list, ConnectionList::iterator it, ConnectionList &from)
{
    // Deadlines come in the order of acceptance unless the limits changed.
    auto pos = list.end();
    while (pos != list.begin() && std::prev(pos)->deadline > it->deadline)
        --pos;
    list.splice(pos, from, it);
}

void RestApi::armSweep()
{
    qint64 next = -1;
    if (!waiting.empty())
        next = waiting.front().deadline;
    if (!draining.empty() && (next < 0 || draining.front().deadline < next))
        next = draining.front().deadline;
    if (next < 0 || (sweepTimer->isActive() && sweepAt <= next))
        return;
    sweepAt = next;
    sweepTimer->start(int(qMax<qint64>(0, next - clock.elapsed())));
}

void RestApi::sweep()
{
    const qint64 now = clock.elapsed();
    for (ConnectionList *list : {&waiting, &draining}) {
        while (!list->empty() && list->front().deadline <= now)
            drop(list->begin());
    }
    sweepAt = -1;
    armSweep();
}

void RestApi::stop()
{
    if (!server)
        return;
    server->close();
    server->deleteLater();
    server = nullptr;
    // The sockets go with the server, their parent, later; their descriptors
    // are closed now, before whatever starts next opens its own.
    const QList<QTcpSocket *> sockets = bySocket.keys();
    bySocket.clear();
    waiting.clear();
    draining.clear();
    for (QTcpSocket *socket : sockets)
        socket->abort();
    sweepTimer->stop();
    sweepAt = -1;
    emit runningChanged(false);
}

void RestApi::setWebhookTimeout(int ms)
{
    webhookTimeoutMs = ms;
}

void RestApi::setMaxPendingPosts(int count, qint64 bytes)
{
    maxPendingPosts = qMax(1, count);
    maxPendingPostBytes = qMax<qint64>(1, bytes);
}

QString RestApi::buildJson() const
{
    return QString::fromUtf8(jsonValueDocument(lastValue, seq, lastTs));
}

void RestApi::postWebhook()
{
    if (cfg.webhookUrl != parsedUrlText) {
        parsedUrlText = cfg.webhookUrl;
        parsedUrl = QUrl(cfg.webhookUrl, QUrl::TolerantMode);
    }
    if (!parsedUrl.isValid()) {
        emit logMessage(QStringLiteral("REST: invalid webhook URL \"") + urlForLog(cfg.webhookUrl)
                        + QStringLiteral("\"."));
        return;
    }

    // The document is the value's own, made now: the POST may go out later.
    QByteArray body = buildJson().toUtf8();
    const int pending = int(unsentPosts.size()) + postsInFlight;

    // Failed POSTs are not retried either: beyond the bounds a value's POST is
    // dropped, announced once until POSTs are taken again. One that fits
    // nothing alone still goes when nothing waits.
    if (pending >= maxPendingPosts || (pending > 0 && pendingPostBytes + body.size() > maxPendingPostBytes)) {
        ++postsDroppedInAll;
        if (droppedPosts++ == 0)
            emit logMessage(QStringLiteral("REST: webhook POST dropped (%1 POSTs pending).").arg(pending));
        return;
    }
    if (droppedPosts > 0) {
        emit logMessage(QStringLiteral("REST: webhook POSTs resumed after %1 dropped.").arg(droppedPosts));
        droppedPosts = 0;
    }

    pendingPostBytes += body.size();
    unsentPosts.push_back({parsedUrl, std::move(body)});
    sendPendingPosts();
}

bool RestApi::sameWebhook(const RestConfig &a, const RestConfig &b)
{
    const auto posts = [](const RestConfig &c) { return c.enabled && c.webhookEnabled && !c.webhookUrl.isEmpty(); };
    return posts(a) && posts(b) && a.webhookUrl == b.webhookUrl;
}

quint64 RestApi::webhookPostsDropped() const
{
    return postsDroppedInAll;
}

void RestApi::dropUnsentPosts()
{
    // They were made for a webhook that is gone or off. POSTs in flight end
    // as they would have, but no longer hold a place.
    if (!unsentPosts.empty()) {
        postsDroppedInAll += unsentPosts.size();
        emit logMessage(QStringLiteral("REST: %1 webhook POSTs not yet sent were dropped (the webhook changed).")
                            .arg(unsentPosts.size()));
    }
    unsentPosts.clear();
    postsInFlight = 0;
    pendingPostBytes = 0;
    ++postGeneration;
}

void RestApi::sendPendingPosts()
{
    while (postsInFlight < webhookPostsInFlight && !unsentPosts.empty()) {
        const PendingPost post = std::move(unsentPosts.front());
        unsentPosts.pop_front();

        QNetworkRequest request(post.url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setTransferTimeout(webhookTimeoutMs);
        QNetworkReply *reply = nam->post(request, post.body);
        ++postsInFlight;
        connect(reply, &QNetworkReply::finished, this,
                [this, reply, url = post.url, bytes = post.body.size(), timeoutMs = webhookTimeoutMs,
                 generation = postGeneration] { postFinished(reply, url, bytes, timeoutMs, generation); });
    }
}

void RestApi::postFinished(QNetworkReply *reply, const QUrl &url, qint64 bytes, int timeoutMs,
                           quint64 generation)
{
    // The network library reports its transfer time-out as a cancellation,
    // and nothing else cancels a POST.
    if (reply->error() == QNetworkReply::OperationCanceledError && timeoutMs > 0)
        emit logMessage(QStringLiteral("REST: webhook POST failed (timed out after ") + secondsText(timeoutMs)
                        + QStringLiteral(")."));
    else if (reply->error() != QNetworkReply::NoError)
        emit logMessage(QStringLiteral("REST: webhook POST failed (") + errorForLog(reply->errorString(), url)
                        + QStringLiteral(")."));
    else
        emit logMessage(QStringLiteral("REST: webhook POST \u2192 ") + urlForLog(cfg.webhookUrl)
                        + QStringLiteral(" ok."));
    reply->deleteLater();

    if (generation != postGeneration)
        return;
    --postsInFlight;
    pendingPostBytes -= bytes;
    sendPendingPosts();
}
