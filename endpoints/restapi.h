#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QUrl>

#include <deque>
#include <list>

class QNetworkAccessManager;
class QNetworkReply;
class QTcpServer;
class QTcpSocket;
class QTimer;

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

// How many connections the HTTP server keeps open at once under a process
// limit of openFiles descriptors: a quarter of them, so that the other
// endpoints keep theirs, within [64, 2048].
int restConnectionBound(quint64 openFiles);

// The same for this process's current soft limit.
int restConnectionBound();

// What a connection may take. A silent client must not hold a connection for
// ever, and a crowd of them must not crowd out real requests.
struct RestConnectionLimits
{
    // Connections open at once, waiting for their request or answered and
    // draining; beyond it the oldest answered one gives way, then the oldest
    // waiting one that has had its time to send, else the new one. 0: from
    // the open-file limit when the server starts.
    int maxConnections = 0;
    // Counted from acceptance; a connection still open then is closed.
    int deadlineMs = 5000;
    // The one read that is answered.
    qint64 maxReadBytes = 8192;
    // What is read and dropped after the answer, so that the peer gets the
    // answer rather than a reset.
    qint64 maxDiscardBytes = 1024 * 1024;
    // A client that sends its request with the connection is read within a
    // turn of the event loop; a younger waiting connection is not given up.
    int evictionGraceMs = 200;
};

// Serves the last value over HTTP and posts each new value to a webhook.
class RestApi : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RestApi)

public:
    // A webhook that accepts and never answers would otherwise keep one pending
    // POST per value alive for ever.
    static constexpr int defaultWebhookTimeoutMs = 30000;
    // POSTs go out in the order of their values, this many at a time: the
    // network library opens six connections to a host and queues the rest
    // with their time-out already running, so more would time out unsent.
    static constexpr int webhookPostsInFlight = 6;
    // What may wait for a receiver that does not keep up, the POSTs in flight
    // included; beyond either bound a new value's POST is dropped. A burst of
    // values from a companion catching up fits; a value of tens of kilobytes
    // meets the byte bound first.
    static constexpr int defaultMaxPendingPosts = 10000;
    static constexpr qint64 defaultMaxPendingPostBytes = 4 * 1024 * 1024;
    // Connections the kernel completes while the loop is busy elsewhere; Qt's
    // default of 50 overflows under a crowd of slow clients, and the connect
    // of an ordinary client then waits for its SYN to be sent again.
    static constexpr int listenBacklog = 4096;

    explicit RestApi(QObject *parent = nullptr);
    ~RestApi() override;

    bool configure(const RestConfig &config);
    void setValue(const QString &text);
    bool isListening() const;

    // Applies to connections accepted from now on; a bound taken from the
    // open-file limit is taken at the next configure.
    void setConnectionLimits(const RestConnectionLimits &limits);
    // Every interface unless told otherwise; takes effect with the next configure.
    void setListenAddress(const QHostAddress &address);
    // Apply to POSTs made from now on.
    void setWebhookTimeout(int ms);
    void setMaxPendingPosts(int count, qint64 bytes = defaultMaxPendingPostBytes);
    // Values' POSTs dropped so far, beyond the bounds or with their webhook;
    // every other POST ends in an "ok" or "failed" line.
    quint64 webhookPostsDropped() const;
    // Closes the HTTP server and its connections now; the settings, and the
    // POSTs waiting for the webhook, stay until the next configure.
    void stop();

signals:
    void logMessage(QString msg);
    void runningChanged(bool running);

private slots:
    void onNewConnection();
    void onReadyRead();

private:
    struct Connection
    {
        QTcpSocket *socket = nullptr;
        qint64 acceptedAt = 0;
        qint64 deadline = 0;
        qint64 discarded = 0;
        bool answered = false;
    };
    using ConnectionList = std::list<Connection>;

    struct PendingPost
    {
        QUrl url;
        QByteArray body;
    };

    static bool sameWebhook(const RestConfig &a, const RestConfig &b);
    QString buildJson() const;
    void postWebhook();
    void dropUnsentPosts();
    void sendPendingPosts();
    void postFinished(QNetworkReply *reply, const QUrl &url, qint64 bytes, int timeoutMs, quint64 generation);

    bool makeRoom(qint64 now);
    void drop(ConnectionList::iterator it);
    void forget(QTcpSocket *socket);
    void insertByDeadline(ConnectionList &list, ConnectionList::iterator it, ConnectionList &from);
    void armSweep();
    void sweep();

    QTcpServer *server = nullptr;
    QNetworkAccessManager *nam = nullptr;

public:
    RestConfig cfg; // read by the value path before each value

private:
    quint32 seq = 0;
    QString lastValue = QStringLiteral("0");
    QString lastTs;

    RestConnectionLimits limits;
    int maxConnections = 0; // in force for the running server
    int webhookTimeoutMs = defaultWebhookTimeoutMs;
    int maxPendingPosts = defaultMaxPendingPosts;
    qint64 maxPendingPostBytes = defaultMaxPendingPostBytes;
    std::deque<PendingPost> unsentPosts;
    int postsInFlight = 0;
    qint64 pendingPostBytes = 0; // unsent and in flight
    // A POST made for a webhook since dropped no longer holds a place.
    quint64 postGeneration = 0;
    quint64 droppedPosts = 0; // since the bound was last announced
    quint64 postsDroppedInAll = 0;
    QString parsedUrlText;
    QUrl parsedUrl;
    QHostAddress listenAddress = QHostAddress(QHostAddress::Any);

    // One timer for every deadline: a timer per connection would outlive its
    // socket and load the event loop's timer list with tens of thousands.
    QElapsedTimer clock;
    QTimer *sweepTimer = nullptr;
    qint64 sweepAt = -1;
    ConnectionList waiting;  // no request read yet, by deadline
    ConnectionList draining; // answered, reading what follows, by deadline
    QHash<QTcpSocket *, ConnectionList::iterator> bySocket;
};
