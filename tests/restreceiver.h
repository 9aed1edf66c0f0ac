#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>

class QTcpServer;
class QTcpSocket;

// A webhook on loopback: records every HTTP request it gets and answers each
// with the configured status, keeping the connection open for the next one.
// While holding, it records requests but keeps their answers back.
class RestReceiver : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        QByteArray header(const QByteArray &name) const;
    };

    explicit RestReceiver(QObject *parent = nullptr);

    bool listen();
    quint16 port() const;
    QByteArray url(const QByteArray &path) const;
    // Sends the answers held back and answers at once from now on.
    void release();

    int status = 200;
    QByteArray reason = "OK";
    bool holding = false;
    QList<Request> requests;

signals:
    void requestReceived();

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket);

    QTcpServer *server;
    QHash<QTcpSocket *, QByteArray> buffers;
    QList<QTcpSocket *> held; // one entry per answer held back
};
