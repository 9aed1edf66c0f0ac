// A listen that fails for lack of rights on a port below 1024 says what to do.
#include "listenrights.h"
#include "modbusslave.h"
#include "opcuaserver.h"
#include "restapi.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

class TestListenRights : public QObject
{
    Q_OBJECT

private slots:
    void hint_data();
    void hint();
    void failedListenCarriesHint_data();
    void failedListenCarriesHint();
};

namespace {

QString expectedHint(const char *first, const QString &program)
{
    return QStringLiteral(" - only root may listen on ports below %1: choose a port of %1 or above, or give the "
                          "program the capability (sudo setcap cap_net_bind_service=+ep %2)")
        .arg(QLatin1String(first), program);
}

} // namespace

void TestListenRights::hint_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("firstUnprivileged");
    QTest::addColumn<bool>("mayBindAnyPort");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("expected");

    const QString program = QStringLiteral("/home/ann/tandrel/build/app/tandrel");
    QTest::addRow("Modbus default as a normal user") << 502 << 1024 << false << program
                                                     << expectedHint("1024", program);
    QTest::addRow("highest protected port") << 1023 << 1024 << false << program << expectedHint("1024", program);
    QTest::addRow("first free port") << 1024 << 1024 << false << program << QString();
    QTest::addRow("any free port") << 0 << 1024 << false << program << QString();
    QTest::addRow("root or the capability") << 502 << 1024 << true << program << QString();
    QTest::addRow("system lets everyone bind") << 502 << 0 << false << program << QString();
    QTest::addRow("lowered limit, port above it") << 502 << 500 << false << program << QString();
    QTest::addRow("lowered limit, port below it") << 80 << 500 << false << program << expectedHint("500", program);
    QTest::addRow("path a shell would split")
        << 80 << 1024 << false << QStringLiteral("/opt/my tools/it's/tandrel")
        << expectedHint("1024", QStringLiteral("'/opt/my tools/it'\\''s/tandrel'"));
}

void TestListenRights::hint()
{
    QFETCH(int, port);
    QFETCH(int, firstUnprivileged);
    QFETCH(bool, mayBindAnyPort);
    QFETCH(QString, program);
    QFETCH(QString, expected);

    QCOMPARE(ListenRights::hint(quint16(port), quint16(firstUnprivileged), mayBindAnyPort, program), expected);
}

void TestListenRights::failedListenCarriesHint_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("failure");

    // The endpoints' own failure lines, unchanged, come first.
    QTest::addRow("Modbus TCP") << 502 << QStringLiteral("Modbus: failed to open TCP port 502 (The address is protected)");
    QTest::addRow("OPC UA") << 484 << QStringLiteral("OPC UA: failed to start on port 484 (");
    QTest::addRow("REST") << 80 << QStringLiteral("REST: failed to listen on port 80 (The address is protected)");
}

void TestListenRights::failedListenCarriesHint()
{
    QFETCH(int, port);
    QFETCH(QString, failure);

    // Asked of the system itself, not of the code under test.
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, quint16(port)) || probe.serverError() != QAbstractSocket::SocketAccessError)
        QSKIP("needs a normal user on a system where ports below 1024 are protected (root may listen there)");
    probe.close();

    const QString hint = expectedHint("1024", QCoreApplication::applicationFilePath());
    QStringList lines;
    const auto record = [&lines](const QSignalSpy &spy) {
        for (const QList<QVariant> &args : spy)
            lines << args.at(0).toString();
    };
    bool started = true;
    if (failure.startsWith(QLatin1String("Modbus"))) {
        ModbusSlave slave;
        QSignalSpy spy(&slave, &ModbusSlave::logMessage);
        ModbusConfig config;
        config.tcpPort = quint16(port);
        started = slave.start(config);
        record(spy);
    } else if (failure.startsWith(QLatin1String("OPC UA"))) {
        OpcUaServer server;
        QSignalSpy spy(&server, &OpcUaServer::logMessage);
        OpcUaConfig config;
        config.enabled = true;
        config.port = quint16(port);
        started = server.configure(config);
        record(spy);
    } else {
        RestApi api;
        QSignalSpy spy(&api, &RestApi::logMessage);
        RestConfig config;
        config.enabled = true;
        config.port = quint16(port);
        started = api.configure(config);
        record(spy);
    }
    QVERIFY(!started);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(failure), qPrintable(lines.first()));
    QVERIFY2(lines.first().endsWith(hint), qPrintable(lines.first()));
}

QTEST_GUILESS_MAIN(TestListenRights)
#include "tst_listenrights.moc"
