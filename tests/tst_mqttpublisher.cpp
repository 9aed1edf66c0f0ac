// Test tables concatenate QByteArray with +, which must yield a QByteArray.
#undef QT_USE_QSTRINGBUILDER

#include "jsonvalue.h"
#include "mqttpublisher.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimeZone>
#include <QtTest>

#include <memory>

#include <sys/socket.h>

namespace {

// fromHex() pairs digits after the compiler has joined adjacent literals, so a split may fall
// inside a byte: "300900036" "12F6..." reads 30 09 00 03 61 2F 62 and so on.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// A CONNACK with a two-byte body: the acknowledge flags, then return code 0 for accepted.
const QByteArray ConnackAccepted = hex("20020000");
const QByteArray Disconnect = hex("E000");

// A broker whose every byte is written by the test: it records what the
// publisher sends on each connection and answers only when told to.
class ScriptedBroker : public QObject
{
public:
    // Port 0 lets the system choose a free port, which tests read back through
    // server.serverPort(). Sockets of earlier connections stay alive as children of the server, so
    // a test can still look at them after a reconnect.
    ScriptedBroker()
    {
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting sockets, so the queue is
            // emptied.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                peer = socket;
                ++connections;
                // What the previous connection sent and nobody took is discarded here, while
                // streams keeps it. After a reconnect take() therefore starts with the new
                // CONNECT.
                received.clear();
                streams.append(QByteArray());
                // Captured by value, so bytes that arrive late on an old connection, such as its
                // DISCONNECT, are still filed under that connection.
                const qsizetype index = streams.size() - 1;
                if (receiveBuffer > 0)
                    setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                               sizeof receiveBuffer);
                connect(socket, &QIODevice::readyRead, this, [this, socket, index] {
                    // Returns without reading, so the bytes stay in the socket and its one-byte
                    // limit takes effect.
                    if (!reading)
                        return;
                    const QByteArray bytes = socket->readAll();
                    streams[index] += bytes;
                    if (socket == peer)
                        received += bytes;
                });
            }
        });
    }

    void send(const QByteArray &bytes)
    {
        QVERIFY(peer);
        peer->write(bytes);
        // Writes out at once instead of on the next pass of the event loop, so that pieces sent
        // with a pause between them can arrive as separate reads.
        peer->flush();
    }

    // A broker that stops reading leaves what is sent to it in the kernel's
    // buffers, then in the publisher's.
    void stopReading()
    {
        reading = false;
        // Once its own buffer is full, the socket stops fetching from the kernel, and one byte is
        // enough to fill it. Returning early from the handler alone would let Qt go on buffering
        // without limit.
        peer->setReadBufferSize(1);
    }

    void resumeReading()
    {
        reading = true;
        peer->setReadBufferSize(0);
        // The buffered byte was announced while reading was off, and no new signal is due for it.
        // Running the handler once more empties the buffer and gets the flow going again.
        QMetaObject::invokeMethod(peer, &QIODevice::readyRead, Qt::QueuedConnection);
    }

    // Takes the next `size` bytes the publisher wrote on the current connection.
    QByteArray take(qsizetype size)
    {
        // After 5 s without enough bytes the result is the hex text of what did arrive, marked
        // short. It cannot equal an expected packet, so the comparison in the test fails and shows
        // it.
        if (!QTest::qWaitFor([&] { return received.size() >= size; }, 5000))
            return received.toHex(' ') + " (short)";
        const QByteArray head = received.left(size);
        received.remove(0, size);
        return head;
    }

    QTcpServer server;
    // The newest connection, owned by the server. It is null until the first one arrives, and
    // send() checks for that.
    QTcpSocket *peer = nullptr;
    QByteArray received;               // not yet taken, current connection
    QList<QByteArray> streams;         // everything, per connection
    int connections = 0;
    int receiveBuffer = 0;             // SO_RCVBUF of the next connections, 0 the system's
    bool reading = true;
};

// Sets neither keep-alive, QoS, retain nor payload. With these defaults the CONNECT is 16 bytes
// long, two of header and 14 (0E) of content, which is why many tests begin with take(16).
MqttConfig brokerConfig(quint16 port)
{
    MqttConfig config;
    config.enabled = true;
    config.port = port;
    config.clientId = QStringLiteral("c1");
    config.topic = QStringLiteral("a/b");
    return config;
}

} // namespace

// The first tests call the encoders, the packet parser and the JSON builder directly, without a
// connection. The later ones run a publisher against ScriptedBroker and check bytes, log lines,
// signals and timing. Each data row gets a new pair of both from init().
class TestMqttPublisher : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void remainingLength_data();
    void remainingLength();
    void mqttString_data();
    void mqttString();
    void receiveParser_data();
    void receiveParser();
    void oversizedPacketsAreSkipped_data();
    void oversizedPacketsAreSkipped();
    void jsonDocument_data();
    void jsonDocument();
    void jsonDocumentWithStampText();

    void connectPacket_data();
    void connectPacket();
    void publishPacket_data();
    void publishPacket();
    void jsonSequenceSurvivesReconfigure();
    void packetIdSkipsZero();
    void connack_data();
    void connack();
    void unreadableLengthStallsParser();
    void pingEveryThreeQuartersOfKeepAlive_data();
    void pingEveryThreeQuartersOfKeepAlive();
    void valueWhileNotConnectedIsDropped();
    void disabledPublisherStaysSilent();
    void reconfigureWhileConnected();
    void retryFiveSecondsAfterLoss_data();
    void retryFiveSecondsAfterLoss();
    void oversizedStringsAreNotSent();
    void oversizedPacketBeforeConnack();
    void noConnackAborts_data();
    void noConnackAborts();
    void unansweredPingAborts_data();
    void unansweredPingAborts();
    void sendBufferIsBounded();

private:
    // Connects the publisher to the scripted broker and accepts it; returns the
    // CONNECT bytes it wrote.
    QByteArray connectAndAccept(const MqttConfig &config);
    // When the publisher last logged the line, on the clock below.
    qint64 loggedAt(const QString &line) const;

    // Tests clear this list to look at a single phase. timedLogs is left alone by them, so times
    // can still be looked up after a clear.
    QStringList logs;
    // Deadlines are timed from the moments the publisher acts, not from when
    // a loaded test gets round to looking.
    QElapsedTimer clock;
    QList<std::pair<QString, qint64>> timedLogs;
    qint64 acceptedAt = -1; // taken just before the ping timer starts
    // Set by a test that wants cleanup() to search the log for it.
    QString password;
    std::unique_ptr<ScriptedBroker> broker;
    // Declared after the broker, so it is also destroyed first when members go in reverse order.
    std::unique_ptr<MqttPublisher> publisher;
};

void TestMqttPublisher::init()
{
    logs.clear();
    timedLogs.clear();
    acceptedAt = -1;
    clock.start();
    password.clear();
    broker = std::make_unique<ScriptedBroker>();
    publisher = std::make_unique<MqttPublisher>();
    connect(publisher.get(), &MqttPublisher::logMessage, this, [this](const QString &line) {
        logs << line;
        timedLogs.append({line, clock.elapsed()});
    });
    // Runs directly inside the publisher's signal. Each acceptance overwrites the value, so after
    // a reconnect it refers to the newest connection.
    connect(publisher.get(), &MqttPublisher::connectionChanged, this, [this](bool up) {
        if (up)
            acceptedAt = clock.elapsed();
    });
}

qint64 TestMqttPublisher::loggedAt(const QString &line) const
{
    // Searches from the end, because a line such as the connecting one is logged again with each
    // retry and callers want the latest. A line that never came gives -1.
    for (auto it = timedLogs.crbegin(); it != timedLogs.crend(); ++it) {
        if (it->first == line)
            return it->second;
    }
    return -1;
}

void TestMqttPublisher::cleanup()
{
    // Goes before the broker, so the publisher does not see its peer vanish and log a loss of its
    // own at the end of a test.
    publisher.reset();
    broker.reset();
    // An empty password has to be left out: contains() is true for an empty text, and any log line
    // would fail.
    if (!password.isEmpty()) {
        for (const QString &line : std::as_const(logs))
            QVERIFY2(!line.contains(password), qPrintable(line));
    }
}

QByteArray TestMqttPublisher::connectAndAccept(const MqttConfig &config)
{
    // On a reconfigure the old connection is still counted and its bytes may still be there.
    // Waiting for a higher count makes sure that the new CONNECT is read.
    const int before = broker->connections;
    publisher->configure(config);
    // The CONNECT is complete once its one-byte remaining length is covered.
    if (!QTest::qWaitFor([&] {
            // The second byte is the remaining length. For 0E the packet is complete at 2 + 14 =
            // 16 bytes. This holds for lengths up to 127, which the configurations used here stay
            // below.
            return broker->connections > before && broker->received.size() >= 2
                && broker->received.size() >= 2 + quint8(broker->received.at(1));
        }, 5000))
        return {};
    const QByteArray packet = broker->take(2 + quint8(broker->received.at(1)));
    broker->send(ConnackAccepted);
    // The event loop has to run for the CONNACK to be read. An empty result means a timeout in
    // either wait, and callers check for it or compare the bytes.
    if (!QTest::qWaitFor([&] { return publisher->connected; }, 5000))
        return {};
    return packet;
}

void TestMqttPublisher::remainingLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("encoded");

    QTest::addRow("0") << 0 << hex("00");
    QTest::addRow("127") << 127 << hex("7F");
    QTest::addRow("128") << 128 << hex("8001");
    // Seven bits per byte, lowest first, with the top bit set while more follow: 321 = 65 + 2 *
    // 128, so 41 with the top bit is C1, then 02.
    QTest::addRow("321") << 321 << hex("C102");
    QTest::addRow("16383") << 16383 << hex("FF7F");
    QTest::addRow("16384") << 16384 << hex("808001");
    // Four bytes of seven bits end at 128^4 - 1 = 268435455. Beyond that, and below zero, the
    // encoder returns an empty array instead of a wrong length.
    QTest::addRow("largest") << 268435455 << hex("FFFFFF7F");
    QTest::addRow("one past largest") << 268435456 << QByteArray();
    QTest::addRow("negative") << -1 << QByteArray();
}

void TestMqttPublisher::remainingLength()
{
    QFETCH(int, length);
    QFETCH(QByteArray, encoded);
    QCOMPARE(MqttPublisher::encodeRemainingLength(length).toHex(' '), encoded.toHex(' '));
}

void TestMqttPublisher::mqttString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("encoded");

    // An empty text still has its two length bytes. An entirely empty result is thus free to mean
    // that the text was too long.
    QTest::addRow("empty") << QString() << hex("0000");
    QTest::addRow("ascii") << QStringLiteral("c1") << hex("00026331");
    // The length counts bytes, not characters: two for é, one for the slash and three for € make 6
    // from three characters.
    QTest::addRow("utf-8 byte count") << QStringLiteral("é/€") << hex("0006C3A92FE282AC");
    QTest::addRow("65535 bytes") << QString(65535, u'x') << (hex("FFFF") + QByteArray(65535, 'x'));
    // A 16-bit length cannot describe it; sending the low bits would corrupt the packet.
    QTest::addRow("65536 bytes") << QString(65536, u'x') << QByteArray();
}

void TestMqttPublisher::mqttString()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, encoded);
    QCOMPARE(MqttPublisher::encodeString(text), encoded);
}

void TestMqttPublisher::receiveParser_data()
{
    // input is one buffer as read from the socket. left is what the parser must leave in it for
    // the next read, and stalled says that it can never get past those bytes.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<int>>("connackCodes");
    QTest::addColumn<QByteArray>("left");
    QTest::addColumn<bool>("stalled");

    QTest::addRow("connack accepted") << hex("20020000") << QList<int>{0} << QByteArray() << false;
    // The first body byte holds the session-present flag; the return code is the second one, here
    // still 0.
    QTest::addRow("session present ignored") << hex("20020100") << QList<int>{0} << QByteArray() << false;
    QTest::addRow("refused 5") << hex("20020005") << QList<int>{5} << QByteArray() << false;
    // The announced body has one byte, so the packet is complete but has no return code. 255 is
    // reported in its place, which counts as a refusal in connack().
    QTest::addRow("too short is 255") << hex("200100") << QList<int>{255} << QByteArray() << false;
    QTest::addRow("empty body is 255") << hex("2000") << QList<int>{255} << QByteArray() << false;
    // The packet type is in the upper four bits, so 2F is taken as a CONNACK like 20.
    QTest::addRow("low flag bits ignored") << hex("2F020003") << QList<int>{3} << QByteArray() << false;
    QTest::addRow("connack then pingresp") << hex("20020000D000") << QList<int>{0} << QByteArray() << false;
    // Other complete packets are consumed without leaving a trace in the codes.
    QTest::addRow("puback and pingresp") << hex("40020001D000") << QList<int>{} << QByteArray() << false;
    QTest::addRow("one byte waits") << hex("20") << QList<int>{} << hex("20") << false;
    QTest::addRow("half connack waits") << hex("200200") << QList<int>{} << hex("200200") << false;
    QTest::addRow("complete then partial") << hex("D000200200") << QList<int>{} << hex("200200") << false;
    // The second 80 still announces another length byte. The length itself is unfinished, so the
    // packet waits just as one with a missing body does.
    QTest::addRow("length ends in buffer") << hex("308080") << QList<int>{} << hex("308080") << false;
    // 80 01 is 0 + 1 * 128, so 128 bytes are passed over. Reading the length as a single byte
    // would look for the CONNACK in the wrong place.
    QTest::addRow("two-byte length body") << (hex("D08001") + QByteArray(128, 'z') + hex("20020000"))
                                         << QList<int>{0} << QByteArray() << false;
    // Four length bytes are the limit, and the fourth still asks for more. No packet boundary can
    // be found from here on, so the bytes stay where they are and the parser reports a stall.
    QTest::addRow("fifth length byte") << hex("3080808080") << QList<int>{} << hex("3080808080") << true;
    QTest::addRow("nothing behind a fifth length byte") << hex("308080808020020000") << QList<int>{}
                                                        << hex("308080808020020000") << true;
    // The refusal in front is a whole packet and is still reported; what remains starts at the
    // unreadable one.
    QTest::addRow("packets before a fifth length byte") << hex("200200053080808080") << QList<int>{5}
                                                        << hex("3080808080") << true;
}

void TestMqttPublisher::receiveParser()
{
    QFETCH(QByteArray, input);
    QFETCH(QList<int>, connackCodes);
    QFETCH(QByteArray, left);
    QFETCH(bool, stalled);

    qint64 skip = 0;
    // Takes complete packets off the front of input and changes it in place, so the comparison
    // below looks at what was left over.
    const MqttPublisher::Inbound inbound = MqttPublisher::takePackets(input, skip);
    QCOMPARE(inbound.connackCodes, connackCodes);
    QCOMPARE(input.toHex(' '), left.toHex(' '));
    QCOMPARE(inbound.stalled, stalled);
    // None of these packets is above the size limit, so no bytes may be marked for discarding.
    QCOMPARE(skip, 0);
}

void TestMqttPublisher::oversizedPacketsAreSkipped_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QList<int>>("connackCodes");
    QTest::addColumn<QList<qint64>>("skippedSizes");
    QTest::addColumn<QByteArray>("left");
    // Body bytes still to be thrown away in later reads. In the first row one body byte came with
    // the header, so 268435455 - 1 = 268435454 remain, although the full size has already been
    // reported.
    QTest::addColumn<qint64>("skipLeft");

    // Nothing a broker sends to a publisher is this long; holding it would let
    // the buffer grow to 256 MiB, and waiting for it would hold up the CONNACK.
    QTest::addRow("declared length too large") << QList<QByteArray>{hex("30FFFFFF7F00")} << QList<int>{}
                                               << QList<qint64>{268435455} << QByteArray() << qint64(268435454);
    // 80 80 04 is 4 * 16384 = 65536, exactly the limit, so the packet is kept while it is
    // incomplete.
    QTest::addRow("64 KiB is still held") << QList<QByteArray>{hex("30808004") + QByteArray(100, 'x')}
                                          << QList<int>{} << QList<qint64>{}
                                          << (hex("30808004") + QByteArray(100, 'x')) << qint64(0);
    // 81 80 04 is 1 + 65536, one byte above the limit. The body is dropped and the CONNACK right
    // behind it is still found.
    QTest::addRow("64 KiB and 1 in one read, then connack")
        << QList<QByteArray>{hex("30818004") + QByteArray(65537, 'x') + hex("20020000")} << QList<int>{0}
        << QList<qint64>{65537} << QByteArray() << qint64(0);
    // 100000 is A0 8D 06; the body arrives in pieces, the CONNACK's header in the last of them.
    QTest::addRow("body over three reads, then connack")
        << QList<QByteArray>{hex("30A08D06") + QByteArray(1000, 'x'), QByteArray(50000, 'y'),
                             QByteArray(49000, 'z') + hex("2002"), hex("0005")}
        << QList<int>{5} << QList<qint64>{100000} << QByteArray() << qint64(0);
    // The second header ends the first read, so a skip has to begin with no body byte at hand. The
    // next read brings 99999 bytes, and the last one (78) shares a read with the CONNACK.
    QTest::addRow("two in a row") << QList<QByteArray>{hex("D0A08D06") + QByteArray(100000, 'x') + hex("30A08D06"),
                                                       QByteArray(99999, 'y'), hex("7820020000")}
                                  << QList<int>{0} << QList<qint64>{100000, 100000} << QByteArray() << qint64(0);
}

void TestMqttPublisher::oversizedPacketsAreSkipped()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QList<int>, connackCodes);
    QFETCH(QList<qint64>, skippedSizes);
    QFETCH(QByteArray, left);
    QFETCH(qint64, skipLeft);

    QByteArray buffer;
    // buffer and skip live across the reads, because the parser itself keeps nothing between
    // calls. With skip reset, the rest of a large body would be parsed as packets.
    qint64 skip = 0;
    QList<int> codes;
    QList<qint64> skipped;
    for (const QByteArray &read : std::as_const(reads)) {
        buffer += read;
        const MqttPublisher::Inbound inbound = MqttPublisher::takePackets(buffer, skip);
        QVERIFY(!inbound.stalled);
        // The most that may be held is a body of 65536 bytes plus one type byte and up to four
        // length bytes.
        QVERIFY2(buffer.size() <= 65536 + 5, qPrintable(QString::number(buffer.size())));
        codes += inbound.connackCodes;
        skipped += inbound.skippedSizes;
    }
    QCOMPARE(codes, connackCodes);
    QCOMPARE(skipped, skippedSizes);
    QCOMPARE(buffer.toHex(' '), left.toHex(' '));
    QCOMPARE(skip, skipLeft);
}

void TestMqttPublisher::jsonDocument_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<quint64>("seq");
    QTest::addColumn<QByteArray>("document");

    // The same stamp ends each document of the table; jsonDocument() passes the matching time.
    const QByteArray tail = R"(,"ts":"2026-03-04T05:06:07Z"})";
    QTest::addRow("decimal") << QStringLiteral("12.5") << quint64(1) << (R"({"value":12.5,"seq":1)" + tail);
    QTest::addRow("negative integer") << QStringLiteral("-7") << quint64(2) << (R"({"value":-7,"seq":2)" + tail);
    // A text that is a valid JSON number is copied as written. Going through a double would turn
    // 1e3 into 1000.
    QTest::addRow("exponent") << QStringLiteral("1e3") << quint64(3) << (R"({"value":1e3,"seq":3)" + tail);
    // JSON permits blanks around a number, so the text can go in unquoted with them.
    QTest::addRow("blanks kept") << QStringLiteral(" 21.5\t") << quint64(4)
                                 << (QByteArray(R"({"value": 21.5)") + "\t" + R"(,"seq":4)" + tail);
    QTest::addRow("text") << QStringLiteral("on") << quint64(5) << (R"({"value":"on","seq":5)" + tail);
    QTest::addRow("empty") << QString() << quint64(6) << (R"({"value":"","seq":6)" + tail);
    QTest::addRow("double quotes") << QStringLiteral("a\"b\"") << quint64(7)
                                   << (R"({"value":"a\"b\"","seq":7)" + tail);
    // The value contains what QString::arg() would treat as markers. Filling value, seq and stamp
    // in one after the other would replace the %2 and %3 inside the text.
    QTest::addRow("placeholders stay") << QStringLiteral("5%2%3") << quint64(8)
                                       << (R"({"value":"5%2%3","seq":8)" + tail);
    // The literal is split after the degree sign because a hex escape takes as many hex digits as
    // follow, and the C would become part of B0.
    QTest::addRow("non-ascii") << QStringLiteral("22 °C") << quint64(9)
                               << (QByteArray(R"({"value":"22 )") + "\xC2\xB0" + R"(C","seq":9)" + tail);
    // Bare, a trailing backslash would swallow the closing quote.
    QTest::addRow("backslash") << QStringLiteral("C:\\") << quint64(10)
                               << (R"({"value":"C:\\","seq":10)" + tail);
    QTest::addRow("control characters") << QStringLiteral("a\nb\x01") << quint64(11)
                                        << (R"({"value":"a\nb\u0001","seq":11)" + tail);
    // QString::toDouble takes these, JSON does not.
    QTest::addRow("infinity") << QStringLiteral("inf") << quint64(12) << (R"({"value":"inf","seq":12)" + tail);
    QTest::addRow("nan") << QStringLiteral("nan") << quint64(13) << (R"({"value":"nan","seq":13)" + tail);
    QTest::addRow("plus sign") << QStringLiteral("+5") << quint64(14) << (R"({"value":"+5","seq":14)" + tail);
    // A JSON parser rejects a number with leading zeros, so 007 has to be quoted for the document
    // to stay readable.
    QTest::addRow("leading zero") << QStringLiteral("007") << quint64(15) << (R"({"value":"007","seq":15)" + tail);
    QTest::addRow("bare point") << QStringLiteral("1.") << quint64(16) << (R"({"value":"1.","seq":16)" + tail);
    // The count wraps at 2^32: 4294967296 + 3 is written as 3.
    QTest::addRow("seq is 32-bit") << QStringLiteral("0") << quint64(4294967296 + 3)
                                   << (R"({"value":0,"seq":3)" + tail);
}

void TestMqttPublisher::jsonDocument()
{
    QFETCH(QString, value);
    QFETCH(quint64, seq);
    QFETCH(QByteArray, document);

    // Local time with milliseconds: the stamp is UTC and whole seconds.
    const QDateTime ts(QDate(2026, 3, 4), QTime(6, 6, 7, 890), QTimeZone(3600));
    // 06:06:07.890 at one hour east of UTC becomes 05:06:07Z. The milliseconds are cut off, not
    // rounded up to 08.
    QCOMPARE(jsonValueDocument(value, seq, ts), document);

    QJsonParseError error;
    // Parses the expected text from the table, so that a row which is not valid JSON cannot pass
    // unnoticed.
    const QJsonDocument parsed = QJsonDocument::fromJson(document, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QCOMPARE(parsed.object().value(QStringLiteral("seq")).toInteger(), qint64(quint32(seq)));
}

void TestMqttPublisher::jsonDocumentWithStampText()
{
    // The REST endpoint keeps its stamp as text, empty before its first value.
    QCOMPARE(jsonValueDocument(QStringLiteral("0"), 0, QString()), QByteArray(R"({"value":0,"seq":0,"ts":""})"));
    // The stamp text is the last part filled in, so a %3 in the value must survive that as well.
    QCOMPARE(jsonValueDocument(QStringLiteral("x%3"), 2, QStringLiteral("2026-01-02T03:04:05Z")),
             QByteArray(R"({"value":"x%3","seq":2,"ts":"2026-01-02T03:04:05Z"})"));
}

void TestMqttPublisher::connectPacket_data()
{
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<int>("keepAlive");
    QTest::addColumn<QByteArray>("packet");

    // After 10 0E come the protocol name MQTT with its length, level 04, flags 02 for a clean
    // session, keep-alive 003C (60) and the client id: 6 + 1 + 1 + 2 + 4 = 14 bytes.
    QTest::addRow("client id only") << QStringLiteral("c1") << QString() << QString() << 60
                                    << hex("100E00044D5154540402003C00026331");
    // The user name sets the top flag bit, making 82, and adds its length and one byte: 14 + 3 =
    // 17, or 11 in hex.
    QTest::addRow("user name alone") << QStringLiteral("c1") << QStringLiteral("u") << QString() << 60
                                     << hex("101100044D5154540482003C000263310001" "75");
    // The password adds bit 40 to the flags, giving C2, and four more bytes: 17 + 4 = 21, or 15 in
    // hex. It has to follow the user name.
    QTest::addRow("user name and password") << QStringLiteral("c1") << QStringLiteral("u") << QStringLiteral("pw")
                                            << 60
                                            << hex("101500044D51545404C2003C000263310001" "75" "0002" "7077");
    // MQTT 3.1.1 forbids a password without a user name, so the packet equals the one with the
    // client id alone.
    QTest::addRow("password without user") << QStringLiteral("c1") << QString() << QStringLiteral("pw") << 60
                                           << hex("100E00044D5154540402003C00026331");
    QTest::addRow("empty client id") << QString() << QString() << QString() << 60
                                     << hex("100C00044D5154540402003C0000");
    QTest::addRow("keep-alive 0") << QStringLiteral("c1") << QString() << QString() << 0
                                  << hex("100E00044D515454040200000002" "6331");
    // The keep-alive is sent high byte first: 300 = 1 * 256 + 44, so 01 2C.
    QTest::addRow("keep-alive 300") << QStringLiteral("c1") << QString() << QString() << 300
                                    << hex("100E00044D515454040201" "2C" "00026331");
}

void TestMqttPublisher::connectPacket()
{
    QFETCH(QString, clientId);
    QFETCH(QString, user);
    QFETCH(QString, pass);
    QFETCH(int, keepAlive);
    QFETCH(QByteArray, packet);

    MqttConfig config = brokerConfig(broker->server.serverPort());
    config.clientId = clientId;
    config.user = user;
    config.password = pass;
    config.keepAlive = keepAlive;
    // Created before the connection is made, so the size check further down proves that acceptance
    // is reported once.
    QSignalSpy changed(publisher.get(), &MqttPublisher::connectionChanged);
    QCOMPARE(connectAndAccept(config).toHex(' '), packet.toHex(' '));
    QCOMPARE(logs, QStringList({QStringLiteral("MQTT: connecting to 127.0.0.1:%1 …").arg(config.port),
                                QStringLiteral("MQTT: connected to broker.")}));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), true);
}

void TestMqttPublisher::publishPacket_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<int>("qos");
    QTest::addColumn<bool>("retain");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("logLine");

    // The remaining length is 2 + 3 for the topic and 4 for the text, together 9. A QoS 0 packet
    // has no identifier between them.
    QTest::addRow("qos 0") << QStringLiteral("a/b") << 0 << false << QStringLiteral("12.5")
                           << hex("300900036"
                                  "12F6231322E35")
                           << QStringLiteral("MQTT: published \"12.5\" to a/b (QoS 0).");
    // QoS 1 sets bit 02 in the first byte and puts a two-byte identifier behind the topic, so the
    // length grows from 9 to 11 (0B). The first identifier is 1.
    QTest::addRow("qos 1") << QStringLiteral("a/b") << 1 << false << QStringLiteral("12.5")
                           << hex("320B0003612F6200013132" "2E35")
                           << QStringLiteral("MQTT: published \"12.5\" to a/b (QoS 1).");
    // Retain is the lowest bit of the first byte and takes no extra space in the packet.
    QTest::addRow("qos 0 retain") << QStringLiteral("a/b") << 0 << true << QStringLiteral("1")
                                  << hex("31060003612F6231")
                                  << QStringLiteral("MQTT: published \"1\" to a/b (QoS 0, retain).");
    QTest::addRow("qos 1 retain") << QStringLiteral("a/b") << 1 << true << QStringLiteral("1")
                                  << hex("33080003612F62000131")
                                  << QStringLiteral("MQTT: published \"1\" to a/b (QoS 1, retain).");
    QTest::addRow("empty text") << QStringLiteral("t") << 0 << false << QString() << hex("30030001" "74")
                                << QStringLiteral("MQTT: published \"\" to t (QoS 0).");
    // topic t takes 3 bytes of the remaining length
    const QString t124(124, u'7');
    // 3 + 124 = 127 is the largest length that fits in one byte; with one character more, the next
    // row needs 80 01.
    QTest::addRow("remaining length 127") << QStringLiteral("t") << 0 << false << t124
                                          << (hex("307F000174") + t124.toLatin1())
                                          << QStringLiteral("MQTT: published \"%1\" to t (QoS 0).").arg(t124);
    const QString t125(125, u'8');
    QTest::addRow("remaining length 128") << QStringLiteral("t") << 0 << false << t125
                                          << (hex("30800100" "0174") + t125.toLatin1())
                                          << QStringLiteral("MQTT: published \"%1\" to t (QoS 0).").arg(t125);
    const QString t318(318, u'9');
    // 3 + 318 = 321, the value traced in remainingLength_data(), here inside a whole packet.
    QTest::addRow("remaining length 321") << QStringLiteral("t") << 0 << false << t318
                                          << (hex("30C102000174") + t318.toLatin1())
                                          << QStringLiteral("MQTT: published \"%1\" to t (QoS 0).").arg(t318);
    QTest::addRow("utf-8 text") << QStringLiteral("t") << 0 << false << QStringLiteral("€")
                                << hex("300600017" "4E282AC")
                                << QStringLiteral("MQTT: published \"€\" to t (QoS 0).");
}

void TestMqttPublisher::publishPacket()
{
    QFETCH(QString, topic);
    QFETCH(int, qos);
    QFETCH(bool, retain);
    QFETCH(QString, text);
    QFETCH(QByteArray, packet);
    QFETCH(QString, logLine);

    MqttConfig config = brokerConfig(broker->server.serverPort());
    config.topic = topic;
    config.qos = qos;
    config.retain = retain;
    // The CONNECT has been taken by then, so the next bytes are those of the PUBLISH.
    QVERIFY(!connectAndAccept(config).isEmpty());
    logs.clear();
    publisher->publish(text);
    QCOMPARE(broker->take(packet.size()).toHex(' '), packet.toHex(' '));
    QCOMPARE(logs, QStringList{logLine});
}

void TestMqttPublisher::jsonSequenceSurvivesReconfigure()
{
    MqttConfig config = brokerConfig(broker->server.serverPort());
    config.payload = 1;
    QVERIFY(!connectAndAccept(config).isEmpty());

    const QRegularExpression shape(
        QStringLiteral(R"re(^\{"value":(.*),"seq":(\d+),"ts":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\}$)re"));
    // Works for documents whose packet stays below 128 bytes, since a single length byte is read.
    // At QoS 0 the document begins right behind the five topic bytes.
    auto nextDocument = [&](const QString &text) {
        publisher->publish(text);
        QByteArray head = broker->take(2);
        const QByteArray packet = broker->take(quint8(head.at(1)));
        return QString::fromUtf8(packet.mid(5)); // 00 03 a/b
    };

    // The stamp drops fractions of a second and can lie up to a second before the moment of
    // publishing, hence the one second of room.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    QString document = nextDocument(QStringLiteral("12.5"));
    QRegularExpressionMatch match = shape.match(document);
    QVERIFY2(match.hasMatch(), qPrintable(document));
    QCOMPARE(match.captured(1), QStringLiteral("12.5"));
    QCOMPARE(match.captured(2), QStringLiteral("1"));
    const QDateTime ts = QDateTime::fromString(match.captured(3), Qt::ISODate);
    QVERIFY(ts >= before && ts <= QDateTime::currentDateTimeUtc());
    // The log shows the whole document as sent, not the bare value.
    QCOMPARE(logs.last(), QStringLiteral("MQTT: published \"%1\" to a/b (QoS 0).").arg(document));

    // Neither a value dropped while disabled nor a new configuration restarts the count.
    publisher->configure(MqttConfig());
    publisher->publish(QStringLiteral("lost"));
    QVERIFY(!connectAndAccept(config).isEmpty());
    document = nextDocument(QStringLiteral("abc"));
    match = shape.match(document);
    QVERIFY2(match.hasMatch(), qPrintable(document));
    QCOMPARE(match.captured(1), QStringLiteral("\"abc\""));
    // The lost value would have been number 2. Since it was dropped, the number goes to the next
    // one that is sent.
    QCOMPARE(match.captured(2), QStringLiteral("2"));

    // Nor does a raw message in between advance it.
    config.payload = 0;
    QVERIFY(!connectAndAccept(config).isEmpty());
    publisher->publish(QStringLiteral("raw"));
    // Five topic bytes and three of text make a length of 8 and ten bytes in all, with no document
    // around the text.
    QCOMPARE(broker->take(10), hex("30080003612F62") + "raw");
    config.payload = 1;
    QVERIFY(!connectAndAccept(config).isEmpty());
    match = shape.match(nextDocument(QStringLiteral("1")));
    QCOMPARE(match.captured(2), QStringLiteral("3"));
}

void TestMqttPublisher::packetIdSkipsZero()
{
    MqttConfig config = brokerConfig(broker->server.serverPort());
    config.qos = 1;
    // From here on the identifier counter has to live through two reconnects: a takes identifier
    // 1, and the count goes on at 2 below.
    QVERIFY(!connectAndAccept(config).isEmpty());

    // QoS 0 messages in between neither carry nor use an identifier.
    publisher->publish(QStringLiteral("a"));
    config.qos = 0;
    QVERIFY(!connectAndAccept(config).isEmpty());
    publisher->publish(QStringLiteral("b"));
    QCOMPARE(broker->take(8), hex("30060003612F6262"));
    config.qos = 1;
    QVERIFY(!connectAndAccept(config).isEmpty());

    // Sends identifiers 2 to 65535. Together with y and z that is 65536 packets of 10 bytes, about
    // 640 KiB, which stays under the 1 MiB limit shown in sendBufferIsBounded(), so none is
    // dropped.
    for (int id = 2; id <= 65535; ++id)
        publisher->publish(QStringLiteral("x"));
    publisher->publish(QStringLiteral("y"));
    publisher->publish(QStringLiteral("z"));
    const qsizetype size = 10;
    QVERIFY(QTest::qWaitFor([&] { return broker->received.size() >= 65536 * size; }, 20000));
    QCOMPARE(broker->received.size(), 65536 * size);
    // received begins with identifier 2, so identifier n starts at (n - 2) * 10. The last x
    // carries FFFF. Zero is not a valid identifier, so y wraps to 1 and z gets 2.
    QCOMPARE(broker->received.mid((65535 - 2) * size, size).toHex(' '), hex("32080003612F62FFFF78").toHex(' '));
    QCOMPARE(broker->received.mid((65536 - 2) * size, size).toHex(' '), hex("32080003612F62000179").toHex(' '));
    QCOMPARE(broker->received.mid((65537 - 2) * size, size).toHex(' '), hex("32080003612F6200027A").toHex(' '));
}

void TestMqttPublisher::connack_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QStringList>("lines");

    const QStringList connected{QStringLiteral("MQTT: connected to broker.")};
    QTest::addRow("accepted") << QList<QByteArray>{hex("20020000")} << true << connected;
    QTest::addRow("session present") << QList<QByteArray>{hex("20020100")} << true << connected;
    QTest::addRow("split over two reads") << QList<QByteArray>{hex("2002"), hex("0000")} << true << connected;
    // Splits the packet at each possible place, so that the type, the length and both body bytes
    // arrive separately.
    QTest::addRow("split inside header") << QList<QByteArray>{hex("20"), hex("02"), hex("00"), hex("00")} << true
                                         << connected;
    QTest::addRow("with pingresp") << QList<QByteArray>{hex("20020000D000")} << true << connected;
    // Other packets in front of the CONNACK are passed over and do not count as an answer to the
    // CONNECT.
    QTest::addRow("after puback") << QList<QByteArray>{hex("40020001D00020020000")} << true << connected;
    QTest::addRow("refused 5") << QList<QByteArray>{hex("20020005")} << false
                               << QStringList{QStringLiteral("MQTT: CONNECT refused (code 5)."),
                                              QStringLiteral("MQTT: disconnected.")};
    // The 255 comes from the parser, which found no return code in the one-byte body.
    QTest::addRow("too short") << QList<QByteArray>{hex("200100")} << false
                               << QStringList{QStringLiteral("MQTT: CONNECT refused (code 255)."),
                                              QStringLiteral("MQTT: disconnected.")};
    // Nothing after the refusal belongs to a live connection any more.
    QTest::addRow("refused then accepted") << QList<QByteArray>{hex("2002000420020000")} << false
                                           << QStringList{QStringLiteral("MQTT: CONNECT refused (code 4)."),
                                                          QStringLiteral("MQTT: disconnected.")};
}

void TestMqttPublisher::connack()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(bool, accepted);
    QFETCH(QStringList, lines);

    publisher->configure(brokerConfig(broker->server.serverPort()));
    // The CONNACK must not be sent before the CONNECT has arrived; peer is set by then as well.
    QCOMPARE(broker->take(16), hex("100E00044D5154540402003C00026331"));
    QSignalSpy changed(publisher.get(), &MqttPublisher::connectionChanged);
    logs.clear();
    for (const QByteArray &read : std::as_const(reads)) {
        broker->send(read);
        QTest::qWait(20); // lets each piece arrive as a read of its own
    }
    QTRY_COMPARE(logs, lines);
    QCOMPARE(publisher->connected, accepted);
    // A refused connection was never reported as up, so its end must not be reported as down.
    QCOMPARE(changed.size(), accepted ? 1 : 0);
    if (accepted) {
        QCOMPARE(changed.at(0).at(0).toBool(), true);
        publisher->publish(QStringLiteral("1"));
        QCOMPARE(broker->take(8), hex("30060003612F6231"));
    } else {
        // After a refusal the publisher closes the connection from its side, which the broker sees
        // here.
        QTRY_COMPARE(broker->peer->state(), QAbstractSocket::UnconnectedState);
    }
}

void TestMqttPublisher::unreadableLengthStallsParser()
{
    QVERIFY(!connectAndAccept(brokerConfig(broker->server.serverPort())).isEmpty());
    QSignalSpy changed(publisher.get(), &MqttPublisher::connectionChanged);
    logs.clear();
    // Unreadable input alone does not end the connection. The configuration keeps the default
    // keep-alive of 60 s, so no ping deadline can end it during this test either.
    broker->send(hex("3080808080"));
    QTRY_COMPARE(logs, QStringList{QStringLiteral("MQTT: unreadable packet from broker — further input ignored.")});
    // A refusal behind the broken packet is never read.
    broker->send(hex("20020005") + QByteArray(100000, 'x'));
    QTest::qWait(200);
    QVERIFY(publisher->connected);
    QCOMPARE(changed.size(), 0);
    QCOMPARE(logs.size(), 1);
    // Publishing does not depend on the input side and has to go on working.
    publisher->publish(QStringLiteral("7"));
    QCOMPARE(broker->take(8), hex("30060003612F6237"));
}

void TestMqttPublisher::pingEveryThreeQuartersOfKeepAlive_data()
{
    QTest::addColumn<int>("keepAlive");
    QTest::addRow("1 s") << 1;
    QTest::addRow("2 s") << 2;
    QTest::addRow("0 sends none") << 0;
}

void TestMqttPublisher::pingEveryThreeQuartersOfKeepAlive()
{
    QFETCH(int, keepAlive);
    MqttConfig config = brokerConfig(broker->server.serverPort());
    config.keepAlive = keepAlive;
    QVERIFY(!connectAndAccept(config).isEmpty());
    if (keepAlive == 0) {
        // With a keep-alive of 1 s, two pings would have come by then, at 750 and 1500 ms.
        QTest::qWait(1600);
        QCOMPARE(broker->received, QByteArray());
        return;
    }
    // The n-th ping is due at n three quarters of the keep-alive after the
    // acceptance, and never before: the clock is read before the timer starts.
    // A repeating timer does not drift, so by the third one a ping at the full
    // keep-alive is at least 750 ms late, beyond the room left for a loaded
    // machine, which can only make a ping arrive later.
    QVERIFY(acceptedAt >= 0);
    // Three quarters of a second per second of keep-alive, in milliseconds: 2 s gives pings at
    // 1500, 3000 and 4500.
    const int interval = keepAlive * 750;
    for (int ping = 1; ping <= 3; ++ping) {
        QCOMPARE(broker->take(2), hex("C000"));
        const qint64 at = clock.elapsed() - acceptedAt;
        QVERIFY2(at >= ping * interval, qPrintable(QString::number(at)));
        QVERIFY2(at <= ping * interval + 500, qPrintable(QString::number(at)));
        // A PINGRESP changes nothing.
        broker->send(hex("D000"));
    }
    QTest::qWait(50);
    QVERIFY(publisher->connected);
    // The connecting and the connected line are the whole log; neither pings nor their answers are
    // logged.
    QCOMPARE(logs.size(), 2);
}

void TestMqttPublisher::valueWhileNotConnectedIsDropped()
{
    MqttConfig config = brokerConfig(broker->server.serverPort());
    config.qos = 1;
    config.payload = 1;
    publisher->configure(config);
    // Waits for the 16 bytes of the CONNECT without answering, which leaves the publisher
    // connected on the TCP level but not accepted by the broker.
    QVERIFY(QTest::qWaitFor([&] { return broker->received.size() == 16; }, 5000));
    broker->received.clear();
    logs.clear();

    // Before the CONNACK the connection is not yet accepted.
    publisher->publish(QStringLiteral("a\"1"));
    QCOMPARE(logs, QStringList{QStringLiteral("MQTT: not connected — \"a\"1\" dropped.")});

    broker->send(ConnackAccepted);
    QTRY_VERIFY(publisher->connected);
    publisher->publish(QStringLiteral("5"));
    // Type, length, five topic bytes and two identifier bytes make nine. The length byte depends
    // on the document, so it is copied into the expected text.
    const QByteArray head = broker->take(9);
    QCOMPARE(head.left(9).toHex(' '), (QByteArray("\x32") + char(head.at(1)) + hex("0003612F620001")).toHex(' '));
    // The remaining length covers seven bytes already taken, topic and identifier; the rest is the
    // document.
    const QByteArray body = broker->take(quint8(head.at(1)) - 7);
    // Identifier 1 in the header and seq 1 here show that the dropped value used up neither
    // number.
    QVERIFY2(body.startsWith(R"({"value":5,"seq":1,)"), body.constData());
    QTest::qWait(50);
    QCOMPARE(broker->received, QByteArray()); // the dropped value never follows
}

void TestMqttPublisher::disabledPublisherStaysSilent()
{
    MqttConfig config = brokerConfig(broker->server.serverPort());
    config.enabled = false;
    publisher->configure(config);
    publisher->publish(QStringLiteral("1"));
    // The one line comes from configure(). Publishing while disabled is not logged, unlike
    // publishing while a connection is pending.
    QCOMPARE(logs, QStringList{QStringLiteral("MQTT: disabled.")});
    QTest::qWait(200);
    QCOMPARE(broker->connections, 0);
}

void TestMqttPublisher::reconfigureWhileConnected()
{
    MqttConfig config = brokerConfig(broker->server.serverPort());
    QVERIFY(!connectAndAccept(config).isEmpty());
    // The broker moves peer on to the new connection, so the old socket is remembered to watch it
    // close.
    QPointer<QTcpSocket> first = broker->peer;
    QSignalSpy changed(publisher.get(), &MqttPublisher::connectionChanged);
    logs.clear();

    config.clientId = QStringLiteral("c2");
    publisher->configure(config);
    // Checked before the event loop runs again: configure() itself reports the loss and clears
    // connected.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), false);
    QVERIFY(!publisher->connected);
    // Changing the configuration is not a loss, so there is no disconnected line and no wait of 5
    // s before connecting.
    QCOMPARE(logs, QStringList{QStringLiteral("MQTT: connecting to 127.0.0.1:%1 …").arg(config.port)});
    QTRY_COMPARE(broker->connections, 2);
    // The old connection ends with a DISCONNECT behind its CONNECT. The check uses streams because
    // received was cleared for the new connection.
    QTRY_COMPARE(broker->streams.at(0).toHex(' '),
                 (hex("100E00044D5154540402003C00026331") + Disconnect).toHex(' '));
    QTRY_COMPARE(first->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(broker->take(16), hex("100E00044D5154540402003C00026332"));

    // Reconfiguring an idle publisher sends no DISCONNECT and reports no change.
    publisher->configure(MqttConfig());
    // The second connection never got its CONNACK, so the publisher was not up and has nothing to
    // report. An unaccepted connection is dropped without a DISCONNECT.
    QCOMPARE(changed.size(), 1);
    QTest::qWait(50);
    QCOMPARE(broker->received, QByteArray());
}

void TestMqttPublisher::retryFiveSecondsAfterLoss_data()
{
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("brokerBytes");
    QTest::addColumn<QStringList>("lines");

    // Qt's own error text. It is expected when the broker closes the connection, but not after a
    // refusal, where the publisher closes it.
    const QString closed = QStringLiteral("MQTT: socket error: The remote host closed the connection");
    QTest::addRow("broker closes live connection") << true << QByteArray() << QStringList{closed};
    QTest::addRow("broker closes before connack") << false << QByteArray() << QStringList{closed};
    QTest::addRow("connect refused")
        << false << hex("20020005") << QStringList{QStringLiteral("MQTT: CONNECT refused (code 5).")};
}

void TestMqttPublisher::retryFiveSecondsAfterLoss()
{
    QFETCH(bool, accepted);
    QFETCH(QByteArray, brokerBytes);
    QFETCH(QStringList, lines);

    MqttConfig config = brokerConfig(broker->server.serverPort());
    if (accepted) {
        QVERIFY(!connectAndAccept(config).isEmpty());
    } else {
        publisher->configure(config);
        QTRY_COMPARE(broker->received.size(), 16);
    }
    QSignalSpy changed(publisher.get(), &MqttPublisher::connectionChanged);
    logs.clear();
    QElapsedTimer lost;
    // Started before the broker acts, so the measured time includes the loss itself and the lower
    // bound needs little slack.
    lost.start();
    if (brokerBytes.isEmpty())
        broker->peer->close();
    else
        broker->send(brokerBytes);

    lines << QStringLiteral("MQTT: disconnected.");
    QTRY_COMPARE(logs, lines);
    QCOMPARE(changed.size(), accepted ? 1 : 0);
    if (accepted)
        QCOMPARE(changed.at(0).at(0).toBool(), false);
    publisher->publish(QStringLiteral("9"));
    QCOMPARE(logs.last(), QStringLiteral("MQTT: not connected — \"9\" dropped."));

    QTRY_COMPARE_WITH_TIMEOUT(broker->connections, 2, 8000);
    QVERIFY2(lost.elapsed() >= MqttPublisher::ReconnectDelayMs - 100, qPrintable(QString::number(lost.elapsed())));
    QVERIFY2(lost.elapsed() <= 6500, qPrintable(QString::number(lost.elapsed())));
    // The dropped line sits behind the expected ones at index lines.size(), so the retry follows
    // one place later.
    QCOMPARE(logs.at(lines.size() + 1), QStringLiteral("MQTT: connecting to 127.0.0.1:%1 …").arg(config.port));
    QCOMPARE(broker->take(16), hex("100E00044D5154540402003C00026331"));
    broker->send(ConnackAccepted);
    QTRY_VERIFY(publisher->connected);
    // One attempt per loss: nothing else arrives while the new connection lives.
    QTest::qWait(300);
    QCOMPARE(broker->connections, 2);
}

void TestMqttPublisher::oversizedStringsAreNotSent()
{
    MqttConfig config = brokerConfig(broker->server.serverPort());
    // Too long for a 16-bit length. cleanup() searches the log for it, since the refusal to
    // connect must not quote the text.
    password = QStringLiteral("secret-%1").arg(QString(65536, u'p'));
    config.user = QStringLiteral("u");
    config.password = password;
    publisher->configure(config);
    // The lengths are checked within configure(), before a socket is opened, so the broker sees no
    // connection and the log no connecting line.
    QCOMPARE(logs, QStringList{QStringLiteral(
                       "MQTT: client id, user name, password or topic longer than 65535 bytes — not connecting.")});
    QTest::qWait(200);
    QCOMPARE(broker->connections, 0);
    // The topic is checked in the packet builder as well, which returns nothing instead of a
    // packet with a cut-off length.
    QCOMPARE(MqttPublisher::publishPacket(QString(65536, u't'), 0, false, 0, "1"), QByteArray());
}

void TestMqttPublisher::oversizedPacketBeforeConnack()
{
    publisher->configure(brokerConfig(broker->server.serverPort()));
    QCOMPARE(broker->take(16), hex("100E00044D5154540402003C00026331"));
    logs.clear();
    // 100000 bytes announced (A0 8D 06), sent in pieces, the CONNACK right behind.
    broker->send(hex("30A08D06") + QByteArray(30000, 'x'));
    QTest::qWait(20);
    broker->send(QByteArray(30000, 'y'));
    QTest::qWait(20);
    broker->send(QByteArray(40000, 'z') + ConnackAccepted);
    QTRY_VERIFY(publisher->connected);
    // The skipped line comes first because the size is reported as soon as the header is read,
    // while the body is still arriving.
    QCOMPARE(logs, QStringList({QStringLiteral("MQTT: packet of 100000 bytes from broker skipped."),
                                QStringLiteral("MQTT: connected to broker.")}));
    publisher->publish(QStringLiteral("1"));
    QCOMPARE(broker->take(8), hex("30060003612F6231"));
}

void TestMqttPublisher::noConnackAborts_data()
{
    QTest::addColumn<QByteArray>("brokerBytes");

    QTest::addRow("silent broker") << QByteArray();
    // Read as a packet, h (68) is the type and e (65) a length of 101. Three bytes of that body
    // are there, so the parser waits and the deadline has to end the attempt.
    QTest::addRow("garbage") << QByteArray("hello");
    // Complete packets show that the broker is alive, but they do not extend the wait for the
    // CONNACK.
    QTest::addRow("packets but no connack") << hex("D00040020001");
}

void TestMqttPublisher::noConnackAborts()
{
    QFETCH(QByteArray, brokerBytes);

    // Taken before configure(), so the 30 s cannot appear shorter than they were.
    const qint64 configuredAt = clock.elapsed();
    publisher->configure(brokerConfig(broker->server.serverPort()));
    QCOMPARE(broker->take(16), hex("100E00044D5154540402003C00026331"));
    if (!brokerBytes.isEmpty())
        broker->send(brokerBytes);
    QPointer<QTcpSocket> first = broker->peer;
    QSignalSpy changed(publisher.get(), &MqttPublisher::connectionChanged);
    logs.clear();

    const QStringList aborted{QStringLiteral("MQTT: no CONNACK within 30 s — connection aborted."),
                              QStringLiteral("MQTT: disconnected.")};
    QTRY_COMPARE_WITH_TIMEOUT(logs, aborted, 35000);
    const qint64 abortedAt = loggedAt(aborted.first());
    QVERIFY2(abortedAt - configuredAt >= 30000 && abortedAt - configuredAt <= 31500,
             qPrintable(QString::number(abortedAt - configuredAt)));
    QTRY_COMPARE(first->state(), QAbstractSocket::UnconnectedState);
    // The connection was never accepted, so giving it up changes nothing for listeners.
    QCOMPARE(changed.size(), 0);

    // The usual retry follows, and a broker that answers this time is taken.
    QTRY_COMPARE_WITH_TIMEOUT(broker->connections, 2, 8000);
    // By now the line has been logged twice, and loggedAt() returns the later one, the start of
    // the retry.
    const qint64 retry = loggedAt(QStringLiteral("MQTT: connecting to 127.0.0.1:%1 …").arg(broker->server.serverPort()))
        - abortedAt;
    QVERIFY2(retry >= MqttPublisher::ReconnectDelayMs && retry <= 6500, qPrintable(QString::number(retry)));
    QCOMPARE(broker->take(16), hex("100E00044D5154540402003C00026331"));
    broker->send(ConnackAccepted);
    QTRY_VERIFY(publisher->connected);
    QCOMPARE(changed.size(), 1);
}

void TestMqttPublisher::unansweredPingAborts_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QStringList>("lines");

    QTest::addRow("no answer") << QByteArray() << false << QStringList();
    QTest::addRow("pingresp") << hex("D000") << true << QStringList();
    // A PUBACK is no answer to a ping, but it proves that the broker is there, and that is enough.
    QTest::addRow("any packet") << hex("40020001") << true << QStringList();
    // D0 without its length byte is not yet a packet and does not count as an answer.
    QTest::addRow("half a packet") << hex("D0") << false << QStringList();
    // Nothing behind an unreadable packet is ever read, so the connection is given up.
    QTest::addRow("pingresp behind an unreadable packet")
        << hex("3080808080D000") << false
        << QStringList{QStringLiteral("MQTT: unreadable packet from broker — further input ignored.")};
}

void TestMqttPublisher::unansweredPingAborts()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, answered);
    QFETCH(QStringList, lines);

    MqttConfig config = brokerConfig(broker->server.serverPort());
    // Puts the first ping at 750 ms and the end of the wait for its answer at 1750 ms after the
    // acceptance.
    config.keepAlive = 1;
    QVERIFY(!connectAndAccept(config).isEmpty());
    QVERIFY(acceptedAt >= 0);
    QSignalSpy changed(publisher.get(), &MqttPublisher::connectionChanged);
    logs.clear();

    if (answered) {
        // Answered, the connection outlives several keep-alives.
        for (int ping = 1; ping <= 4; ++ping) {
            QCOMPARE(broker->take(2), hex("C000"));
            broker->send(answer);
        }
        QTest::qWait(500);
        QVERIFY(publisher->connected);
        QCOMPARE(logs, QStringList());
        return;
    }

    // First ping at 750 ms, and one keep-alive later the connection is given up.
    QCOMPARE(broker->take(2), hex("C000"));
    if (!answer.isEmpty())
        broker->send(answer);
    // Added behind the row's own lines, so an unreadable packet is expected in the log ahead of
    // the abort it leads to.
    lines << QStringLiteral("MQTT: no answer to ping within 1 s — connection aborted.")
          << QStringLiteral("MQTT: disconnected.");
    QTRY_COMPARE(logs, lines);
    // Neither timer is ever early; a loaded machine can only make them late.
    const qint64 abortedAt = loggedAt(lines.at(lines.size() - 2));
    // 750 ms to the ping and 1000 ms for the answer give 1750 ms, with 500 ms of room above for a
    // slow machine.
    QVERIFY2(abortedAt - acceptedAt >= 1750 && abortedAt - acceptedAt <= 2250,
             qPrintable(QString::number(abortedAt - acceptedAt)));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), false);
    QVERIFY(!publisher->connected);
    QTRY_COMPARE(broker->peer->state(), QAbstractSocket::UnconnectedState);

    QTRY_COMPARE_WITH_TIMEOUT(broker->connections, 2, 8000);
    const qint64 retry = loggedAt(QStringLiteral("MQTT: connecting to 127.0.0.1:%1 …").arg(config.port)) - abortedAt;
    QVERIFY2(retry >= MqttPublisher::ReconnectDelayMs && retry <= 6500, qPrintable(QString::number(retry)));
    // The retry repeats the CONNECT with the configured keep-alive, 0001 in place of the usual
    // 003C.
    QCOMPARE(broker->take(16), hex("100E000" "44D5154540402000100026331"));
}

void TestMqttPublisher::sendBufferIsBounded()
{
    // Small kernel buffers on both ends, so that what the publisher takes
    // before it drops is mostly its own send buffer.
    const int kernelBuffer = 64 * 1024;
    // Has to be set before the publisher connects, because ScriptedBroker applies it when it
    // accepts a connection.
    broker->receiveBuffer = kernelBuffer;
    QVERIFY(!connectAndAccept(brokerConfig(broker->server.serverPort())).isEmpty());
    // The socket is found as a child object of the publisher; its descriptor is needed to shrink
    // the sending side.
    auto *socket = publisher->findChild<QTcpSocket *>();
    QVERIFY(socket);
    QCOMPARE(setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &kernelBuffer, sizeof kernelBuffer),
             0);
    broker->stopReading();
    logs.clear();

    // Padding with zeros makes the values equally long and still different, so each packet has the
    // same size and the order can be checked at the end.
    auto value = [](int i) { return QString::number(i).rightJustified(4000, u'0'); };
    // The remaining length is 5 + 4000 = 4005 = 37 + 31 * 128, written A5 1F. With the type byte
    // that makes 1 + 2 + 4005 = 4008.
    const qsizetype packetSize = 4008; // 30 A5 1F 00 03 a/b and the value
    const QString dropped = QStringLiteral("MQTT: broker not reading, send buffer full — \"%1\" dropped.");
    int accepted = -1;
    for (int i = 0; i < 20000; ++i) {
        publisher->publish(value(i));
        if (logs.last() == dropped.arg(value(i))) {
            // Values count from 0, so the index of the first dropped one is also the number of
            // values taken before it.
            accepted = i;
            break;
        }
    }
    QVERIFY2(accepted > 0, "no value was dropped");
    // 1 MiB waits in the publisher, and the kernel (which doubles what it is
    // given) holds at most 256 KiB more.
    const qint64 held = accepted * packetSize;
    // A value that no longer fits is dropped whole, so the buffer may stop up to one packet short
    // of 1 MiB. Together with the upper bound this allows 261 to 328 values.
    QVERIFY2(held >= 1024 * 1024 - packetSize, qPrintable(QString::number(held)));
    QVERIFY2(held <= 1024 * 1024 + 4 * kernelBuffer + packetSize, qPrintable(QString::number(held)));
    // Every later value is dropped too while the broker does not read.
    for (int i = accepted + 1; i < accepted + 20; ++i) {
        publisher->publish(value(i));
        QCOMPARE(logs.last(), dropped.arg(value(i)));
    }
    // One line for each value taken, one for the first drop and 19 from the loop above.
    QCOMPARE(logs.size(), accepted + 20);
    // A full buffer costs values, not the connection.
    QVERIFY(publisher->connected);

    // What was taken arrives whole and in order once the broker reads again,
    // and publishing goes on.
    broker->resumeReading();
    // Waits for the exact number of bytes taken; a packet cut in half by the limit would change
    // the sum.
    QTRY_COMPARE_WITH_TIMEOUT(broker->received.size(), held, 10000);
    QCOMPARE(broker->received.left(packetSize), hex("30A51F0003612F62") + value(0).toLatin1());
    // The last packet has to be the value just before the first dropped one, which together with
    // the total rules out gaps at the end.
    QCOMPARE(broker->received.right(packetSize), hex("30A51F0003612F62") + value(accepted - 1).toLatin1());
    broker->received.clear();
    publisher->publish(QStringLiteral("7"));
    // Room in the buffer is enough for publishing to resume; no reconnect or new configuration is
    // needed.
    QCOMPARE(broker->take(8), hex("30060003612F6237"));
    QCOMPARE(logs.last(), QStringLiteral("MQTT: published \"7\" to a/b (QoS 0)."));
}

QTEST_GUILESS_MAIN(TestMqttPublisher)
#include "tst_mqttpublisher.moc"
