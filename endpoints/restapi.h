#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QTcpServer;
class QTcpSocket;

// REST endpoint settings, copied by RestApi::configure.
struct RestConfig
{
    bool enabled = false;
    quint16 port = 8080;
    bool webhookEnabled = false;
    QString webhookUrl;
};

// The path of an HTTP request read: the second space-separated piece of the
// bytes before the first CR, or "/" when there is no such piece.
QByteArray restRequestPath(const QByteArray &request);

// The complete answer for a request path: 200 with the JSON document for
// "/value" and "/", 200 with the plain value for "/value.txt", else 404.
QByteArray restAnswer(const QByteArray &path, const QString &lastValue, const QString &json);

// Serves the last value over HTTP and posts each new value to a webhook.
class RestApi : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RestApi)

public:
    // A silent client must not hold a connection for ever, and a crowd of them
    // must not crowd out real requests: each connection is closed at a deadline
    // counted from its acceptance, at most maxConnections wait for their request
    // at once (the oldest gives way to a new one), and the one read that is
    // answered takes at most maxReadBytes.
    static constexpr int defaultMaxConnections = 64;
    static constexpr int defaultConnectionDeadlineMs = 5000;
    static constexpr qint64 defaultMaxReadBytes = 8192;
    // A webhook that accepts and never answers would otherwise keep one pending
    // POST per value alive for ever.
    static constexpr int defaultWebhookTimeoutMs = 30000;

    explicit RestApi(QObject *parent = nullptr);
    ~RestApi() override;

    bool configure(const RestConfig &config);
    void setValue(const QString &text);
    bool isListening() const;

    // Applies to connections accepted from now on.
    void setConnectionLimits(int maxConnections, int deadlineMs, qint64 maxReadBytes);
    // Every interface unless told otherwise; takes effect with the next configure.
    void setListenAddress(const QHostAddress &address);
    // Applies to POSTs made from now on.
    void setWebhookTimeout(int ms);

signals:
    void logMessage(QString msg);
    void runningChanged(bool running);

private slots:
    void onNewConnection();
    void onReadyRead();

private:
    void stop();
    QString buildJson() const;
    void postWebhook();

    QTcpServer *server = nullptr;
    QNetworkAccessManager *nam = nullptr;

public:
    RestConfig cfg; // read by the value path before each value

private:
    quint32 seq = 0;
    QString lastValue = QStringLiteral("0");
    QString lastTs;

    int maxConnections = defaultMaxConnections;
    int connectionDeadlineMs = defaultConnectionDeadlineMs;
    qint64 maxReadBytes = defaultMaxReadBytes;
    int webhookTimeoutMs = defaultWebhookTimeoutMs;
    QHostAddress listenAddress = QHostAddress(QHostAddress::Any);
    QList<QPointer<QTcpSocket>> connections; // not answered yet, oldest first
};
