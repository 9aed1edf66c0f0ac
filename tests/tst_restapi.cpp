#include "jsonvalue.h"
#include "restapi.h"
#include "restreceiver.h"
#include "testports.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QByteArray jsonBeforeFirstValue =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Cache-Control: no-store\r\n"
    "Content-Length: 27\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"value\":0,\"seq\":0,\"ts\":\"\"}";

const QByteArray plainBeforeFirstValue =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Cache-Control: no-store\r\n"
    "Content-Length: 1\r\n"
    "Connection: close\r\n"
    "\r\n"
    "0";

const QByteArray notFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Content-Length: 9\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Not found";

const QRegularExpression isoSecondUtc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));

QByteArray head200(const QByteArray &type, qsizetype length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type
           + "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nContent-Length: "
           + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
}

// A JSON value document split into its value member, seq and ts.
struct JsonDoc
{
    bool ok = false;
    QByteArray value;
    quint64 seq = 0;
    QString ts;
    QByteArray body;
};

JsonDoc splitDocument(const QByteArray &body)
{
    JsonDoc out;
    out.body = body;
    static const QRegularExpression shape(QStringLiteral("^\\{\"value\":(.*),\"seq\":(\\d+),\"ts\":\"([^\"]*)\"\\}$"),
                                          QRegularExpression::DotMatchesEverythingOption);
    const auto m = shape.match(QString::fromUtf8(body));
    if (!m.hasMatch())
        return out;
    out.value = m.captured(1).toUtf8();
    out.seq = m.captured(2).toULongLong();
    out.ts = m.captured(3);
    out.ok = true;
    return out;
}

// The same for a whole 200 answer, whose head must be exact.
JsonDoc splitJsonDoc(const QByteArray &answer)
{
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    const QByteArray body = headEnd < 0 ? answer : answer.mid(headEnd + 4);
    if (headEnd < 0 || answer.left(headEnd + 4) != head200("application/json; charset=utf-8", body.size())) {
        JsonDoc bad;
        bad.body = answer;
        return bad;
    }
    return splitDocument(body);
}

// The seq of each POST a receiver got, in the order it got them; 0 for a body
// that is no value document.
QList<quint64> postedSeqs(const RestReceiver &receiver)
{
    QList<quint64> seqs;
    for (const auto &request : receiver.requests) {
        const JsonDoc doc = splitDocument(request.body);
        seqs.append(doc.ok ? doc.seq : 0);
    }
    return seqs;
}

QList<quint64> seqRange(quint64 first, quint64 last)
{
    QList<quint64> seqs;
    for (quint64 seq = first; seq <= last; ++seq)
        seqs.append(seq);
    return seqs;
}

} // namespace

class TestRestApi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void answer_data();
    void answer();
    void servedAnswer_data();
    void servedAnswer();
    void valueDocument_data();
    void valueDocument();
    void plainValue_data();
    void plainValue();
    void requestSplitOverReads();
    void valueSurvivesConfigure();
    void configureLog_data();
    void configureLog();
    void portInUse();
    void webhookTwoQuickValues();
    void webhookErrorStatus_data();
    void webhookErrorStatus();
    void webhookConnectionRefused();
    void webhookNeverAnswers();
    void webhookInvalidUrl();
    void webhookNotPosted_data();
    void webhookNotPosted();
    void webhookPasswordNotLogged();
    void webhookBurstDelivered();
    void webhookBacklogBound_data();
    void webhookBacklogBound();
    void webhookApplyKeepsOrDropsUnsent_data();
    void webhookApplyKeepsOrDropsUnsent();
    void webhookBoundAcrossApply_data();
    void webhookBoundAcrossApply();
    void silentClientCutOff();
    void oldestGivesWayAtBound();
    void answeredGiveWayFirst();
    void readyRequestNotEvicted();
    void readBound_data();
    void readBound();
    void longRequestAnswered_data();
    void longRequestAnswered();
    void drainEnds_data();
    void drainEnds();
    void getsAnsweredUnderConnectBurst();

private:
    bool start(RestConfig config = {});
    quint16 port() const;
    QByteArray fetch(const QByteArray &request);
    int rawConnect(const QByteArray &request);
    QList<QTcpSocket *> serverSockets() const { return api->findChildren<QTcpSocket *>(); }

    RestApi *api = nullptr;
};

void TestRestApi::initTestCase()
{
    // The expected answers are written out by hand; their sizes are known.
    QCOMPARE(jsonBeforeFirstValue.size(), 189);
    QCOMPARE(plainBeforeFirstValue.size(), 156);
    QCOMPARE(notFound.size(), 131);
}

void TestRestApi::init()
{
    api = new RestApi;
    api->setListenAddress(QHostAddress::LocalHost);
}

void TestRestApi::cleanup()
{
    delete api;
    api = nullptr;
}

bool TestRestApi::start(RestConfig config)
{
    config.enabled = true;
    config.port = 0;
    return api->configure(config);
}

quint16 TestRestApi::port() const
{
    // A replaced server may linger until its deferred deletion.
    for (const QTcpServer *server : api->findChildren<QTcpServer *>()) {
        if (server->isListening())
            return server->serverPort();
    }
    return 0;
}

// Sends the bytes in one write and returns everything received until the
// server closes the connection.
QByteArray TestRestApi::fetch(const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port());
    if (!socket.waitForConnected(5000))
        return "connect failed: " + socket.errorString().toUtf8();
    socket.write(request);
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000))
        return "no close after: " + received;
    received += socket.readAll();
    return received;
}

// A plain client that neither reads nor closes unless told: unlike a Qt
// socket, it does not close when the server closes its side.
int TestRestApi::rawConnect(const QByteArray &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || ::send(fd, request.constData(), std::size_t(request.size()), 0) != request.size()) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

void TestRestApi::answer_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");

    QTest::addRow("json before first value") << QByteArray("GET /value HTTP/1.1\r\nHost: x\r\n\r\n") << jsonBeforeFirstValue;
    QTest::addRow("root") << QByteArray("GET / HTTP/1.1\r\n\r\n") << jsonBeforeFirstValue;
    QTest::addRow("plain before first value") << QByteArray("GET /value.txt HTTP/1.1\r\n\r\n") << plainBeforeFirstValue;
    QTest::addRow("POST answered like GET") << QByteArray("POST /value HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")
                                            << jsonBeforeFirstValue;
    QTest::addRow("HEAD gets the body too") << QByteArray("HEAD /value HTTP/1.1\r\n\r\n") << jsonBeforeFirstValue;
    QTest::addRow("no version") << QByteArray("GET /value.txt\r\n") << plainBeforeFirstValue;
    QTest::addRow("query") << QByteArray("GET /value?x=1 HTTP/1.1\r\n\r\n") << notFound;
    QTest::addRow("upper case") << QByteArray("GET /VALUE HTTP/1.1\r\n\r\n") << notFound;
    QTest::addRow("trailing slash") << QByteArray("GET /value/ HTTP/1.1\r\n\r\n") << notFound;
    QTest::addRow("two spaces after method") << QByteArray("GET  /value HTTP/1.1\r\n\r\n") << notFound;
    QTest::addRow("percent-encoded") << QByteArray("GET /%76alue HTTP/1.1\r\n\r\n") << notFound;
    QTest::addRow("absolute form") << QByteArray("GET http://h/value HTTP/1.1\r\n\r\n") << notFound;
    QTest::addRow("other path") << QByteArray("GET /favicon.ico HTTP/1.1\r\n\r\n") << notFound;
    QTest::addRow("lines ended by LF alone") << QByteArray("GET /value.txt HTTP/1.1\nHost: x\n\n") << jsonBeforeFirstValue;
    QTest::addRow("first bytes only") << QByteArray("GET /val") << jsonBeforeFirstValue;
    QTest::addRow("method alone") << QByteArray("GET\r\n\r\n") << jsonBeforeFirstValue;
    QTest::addRow("empty request line") << QByteArray("\r\n") << jsonBeforeFirstValue;
    QTest::addRow("LF inside request line") << QByteArray("GET /value.txt HTTP/1.1\nHost: x\r\n") << plainBeforeFirstValue;
}

void TestRestApi::answer()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);

    QCOMPARE(restAnswer(restRequestPath(request), QStringLiteral("0"),
                        QStringLiteral("{\"value\":0,\"seq\":0,\"ts\":\"\"}")),
             expected);
}

void TestRestApi::servedAnswer_data()
{
    answer_data();
}

void TestRestApi::servedAnswer()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);

    QVERIFY(start());
    QCOMPARE(fetch(request), expected);
}

void TestRestApi::valueDocument_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("member");

    QTest::addRow("decimal") << QStringLiteral("21.5") << QByteArray("21.5");
    QTest::addRow("exponent") << QStringLiteral("1e3") << QByteArray("1e3");
    QTest::addRow("negative") << QStringLiteral("-0.25") << QByteArray("-0.25");
    QTest::addRow("blanks kept") << QStringLiteral(" 21.5\t") << QByteArray(" 21.5\t");
    QTest::addRow("word") << QStringLiteral("on") << QByteArray("\"on\"");
    QTest::addRow("empty") << QString() << QByteArray("\"\"");
    QTest::addRow("comma decimal") << QStringLiteral("1,5") << QByteArray("\"1,5\"");
    QTest::addRow("double quotes") << QStringLiteral("say \"hi\"") << QByteArray("\"say \\\"hi\\\"\"");
    QTest::addRow("backslash inside") << QStringLiteral("C:\\temp") << QByteArray("\"C:\\\\temp\"");
    // Left bare, a final backslash would swallow the closing quote.
    QTest::addRow("backslash at end") << QStringLiteral("end\\") << QByteArray("\"end\\\\\"");
    QTest::newRow("placeholder %2") << QStringLiteral("5%2") << QByteArray("\"5%2\"");
    QTest::addRow("all placeholders") << QStringLiteral("%1%2%3") << QByteArray("\"%1%2%3\"");
    QTest::addRow("control characters") << QStringLiteral("a\nb\x01") << QByteArray("\"a\\nb\\u0001\"");
    QTest::addRow("non-ascii") << QStringLiteral("21,5 \u00b0C") << QByteArray("\"21,5 \xc2\xb0" "C\"");
    // Numbers to QString::toDouble, but no JSON numbers.
    QTest::addRow("nan") << QStringLiteral("nan") << QByteArray("\"nan\"");
    QTest::addRow("inf") << QStringLiteral("-inf") << QByteArray("\"-inf\"");
    QTest::addRow("plus sign") << QStringLiteral("+5") << QByteArray("\"+5\"");
    QTest::addRow("leading point") << QStringLiteral(".5") << QByteArray("\".5\"");
    QTest::addRow("leading zeros") << QStringLiteral("007") << QByteArray("\"007\"");
    QTest::addRow("no-break space") << QStringLiteral("\u00a05") << QByteArray("\"\xc2\xa0" "5\"");
    QTest::addRow("vertical tab") << QStringLiteral("\v5") << QByteArray("\"\\u000b5\"");
}

void TestRestApi::valueDocument()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, member);

    QVERIFY(start());
    const QDateTime before = QDateTime::currentDateTimeUtc();
    api->setValue(text);
    const QDateTime after = QDateTime::currentDateTimeUtc();

    for (const QByteArray &path : {QByteArray("/value"), QByteArray("/")}) {
        const JsonDoc got = splitJsonDoc(fetch("GET " + path + " HTTP/1.1\r\n\r\n"));
        QVERIFY2(got.ok, got.body.constData());
        QCOMPARE(got.value, member);
        QCOMPARE(got.seq, quint64(1));
        QVERIFY2(isoSecondUtc.match(got.ts).hasMatch(), qPrintable(got.ts));
        const QDateTime ts = QDateTime::fromString(got.ts, Qt::ISODate);
        QCOMPARE(ts.timeSpec(), Qt::UTC);
        QVERIFY(ts.secsTo(before) <= 0 && ts.secsTo(after) >= 0);

        QJsonParseError error;
        const QJsonObject doc = QJsonDocument::fromJson(got.body, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        QCOMPARE(doc.keys(), QStringList({QStringLiteral("seq"), QStringLiteral("ts"), QStringLiteral("value")}));
        if (doc.value(QStringLiteral("value")).isString())
            QCOMPARE(doc.value(QStringLiteral("value")).toString(), text);
        else
            QCOMPARE(doc.value(QStringLiteral("value")).toDouble(), text.toDouble());
    }
}

void TestRestApi::plainValue_data()
{
    QTest::addColumn<QString>("text");

    QTest::addRow("number") << QStringLiteral("21.5");
    QTest::addRow("quotes and backslash") << QStringLiteral("a\"b\\");
    QTest::addRow("multi-byte") << QStringLiteral("21,5 \u00b0C");
    QTest::addRow("blanks") << QStringLiteral(" 7 ");
    QTest::addRow("empty") << QString();
}

void TestRestApi::plainValue()
{
    QFETCH(QString, text);

    QVERIFY(start());
    api->setValue(text);
    const QByteArray body = text.toUtf8();
    QCOMPARE(fetch("GET /value.txt HTTP/1.1\r\n\r\n"), head200("text/plain; charset=utf-8", body.size()) + body);
}

void TestRestApi::requestSplitOverReads()
{
    QVERIFY(start());
    api->setValue(QStringLiteral("on"));

    QTcpSocket socket;
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write("GET /value.txt");
    // The first read holds no CR: it is answered at once, as a request for "/".
    QTRY_VERIFY(received.endsWith('}'));
    socket.write(" HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    const JsonDoc got = splitJsonDoc(received);
    QVERIFY2(got.ok, received.constData());
    QCOMPARE(got.value, QByteArray("\"on\""));
}

void TestRestApi::valueSurvivesConfigure()
{
    QVERIFY(start());
    api->setValue(QStringLiteral("1"));
    api->setValue(QStringLiteral("2"));
    const JsonDoc first = splitJsonDoc(fetch("GET /value HTTP/1.1\r\n\r\n"));
    QVERIFY(first.ok);
    QCOMPARE(first.seq, quint64(2));

    RestConfig off;
    QVERIFY(!api->configure(off));
    QVERIFY(!api->isListening());
    api->setValue(QStringLiteral("ignored while disabled"));

    QVERIFY(start());
    QVERIFY(api->isListening());
    const JsonDoc again = splitJsonDoc(fetch("GET /value HTTP/1.1\r\n\r\n"));
    QVERIFY(again.ok);
    QCOMPARE(again.value, QByteArray("2"));
    QCOMPARE(again.seq, quint64(2));
    QCOMPARE(again.ts, first.ts);

    api->setValue(QStringLiteral("3"));
    QCOMPARE(splitJsonDoc(fetch("GET / HTTP/1.1\r\n\r\n")).seq, quint64(3));
}

void TestRestApi::configureLog_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("webhook");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("line");

    QTest::addRow("plain") << true << false << QString() << QStringLiteral("REST: HTTP server on http://<host>:0/value");
    QTest::addRow("webhook without URL") << true << true << QString()
                                         << QStringLiteral("REST: HTTP server on http://<host>:0/value  (+ webhook POST)");
    QTest::addRow("webhook with URL") << true << true << QStringLiteral("http://127.0.0.1:9/x")
                                      << QStringLiteral("REST: HTTP server on http://<host>:0/value  (+ webhook POST)");
    QTest::addRow("disabled") << false << true << QString() << QStringLiteral("REST: disabled.");
}

void TestRestApi::configureLog()
{
    QFETCH(bool, enabled);
    QFETCH(bool, webhook);
    QFETCH(QString, url);
    QFETCH(QString, line);

    QSignalSpy log(api, &RestApi::logMessage);
    QSignalSpy running(api, &RestApi::runningChanged);
    RestConfig config;
    config.enabled = enabled;
    config.port = 0;
    config.webhookEnabled = webhook;
    config.webhookUrl = url;

    QCOMPARE(api->configure(config), enabled);
    QCOMPARE(api->isListening(), enabled);
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.at(0).at(0).toString(), line);
    QCOMPARE(running.size(), enabled ? 1 : 0);
    if (enabled)
        QCOMPARE(running.at(0).at(0).toBool(), true);

    // A second configure stops what runs first.
    running.clear();
    QCOMPARE(api->configure(config), enabled);
    QCOMPARE(running.size(), enabled ? 2 : 0);
    if (enabled) {
        QCOMPARE(running.at(0).at(0).toBool(), false);
        QCOMPARE(running.at(1).at(0).toBool(), true);
    }

    running.clear();
    delete api;
    api = nullptr;
    QCOMPARE(running.size(), enabled ? 1 : 0);
}

void TestRestApi::portInUse()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    QTcpServer second;
    QVERIFY(!second.listen(QHostAddress::LocalHost, holder.serverPort()));

    QSignalSpy log(api, &RestApi::logMessage);
    QSignalSpy running(api, &RestApi::runningChanged);
    RestConfig config;
    config.enabled = true;
    config.port = holder.serverPort();
    QVERIFY(!api->configure(config));
    QVERIFY(!api->isListening());
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.at(0).at(0).toString(), QStringLiteral("REST: failed to listen on port %1 (%2)")
                                             .arg(QString::number(holder.serverPort()), second.errorString()));
    QCOMPARE(running.size(), 0);
    // Nothing to stop afterwards either.
    QVERIFY(!api->configure(RestConfig()));
    QCOMPARE(running.size(), 0);
}

void TestRestApi::webhookTwoQuickValues()
{
    RestReceiver receiver;
    QVERIFY(receiver.listen());
    RestConfig config;
    config.webhookEnabled = true;
    config.webhookUrl = QString::fromUtf8(receiver.url("/hook?k=1"));
    QVERIFY(start(config));
    QSignalSpy log(api, &RestApi::logMessage);

    api->setValue(QStringLiteral("21.5"));
    api->setValue(QStringLiteral("on"));
    QTRY_COMPARE(receiver.requests.size(), 2);
    QTRY_COMPARE(log.size(), 2);

    QList<quint64> seqs;
    for (const auto &request : std::as_const(receiver.requests)) {
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/hook?k=1"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Content-Length"), QByteArray::number(request.body.size()));
        const JsonDoc doc = splitJsonDoc(head200("application/json; charset=utf-8", request.body.size())
                                               + request.body);
        QVERIFY2(doc.ok, request.body.constData());
        QCOMPARE(doc.value, doc.seq == 1 ? QByteArray("21.5") : QByteArray("\"on\""));
        QVERIFY2(isoSecondUtc.match(doc.ts).hasMatch(), qPrintable(doc.ts));
        seqs.append(doc.seq);
    }
    std::sort(seqs.begin(), seqs.end());
    QCOMPARE(seqs, QList<quint64>({1, 2}));
    const QString ok = QStringLiteral("REST: webhook POST \u2192 %1 ok.").arg(config.webhookUrl);
    QCOMPARE(log.at(0).at(0).toString(), ok);
    QCOMPARE(log.at(1).at(0).toString(), ok);
}

void TestRestApi::webhookErrorStatus_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");

    QTest::addRow("500") << 500 << QByteArray("Internal Server Error");
    QTest::addRow("404") << 404 << QByteArray("Not Found");
}

void TestRestApi::webhookErrorStatus()
{
    QFETCH(int, status);
    QFETCH(QByteArray, reason);

    RestReceiver receiver;
    receiver.status = status;
    receiver.reason = reason;
    QVERIFY(receiver.listen());
    RestConfig config;
    config.webhookEnabled = true;
    config.webhookUrl = QString::fromUtf8(receiver.url("/hook"));
    QVERIFY(start(config));
    QSignalSpy log(api, &RestApi::logMessage);

    api->setValue(QStringLiteral("7"));
    QTRY_COMPARE(log.size(), 1);
    QCOMPARE(receiver.requests.size(), 1);
    const QString line = log.at(0).at(0).toString();
    QVERIFY2(line.startsWith(QLatin1String("REST: webhook POST failed (")) && line.endsWith(QLatin1String(")."))
                 && line.contains(QString::fromUtf8(reason)),
             qPrintable(line));
}

void TestRestApi::webhookConnectionRefused()
{
    quint16 freePort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        freePort = probe.serverPort();
    }
    RestConfig config;
    config.webhookEnabled = true;
    config.webhookUrl = QStringLiteral("http://127.0.0.1:%1/hook").arg(freePort);
    QVERIFY(start(config));
    QSignalSpy log(api, &RestApi::logMessage);

    api->setValue(QStringLiteral("7"));
    QTRY_COMPARE(log.size(), 1);
    QCOMPARE(log.at(0).at(0).toString(), QStringLiteral("REST: webhook POST failed (Connection refused)."));
    // The value is served all the same.
    QCOMPARE(splitJsonDoc(fetch("GET /value HTTP/1.1\r\n\r\n")).value, QByteArray("7"));
}

void TestRestApi::webhookNeverAnswers()
{
    // Accepts the connection and reads the request, but never answers.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    RestConfig config;
    config.webhookEnabled = true;
    config.webhookUrl = QStringLiteral("http://127.0.0.1:%1/hook").arg(silent.serverPort());
    api->setWebhookTimeout(300);
    QVERIFY(start(config));
    QSignalSpy log(api, &RestApi::logMessage);

    api->setValue(QStringLiteral("7"));
    QTRY_COMPARE(log.size(), 1);
    QCOMPARE(log.at(0).at(0).toString(), QStringLiteral("REST: webhook POST failed (timed out after 0.3 s)."));
    QCOMPARE(splitJsonDoc(fetch("GET /value HTTP/1.1\r\n\r\n")).value, QByteArray("7"));
    // No reply is left behind once it has failed.
    QTRY_COMPARE(api->findChildren<QNetworkReply *>().size(), 0);
}

void TestRestApi::webhookInvalidUrl()
{
    RestConfig config;
    config.webhookEnabled = true;
    config.webhookUrl = QStringLiteral("http://exa mple.com/hook");
    QVERIFY(start(config));
    QSignalSpy log(api, &RestApi::logMessage);

    api->setValue(QStringLiteral("1"));
    api->setValue(QStringLiteral("2"));
    const QString line = QStringLiteral("REST: invalid webhook URL \"http://exa mple.com/hook\".");
    QCOMPARE(log.size(), 2);
    QCOMPARE(log.at(0).at(0).toString(), line);
    QCOMPARE(log.at(1).at(0).toString(), line);
    QVERIFY(api->findChildren<QNetworkReply *>().isEmpty());
    const JsonDoc got = splitJsonDoc(fetch("GET /value HTTP/1.1\r\n\r\n"));
    QCOMPARE(got.value, QByteArray("2"));
    QCOMPARE(got.seq, quint64(2));
}

void TestRestApi::webhookNotPosted_data()
{
    QTest::addColumn<bool>("webhook");
    QTest::addColumn<bool>("withUrl");

    QTest::addRow("on with empty URL") << true << false;
    QTest::addRow("off with URL") << false << true;
}

void TestRestApi::webhookNotPosted()
{
    QFETCH(bool, webhook);
    QFETCH(bool, withUrl);

    RestReceiver receiver;
    QVERIFY(receiver.listen());
    RestConfig config;
    config.webhookEnabled = webhook;
    config.webhookUrl = withUrl ? QString::fromUtf8(receiver.url("/hook")) : QString();
    QVERIFY(start(config));
    QSignalSpy log(api, &RestApi::logMessage);

    api->setValue(QStringLiteral("1"));
    // A POST would exist as a reply from the moment it is made.
    QVERIFY(api->findChildren<QNetworkReply *>().isEmpty());
    QCOMPARE(log.size(), 0);
    QCOMPARE(splitJsonDoc(fetch("GET /value HTTP/1.1\r\n\r\n")).seq, quint64(1));
    QVERIFY(receiver.requests.isEmpty());
    QCOMPARE(log.size(), 0);
}

void TestRestApi::webhookPasswordNotLogged()
{
    RestReceiver receiver;
    QVERIFY(receiver.listen());
    RestConfig config;
    config.webhookEnabled = true;
    // "%40" is an encoded "@" inside the password.
    config.webhookUrl = QStringLiteral("http://hookuser:s3cret%40x@127.0.0.1:") + QString::number(receiver.port())
                        + QStringLiteral("/hook");
    QVERIFY(start(config));
    QSignalSpy log(api, &RestApi::logMessage);

    api->setValue(QStringLiteral("1"));
    QTRY_COMPARE(log.size(), 1);
    QCOMPARE(log.at(0).at(0).toString(),
             QStringLiteral("REST: webhook POST \u2192 http://hookuser@127.0.0.1:%1/hook ok.").arg(receiver.port()));

    // The library's error text names the URL too.
    receiver.status = 500;
    receiver.reason = "Internal Server Error";
    log.clear();
    api->setValue(QStringLiteral("2"));
    QTRY_COMPARE(log.size(), 1);
    const QString failed = log.at(0).at(0).toString();
    QVERIFY2(failed.startsWith(QLatin1String("REST: webhook POST failed (")), qPrintable(failed));
    QVERIFY2(!failed.contains(QLatin1String("s3cret")), qPrintable(failed));

    config.webhookUrl = QStringLiteral("http://hookuser:s3cret%40x@exa mple.com/hook");
    QVERIFY(start(config));
    log.clear();
    api->setValue(QStringLiteral("3"));
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.at(0).at(0).toString(), QStringLiteral("REST: invalid webhook URL \"http://hookuser@exa mple.com/hook\"."));
}

void TestRestApi::webhookBurstDelivered()
{
    // A companion catching up after a reconnect sends its values back to back;
    // they arrive before any POST can be answered.
    const int values = 10000;
    RestReceiver receiver;
    QVERIFY(receiver.listen());
    RestConfig config;
    config.webhookEnabled = true;
    config.webhookUrl = QString::fromUtf8(receiver.url("/hook"));
    QVERIFY(start(config));
    QSignalSpy log(api, &RestApi::logMessage);

    for (int i = 1; i <= values; ++i)
        api->setValue(QString::number(i));
    QCOMPARE(api->findChildren<QNetworkReply *>().size(), RestApi::webhookPostsInFlight);
    // In a running event loop: QTRY's polling turns it only every few
    // milliseconds, which would be what this measured.
    while (log.size() < values && log.wait(10000)) { }
    QCOMPARE(log.size(), values);
    QCOMPARE(receiver.requests.size(), values);

    const QString ok = QStringLiteral("REST: webhook POST \u2192 %1 ok.").arg(config.webhookUrl);
    for (const auto &line : std::as_const(log))
        QCOMPARE(line.at(0).toString(), ok);
    // Each carries its own value's document; they go out in seq order, and
    // the receiver sees them in that order but for those in flight together.
    quint64 lowestMissing = 1;
    QSet<quint64> seen;
    for (const auto &request : std::as_const(receiver.requests)) {
        const JsonDoc doc = splitDocument(request.body);
        QVERIFY2(doc.ok, request.body.constData());
        QCOMPARE(doc.value, QByteArray::number(doc.seq));
        QVERIFY2(isoSecondUtc.match(doc.ts).hasMatch(), qPrintable(doc.ts));
        QVERIFY2(doc.seq < lowestMissing + RestApi::webhookPostsInFlight,
                 qPrintable(QStringLiteral("seq %1 before %2").arg(doc.seq).arg(lowestMissing)));
        QVERIFY(!seen.contains(doc.seq));
        seen.insert(doc.seq);
        while (seen.contains(lowestMissing))
            ++lowestMissing;
    }
    QCOMPARE(lowestMissing, quint64(values + 1));
    QTRY_VERIFY(api->findChildren<QNetworkReply *>().isEmpty());
}

void TestRestApi::webhookBacklogBound_data()
{
    QTest::addColumn<int>("maxPosts");
    QTest::addColumn<bool>("byBytes");
    QTest::addColumn<QString>("text");

    // Twenty POSTs fit either way; seqs 1 to 9 have one digit fewer.
    QTest::addRow("count") << 20 << false << QStringLiteral("7");
    QTest::addRow("bytes") << RestApi::defaultMaxPendingPosts << true << QString(1000, u'x');
}

void TestRestApi::webhookBacklogBound()
{
    QFETCH(int, maxPosts);
    QFETCH(bool, byBytes);
    QFETCH(QString, text);

    const int values = 50;
    const int fitting = 20;
    // Reads every POST and answers none until released.
    RestReceiver receiver;
    receiver.holding = true;
    QVERIFY(receiver.listen());
    RestConfig config;
    config.webhookEnabled = true;
    config.webhookUrl = QString::fromUtf8(receiver.url("/hook"));
    const qint64 document = jsonValueDocument(text, 10, QStringLiteral("2024-01-01T00:00:00Z")).size();
    api->setMaxPendingPosts(maxPosts, byBytes ? fitting * document : RestApi::defaultMaxPendingPostBytes);
    QVERIFY(start(config));
    QSignalSpy log(api, &RestApi::logMessage);

    for (int i = 0; i < values; ++i)
        api->setValue(text);
    // Only those in flight are with the network library; the rest wait as
    // their documents, and the value beyond the bound is dropped, said once.
    QCOMPARE(api->findChildren<QNetworkReply *>().size(), RestApi::webhookPostsInFlight);
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.at(0).at(0).toString(),
             QStringLiteral("REST: webhook POST dropped (%1 POSTs pending).").arg(fitting));
    QTRY_COMPARE(receiver.requests.size(), RestApi::webhookPostsInFlight);
    // Values are served all the same.
    QCOMPARE(splitJsonDoc(fetch("GET /value HTTP/1.1\r\n\r\n")).seq, quint64(values));

    // The receiver answers again: what waited goes out, then new values.
    receiver.release();
    QTRY_COMPARE(receiver.requests.size(), fitting);
    QTRY_COMPARE(log.size(), 1 + fitting);
    api->setValue(text);
    QCOMPARE(log.at(1 + fitting).at(0).toString(),
             QStringLiteral("REST: webhook POSTs resumed after %1 dropped.").arg(values - fitting));
    QTRY_COMPARE(receiver.requests.size(), fitting + 1);
    QList<quint64> seqs = postedSeqs(receiver);
    std::sort(seqs.begin(), seqs.end() - 1);
    QCOMPARE(seqs, seqRange(1, fitting) << quint64(values + 1));
    QTRY_COMPARE(log.size(), 3 + fitting);
    const QString ok = QStringLiteral("REST: webhook POST \u2192 %1 ok.").arg(config.webhookUrl);
    for (int i = 1; i < log.size(); ++i) {
        if (i != 1 + fitting)
            QCOMPARE(log.at(i).at(0).toString(), ok);
    }
}

void TestRestApi::webhookApplyKeepsOrDropsUnsent_data()
{
    QTest::addColumn<bool>("restOn");
    QTest::addColumn<bool>("webhookOn");
    QTest::addColumn<bool>("otherPort");
    QTest::addColumn<bool>("otherUrl");
    QTest::addColumn<bool>("kept");

    QTest::addRow("nothing changed") << true << true << false << false << true;
    QTest::addRow("another port") << true << true << true << false << true;
    QTest::addRow("another URL") << true << true << false << true << false;
    QTest::addRow("webhook off") << true << false << false << false << false;
    QTest::addRow("REST off") << false << true << false << false << false;
}

void TestRestApi::webhookApplyKeepsOrDropsUnsent()
{
    QFETCH(bool, restOn);
    QFETCH(bool, webhookOn);
    QFETCH(bool, otherPort);
    QFETCH(bool, otherUrl);
    QFETCH(bool, kept);

    const int values = 20;
    const int inFlight = RestApi::webhookPostsInFlight;
    RestReceiver silent;
    silent.holding = true;
    QVERIFY(silent.listen());
    RestReceiver answering;
    QVERIFY(answering.listen());
    RestConfig config;
    config.enabled = true;
    config.webhookEnabled = true;
    config.webhookUrl = QString::fromUtf8(silent.url("/hook"));
    QVERIFY(start(config));
    for (int i = 0; i < values; ++i)
        api->setValue(QStringLiteral("7"));
    QTRY_COMPARE(silent.requests.size(), inFlight);

    RestConfig next = config;
    next.enabled = restOn;
    next.port = otherPort ? freeLoopbackPort() : 0;
    next.webhookEnabled = webhookOn;
    if (otherUrl)
        next.webhookUrl = QString::fromUtf8(answering.url("/hook"));
    QSignalSpy log(api, &RestApi::logMessage);
    QCOMPARE(api->configure(next), restOn);
    QStringList expected;
    if (!kept)
        expected << QStringLiteral("REST: %1 webhook POSTs not yet sent were dropped (the webhook changed).")
                        .arg(values - inFlight);
    expected << (!restOn ? QStringLiteral("REST: disabled.")
                         : QStringLiteral("REST: HTTP server on http://<host>:%1/value%2")
                               .arg(next.port)
                               .arg(webhookOn ? QStringLiteral("  (+ webhook POST)") : QString()));
    QStringList lines;
    for (const auto &line : std::as_const(log))
        lines << line.at(0).toString();
    QCOMPARE(lines, expected);
    QCOMPARE(api->webhookPostsDropped(), quint64(kept ? 0 : values - inFlight));

    // A value after the apply: kept POSTs still go six at a time, the new one
    // behind them; a new webhook's POST does not wait for those in flight.
    api->setValue(QStringLiteral("8"));
    if (kept)
        QCOMPARE(api->findChildren<QNetworkReply *>().size(), inFlight);
    if (otherUrl) {
        QTRY_COMPARE(answering.requests.size(), 1);
        QCOMPARE(postedSeqs(answering), QList<quint64>{values + 1});
    }

    // Those in flight end and are logged as before.
    silent.release();
    const int sent = kept ? values + 1 : inFlight;
    QTRY_COMPARE(log.size(), expected.size() + sent + (otherUrl ? 1 : 0));
    for (qsizetype i = expected.size(); i < log.size(); ++i)
        QVERIFY2(log.at(i).at(0).toString().startsWith(QStringLiteral("REST: webhook POST \u2192 ")),
                 qPrintable(log.at(i).at(0).toString()));
    QList<quint64> seqs = postedSeqs(silent);
    std::sort(seqs.begin(), seqs.end());
    QCOMPARE(seqs, seqRange(1, sent));
    QCOMPARE(answering.requests.size(), otherUrl ? 1 : 0);
}

void TestRestApi::webhookBoundAcrossApply_data()
{
    QTest::addColumn<bool>("otherUrl");
    QTest::addRow("nothing changed") << false;
    QTest::addRow("another URL") << true;
}

void TestRestApi::webhookBoundAcrossApply()
{
    QFETCH(bool, otherUrl);

    const int fitting = 20;
    const int values = 25;
    const int inFlight = RestApi::webhookPostsInFlight;
    RestReceiver silent;
    silent.holding = true;
    QVERIFY(silent.listen());
    RestReceiver answering;
    QVERIFY(answering.listen());
    RestConfig config;
    config.webhookEnabled = true;
    config.webhookUrl = QString::fromUtf8(silent.url("/hook"));
    api->setMaxPendingPosts(fitting);
    QVERIFY(start(config));
    QSignalSpy log(api, &RestApi::logMessage);
    for (int i = 0; i < values; ++i)
        api->setValue(QStringLiteral("7"));
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.at(0).at(0).toString(),
             QStringLiteral("REST: webhook POST dropped (%1 POSTs pending).").arg(fitting));
    QTRY_COMPARE(silent.requests.size(), inFlight);

    log.clear();
    if (otherUrl)
        config.webhookUrl = QString::fromUtf8(answering.url("/hook"));
    QVERIFY(start(config));
    api->setValue(QStringLiteral("8"));
    const QString resumed = QStringLiteral("REST: webhook POSTs resumed after %1 dropped.");
    if (otherUrl) {
        // The new webhook starts with room: the next POST goes, and says how
        // many went before it at the bound.
        QCOMPARE(log.size(), 3);
        QCOMPARE(log.at(0).at(0).toString(),
                 QStringLiteral("REST: %1 webhook POSTs not yet sent were dropped (the webhook changed).")
                     .arg(fitting - inFlight));
        QCOMPARE(log.at(2).at(0).toString(), resumed.arg(values - fitting));
        QCOMPARE(api->webhookPostsDropped(), quint64(values - inFlight));
        QTRY_COMPARE(answering.requests.size(), 1);
        QCOMPARE(postedSeqs(answering), QList<quint64>{values + 1});
        return;
    }

    // Still full: the value beyond the bound is dropped, already announced.
    QCOMPARE(log.size(), 1);
    QVERIFY(log.at(0).at(0).toString().startsWith(QStringLiteral("REST: HTTP server on ")));
    QCOMPARE(api->webhookPostsDropped(), quint64(values - fitting + 1));
    silent.release();
    QTRY_COMPARE(silent.requests.size(), fitting);
    QTRY_COMPARE(log.size(), 1 + fitting);
    api->setValue(QStringLiteral("9"));
    QCOMPARE(log.at(1 + fitting).at(0).toString(), resumed.arg(values - fitting + 1));
    QTRY_COMPARE(silent.requests.size(), fitting + 1);
    QList<quint64> seqs = postedSeqs(silent);
    std::sort(seqs.begin(), seqs.end() - 1);
    QCOMPARE(seqs, seqRange(1, fitting) << quint64(values + 2));
}

void TestRestApi::silentClientCutOff()
{
    RestConnectionLimits limits;
    limits.deadlineMs = 300;
    api->setConnectionLimits(limits);
    QVERIFY(start());

    QElapsedTimer sinceConnect;
    sinceConnect.start();
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, port());
    QVERIFY(silent.waitForConnected(5000));
    QTRY_COMPARE(serverSockets().size(), 1);

    // Real requests are answered while the silent one waits.
    QCOMPARE(fetch("GET /value.txt HTTP/1.1\r\n\r\n"), plainBeforeFirstValue);

    QTRY_COMPARE(silent.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(sinceConnect.elapsed() >= 300);
    QCOMPARE(silent.readAll(), QByteArray());
    QTRY_VERIFY(serverSockets().isEmpty());
    // A client that sends a byte now and then is answered on its first byte.
    QCOMPARE(fetch("G"), jsonBeforeFirstValue);
}

void TestRestApi::oldestGivesWayAtBound()
{
    const int bound = 3;
    RestConnectionLimits limits;
    limits.maxConnections = bound;
    limits.deadlineMs = 60000;
    limits.evictionGraceMs = 0;
    api->setConnectionLimits(limits);
    QVERIFY(start());

    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < bound; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(silent.back()->waitForConnected(5000));
        QTRY_COMPARE(serverSockets().size(), i + 1);
    }

    // Long before the deadline, a real request still gets its answer, and the
    // oldest silent connection is what made room for it.
    QCOMPARE(fetch("GET /value HTTP/1.1\r\n\r\n"), jsonBeforeFirstValue);
    QTRY_COMPARE(silent.front()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(silent.front()->readAll(), QByteArray());
    for (std::size_t i = 1; i < silent.size(); ++i)
        QCOMPARE(silent.at(i)->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(fetch("GET /value.txt HTTP/1.1\r\n\r\n"), plainBeforeFirstValue);
    for (std::size_t i = 1; i < silent.size(); ++i)
        QCOMPARE(silent.at(i)->state(), QAbstractSocket::ConnectedState);
}

void TestRestApi::answeredGiveWayFirst()
{
    RestConnectionLimits limits;
    limits.maxConnections = 2;
    limits.deadlineMs = 60000;
    limits.evictionGraceMs = 0;
    api->setConnectionLimits(limits);
    QVERIFY(start());

    // Answered, but its peer keeps the connection open.
    const int lingering = rawConnect("GET /value HTTP/1.1\r\n\r\n");
    QVERIFY(lingering >= 0);
    QTRY_COMPARE(serverSockets().size(), 1);
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, port());
    QVERIFY(silent.waitForConnected(5000));
    const quint16 silentPort = silent.localPort();
    QTRY_COMPARE(serverSockets().size(), 2);

    QCOMPARE(fetch("GET /value.txt HTTP/1.1\r\n\r\n"), plainBeforeFirstValue);
    QTRY_COMPARE(serverSockets().size(), 1);
    QCOMPARE(serverSockets().at(0)->peerPort(), silentPort);
    // The lingering peer got its whole answer before it was let go.
    QByteArray received(4096, Qt::Uninitialized);
    const ssize_t n = ::recv(lingering, received.data(), std::size_t(received.size()), MSG_DONTWAIT);
    ::close(lingering);
    QCOMPARE(received.left(qMax<ssize_t>(n, 0)), jsonBeforeFirstValue);
}

void TestRestApi::readyRequestNotEvicted()
{
    RestConnectionLimits limits;
    limits.maxConnections = 3;
    limits.deadlineMs = 60000;
    limits.evictionGraceMs = 60000;
    api->setConnectionLimits(limits);
    QVERIFY(start());

    // All four connect before the server's event loop runs again, so it takes
    // them in one go, the one with a request first.
    QTcpSocket ready;
    QByteArray received;
    connect(&ready, &QTcpSocket::readyRead, &ready, [&] { received += ready.readAll(); });
    ready.connectToHost(QHostAddress::LocalHost, port());
    QVERIFY(ready.waitForConnected(5000));
    ready.write("GET /value HTTP/1.1\r\n\r\n");
    QVERIFY(ready.waitForBytesWritten(5000));
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(silent.back()->waitForConnected(5000));
    }

    QTRY_COMPARE(ready.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(received, jsonBeforeFirstValue);
    // The newcomer beyond the bound is the one turned away.
    QTRY_COMPARE(silent.back()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(silent.at(0)->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(silent.at(1)->state(), QAbstractSocket::ConnectedState);
}

void TestRestApi::readBound_data()
{
    QTest::addColumn<qint64>("maxReadBytes");
    QTest::addColumn<QByteArray>("expected");

    // "GET /value.txt HTTP/1.1" is 23 bytes: a read cut before its CR is a
    // read without CR, answered as a request for "/".
    QTest::addRow("request line fits") << RestConnectionLimits().maxReadBytes << plainBeforeFirstValue;
    QTest::addRow("request line cut") << qint64(16) << jsonBeforeFirstValue;
}

void TestRestApi::readBound()
{
    QFETCH(qint64, maxReadBytes);
    QFETCH(QByteArray, expected);

    RestConnectionLimits limits;
    limits.maxReadBytes = maxReadBytes;
    api->setConnectionLimits(limits);
    QVERIFY(start());
    QCOMPARE(fetch("GET /value.txt HTTP/1.1\r\n\r\n"), expected);
}

void TestRestApi::longRequestAnswered_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("rest");

    // A client sends its request and only then reads; when the answer comes
    // before the last bytes are out, as it does for a request longer than the
    // one read that is answered, those bytes must not meet a closed socket.
    const QByteArray body(20000, 'x');
    const QByteArray post = "POST /value.txt HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    QTest::addRow("20 KB POST, in two halves") << post + body.left(10000) << body.mid(10000);
    QTest::addRow("20 KB of headers") << "GET /value.txt HTTP/1.1\r\nX-Pad: " + body.left(9000) << body.mid(9000) + "\r\n\r\n";
}

void TestRestApi::longRequestAnswered()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, rest);

    QVERIFY(start());
    const int fd = rawConnect(first);
    QVERIFY(fd >= 0);
    // The answer is on its way before the rest is sent.
    pollfd readable{fd, POLLIN, 0};
    QTRY_VERIFY(::poll(&readable, 1, 0) == 1);
    const ssize_t sent = ::send(fd, rest.constData(), std::size_t(rest.size()), MSG_NOSIGNAL);
    QByteArray received;
    char buffer[4096];
    ssize_t n = 0;
    readable.revents = 0;
    while (::poll(&readable, 1, 5000) == 1 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        received.append(buffer, n);
    const int error = n < 0 ? errno : 0;
    ::close(fd);
    QCOMPARE(sent, ssize_t(rest.size()));
    QCOMPARE(received, plainBeforeFirstValue);
    QCOMPARE(error, 0);
    QTRY_VERIFY(serverSockets().isEmpty());
}

void TestRestApi::drainEnds_data()
{
    QTest::addColumn<int>("deadlineMs");
    QTest::addColumn<qint64>("maxDiscardBytes");
    QTest::addColumn<QByteArray>("request");

    QTest::addRow("peer silent after its request: deadline")
        << 300 << RestConnectionLimits().maxDiscardBytes << QByteArray("GET /value HTTP/1.1\r\n\r\n");
    QTest::addRow("peer sends on: byte bound")
        << 60000 << qint64(1000) << "POST /value HTTP/1.1\r\n\r\n" + QByteArray(20000, 'x');
}

void TestRestApi::drainEnds()
{
    QFETCH(int, deadlineMs);
    QFETCH(qint64, maxDiscardBytes);
    QFETCH(QByteArray, request);

    RestConnectionLimits limits;
    limits.deadlineMs = deadlineMs;
    limits.maxDiscardBytes = maxDiscardBytes;
    api->setConnectionLimits(limits);
    QVERIFY(start());

    QSignalSpy accepted(api->findChild<QTcpServer *>(), &QTcpServer::newConnection);

    // The peer neither reads nor closes: the server lets go of it on its own.
    const int fd = rawConnect(request);
    QVERIFY(fd >= 0);
    QTRY_COMPARE(accepted.size(), 1);
    QTRY_VERIFY(serverSockets().isEmpty());
    ::close(fd);
}

void TestRestApi::getsAnsweredUnderConnectBurst()
{
    // A crowd of slow clients connects while the loop is busy, so none is
    // taken yet; an ordinary client connecting behind them must not find the
    // listen queue full, or its connect waits a second for the SYN to be sent
    // again. The crowd is as large as the descriptors and the system's queue
    // limit allow, up to a thousand: client and server ends are both here.
    rlimit files{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t wanted = 2200;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
        const rlim_t soft = files.rlim_max == RLIM_INFINITY ? wanted : qMin(files.rlim_max, wanted);
        const rlimit raised{soft, files.rlim_max};
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &raised), 0);
        files = raised;
    }
    QFile somaxconn(QStringLiteral("/proc/sys/net/core/somaxconn"));
    const int systemQueue =
        somaxconn.open(QIODevice::ReadOnly) ? somaxconn.readAll().trimmed().toInt() : RestApi::listenBacklog;
    int crowd = 1000;
    if (files.rlim_cur != RLIM_INFINITY)
        crowd = qMin<int>(crowd, int((files.rlim_cur - 100) / 2));
    crowd = qMin(crowd, systemQueue - 16);
    if (crowd < 200)
        QSKIP("Too few descriptors or too short a system listen queue for a crowd");

    RestConnectionLimits limits;
    limits.maxConnections = crowd + 16;
    limits.deadlineMs = 60000;
    api->setConnectionLimits(limits);
    QVERIFY(start());

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto connectNonBlocking = [&addr] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0
            && errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    std::vector<int> fds;
    const auto closeAll = qScopeGuard([&fds] {
        for (const int fd : fds)
            ::close(fd);
    });
    for (int i = 0; i < crowd; ++i) {
        fds.push_back(connectNonBlocking());
        QVERIFY(fds.back() >= 0);
    }

    const int ordinary = connectNonBlocking();
    QVERIFY(ordinary >= 0);
    fds.push_back(ordinary);
    // On loopback a queued connection completes at once; a dropped SYN is
    // sent again only after a second.
    pollfd writable{ordinary, POLLOUT, 0};
    QCOMPARE(::poll(&writable, 1, 500), 1);
    int error = 0;
    socklen_t length = sizeof error;
    QCOMPARE(::getsockopt(ordinary, SOL_SOCKET, SO_ERROR, &error, &length), 0);
    QCOMPARE(error, 0);

    const QByteArray request = "GET /value.txt HTTP/1.1\r\n\r\n";
    QCOMPARE(::send(ordinary, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL),
             ssize_t(request.size()));
    QByteArray received;
    QTRY_VERIFY([&] {
        char buffer[512];
        ssize_t n = 0;
        while ((n = ::recv(ordinary, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            received.append(buffer, n);
        return n == 0;
    }());
    QCOMPARE(received, plainBeforeFirstValue);
    // And again with the crowd still there.
    QCOMPARE(fetch("GET /value HTTP/1.1\r\n\r\n"), jsonBeforeFirstValue);
}

QTEST_GUILESS_MAIN(TestRestApi)
#include "tst_restapi.moc"
