#include "s7client.h"
#include "s7testplc.h"
#include "testports.h"

#include <snap7.h>

#include <QFileInfo>
#include <QScopeGuard>
#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

// The record's default address is a real PLC's: every client here is pointed at
// loopback, and at the port of its stand-in, before it is enabled.
S7Config localConfig(quint16 port, const QString &ip = QStringLiteral("127.0.0.1"))
{
    S7Config config;
    config.ip = ip;
    config.port = port;
    config.enabled = true;
    return config;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

QString libraryText(int code)
{
    char text[256] = {};
    Cli_ErrorText(code, text, sizeof(text));
    return QString::fromLatin1(text);
}

// What the library itself answers, so that log lines can be compared with its
// own words.
S7Object rawClient(quint16 port, qint32 recvTimeoutMs = 1500)
{
    S7Object raw = Cli_Create();
    Cli_SetParam(raw, p_u16_RemotePort, &port);
    Cli_SetParam(raw, p_i32_RecvTimeout, &recvTimeoutMs);
    return raw;
}

int rawConnectCode(const char *address, quint16 port, qint32 recvTimeoutMs = 1500)
{
    S7Object raw = rawClient(port, recvTimeoutMs);
    const int code = Cli_ConnectTo(raw, address, 0, 1);
    Cli_Disconnect(raw);
    Cli_Destroy(&raw);
    return code;
}

int rawWriteCode(const char *address, quint16 port, int db, qint32 recvTimeoutMs = 1500, int start = 0)
{
    S7Object raw = rawClient(port, recvTimeoutMs);
    int code = Cli_ConnectTo(raw, address, 0, 1);
    if (code == 0) {
        char bytes[2] = {};
        code = Cli_DBWrite(raw, db, start, 2, bytes);
    }
    Cli_Disconnect(raw);
    Cli_Destroy(&raw);
    return code;
}

// Every log line of a client, with the time at which the call that emitted it
// began, so that the start of each connection attempt can be told.
struct LineClock
{
    explicit LineClock(S7Client &client)
    {
        QObject::connect(&client, &S7Client::logMessage, [this](const QString &line) {
            lines.append(line);
            callStarts.append(callStart);
        });
        clock.start();
    }
    // Runs one call of the client, timing it.
    template<typename Call>
    qint64 call(Call &&run)
    {
        callStart = clock.elapsed();
        run();
        const qint64 took = clock.elapsed() - callStart;
        longestCall = std::max(longestCall, took);
        return took;
    }
    qsizetype indexOf(const QString &line, qsizetype from = 0) const { return lines.indexOf(line, from); }

    QElapsedTimer clock;
    qint64 callStart = 0;
    qint64 longestCall = 0;
    QStringList lines;
    QList<qint64> callStarts;
};

QString droppedLine(int value)
{
    return QStringLiteral("S7: not connected — \"%1\" dropped.").arg(value);
}

// The line of a write that waited out the receive time-out, in the library's
// own words, as a PLC that never answers makes it.
QString timedOutWriteLine()
{
    PlcStandIn mute("127.0.0.1", PlcStandIn::Writes::Unanswered);
    if (mute.start() != 0)
        return QStringLiteral("(no stand-in)");
    return QStringLiteral("S7: write failed (%1).").arg(libraryText(rawWriteCode("127.0.0.1", mute.port(), 1, 100)));
}

// A client that has connected and is past the hold-off of that attempt, so
// that only a failed write can hold the next attempt back; null on failure.
std::unique_ptr<S7Client> clientPastFirstAttempt(const S7Config &config)
{
    QElapsedTimer sinceConfigure;
    sinceConfigure.start();
    auto client = std::make_unique<S7Client>();
    if (!client->configure(config) || !client->connected)
        return nullptr;
    if (!QTest::qWaitFor([&] { return sinceConfigure.elapsed() >= 5500; }, 10000))
        return nullptr;
    return client;
}

// After a write that lost the link: values every 250 ms are dropped at once
// until 5000 ms after that write began, then one attempt connects and its
// write fails again; no call holds the thread past the time-out. Then the
// client goes without waiting for the PLC, which stays silent. The first
// `before` lines are the failed write's own.
void checkAftermathOfLostWrite(LineClock &log, std::unique_ptr<S7Client> &client, const QString &writeFailed,
                               qsizetype before)
{
    const QString connectedLine = QStringLiteral("S7: connected to 127.0.0.1 (rack 0, slot 1).");
    log.longestCall = 0;
    int next = 0;
    QTimer feeder;
    QObject::connect(&feeder, &QTimer::timeout, &feeder,
                     [&] { log.call([&] { client->writeValue(QString::number(++next)); }); });
    feeder.start(250);
    QTRY_VERIFY_WITH_TIMEOUT(log.lines.count(writeFailed) == 2, 12000);
    feeder.stop();

    const qsizetype again = log.indexOf(connectedLine);
    QVERIFY2(again > before, qPrintable(log.lines.join(u'\n')));
    const qint64 againStart = log.callStarts.at(again);
    QVERIFY2(againStart >= 5000 && againStart < 6000, qPrintable(QString::number(againStart)));
    for (qsizetype i = before; i < again; ++i)
        QCOMPARE(log.lines.at(i), droppedLine(int(i - before + 1)));
    QCOMPARE(log.lines.mid(again, 2), QStringList({connectedLine, writeFailed}));
    QVERIFY2(log.longestCall < 2500, qPrintable(QString::number(log.longestCall)));
    QVERIFY(!client->connected);

    QElapsedTimer destroying;
    destroying.start();
    client.reset();
    QVERIFY2(destroying.elapsed() < 1000, qPrintable(QString::number(destroying.elapsed())));
}

// Data block 1 is filled with this before each test, so that every byte a
// write did not touch can be told apart.
constexpr unsigned char kUntouched = 0xAA;

} // namespace

class TestS7Client : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void encodeValue_data();
    void encodeValue();
    void writesValueIntoBlock_data();
    void writesValueIntoBlock();
    void counterCountsSuccessfulWrites();
    void counterWrittenAfterOverlappingValue();
    void valueDroppedBeforeWrite_data();
    void valueDroppedBeforeWrite();
    void failedWriteKeepsClientAndRecovers();
    void refusedCounterKeepsLink();
    void refusedConnectionHoldsOffAttempts();
    void libraryParameters_data();
    void libraryParameters();
    void silentPeerHoldsOffFromAttemptStart();
    void nonNumericTextMakesNoAttemptWhileDisconnected();
    void unansweredWriteCountsAsLostConnection();
    void unfinishedAnswerCountsAsLostConnection_data();
    void unfinishedAnswerCountsAsLostConnection();
    void socketBeyondSelectRange_data();
    void socketBeyondSelectRange();
    void overlongAddressIsRefused();
    void disableWhileConnected();
    void idleClientDoesNothing();
    void destructionReportsDisconnect();

private:
    std::unique_ptr<PlcStandIn> plc;
    quint16 port = 0;
};

void TestS7Client::initTestCase()
{
    plc = std::make_unique<PlcStandIn>();
    QCOMPARE(plc->addBlock(1), 0);
    QCOMPARE(plc->start(), 0);
    port = plc->port();
}

void TestS7Client::init()
{
    plc->fill(1, kUntouched);
}

void TestS7Client::cleanup()
{
    plc->removeBlock(2);
}

void TestS7Client::encodeValue_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<int>("dataType");
    QTest::addColumn<QByteArray>("bytes");

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double two63 = std::ldexp(1.0, 63);
    const double floatMax = double(std::numeric_limits<float>::max());

    QTest::addRow("REAL 12.5") << 12.5 << 0 << hex("41480000");
    QTest::addRow("REAL -0") << -0.0 << 0 << hex("80000000");
    QTest::addRow("REAL rounds to nearest single") << 0.1 << 0 << hex("3dcccccd");
    QTest::addRow("REAL largest single") << floatMax << 0 << hex("7f7fffff");
    // Within half a unit of the largest single it still rounds down to it.
    QTest::addRow("REAL just above largest single") << std::nextafter(floatMax, inf) << 0 << hex("7f7fffff");
    QTest::addRow("REAL halfway above largest single") << std::ldexp(2.0 - std::ldexp(1.0, -24), 127) << 0
                                                      << hex("7f800000");
    QTest::addRow("REAL beyond single range") << 1e39 << 0 << hex("7f800000");
    QTest::addRow("REAL beyond single range negative") << -1e39 << 0 << hex("ff800000");
    QTest::addRow("REAL infinity") << inf << 0 << hex("7f800000");
    QTest::addRow("REAL NaN") << nan << 0 << hex("7fc00000");

    QTest::addRow("DINT -2") << -2.0 << 1 << hex("fffffffe");
    QTest::addRow("DINT 2.5 away from zero") << 2.5 << 1 << hex("00000003");
    QTest::addRow("DINT -2.5 away from zero") << -2.5 << 1 << hex("fffffffd");
    QTest::addRow("DINT 3000000000 wraps") << 3000000000.0 << 1 << hex("b2d05e00");
    QTest::addRow("DINT largest below 2^63") << std::nextafter(two63, 0.0) << 1 << hex("fffffc00");
    QTest::addRow("DINT 2^63") << two63 << 1 << hex("00000000");
    QTest::addRow("DINT -2^63") << -two63 << 1 << hex("00000000");
    QTest::addRow("DINT 1e300") << 1e300 << 1 << hex("00000000");
    QTest::addRow("DINT infinity") << inf << 1 << hex("00000000");
    QTest::addRow("DINT NaN") << nan << 1 << hex("00000000");

    QTest::addRow("INT 40000") << 40000.0 << 2 << hex("9c40");
    QTest::addRow("INT 70000") << 70000.0 << 2 << hex("1170");
    QTest::addRow("INT -32769") << -32769.0 << 2 << hex("7fff");
    QTest::addRow("INT -0.5 away from zero") << -0.5 << 2 << hex("ffff");
    QTest::addRow("INT 2^63") << two63 << 2 << hex("0000");
    QTest::addRow("INT negative infinity") << -inf << 2 << hex("0000");
    QTest::addRow("INT NaN") << nan << 2 << hex("0000");

    QTest::addRow("unknown type") << 1.0 << 3 << QByteArray();
    QTest::addRow("negative type") << 1.0 << -1 << QByteArray();
}

void TestS7Client::encodeValue()
{
    QFETCH(double, x);
    QFETCH(int, dataType);
    QFETCH(QByteArray, bytes);

    QCOMPARE(S7Client::encodeValue(x, dataType).toHex(), bytes.toHex());
}

void TestS7Client::writesValueIntoBlock_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("dataType");
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("startByte");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("label");

    QTest::addRow("REAL 12.5") << QStringLiteral("12.5") << 0 << 1.0 << 0 << hex("41480000")
                               << QStringLiteral("REAL");
    QTest::addRow("REAL from filtered text") << QStringLiteral("12,5 °C") << 0 << 1.0 << 6 << hex("41480000")
                                            << QStringLiteral("REAL");
    const QString e40 = QStringLiteral("1") + QString(40, QLatin1Char('0'));
    QTest::addRow("REAL beyond single range") << e40 << 0 << 1.0 << 0 << hex("7f800000")
                                             << QStringLiteral("REAL");
    QTest::addRow("REAL negative beyond range") << QStringLiteral("-") + e40 << 0 << 1.0 << 0
                                               << hex("ff800000") << QStringLiteral("REAL");
    QTest::addRow("DINT -2") << QStringLiteral("-2") << 1 << 1.0 << 4 << hex("fffffffe")
                             << QStringLiteral("DINT");
    QTest::addRow("DINT 2.5") << QStringLiteral("2.5") << 1 << 1.0 << 4 << hex("00000003")
                              << QStringLiteral("DINT");
    QTest::addRow("DINT -2.5") << QStringLiteral("-2.5") << 1 << 1.0 << 4 << hex("fffffffd")
                               << QStringLiteral("DINT");
    QTest::addRow("DINT 3000000000") << QStringLiteral("3000000000") << 1 << 1.0 << 4 << hex("b2d05e00")
                                     << QStringLiteral("DINT");
    QTest::addRow("DINT 2^63") << QStringLiteral("9223372036854775808") << 1 << 1.0 << 4 << hex("00000000")
                               << QStringLiteral("DINT");
    QTest::addRow("DINT scaled to 2^63") << QStringLiteral("4611686018427387904") << 1 << 2.0 << 4
                                         << hex("00000000") << QStringLiteral("DINT");
    QTest::addRow("DINT scaled") << QStringLiteral("1.5") << 1 << 10.0 << 4 << hex("0000000f")
                                 << QStringLiteral("DINT");
    QTest::addRow("INT 40000") << QStringLiteral("40000") << 2 << 1.0 << 20 << hex("9c40")
                               << QStringLiteral("INT");
    QTest::addRow("INT 70000") << QStringLiteral("70000") << 2 << 1.0 << 20 << hex("1170")
                               << QStringLiteral("INT");
    QTest::addRow("INT -32769") << QStringLiteral("-32769") << 2 << 1.0 << 20 << hex("7fff")
                                << QStringLiteral("INT");
    QTest::addRow("INT -2^63") << QStringLiteral("-9223372036854775808") << 2 << 1.0 << 20 << hex("0000")
                               << QStringLiteral("INT");
    // Placeholders in the received text stay as they are in the log line.
    QTest::addRow("placeholder-like text") << QStringLiteral("%4 %3 V") << 0 << 1.0 << 0 << hex("422c0000")
                                           << QStringLiteral("REAL");
    QTest::addRow("INT at end of block") << QStringLiteral("1") << 2 << 1.0 << 62 << hex("0001")
                                         << QStringLiteral("INT");
}

void TestS7Client::writesValueIntoBlock()
{
    QFETCH(QString, text);
    QFETCH(int, dataType);
    QFETCH(double, scale);
    QFETCH(int, startByte);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, label);

    S7Client client;
    QSignalSpy log(&client, &S7Client::logMessage);
    QSignalSpy changed(&client, &S7Client::connectionChanged);
    S7Config config = localConfig(port);
    config.dataType = dataType;
    config.scale = scale;
    config.startByte = startByte;
    QVERIFY(client.configure(config));
    QCOMPARE(log.count(), 1);
    QCOMPARE(log.at(0).at(0).toString(), QStringLiteral("S7: connected to 127.0.0.1 (rack 0, slot 1)."));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), true);
    QVERIFY(client.connected);

    client.writeValue(text);
    QCOMPARE(log.count(), 2);
    QCOMPARE(log.at(1).at(0).toString(),
             QStringLiteral("S7: wrote %1 to DB1.DBX%2 (%3).").arg(text, QString::number(startByte), label));

    QByteArray expected(64, char(kUntouched));
    expected.replace(startByte, bytes.size(), bytes);
    QCOMPARE(plc->bytes(1).toHex(' '), expected.toHex(' '));
    QCOMPARE(changed.count(), 1);
}

void TestS7Client::counterCountsSuccessfulWrites()
{
    S7Client client;
    S7Config config = localConfig(port);
    config.counterEnabled = true;
    config.counterOffset = 10;
    QVERIFY(client.configure(config));

    const auto counterBytes = [this] { return plc->bytes(1).mid(10, 2).toHex(' '); };

    client.writeValue(QStringLiteral("1"));
    QCOMPARE(counterBytes(), QByteArray("00 01"));
    client.writeValue(QStringLiteral("2"));
    QCOMPARE(counterBytes(), QByteArray("00 02"));

    // A reconfiguration keeps counting where it was.
    QVERIFY(client.configure(config));
    client.writeValue(QStringLiteral("3"));
    QCOMPARE(counterBytes(), QByteArray("00 03"));

    // Counting through the 16-bit range takes minutes over Snap7's polling
    // link, so the wrap is reached by starting just below it.
    client.counter = 65534;
    client.writeValue(QStringLiteral("4"));
    QCOMPARE(counterBytes(), QByteArray("ff ff"));
    client.writeValue(QStringLiteral("5"));
    QCOMPARE(counterBytes(), QByteArray("00 00"));
    client.writeValue(QStringLiteral("6"));
    QCOMPARE(counterBytes(), QByteArray("00 01"));
    QCOMPARE(plc->bytes(1).left(4).toHex(' '), QByteArray("40 c0 00 00"));
}

void TestS7Client::counterWrittenAfterOverlappingValue()
{
    S7Client client;
    S7Config config = localConfig(port);
    config.startByte = 0;
    config.counterEnabled = true;
    config.counterOffset = 2;
    QVERIFY(client.configure(config));

    client.writeValue(QStringLiteral("12.5"));
    QCOMPARE(plc->bytes(1).left(6).toHex(' '), QByteArray("41 48 00 01 aa aa"));
}

void TestS7Client::valueDroppedBeforeWrite_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("dataType");
    QTest::addColumn<QString>("line");

    QTest::addRow("letters only") << QStringLiteral("abc") << 0
                                  << QStringLiteral("S7: non-numeric value ignored: \"abc\"");
    QTest::addRow("lone sign") << QStringLiteral("-") << 1
                               << QStringLiteral("S7: non-numeric value ignored: \"-\"");
    QTest::addRow("unknown data type") << QStringLiteral("5") << 3
                                       << QStringLiteral("S7: unsupported data type 3 — \"5\" dropped.");
}

void TestS7Client::valueDroppedBeforeWrite()
{
    QFETCH(QString, text);
    QFETCH(int, dataType);
    QFETCH(QString, line);

    S7Client client;
    QSignalSpy log(&client, &S7Client::logMessage);
    QSignalSpy changed(&client, &S7Client::connectionChanged);
    S7Config config = localConfig(port);
    config.dataType = dataType;
    config.counterEnabled = true;
    QVERIFY(client.configure(config));
    log.clear();

    client.writeValue(text);
    QCOMPARE(log.count(), 1);
    QCOMPARE(log.at(0).at(0).toString(), line);
    QCOMPARE(plc->bytes(1), QByteArray(64, char(kUntouched)));
    QCOMPARE(client.counter, quint16(0));
    QCOMPARE(changed.count(), 1);
}

void TestS7Client::failedWriteKeepsClientAndRecovers()
{
    const QString failure = libraryText(rawWriteCode("127.0.0.1", port, 2));

    S7Client client;
    QSignalSpy log(&client, &S7Client::logMessage);
    QSignalSpy changed(&client, &S7Client::connectionChanged);
    S7Config config = localConfig(port);
    config.db = 2; // not served yet
    config.counterEnabled = true;
    QVERIFY(client.configure(config));
    QCOMPARE(changed.count(), 1);
    log.clear();

    client.writeValue(QStringLiteral("7"));
    QCOMPARE(log.count(), 1);
    QCOMPARE(log.at(0).at(0).toString(), QStringLiteral("S7: write failed (%1).").arg(failure));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(1).at(0).toBool(), false);
    QVERIFY(!client.connected);
    QCOMPARE(client.counter, quint16(0));

    // The link itself is still up: the next value goes out without a new
    // connection attempt.
    QCOMPARE(plc->addBlock(2), 0);
    client.writeValue(QStringLiteral("7"));
    QCOMPARE(log.count(), 2);
    QCOMPARE(log.at(1).at(0).toString(), QStringLiteral("S7: wrote 7 to DB2.DBX0 (REAL)."));
    QCOMPARE(changed.count(), 3);
    QCOMPARE(changed.at(2).at(0).toBool(), true);
    const QByteArray block = plc->bytes(2);
    QCOMPARE(block.left(4).toHex(' '), QByteArray("40 e0 00 00"));
    QCOMPARE(block.mid(10, 2).toHex(' '), QByteArray("00 01"));
}

void TestS7Client::refusedCounterKeepsLink()
{
    // The block has 64 bytes, so the PLC refuses a counter at byte 100 every
    // time while the link carries the values.
    const QString refused = QStringLiteral("S7: write failed (%1).")
                                .arg(libraryText(rawWriteCode("127.0.0.1", port, 1, 1500, 100)));
    QVERIFY(!refused.contains(libraryText(0)));

    S7Client client;
    QSignalSpy log(&client, &S7Client::logMessage);
    QSignalSpy changed(&client, &S7Client::connectionChanged);
    S7Config config = localConfig(port);
    config.counterEnabled = true;
    config.counterOffset = 100;
    QVERIFY(client.configure(config));
    QCOMPARE(changed.count(), 1);
    log.clear();

    client.writeValue(QStringLiteral("1"));
    client.writeValue(QStringLiteral("2"));
    QStringList lines;
    for (const QList<QVariant> &args : log)
        lines << args.at(0).toString();
    // No reconnection between the values, and the badge stays connected.
    QCOMPARE(lines, QStringList({QStringLiteral("S7: wrote 1 to DB1.DBX0 (REAL)."), refused,
                                 QStringLiteral("S7: wrote 2 to DB1.DBX0 (REAL)."), refused}));
    QCOMPARE(changed.count(), 1);
    QVERIFY(client.connected);
    QCOMPARE(plc->bytes(1).left(4).toHex(' '), QByteArray("40 00 00 00"));
}

void TestS7Client::refusedConnectionHoldsOffAttempts()
{
    // Nothing listens on 127.0.0.2 at that port yet, so each attempt is refused at once.
    const quint16 secondPort = freeLoopbackPort();
    const QString refused = libraryText(rawConnectCode("127.0.0.2", secondPort));
    const QString failedLine = QStringLiteral("S7: connect to 127.0.0.2 failed (%1).").arg(refused);

    S7Client client;
    QElapsedTimer sinceLines;
    QStringList lines;
    QList<qint64> times;
    connect(&client, &S7Client::logMessage, this, [&](const QString &line) {
        lines.append(line);
        times.append(sinceLines.elapsed());
    });
    QSignalSpy changed(&client, &S7Client::connectionChanged);

    // Each configure makes its attempt at once, whatever came before.
    QVERIFY(client.configure(localConfig(secondPort, QStringLiteral("127.0.0.2"))));
    sinceLines.start();
    QVERIFY(client.configure(localConfig(secondPort, QStringLiteral("127.0.0.2"))));
    QCOMPARE(lines, QStringList({failedLine, failedLine}));
    QVERIFY(!client.connected);
    QCOMPARE(changed.count(), 0);
    lines.clear();
    times.clear();

    // The PLC comes up, but the next attempt waits 5000 ms from the start of
    // the refused one; meanwhile every value is dropped without an attempt.
    PlcStandIn second("127.0.0.2");
    QCOMPARE(second.addBlock(1), 0);
    QCOMPARE(second.start(secondPort), 0);

    int next = 0;
    QTimer feeder;
    connect(&feeder, &QTimer::timeout, this, [&] { client.writeValue(QString::number(++next)); });
    feeder.start(100);
    QTRY_VERIFY_WITH_TIMEOUT(client.connected, 9000);
    feeder.stop();

    const QString connectedLine = QStringLiteral("S7: connected to 127.0.0.2 (rack 0, slot 1).");
    const qsizetype at = lines.indexOf(connectedLine);
    QVERIFY2(at > 0, qPrintable(lines.join(u'\n')));
    for (qsizetype i = 0; i < at; ++i)
        QCOMPARE(lines.at(i), QStringLiteral("S7: not connected — \"%1\" dropped.").arg(i + 1));
    QVERIFY2(times.at(at) >= 5000, qPrintable(QString::number(times.at(at))));
    QCOMPARE(lines.at(at + 1), QStringLiteral("S7: wrote %1 to DB1.DBX0 (REAL).").arg(at + 1));
    QCOMPARE(second.bytes(1).left(4), S7Client::encodeValue(double(at + 1), 0));
    QCOMPARE(changed.count(), 1);
}

void TestS7Client::libraryParameters_data()
{
    QTest::addColumn<int>("parameter");
    QTest::addColumn<int>("value");

    QTest::addRow("send time-out") << int(p_i32_SendTimeout) << 1500;
    QTest::addRow("receive time-out") << int(p_i32_RecvTimeout) << 1500;
    // The send time-out shows only once the socket stops taking data, which a
    // few bytes a value never cause, so the parameters are read back from the
    // library. The port stays the PLC's own unless the record says otherwise,
    // which the window never does.
    QTest::addRow("remote port") << int(p_u16_RemotePort) << 102;
}

void TestS7Client::libraryParameters()
{
    QFETCH(int, parameter);
    QFETCH(int, value);

    S7Client client;
    S7Config config;
    config.enabled = true;
    config.ip.clear(); // refused by the library before it opens a socket
    QVERIFY(client.configure(config));
    QVERIFY(!client.connected);

    if (parameter == p_u16_RemotePort) {
        quint16 port = 0;
        QCOMPARE(Cli_GetParam(client.client, parameter, &port), 0);
        QCOMPARE(int(port), value);
    } else {
        qint32 got = 0;
        QCOMPARE(Cli_GetParam(client.client, parameter, &got), 0);
        QCOMPARE(int(got), value);
    }
}

void TestS7Client::silentPeerHoldsOffFromAttemptStart()
{
    // A peer that accepts TCP and then never answers: each attempt waits the
    // full receive time-out for the connection confirm.
    SilentPeer reference;
    QVERIFY(reference.listen());
    const QString timedOut = libraryText(rawConnectCode("127.0.0.1", reference.port(), 100));
    SilentPeer peer;
    QVERIFY(peer.listen());
    const QString failedLine = QStringLiteral("S7: connect to 127.0.0.1 failed (%1).").arg(timedOut);

    S7Client client;
    LineClock log(client);
    const qint64 firstAttempt = log.call([&] { QVERIFY(client.configure(localConfig(peer.port()))); });
    QVERIFY2(firstAttempt >= 1450 && firstAttempt < 2500, qPrintable(QString::number(firstAttempt)));
    QCOMPARE(log.lines, QStringList{failedLine});
    QTRY_COMPARE(peer.accepted(), 1);

    int next = 0;
    QTimer feeder;
    connect(&feeder, &QTimer::timeout, this, [&] { log.call([&] { client.writeValue(QString::number(++next)); }); });
    feeder.start(100);
    QTRY_VERIFY_WITH_TIMEOUT(log.indexOf(failedLine, 1) > 0, 10000);
    feeder.stop();

    // The next attempt comes 5000 ms after the first one began, not after it
    // ended 1500 ms later; every value before it is dropped at once.
    const qsizetype second = log.indexOf(failedLine, 1);
    const qint64 secondStart = log.callStarts.at(second);
    QVERIFY2(secondStart >= 5000 && secondStart < 6000, qPrintable(QString::number(secondStart)));
    for (qsizetype i = 1; i < second; ++i)
        QCOMPARE(log.lines.at(i), droppedLine(int(i)));
    QCOMPARE(log.lines.at(second + 1), droppedLine(int(second)));
    QTRY_COMPARE(peer.accepted(), 2);
    QVERIFY(!client.connected);
}

void TestS7Client::nonNumericTextMakesNoAttemptWhileDisconnected()
{
    const quint16 closedPort = freeLoopbackPort();
    const QString failedLine = QStringLiteral("S7: connect to 127.0.0.1 failed (%1).")
                                   .arg(libraryText(rawConnectCode("127.0.0.1", closedPort)));
    const QString ignoredLine = QStringLiteral("S7: non-numeric value ignored: \"abc\"");

    S7Client client;
    LineClock log(client);
    QVERIFY(client.configure(localConfig(closedPort)));
    QCOMPARE(log.lines, QStringList{failedLine});

    // Text arrives past the end of the hold-off: none of it is worth an attempt.
    QTimer feeder;
    connect(&feeder, &QTimer::timeout, this, [&] { log.call([&] { client.writeValue(QStringLiteral("abc")); }); });
    feeder.start(100);
    QTRY_VERIFY_WITH_TIMEOUT(log.callStarts.size() > 1 && log.callStarts.last() >= 5200, 10000);
    feeder.stop();
    QCOMPARE(log.lines.mid(1), QStringList(log.lines.size() - 1, ignoredLine));

    // So the first number still finds the hold-off over.
    const qsizetype before = log.lines.size();
    client.writeValue(QStringLiteral("1"));
    QCOMPARE(log.lines.mid(before), QStringList({failedLine, droppedLine(1)}));
}

void TestS7Client::unansweredWriteCountsAsLostConnection()
{
    PlcStandIn mute("127.0.0.1", PlcStandIn::Writes::Unanswered);
    QCOMPARE(mute.start(), 0);
    const QString writeFailed = timedOutWriteLine();

    std::unique_ptr<S7Client> client = clientPastFirstAttempt(localConfig(mute.port()));
    QVERIFY(client);
    QSignalSpy changed(client.get(), &S7Client::connectionChanged);
    LineClock log(*client);

    // The write waits out the receive time-out, and the link it timed out on
    // is taken as lost.
    const qint64 held = log.call([&] { client->writeValue(QStringLiteral("0")); });
    QVERIFY2(held >= 1450 && held < 2500, qPrintable(QString::number(held)));
    QCOMPARE(log.lines, QStringList{writeFailed});
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), false);
    QVERIFY(!client->connected);

    checkAftermathOfLostWrite(log, client, writeFailed, 1);
    if (QTest::currentTestFailed())
        return;
    // Down, up for the attempt, down again with its write.
    QCOMPARE(changed.count(), 3);
}

void TestS7Client::unfinishedAnswerCountsAsLostConnection_data()
{
    QTest::addColumn<QByteArrayList>("runs");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<bool>("counter");

    const auto bytes = [](const TricklingPlc::Bytes &run) {
        return QByteArray(reinterpret_cast<const char *>(run.data()), qsizetype(run.size()));
    };
    // A unit every 1400 ms, each within the 1500 ms receive time-out, none of
    // them the last; a client that waited for each would be held 8.5 s.
    const QByteArrayList trickle(6, bytes(TricklingPlc::unfinishedUnit()));
    QTest::addRow("trickle, value write") << trickle << 1400 << false;
    QTest::addRow("trickle, update counter write") << trickle << 1400 << true;
    // A unit cut off, with what is left unread a whole number of the library's
    // 512-byte flush reads: the flush once waited for more, for good.
    QTest::addRow("cut at 512 of 1,000 bytes") << QByteArrayList{bytes(TricklingPlc::unitStart(1000, 512))} << 200
                                               << false;
    QTest::addRow("cut at 512, then 1,024 of 4,000 bytes")
        << QByteArrayList{bytes(TricklingPlc::unitStart(4000, 512)), QByteArray(1024, '\0')} << 200 << false;
}

void TestS7Client::unfinishedAnswerCountsAsLostConnection()
{
    QFETCH(QByteArrayList, runs);
    QFETCH(int, intervalMs);
    QFETCH(bool, counter);

    // The link stays open after the last run; it is closed after 6 s of
    // silence only so that a client stuck on it ends this test.
    std::vector<TricklingPlc::Bytes> answer;
    for (const QByteArray &run : runs)
        answer.emplace_back(run.cbegin(), run.cend());
    TricklingPlc trickling(counter ? 1 : 0, std::chrono::milliseconds(intervalMs), answer, std::chrono::seconds(6));
    QVERIFY(trickling.start());
    const QString writeFailed = timedOutWriteLine();

    S7Config config = localConfig(trickling.port());
    config.counterEnabled = counter;
    std::unique_ptr<S7Client> client = clientPastFirstAttempt(config);
    QVERIFY(client);
    QSignalSpy changed(client.get(), &S7Client::connectionChanged);
    LineClock log(*client);

    // The whole answer gets the time-out once, and the link it ran out on is
    // taken as lost, after the counter's write as after the value's.
    const qint64 held = log.call([&] { client->writeValue(QStringLiteral("0")); });
    QVERIFY2(held >= 1450 && held < 2500, qPrintable(QString::number(held)));
    QVERIFY(trickling.piecesSent() > 0);
    QStringList expected{writeFailed};
    if (counter)
        expected.prepend(QStringLiteral("S7: wrote 0 to DB1.DBX0 (REAL)."));
    QCOMPARE(log.lines, expected);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), false);
    QVERIFY(!client->connected);

    // The event loop goes on: values are dropped at once, and the next
    // attempt comes 5 s after the write began.
    checkAftermathOfLostWrite(log, client, writeFailed, expected.size());
}

void TestS7Client::socketBeyondSelectRange_data()
{
    QTest::addColumn<int>("descriptor");
    QTest::addRow("first beyond") << int(FD_SETSIZE);
    QTest::addRow("far beyond") << 3 * int(FD_SETSIZE);
}

void TestS7Client::socketBeyondSelectRange()
{
    QFETCH(int, descriptor);

    // A process whose open-file limit is raised hands out descriptors past
    // what select() can watch; here every one below the wanted one is taken.
    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = rlim_t(descriptor) + 256;
    if (limit.rlim_cur < needed) {
        if (limit.rlim_max < needed)
            QSKIP("the hard limit on open files is below the descriptor wanted");
        limit.rlim_cur = needed;
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<int> taken;
    const auto release = qScopeGuard([&taken] {
        for (int fd : taken)
            ::close(fd);
    });
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
        if (fd >= descriptor) {
            ::close(fd);
            break;
        }
        taken.push_back(fd);
    }

    S7Client client;
    S7Config config = localConfig(port);
    config.counterEnabled = true;
    QVERIFY(client.configure(config));
    QVERIFY(client.connected);
    QVERIFY(QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(descriptor)).symLinkTarget().contains(u"socket:"));
    client.writeValue(QStringLiteral("12.5"));
    client.writeValue(QStringLiteral("13"));
    QCOMPARE(plc->bytes(1).left(12).toHex(' '), QByteArray("41 50 00 00 aa aa aa aa aa aa 00 02"));
    QVERIFY(client.connected);
}

void TestS7Client::overlongAddressIsRefused()
{
    // Snap7 keeps the address in 16 bytes and would read past an unterminated
    // one; the library parses "127.0.0.1" followed by blanks as 127.0.0.1.
    const QString address = QStringLiteral("127.0.0.1       ");
    QCOMPARE(address.size(), 16);
    const QString invalid = libraryText(rawConnectCode("", port));

    S7Client client;
    QSignalSpy log(&client, &S7Client::logMessage);
    QVERIFY(client.configure(localConfig(port, address)));
    QCOMPARE(log.count(), 1);
    QCOMPARE(log.at(0).at(0).toString(),
             QStringLiteral("S7: connect to %1 failed (%2).").arg(address, invalid));
    QVERIFY(!client.connected);
}

void TestS7Client::disableWhileConnected()
{
    S7Client client;
    QVERIFY(client.configure(localConfig(port)));
    QVERIFY(client.connected);
    QTRY_COMPARE(plc->clientCount(), 1);

    QSignalSpy log(&client, &S7Client::logMessage);
    QSignalSpy changed(&client, &S7Client::connectionChanged);
    S7Config off = localConfig(port);
    off.enabled = false;
    QVERIFY(!client.configure(off));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), false);
    QCOMPARE(log.count(), 1);
    QCOMPARE(log.at(0).at(0).toString(), QStringLiteral("S7: disabled."));
    QVERIFY(!client.connected);
    QVERIFY(!client.cfg.enabled);
    QTRY_COMPARE(plc->clientCount(), 0);

    client.writeValue(QStringLiteral("1"));
    QCOMPARE(log.count(), 1);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(plc->bytes(1), QByteArray(64, char(kUntouched)));
}

void TestS7Client::idleClientDoesNothing()
{
    S7Client client;
    QSignalSpy log(&client, &S7Client::logMessage);
    QSignalSpy changed(&client, &S7Client::connectionChanged);

    client.writeValue(QStringLiteral("1"));
    client.writeValue(QStringLiteral("abc"));
    QCOMPARE(log.count(), 0);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(client.counter, quint16(0));
    QCOMPARE(client.cfg.ip, QStringLiteral("192.168.0.1"));
}

void TestS7Client::destructionReportsDisconnect()
{
    auto client = std::make_unique<S7Client>();
    QVERIFY(client->configure(localConfig(port)));
    QVERIFY(client->connected);
    QSignalSpy changed(client.get(), &S7Client::connectionChanged);

    client.reset();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), false);
    QTRY_COMPARE(plc->clientCount(), 0);
}

QTEST_GUILESS_MAIN(TestS7Client)
#include "tst_s7client.moc"
