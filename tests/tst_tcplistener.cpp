/*
 * Checks FrameCodec by direct calls and TcpListener over real loopback sockets. init() gives each
 * test function and data row a listener on a free port and records its lines and log messages,
 * apart from those about connections, in one list, so that their order can be compared too.
 * connectClient() pairs a client with the listener's own socket for it, and send() uses that pair
 * to wait until the bytes have arrived, so a client has to be connected before it sends. The tests
 * then compare the recorded events, the client count and the state of the client sockets.
 */
#include "tcplistener.h"

#include <QtNetwork>
#include <QtTest>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// A frame on the wire is the payload, four checksum characters and this terminator of 18 bytes:
// the value A goes out as "A0041" followed by T.
const QByteArray T = QByteArrayLiteral("{ZEQ_MorvRedirect}");

// The bytes come from the codec, so the tests do not spell them out. The rows that cut the marker
// after 9 bytes need it to be longer than that, or the cut piece would be a whole marker and be
// deleted.
QByteArray marker()
{
    return FrameCodec::marker();
}

QByteArray good(const QByteArray &payload)
{
    return payload + FrameCodec::checksumText(payload) + T;
}

// A char may be signed, so without the cast the byte 0xC3 could come out as -61 instead of 195.
// The comma after the last number belongs to the text: "A" gives "ASCII: 65,".
QString asciiLine(const QByteArray &frame)
{
    QString line = u"ASCII: "_s;
    for (const char c : frame)
        line += QString::number(static_cast<uchar>(c)) + u',';
    return line;
}

// What the event recorder below writes for a rejected frame.
QStringList report(const QString &ascii)
{
    return {
        u"log: Error: Use MorvRedirect version 6.0A or more"_s,
        u"log: Send a Screen Shot of this windows to: support@tandrel.example :"_s,
        u"log: "_s + ascii,
        u"log: Morv Redirect BAD version !"_s,
    };
}

QString line(const QString &text)
{
    return u"line: "_s + text;
}

bool isConnectedLine(const QString &msg)
{
    // A dual-stack server sees an IPv4 client as an IPv4-mapped IPv6 address.
    return msg == u"TCP: product connected (127.0.0.1)"_s || msg == u"TCP: product connected (::ffff:127.0.0.1)"_s;
}

// A loopback client together with the listener's socket for it, so that each
// write can be waited for until the listener has read it.
struct Client
{
    QTcpSocket socket;
    QTcpSocket *peer = nullptr;
    // Counts readyRead on the listener's socket. It is null until connectClient() has succeeded,
    // so send() must not come before that.
    std::unique_ptr<QSignalSpy> arrivals;
};

} // namespace

class TestTcpListener : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void checksum_data();
    void checksum();
    void deleteAll_data();
    void deleteAll();

    void frames_data();
    void frames();
    void interleavedClients();
    void pendingBound_data();
    void pendingBound();
    void connectionCap();
    void capClosesSilentFirst_data();
    void capClosesSilentFirst();
    void connectAndDisconnect();
    void stopWithTwoClients();
    void startOnPortInUse();
    void restartDropsClients();
    void receiverStopsListener();

private:
    bool connectClient(Client &client);
    bool send(Client &client, const QByteArray &bytes);
    quint16 port() const;

    std::unique_ptr<TcpListener> listener;
    QStringList events;
};

void TestTcpListener::init()
{
    listener = std::make_unique<TcpListener>();
    events.clear();
    connect(listener.get(), &TcpListener::lineReceived, this, [this](const QString &text) { events << line(text); });
    connect(listener.get(), &TcpListener::logMessage, this, [this](const QString &msg) {
        // Connection lines are checked by the tests that are about them.
        if (!msg.startsWith(u"TCP: product "_s))
            events << u"log: "_s + msg;
    });
    QVERIFY(listener->start(0));
    // Listening itself writes a log line, which is dropped here so that a test starts with an
    // empty list.
    events.clear();
}

void TestTcpListener::cleanup()
{
    listener.reset();
}

quint16 TestTcpListener::port() const
{
    // The listener owns its server; the port it got is read from there.
    const auto *server = listener->findChild<QTcpServer *>();
    return server ? server->serverPort() : 0;
}

bool TestTcpListener::connectClient(Client &client)
{
    // waitForConnected() can return before the listener has accepted the connection. qWaitFor()
    // runs the event loop so that it can, and looks for the listener's socket whose peer port is
    // the client's local port.
    client.socket.connectToHost(QHostAddress::LocalHost, port());
    if (!client.socket.waitForConnected(5000))
        return false;
    // Found by its port rather than by the count, which stays put at the cap.
    return QTest::qWaitFor(
            [&] {
                const auto peers = listener->findChildren<QTcpSocket *>();
                for (QTcpSocket *peer : peers) {
                    if (peer->state() == QAbstractSocket::ConnectedState
                        && peer->peerPort() == client.socket.localPort()) {
                        client.peer = peer;
                        client.arrivals = std::make_unique<QSignalSpy>(peer, &QIODevice::readyRead);
                        return true;
                    }
                }
                return false;
            },
            5000);
}

// The count is taken before the write, so the arrival cannot be missed. One readyRead ends the
// wait; the rest of a large block may still be on its way, so callers poll for the events. Empty
// bytes cause no arrival and make the call fail after 5 s.
bool TestTcpListener::send(Client &client, const QByteArray &bytes)
{
    const qsizetype before = client.arrivals->count();
    client.socket.write(bytes);
    return QTest::qWaitFor([&] { return client.arrivals->count() > before; }, 5000);
}

// The checksum is the sum of the bytes in upper-case hex, filled up to four digits; of a longer
// number the first four digits count. "123.45" adds up to 49+50+51+46+52+53 = 301 = 0x12D, hence
// "012D".
void TestTcpListener::checksum_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("expected");

    QTest::addRow("one letter") << "A"_ba << "0041"_ba;
    QTest::addRow("decimal value") << "123.45"_ba << "012D"_ba;
    QTest::addRow("CR and LF count") << "42\r\n"_ba << "007D"_ba;
    QTest::addRow("empty") << QByteArray() << "0000"_ba;
    // 257 * 255 = 65535 = 0xFFFF just fits. One byte more gives 65790 = 0x100FE, and the last
    // digit falls away. 4680 * 255 = 0x1235B8 loses two.
    QTest::addRow("four digits exactly") << QByteArray(257, '\xFF') << "FFFF"_ba;
    QTest::addRow("five digits keep the high four") << QByteArray(258, '\xFF') << "100F"_ba;
    QTest::addRow("six digits keep the high four") << QByteArray(4680, '\xFF') << "1235"_ba;
    // 16843010 * 255 = 0x1000000FE: a 32-bit sum would wrap to "00FE".
    QTest::addRow("sum beyond 32 bits") << QByteArray(16843010, '\xFF') << "1000"_ba;
}

void TestTcpListener::checksum()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, expected);
    QCOMPARE(FrameCodec::checksumText(payload), expected);
}

void TestTcpListener::deleteAll_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("needle");
    QTest::addColumn<QByteArray>("expected");

    QTest::addRow("none") << "abc"_ba << "XY"_ba << "abc"_ba;
    QTest::addRow("everywhere") << "XYaXYXYbXY"_ba << "XY"_ba << "ab"_ba;
    QTest::addRow("overlapping taken left to right") << "XXX"_ba << "XX"_ba << "X"_ba;
    // Deleting ABCD from the middle leaves AB and CD side by side. That new match stays, since the
    // bytes are passed over once.
    QTest::addRow("joined bytes not searched again") << "ABABCDCD"_ba << "ABCD"_ba << "ABCD"_ba;
    QTest::addRow("marker around a frame") << marker() + "A0041"_ba + marker() + T + marker()
                                           << marker() << "A0041"_ba + T;
    QTest::addRow("half a marker stays") << "A"_ba + marker().left(9) << marker() << "A"_ba + marker().left(9);
}

void TestTcpListener::deleteAll()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, needle);
    QFETCH(QByteArray, expected);

    // Once on a block of its own (compacted in place) and once on a shared
    // one (copied out); the shared original must stay as it was.
    QByteArray own(input.constData(), input.size());
    FrameCodec::deleteAll(own, needle);
    QCOMPARE(own, expected);

    // Made from the raw pointer, so that it has a block of its own. A plain copy would share
    // input's block and change along with it, and the last comparison could not fail.
    const QByteArray pristine(input.constData(), input.size());
    QByteArray shared = input;
    FrameCodec::deleteAll(shared, needle);
    QCOMPARE(shared, expected);
    QCOMPARE(input, pristine);
}

void TestTcpListener::frames_data()
{
    QTest::addColumn<QByteArrayList>("arrivals");
    QTest::addColumn<QStringList>("expected");

    const QByteArray M = marker();
    const QStringList none;

    QTest::addRow("decimal value") << QByteArrayList { "123.45012D"_ba + T } << QStringList { line(u"123.45"_s) };
    QTest::addRow("lower-case checksum")
            << QByteArrayList { "123.45012d"_ba + T } << report(u"ASCII: 49,50,51,46,52,53,48,49,50,100,"_s);
    QTest::addRow("CR LF removed") << QByteArrayList { "42\r\n007D"_ba + T } << QStringList { line(u"42"_s) };
    QTest::addRow("CR LF inside") << QByteArrayList { good("4\r\n2\n"_ba) } << QStringList { line(u"42"_s) };
    // The checksum is right, 13 + 10 = 0x17, but nothing is left of the value once CR and LF are
    // removed, so there is neither a line nor a report.
    QTest::addRow("only CR LF") << QByteArrayList { "\r\n0017"_ba + T } << none;
    // A frame of no bytes is passed over without a report. One that has bytes, but too few for a
    // payload and a checksum, is reported.
    QTest::addRow("lone terminator") << QByteArrayList { T } << none;
    QTest::addRow("two terminators") << QByteArrayList { T + T } << none;
    QTest::addRow("one-byte frame") << QByteArrayList { "A"_ba + T } << report(u"ASCII: 65,"_s);
    QTest::addRow("four-byte frame") << QByteArrayList { "0041"_ba + T } << report(u"ASCII: 48,48,52,49,"_s);

    const QByteArray ff(258, '\xFF');
    QTest::addRow("258 x 255 with 100F") << QByteArrayList { ff + "100F"_ba + T }
                                         << QStringList { line(QString::fromUtf8(ff)) };
    QTest::addRow("258 x 255 with 00FE") << QByteArrayList { ff + "00FE"_ba + T }
                                         << report(asciiLine(ff + "00FE"_ba));
    QTest::addRow("UTF-8 value") << QByteArrayList { "\xC3\xA9"_ba + "016C"_ba + T }
                                 << QStringList { line(u"\u00E9"_s) };
    QTest::addRow("high bytes reported unsigned")
            << QByteArrayList { "\xC3\xA9"_ba + "016c"_ba + T } << report(u"ASCII: 195,169,48,49,54,99,"_s);

    // A report lists up to 512 bytes of the frame as it always did; beyond
    // that it shows the start and counts the rest.
    const QByteArray atCap = QByteArray(508, '7') + "0000"_ba;
    QTest::addRow("bad frame of 512 bytes in full")
            << QByteArrayList { atCap + T } << report(asciiLine(atCap));
    // 509 + 4 bytes are one more than the 512 listed. In the next row 60000 - 512 leaves 59488,
    // and the frame with its terminator stays below the limit of 65536 pending bytes, so it is
    // reported and not discarded.
    const QByteArray pastCap = QByteArray(509, '7') + "0000"_ba;
    QTest::addRow("bad frame of 513 bytes cut")
            << QByteArrayList { pastCap + T }
            << report(asciiLine(pastCap.left(512)) + u" ... (1 more byte not shown)"_s);
    QByteArray large(60'000, 'x');
    large[0] = '\xFF';
    QTest::addRow("bad frame of 60 KB cut")
            << QByteArrayList { large + T }
            << report(asciiLine(large.left(512)) + u" ... (59488 more bytes not shown)"_s);

    QTest::addRow("frame in pieces") << QByteArrayList { "123"_ba, ".4501"_ba, "2D"_ba, T }
                                     << QStringList { line(u"123.45"_s) };
    QTest::addRow("terminator split") << QByteArrayList { "123.45012D{ZEQ_Mo"_ba, "rvRedirect}"_ba }
                                      << QStringList { line(u"123.45"_s) };
    QTest::addRow("terminator split after brace") << QByteArrayList { "A0041{"_ba, "ZEQ_MorvRedirect}"_ba }
                                                  << QStringList { line(u"A"_s) };
    QTest::addRow("two frames in order") << QByteArrayList { good("first"_ba) + good("second"_ba) }
                                         << QStringList { line(u"first"_s), line(u"second"_s) };
    QTest::addRow("bad frame between good ones")
            << QByteArrayList { good("1"_ba) + "2x"_ba + T + good("3"_ba) }
            << QStringList { line(u"1"_s) } + report(u"ASCII: 50,120,"_s) + QStringList { line(u"3"_s) };
    QTest::addRow("empty frames around") << QByteArrayList { T + good("7"_ba) + T + T }
                                         << QStringList { line(u"7"_s) };

    QTest::addRow("marker in payload") << QByteArrayList { "12"_ba + M + "3"_ba + "0096"_ba + T }
                                       << QStringList { line(u"123"_s) };
    QTest::addRow("marker in checksum") << QByteArrayList { "123.4501"_ba + M + "2D"_ba + T }
                                        << QStringList { line(u"123.45"_s) };
    QTest::addRow("marker in terminator") << QByteArrayList { "123.45012D{ZEQ_"_ba + M + "MorvRedirect}"_ba }
                                          << QStringList { line(u"123.45"_s) };
    QTest::addRow("marker split over arrivals")
            << QByteArrayList { "123.45012D{ZEQ_"_ba + M.left(4), M.mid(4) + "MorvRedirect}"_ba }
            << QStringList { line(u"123.45"_s) };
    QTest::addRow("marker alone") << QByteArrayList { M, good("5"_ba) + M } << QStringList { line(u"5"_s) };
    // A marker that only appears once another is deleted goes with the next
    // arrival; if the frame ends in the same arrival, its bytes stay in it.
    const QByteArray nested = M.left(5) + M + M.mid(5);
    QTest::addRow("joined marker, next arrival") << QByteArrayList { "A"_ba + nested, "0041"_ba + T }
                                                 << QStringList { line(u"A"_s) };
    QTest::addRow("joined marker, same arrival")
            << QByteArrayList { "A"_ba + nested + "0041"_ba + T } << report(asciiLine("A"_ba + M + "0041"_ba));

    // At most 8 digits, 4 checksum characters and 18 terminator bytes per frame make no more than
    // 60000 bytes in total, below the pending limit even if they arrive all at once.
    QByteArray burst;
    QStringList burstLines;
    for (int i = 0; i < 2000; ++i) {
        burst += good(QByteArray::number(i * 7919));
        burstLines << line(QString::number(i * 7919));
    }
    QTest::addRow("burst keeps order") << QByteArrayList { burst } << burstLines;
}

void TestTcpListener::frames()
{
    QFETCH(QByteArrayList, arrivals);
    QFETCH(QStringList, expected);

    Client client;
    QVERIFY(connectClient(client));
    for (const QByteArray &bytes : arrivals)
        QVERIFY(send(client, bytes));
    QTRY_COMPARE(events, expected);
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(listener->clientCount(), 1);
}

void TestTcpListener::interleavedClients()
{
    // Each client has a stream of its own: halves of a frame or of a marker
    // from two clients never join.
    const QByteArray M = marker();
    Client a;
    Client b;
    QVERIFY(connectClient(a));
    QVERIFY(connectClient(b));

    // Client a sends "a1", a marker in two halves and then 0092, as 97 + 49 = 0x92. Were the
    // streams mixed, b's half in the next call would complete the marker too early.
    QVERIFY(send(a, "a1"_ba + M.left(5)));
    QVERIFY(send(b, M.mid(5) + "b"_ba));
    QVERIFY(send(a, M.mid(5) + "0092{ZEQ_"_ba));
    QVERIFY(send(b, "1"_ba + "0093"_ba + T.left(3)));
    // Finishes a1 while b's frame is still open, so a1 comes first. The next call ends b's bad
    // frame and brings b2; a2 gets its checksum 0093 in the last one.
    QVERIFY(send(a, "MorvRedirect}a2"_ba));
    QVERIFY(send(b, T.mid(3) + good("b2"_ba)));
    QVERIFY(send(a, "0093"_ba + T));

    // a's marker halves are joined and deleted; b's half stays in b's frame.
    const QStringList expected = QStringList { line(u"a1"_s) } + report(asciiLine(M.mid(5) + "b10093"_ba))
            + QStringList { line(u"b2"_s), line(u"a2"_s) };
    QTRY_COMPARE(events, expected);
    QCOMPARE(listener->clientCount(), 2);
}

// The dropped column is the number in the discard message, and reported is what the cut frame
// still holds when its terminator is complete. In the marker row 65 arrivals make 66560 bytes and
// 66534 go; two x, 16 bytes of the terminator and 8 of the marker are kept.
void TestTcpListener::pendingBound_data()
{
    QTest::addColumn<QByteArrayList>("arrivals");
    QTest::addColumn<qsizetype>("dropped");
    QTest::addColumn<QByteArray>("reported");
    QTest::addColumn<QStringList>("linesAfter");

    // Sent in 1 KiB arrivals (see pendingBound), so the bound is passed at a
    // known point: the arrival that takes the pending bytes beyond 65536 drops
    // all but the last 26 of them (room for a cut terminator with a cut marker).
    const QByteArray junk(FrameCodec::maxPendingBytes + 1000, 'x');
    const QByteArray M = marker();
    // The junk is 66536 bytes and its 65th arrival passes the bound: 66536 - 26 = 66510 are
    // dropped. The 26 bytes kept are reported as a bad frame once T comes, and A is read as usual.
    QTest::addRow("terminator later") << QByteArrayList { junk, T + good("A"_ba) } << qsizetype(66'510)
                                      << QByteArray(26, 'x') << QStringList { line(u"A"_s) };
    // 66536 + 7 = 66543 bytes are pending when the bound is passed, and 66543 - 26 = 66517 go. The
    // last 26 are 19 x and 7 bytes of the terminator, which the next arrival completes.
    QTest::addRow("terminator split at the bound")
            << QByteArrayList { junk + "{ZEQ_Mo"_ba, "rvRedirect}"_ba + good("A"_ba) } << qsizetype(66'517)
            << QByteArray(19, 'x') << QStringList { line(u"A"_s) };
    // Here the bound is passed one byte before the end of the cut marker.
    QTest::addRow("marker in split terminator")
            << QByteArrayList { junk + "{ZEQ_MorvRedirec"_ba + M.left(9), M.mid(9) + "t}"_ba + good("A"_ba) }
            << qsizetype(66'534) << "xx"_ba << QStringList { line(u"A"_s) };
    // The two frames leave 978 bytes of the first arrival pending; 64 more
    // arrivals pass the bound, and the last 22 bytes come after the drop.
    QTest::addRow("complete frames before the tail")
            << QByteArrayList { good("1"_ba) + good("2"_ba) + junk, T + good("3"_ba) } << qsizetype(66'488)
            << QByteArray(48, 'x') << QStringList { line(u"1"_s), line(u"2"_s), line(u"3"_s) };
}

void TestTcpListener::pendingBound()
{
    QFETCH(QByteArrayList, arrivals);
    QFETCH(qsizetype, dropped);
    QFETCH(QByteArray, reported);
    QFETCH(QStringList, linesAfter);

    Client client;
    QVERIFY(connectClient(client));
    // Turns off the delay with which TCP gathers small writes, so that each piece goes out at
    // once. Two pieces read as one could pass the bound at another count and change the number
    // dropped.
    client.socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    for (const QByteArray &bytes : arrivals) {
        // One write at a time, each read before the next, so every arrival
        // is one piece.
        for (qsizetype at = 0; at < bytes.size(); at += 1024)
            QVERIFY(send(client, bytes.mid(at, 1024)));
    }

    // The over-long frame is dropped with a line of its own and, once its
    // terminator comes, reported as bad; every good frame gets through and the
    // connection stays.
    QTRY_COMPARE(events.filter(u"line: "_s), linesAfter);
    const QStringList expected = QStringList { u"log: TCP: %1 bytes without a frame terminator discarded "
                                               u"(limit 65536 bytes)"_s.arg(dropped) }
            + report(asciiLine(reported));
    QCOMPARE(events.filter(u"log: "_s), expected);
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(listener->clientCount(), 1);
}

void TestTcpListener::connectionCap()
{
    // Client holds a QTcpSocket and can be neither copied nor moved, so the vector stores pointers
    // to be able to grow.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < TcpListener::maxClients; ++i) {
        clients.push_back(std::make_unique<Client>());
        QVERIFY(connectClient(*clients.back()));
    }
    QCOMPARE(listener->clientCount(), 256);
    // The first client sends, so the second is now the longest idle.
    QVERIFY(send(*clients.front(), good("1"_ba)));

    QSignalSpy logs(listener.get(), &TcpListener::logMessage);
    QSignalSpy counts(listener.get(), &TcpListener::clientCountChanged);
    QTcpSocket newcomer;
    newcomer.connectToHost(QHostAddress::LocalHost, port());
    QVERIFY(newcomer.waitForConnected(5000));
    QTRY_COMPARE(clients.at(1)->socket.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(counts.count(), 2);
    // 255 before 256: the old connection is given up before the new one is counted, so the count
    // does not go above the cap. The three messages follow the same order: limit, disconnected,
    // connected.
    QCOMPARE(counts.at(0).at(0).toInt(), 255);
    QCOMPARE(counts.at(1).at(0).toInt(), 256);
    QCOMPARE(listener->clientCount(), 256);
    QCOMPARE(logs.count(), 3);
    const QRegularExpression dropLine(u"^TCP: connection limit \\(256\\) reached, closing the longest idle "_s
                                      u"connection \\((::ffff:)?127\\.0\\.0\\.1\\)$"_s);
    QVERIFY2(dropLine.match(logs.at(0).at(0).toString()).hasMatch(), qPrintable(logs.at(0).at(0).toString()));
    QCOMPARE(logs.at(1).at(0).toString(), u"TCP: product disconnected"_s);
    QVERIFY2(isConnectedLine(logs.at(2).at(0).toString()), qPrintable(logs.at(2).at(0).toString()));

    // The newcomer is served, and the next one takes the next idlest place.
    newcomer.write(good("2"_ba));
    QTRY_COMPARE(events.filter(u"line: "_s), (QStringList { line(u"1"_s), line(u"2"_s) }));
    QTcpSocket third;
    third.connectToHost(QHostAddress::LocalHost, port());
    QVERIFY(third.waitForConnected(5000));
    QTRY_COMPARE(clients.at(2)->socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(listener->clientCount(), 256);
    for (int i = 3; i < TcpListener::maxClients; ++i)
        QCOMPARE(clients.at(i)->socket.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(clients.front()->socket.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(newcomer.state(), QAbstractSocket::ConnectedState);
}

// In the first row the companion has been quiet for longest, but it has sent a value and the flood
// has not, so flood connections 0 to 44 go instead. Its second value comes after the last of the
// flood and shows that it is still served.
void TestTcpListener::capClosesSilentFirst_data()
{
    QTest::addColumn<bool>("floodSends");
    QTest::addColumn<int>("secondValueAfter"); // flood connections before the companion's next value, -1 none
    QTest::addColumn<bool>("companionKept");
    QTest::addColumn<int>("floodClosed");      // the first this many of the flood are closed

    // 1 + 300 connections for 256 places: 45 give way.
    QTest::addRow("silent flood spares the companion") << false << 300 << true << 45;
    // The companion and flood connections 0 to 254 fill the 256 places. Its second value then
    // makes it newer than those, so the 45 still to come push out 0 to 44.
    QTest::addRow("senders give way longest idle first") << true << 255 << true << 45;
    // Without a second value the companion is the longest idle when connection 255 arrives, and
    // goes first; the remaining 44 arrivals close 0 to 43.
    QTest::addRow("a quiet sender goes before newer senders") << true << -1 << false << 44;
}

void TestTcpListener::capClosesSilentFirst()
{
    QFETCH(bool, floodSends);
    QFETCH(int, secondValueAfter);
    QFETCH(bool, companionKept);
    QFETCH(int, floodClosed);

    Client companion;
    QVERIFY(connectClient(companion));
    QVERIFY(send(companion, good("1"_ba)));
    QStringList lines { line(u"1"_s) };

    constexpr int floodSize = 300;
    std::vector<std::unique_ptr<Client>> flood;
    // Runs one step beyond the last connection, so that a value due after 300 of them can still be
    // sent before the loop ends.
    for (int i = 0; i <= floodSize; ++i) {
        if (i == secondValueAfter) {
            QCOMPARE(companion.socket.state(), QAbstractSocket::ConnectedState);
            QVERIFY(send(companion, good("2"_ba)));
            lines << line(u"2"_s);
        }
        if (i == floodSize)
            break;
        flood.push_back(std::make_unique<Client>());
        QVERIFY2(connectClient(*flood.back()), qPrintable(QString::number(i)));
        if (floodSends) {
            const QByteArray value = "f"_ba + QByteArray::number(i);
            // Waiting for each value makes the order of last activity the order of i, which the
            // check of the first floodClosed connections relies on.
            QVERIFY(send(*flood.back(), good(value)));
            lines << line(QString::fromLatin1(value));
        }
    }

    QCOMPARE(listener->clientCount(), 256);
    QTRY_COMPARE(events.filter(u"line: "_s), lines);
    const int closed = floodClosed + (companionKept ? 0 : 1);
    QCOMPARE(events.filter(u"log: TCP: connection limit (256) reached, closing the longest idle connection"_s).size(),
             closed);
    QTRY_COMPARE(companion.socket.state(),
                 companionKept ? QAbstractSocket::ConnectedState : QAbstractSocket::UnconnectedState);
    for (int i = 0; i < floodSize; ++i) {
        const auto expected = i < floodClosed ? QAbstractSocket::UnconnectedState : QAbstractSocket::ConnectedState;
        QTRY_COMPARE_WITH_TIMEOUT(flood.at(i)->socket.state(), expected, 2000);
    }
}

void TestTcpListener::connectAndDisconnect()
{
    QSignalSpy logs(listener.get(), &TcpListener::logMessage);
    QSignalSpy counts(listener.get(), &TcpListener::clientCountChanged);

    Client client;
    QVERIFY(connectClient(client));
    QCOMPARE(logs.count(), 1);
    QVERIFY2(isConnectedLine(logs.at(0).at(0).toString()), qPrintable(logs.at(0).at(0).toString()));
    QCOMPARE(counts.count(), 1);
    QCOMPARE(counts.at(0).at(0).toInt(), 1);

    // Half a frame is dropped without a report when its client goes.
    QVERIFY(send(client, "12.3"_ba));
    client.socket.disconnectFromHost();
    QTRY_COMPARE(counts.count(), 2);
    QCOMPARE(counts.at(1).at(0).toInt(), 0);
    QCOMPARE(logs.count(), 2);
    QCOMPARE(logs.at(1).at(0).toString(), u"TCP: product disconnected"_s);
    QCOMPARE(listener->clientCount(), 0);
    // The recorder in init() leaves out the connection messages, so an empty list means neither a
    // line nor a report for the half frame.
    QVERIFY(events.isEmpty());
}

void TestTcpListener::stopWithTwoClients()
{
    Client a;
    Client b;
    QVERIFY(connectClient(a));
    QVERIFY(connectClient(b));

    QSignalSpy logs(listener.get(), &TcpListener::logMessage);
    QSignalSpy counts(listener.get(), &TcpListener::clientCountChanged);
    // The signals are compared without waiting, so stop() must have dropped both clients when it
    // returns. The counts are 1 and 0 for the two of them and a further 0 at the end. The clients'
    // own sockets learn of it in the event loop, hence the polling below.
    listener->stop();

    QCOMPARE(logs.count(), 2);
    for (const auto &args : logs)
        QCOMPARE(args.at(0).toString(), u"TCP: product disconnected"_s);
    QCOMPARE(counts.count(), 3);
    QCOMPARE(counts.at(0).at(0).toInt(), 1);
    QCOMPARE(counts.at(1).at(0).toInt(), 0);
    QCOMPARE(counts.at(2).at(0).toInt(), 0);
    QCOMPARE(listener->clientCount(), 0);
    QVERIFY(!listener->isListening());
    QTRY_COMPARE(a.socket.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(b.socket.state(), QAbstractSocket::UnconnectedState);
}

void TestTcpListener::startOnPortInUse()
{
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost, 0));
    const quint16 busy = other.serverPort();

    QSignalSpy logs(listener.get(), &TcpListener::logMessage);
    QVERIFY(!listener->start(busy));
    // init() has left the listener running. After the failed start it listens nowhere, so the old
    // port is given up even if the new one cannot be had.
    QVERIFY(!listener->isListening());
    QCOMPARE(logs.count(), 1);
    const QString msg = logs.at(0).at(0).toString();
    const QString head = u"TCP: failed to listen on port %1 ("_s.arg(busy);
    QVERIFY2(msg.startsWith(head) && msg.endsWith(u')') && msg.size() > head.size() + 1, qPrintable(msg));

    // Listening again on a free port works from the idle state.
    QVERIFY(listener->start(0));
    QVERIFY(listener->isListening());
}

void TestTcpListener::restartDropsClients()
{
    Client client;
    QVERIFY(connectClient(client));
    QVERIFY(send(client, "half"_ba));

    QSignalSpy counts(listener.get(), &TcpListener::clientCountChanged);
    // Starting a running listener has to drop its clients. Several counts may be sent on the way,
    // so the last one is compared.
    QVERIFY(listener->start(0));
    QVERIFY(listener->isListening());
    QCOMPARE(listener->clientCount(), 0);
    QCOMPARE(counts.last().at(0).toInt(), 0);
    QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);

    // The new session starts clean: the dropped half frame does not prefix it.
    Client next;
    QVERIFY(connectClient(next));
    QVERIFY(send(next, good("9"_ba)));
    // If "half" were still pending, the frame would be "half90039" and be reported as bad. The
    // message names the requested port 0, not the one chosen. The extra parentheses keep the macro
    // from splitting the list at its commas.
    QTRY_COMPARE(events, (QStringList { u"log: TCP: listening on port 0"_s, line(u"9"_s) }));
}

// One arrival holds two good frames and a tail. Slots run in the order of their connection, so the
// recorder from init() notes the first line before the slot added here calls stop() from inside
// the signal. After that the second frame must not be delivered, nor the tail reported.
void TestTcpListener::receiverStopsListener()
{
    // Whatever a receiver does to the listener, the frame loop must not touch
    // the dropped connection's bytes again.
    connect(listener.get(), &TcpListener::lineReceived, this, [this] { listener->stop(); });

    Client client;
    QVERIFY(connectClient(client));
    QVERIFY(send(client, good("1"_ba) + good("2"_ba) + "tail"_ba));
    QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(events, QStringList { line(u"1"_s) });
    QCOMPARE(listener->clientCount(), 0);
    QVERIFY(!listener->isListening());
}

QTEST_GUILESS_MAIN(TestTcpListener)
#include "tst_tcplistener.moc"
