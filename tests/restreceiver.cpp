/*
 * A small HTTP server on Qt sockets that turns the bytes of each connection into recorded
 * requests. Data collects in one buffer per socket until a whole request is there; it is then
 * stored, answered or put on the held list, and announced by requestReceived. It all runs from the
 * event loop of the object's thread.
 */
#include "restreceiver.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <utility>

QByteArray RestReceiver::Request::header(const QByteArray &name) const
{
    // The first match wins when a name is repeated; a missing header gives an empty array.
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

RestReceiver::RestReceiver(QObject *parent)
    : QObject(parent)
    , server(new QTcpServer(this))
{
    connect(server, &QTcpServer::newConnection, this, &RestReceiver::onNewConnection);
}

bool RestReceiver::listen()
{
    return server->listen(QHostAddress::LocalHost, 0);
}

quint16 RestReceiver::port() const
{
    return server->serverPort();
}

QByteArray RestReceiver::url(const QByteArray &path) const
{
    return "http://127.0.0.1:" + QByteArray::number(port()) + path;
}

void RestReceiver::onNewConnection()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Dropping the socket from both containers before its deletion keeps release() from
            // writing to a dead pointer.
            buffers.remove(socket);
            held.removeAll(socket);
            socket->deleteLater();
        });
    }
}

void RestReceiver::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = buffers[socket];
    buffer += socket->readAll();
    // One read can bring several requests or part of one, so the loop goes on until the buffer
    // holds no complete request.
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        Request request;
        const QList<QByteArray> start = lines.first().trimmed().split(' ');
        request.method = start.value(0);
        request.path = start.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // Without the header the conversion yields 0, meaning no body. With headEnd 40 and length
        // 5, 49 bytes must be there; until then the buffer stays untouched and is parsed afresh on
        // the next read.
        const qsizetype length = request.header("Content-Length").toLongLong();
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        requests.append(request);
        if (holding)
            held.append(socket);
        else
            answer(socket);
        emit requestReceived();
    }
}

void RestReceiver::answer(QTcpSocket *socket)
{
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Length: 0\r\n\r\n");
}

void RestReceiver::release()
{
    holding = false;
    // The list is emptied before the first answer goes out, so no entry is answered twice.
    for (QTcpSocket *socket : std::exchange(held, {}))
        answer(socket);
}
