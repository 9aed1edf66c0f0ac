// The built program writing into the data block of a PLC: a Snap7 server on
// loopback stands in for it.
#include "e2epeer.h"
#include "s7testplc.h"

#include <QtTest>

#include <cstring>

namespace {

constexpr int dataBlock = 5;
constexpr int valueByte = 4;
constexpr int counterByte = 20;

// The program connects to port 102 as it always does; the preloaded shim sends
// that connection to the stand-in's free port, so no root is needed.
QStringList throughPortShim(quint16 port)
{
    QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    // A sanitized program wants its runtime first among the preloaded libraries.
    asan.prepend(QStringLiteral("verify_asan_link_order=0:"));
    return {QStringLiteral("env"), QStringLiteral("LD_PRELOAD=") + QString::fromUtf8(TANDREL_S7_PORT_SHIM),
            QStringLiteral("TANDREL_TEST_S7_PORT=%1").arg(port), QStringLiteral("ASAN_OPTIONS=") + asan};
}

void addS7Settings(E2eGateway &gateway)
{
    gateway.settings.insert(QStringLiteral("s7/ip"), QStringLiteral("127.0.0.1"));
    gateway.settings.insert(QStringLiteral("s7/rack"), 0);
    gateway.settings.insert(QStringLiteral("s7/slot"), 1);
    gateway.settings.insert(QStringLiteral("s7/db"), dataBlock);
    gateway.settings.insert(QStringLiteral("s7/offset"), valueByte);
    gateway.settings.insert(QStringLiteral("s7/type"), 0);
    gateway.settings.insert(QStringLiteral("s7/counterEn"), true);
    gateway.settings.insert(QStringLiteral("s7/counterOffset"), counterByte);
}

class PlcPeer : public E2ePeer
{
public:
    bool prepare(E2eGateway &gateway) override
    {
        if (plc.addBlock(dataBlock) != 0 || plc.start() != 0) {
            error = QStringLiteral("the Snap7 server cannot serve on 127.0.0.1");
            return false;
        }
        addS7Settings(gateway);
        return true;
    }
    QStringList wrapper() const override { return throughPortShim(plc.port()); }
    bool waitUntilReady(E2eGateway &, E2eCompanion &) override
    {
        // The program connects while it starts, before it reads any frame.
        const bool connected = QTest::qWaitFor([this] { return plc.clientCount() > 0; }, 15000);
        if (!connected)
            error = QStringLiteral("the program never connected to the PLC");
        return connected;
    }
    E2eSeen observe() override
    {
        const QByteArray block = plc.bytes(dataBlock);
        const auto byte = [&block](int at) { return quint32(quint8(block.at(at))); };
        const quint32 bits = byte(valueByte) << 24 | byte(valueByte + 1) << 16 | byte(valueByte + 2) << 8
            | byte(valueByte + 3);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        E2eSeen seen;
        seen.ok = true;
        seen.count = qint16(quint16(byte(counterByte) << 8 | byte(counterByte + 1)));
        seen.last = QString::number(double(value));
        return seen;
    }

private:
    PlcStandIn plc;
};

} // namespace

class tst_E2eS7 : public QObject
{
    Q_OBJECT

private slots:
    void s7_data();
    void s7();
    void plcThatStopsAnsweringLetsTheProgramQuit_data();
    void plcThatStopsAnsweringLetsTheProgramQuit();
};

void tst_E2eS7::s7_data()
{
    e2eAddValueColumns();
    e2eAddValueRows("s7 real");
}

void tst_E2eS7::s7()
{
    PlcPeer peer;
    e2eRunValueRow(peer, 4);
}

void tst_E2eS7::plcThatStopsAnsweringLetsTheProgramQuit_data()
{
    QTest::addColumn<bool>("cutAnswer");
    QTest::addRow("writes never answered") << false;
    // 512 and then 1,024 bytes of a 4,000-byte data unit, then silence on a
    // link left open (closed after 30 s only to end a stuck program).
    QTest::addRow("answer cut off mid-unit") << true;
}

void tst_E2eS7::plcThatStopsAnsweringLetsTheProgramQuit()
{
    QFETCH(bool, cutAnswer);

    // Each unanswered write holds the program for the 1500 ms receive time-out;
    // with values every 250 ms a program that kept trying every value would
    // have a backlog of tens of seconds by the time it is asked to quit.
    PlcStandIn mute("127.0.0.1", PlcStandIn::Writes::Unanswered);
    TricklingPlc cut(0, std::chrono::milliseconds(200),
                     {TricklingPlc::unitStart(4000, 512), TricklingPlc::Bytes(1024, 0x00)}, std::chrono::seconds(30));
    quint16 port = 0;
    if (cutAnswer) {
        QVERIFY(cut.start());
        port = cut.port();
    } else {
        QCOMPARE(mute.start(), 0);
        port = mute.port();
    }
    const auto linked = [&] { return cutAnswer ? cut.connectionsAccepted() : mute.clientCount(); };
    E2eGateway gateway;
    QVERIFY(gateway.isValid());
    gateway.settings.insert(QStringLiteral("destination"), 4);
    addS7Settings(gateway);
    QVERIFY2(gateway.start(throughPortShim(port)), qPrintable(gateway.error));

    E2eCompanion companion;
    QVERIFY2(companion.connectTo(gateway.tcpPort()), qPrintable(gateway.output()));
    QTRY_VERIFY_WITH_TIMEOUT(linked() > 0, 15000);

    QElapsedTimer feeding;
    feeding.start();
    int sent = 0;
    while (feeding.elapsed() < 8000) {
        QVERIFY(companion.sendFrames({{QByteArray::number(++sent), true}}));
        QTest::qWait(250);
    }
    QVERIFY(cutAnswer ? cut.piecesSent() > 0 : mute.unansweredWrites() > 0);

    QElapsedTimer quitting;
    quitting.start();
    QVERIFY2(gateway.quit(10000), qPrintable(gateway.error + QLatin1Char('\n') + gateway.output()));
    QVERIFY2(quitting.elapsed() < 2000, qPrintable(QString::number(quitting.elapsed())));
}

QTEST_GUILESS_MAIN(tst_E2eS7)
#include "tst_e2e_s7.moc"
