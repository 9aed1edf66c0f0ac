// A listen that fails for lack of rights on a port below 1024 says what to do.
#include "asnobody.h"
#include "listenrights.h"
#include "modbusslave.h"
#include "opcuaserver.h"
#include "restapi.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QTcpServer>
#include <QtTest>

#include <unistd.h>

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

// A listen on a port below 1024 by one of the endpoints, as this process
// meets it: whether the system refuses such a port here at all, and what the
// endpoint returned and logged.
struct Attempt
{
    bool refused = false;
    bool started = false;
    QStringList lines;
};

QDataStream &operator<<(QDataStream &out, const Attempt &attempt)
{
    return out << attempt.refused << attempt.started << attempt.lines;
}

QDataStream &operator>>(QDataStream &in, Attempt &attempt)
{
    return in >> attempt.refused >> attempt.started >> attempt.lines;
}

// Runs in a child without an event loop: the endpoints listen and log at once.
Attempt listenOn(quint16 port, const QString &failure)
{
    Attempt attempt;
    // Asked of the system itself, not of the code under test.
    QTcpServer probe;
    attempt.refused = !probe.listen(QHostAddress::LocalHost, port)
        && probe.serverError() == QAbstractSocket::SocketAccessError;
    probe.close();
    if (!attempt.refused)
        return attempt;

    const auto record = [&attempt](const QString &line) { attempt.lines << line; };
    if (failure.startsWith(QLatin1String("Modbus"))) {
        ModbusSlave slave;
        QObject::connect(&slave, &ModbusSlave::logMessage, record);
        ModbusConfig config;
        config.tcpPort = port;
        attempt.started = slave.start(config);
    } else if (failure.startsWith(QLatin1String("OPC UA"))) {
        OpcUaServer server;
        QObject::connect(&server, &OpcUaServer::logMessage, record);
        OpcUaConfig config;
        config.enabled = true;
        config.port = port;
        attempt.started = server.configure(config);
    } else {
        RestApi api;
        QObject::connect(&api, &RestApi::logMessage, record);
        RestConfig config;
        config.enabled = true;
        config.port = port;
        attempt.started = api.configure(config);
    }
    return attempt;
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
    QTest::addRow("path ending in a newline")
        << 80 << 1024 << false << QStringLiteral("/opt/tandrel\n")
        << expectedHint("1024", QStringLiteral("'/opt/tandrel\n'"));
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

    // Taken before any fork, so that a child names the same program.
    const QString hint = expectedHint("1024", QCoreApplication::applicationFilePath());
    Attempt attempt;
    if (::geteuid() == 0) {
        // Root may listen anywhere; CI runs as root, so a child that has
        // given root up meets the refusal in its place. Only a root that
        // cannot be anyone else skips; a drop that fails anywhere else fails.
        QString why;
        if (!canBecomeNobody(&why))
            QSKIP(qPrintable(why));
        QByteArray bytes;
        const bool ran = runAsNobody(
            [&] {
                QByteArray out;
                QDataStream stream(&out, QIODevice::WriteOnly);
                stream << listenOn(quint16(port), failure);
                return out;
            },
            &bytes, &why);
        QVERIFY2(ran, qPrintable(why));
        QDataStream stream(bytes);
        stream >> attempt;
    } else {
        attempt = listenOn(quint16(port), failure);
    }
    if (!attempt.refused)
        QSKIP("needs a system that keeps normal users off ports below 1024 (this one lets them listen there)");

    QVERIFY(!attempt.started);
    QCOMPARE(attempt.lines.size(), 1);
    QVERIFY2(attempt.lines.first().startsWith(failure), qPrintable(attempt.lines.first()));
    QVERIFY2(attempt.lines.first().endsWith(hint), qPrintable(attempt.lines.first()));
}

QTEST_GUILESS_MAIN(TestListenRights)
#include "tst_listenrights.moc"
