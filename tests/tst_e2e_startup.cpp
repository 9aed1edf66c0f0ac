// The built program's start as a user meets it: without a display, when a
// developer runs the tests by hand beside the user's own session bus, and on a
// desktop with or without a system tray.
#include "e2egateway.h"
#include "testxserver.h"

#include <QHostAddress>
#include <QLocalServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

class tst_E2eStartup : public QObject
{
    Q_OBJECT

private slots:
    void noDisplayEndsWithOneLine_data();
    void noDisplayEndsWithOneLine();
    void userSessionBusIsNeverUsed();
    void windowFollowsTheTray_data();
    void windowFollowsTheTray();
};

void tst_E2eStartup::noDisplayEndsWithOneLine_data()
{
    QTest::addColumn<bool>("emptyVariables");
    QTest::addRow("nothing set") << false;
    // Empty variables name no display and no platform either.
    QTest::addRow("all empty") << true;
}

void tst_E2eStartup::noDisplayEndsWithOneLine()
{
    QFETCH(bool, emptyVariables);
    E2eGateway gateway;
    gateway.headless = false;
    if (emptyVariables) {
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            gateway.environmentOverrides.insert(QString::fromLatin1(name), QString());
    }
    QVERIFY2(gateway.start(), qPrintable(gateway.error));
    QCOMPARE(gateway.waitForExit(), 1);
    const QStringList lines = gateway.output().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QLatin1String("tandrel: no display")), qPrintable(lines.first()));
    QVERIFY2(lines.first().contains(QLatin1String("QT_QPA_PLATFORM=offscreen")), qPrintable(lines.first()));
}

void tst_E2eStartup::userSessionBusIsNeverUsed()
{
    // A developer's session: a bus the program must not reach (it would find
    // the real keyring there) and no throw-away session around the test.
    QTemporaryDir userRuntime;
    QVERIFY(userRuntime.isValid());
    QLocalServer userBus;
    QVERIFY(userBus.listen(userRuntime.filePath(QStringLiteral("bus"))));
    const QByteArray savedBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray savedMarker = qgetenv("TANDREL_IN_SESSION");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(userBus.fullServerName()));
    qunsetenv("TANDREL_IN_SESSION");

    E2eGateway gateway;
    const bool started = gateway.start();
    qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus);
    if (!savedMarker.isNull())
        qputenv("TANDREL_IN_SESSION", savedMarker);
    QVERIFY2(started, qPrintable(gateway.error));

    // The program reads the MQTT password from the credential store before it
    // opens its frame port: once that port answers, any use of the bus is done.
    E2eCompanion companion;
    QVERIFY2(companion.connectTo(gateway.tcpPort()), qPrintable(gateway.output()));
    QVERIFY2(!userBus.waitForNewConnection(0), "the program connected to the user's session bus");
    QVERIFY2(gateway.quit(), qPrintable(gateway.error));
}

void tst_E2eStartup::windowFollowsTheTray_data()
{
    QTest::addColumn<bool>("trayAtStart");
    QTest::addColumn<bool>("trayAtClose");

    QTest::addRow("no tray") << false << false;
    QTest::addRow("tray") << true << true;
    // A shell extension that brings the tray may load after the program.
    QTest::addRow("tray comes up later") << false << true;
}

void tst_E2eStartup::windowFollowsTheTray()
{
    QFETCH(bool, trayAtStart);
    QFETCH(bool, trayAtClose);

    if (!TestXServer::isInstalled())
        QSKIP("needs Xvfb (Debian package xvfb)");
    TestXServer x;
    QVERIFY2(x.start(), qPrintable(x.error));
    if (trayAtStart)
        QVERIFY2(x.showTray(), qPrintable(x.error));

    E2eGateway gateway;
    gateway.headless = false;
    gateway.environmentOverrides.insert(QStringLiteral("DISPLAY"), x.display());
    gateway.environmentOverrides.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The REST server answers from the program's event loop only, so an answer
    // means that the start-up is over.
    gateway.settings.insert(QStringLiteral("destination"), 5);
    const quint16 restPort = gateway.settings.value(QStringLiteral("rest/port")).value<quint16>();
    QVERIFY2(gateway.start(), qPrintable(gateway.error));
    const auto answers = [restPort] {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, restPort);
        return client.waitForConnected(1000) && client.write("GET /value.txt HTTP/1.0\r\n\r\n") > 0
            && client.waitForReadyRead(2000);
    };
    QTRY_VERIFY2_WITH_TIMEOUT(answers(), qPrintable(gateway.output()), 15000);

    const QString title = QStringLiteral("MorvProduction Tan Drel ");
    // With a tray the window waits there for a second start; without one it
    // shows by itself. A second start only ever asks the first to show it.
    if (trayAtStart) {
        QVERIFY2(!x.isViewable(title), "the window showed at start although a tray was there");
        QCOMPARE(gateway.startSecond(), 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(x.isViewable(title), 15000);
    if (!trayAtStart)
        QCOMPARE(gateway.startSecond(), 0);

    if (trayAtClose && !trayAtStart)
        QVERIFY2(x.showTray(), qPrintable(x.error));
    QVERIFY2(x.requestClose(title), qPrintable(x.error));
    if (!trayAtClose) {
        QCOMPARE(gateway.waitForExit(), 0);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!x.isViewable(title), 15000);
    // Still running: the next start finds it and brings the window back.
    QCOMPARE(gateway.startSecond(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(x.isViewable(title), 15000);
    QVERIFY2(gateway.quit(), qPrintable(gateway.error));
}

QTEST_GUILESS_MAIN(tst_E2eStartup)
#include "tst_e2e_startup.moc"
