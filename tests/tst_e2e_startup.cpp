// The built program's start as a user meets it: without a display, when a
// developer runs the tests by hand beside the user's own session bus, and on a
// desktop with or without a system tray.
#include "e2egateway.h"
#include "testxserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QLocalServer>
#include <QLockFile>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class tst_E2eStartup : public QObject
{
    Q_OBJECT

private slots:
    void noDisplayEndsWithOneLine_data();
    void noDisplayEndsWithOneLine();
    void platformArgument_data();
    void platformArgument();
    void userSessionBusIsNeverUsed();
    void windowFollowsTheTray_data();
    void windowFollowsTheTray();
    void otherUsersFilesCostNothing_data();
    void otherUsersFilesCostNothing();
    void waitForEarlierStartIsSaid();
};

namespace {

const QString lockName = QStringLiteral("MorvProductionTandrel_IPC.lock");
const QString socketName = QStringLiteral("MorvProductionTandrel_IPC");
// How long a start waits at most for an earlier one's lock.
constexpr int startLockTimeoutMs = 10000;

// The wait line a start writes on stderr while another start holds its lock.
bool saysItWaits(const QString &output)
{
    return output.contains(QLatin1String("tandrel: Start-up: "));
}

} // namespace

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

void tst_E2eStartup::platformArgument_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<bool>("waylandSession");

    // The forms Qt itself reads: the name is the next argument.
    QTest::addRow("-platform offscreen") << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen")}
                                         << true << false;
    QTest::addRow("--platform offscreen") << QStringList{QStringLiteral("--platform"), QStringLiteral("offscreen")}
                                          << true << false;
    // Qt knows no "=" form, and no name names no platform: the check still stops these.
    QTest::addRow("-platform=offscreen") << QStringList{QStringLiteral("-platform=offscreen")} << false
                                         << false;
    QTest::addRow("-platform without a name") << QStringList{QStringLiteral("-platform")} << false << false;
    QTest::addRow("-platform with an empty name") << QStringList{QStringLiteral("-platform"), QString()}
                                                  << false << false;
    QTest::addRow("the value of -platformtheme")
        << QStringList{QStringLiteral("-platformtheme"), QStringLiteral("-platform"), QStringLiteral("x")}
        << false << false;
    // Qt's other options read while it picks the platform take the next
    // argument as their value too; here that is "-platform" of "-platform offscreen".
    const auto before = [](const char *option) {
        return QStringList{QString::fromLatin1(option), QStringLiteral("-platform"),
                           QStringLiteral("offscreen")};
    };
    for (const char *option : {"-platformpluginpath", "-qwindowtitle", "--qwindowgeometry", "-qwindowicon"})
        QTest::addRow("the value of %s", option) << before(option) << false << false;
    // X11's spellings of the same count only while the platform is still xcb.
    for (const char *option : {"-title", "-geometry", "-icon"})
        QTest::addRow("the value of %s on X11", option) << before(option) << false << false;
    QTest::addRow("-title in a Wayland session") << before("-title") << true << true;
    QTest::addRow("-title after an empty -platform")
        << QStringList{QStringLiteral("-platform"), QString()} + before("-title") << true << false;
}

void tst_E2eStartup::platformArgument()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, starts);
    QFETCH(bool, waylandSession);

    E2eGateway gateway;
    gateway.headless = false;
    gateway.arguments = arguments;
    // Qt puts Wayland before xcb in a Wayland session, even without a display.
    gateway.environmentOverrides.insert(QStringLiteral("XDG_SESSION_TYPE"),
                                        waylandSession ? QStringLiteral("wayland") : QString());
    QVERIFY2(gateway.start(), qPrintable(gateway.error));
    if (!starts) {
        QCOMPARE(gateway.waitForExit(), 1);
        QVERIFY2(gateway.output().startsWith(QLatin1String("tandrel: no display")), qPrintable(gateway.output()));
        return;
    }
    E2eCompanion companion;
    QVERIFY2(companion.connectTo(gateway.tcpPort()), qPrintable(gateway.output()));
    QVERIFY2(gateway.quit(), qPrintable(gateway.error + QLatin1Char('\n') + gateway.output()));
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

void tst_E2eStartup::otherUsersFilesCostNothing_data()
{
    QTest::addColumn<QString>("left");

    QTest::addRow("stale lock") << QStringLiteral("stale lock");
    QTest::addRow("lock of a start that runs") << QStringLiteral("held lock");
    QTest::addRow("socket of an instance that runs") << QStringLiteral("socket");
}

// What another user leaves in the shared temporary folder under the names
// this program uses: neither holds up a start nor catches its second start.
void tst_E2eStartup::otherUsersFilesCostNothing()
{
    QFETCH(QString, left);

    E2eGateway gateway;
    QVERIFY(gateway.isValid());
    QDir().mkpath(gateway.tempFolder());
    const QString shared = gateway.tempFolder();
    const bool root = ::geteuid() == 0;

    QLockFile held(QDir(shared).filePath(lockName));
    QLocalServer foreign;
    if (left == QLatin1String("stale lock")) {
        // Its process is gone, and this user may not remove it: as root it
        // belongs to another user in a sticky folder, as the shared one is
        // (root may still take it over); otherwise the folder is closed to us.
        QFile lock(QDir(shared).filePath(lockName));
        QByteArray info;
        {
            QLockFile model(lock.fileName());
            QVERIFY(model.tryLock(0));
            QVERIFY(lock.open(QIODevice::ReadOnly));
            info = lock.readAll();
            lock.close();
        }
        // The same lock, left by a process that no longer runs.
        info = "2147483646" + info.mid(info.indexOf('\n'));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        QCOMPARE(lock.write(info), info.size());
        lock.close();
        if (root) {
            QCOMPARE(::chown(QFile::encodeName(lock.fileName()).constData(), 65534, 65534), 0);
            QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
        } else {
            QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 0555), 0);
        }
    } else if (left == QLatin1String("held lock")) {
        QVERIFY(held.tryLock(0));
        if (root)
            QCOMPARE(::chown(QFile::encodeName(held.fileName()).constData(), 65534, 65534), 0);
    } else {
        QVERIFY(foreign.listen(QDir(shared).filePath(socketName)));
    }
    const auto reopen = qScopeGuard([&] { ::chmod(QFile::encodeName(shared).constData(), 0700); });

    QElapsedTimer clock;
    clock.start();
    QVERIFY2(gateway.start(), qPrintable(gateway.error));
    E2eCompanion companion;
    // A start held up by the lock would open its port only after the lock's timeout.
    QVERIFY2(companion.connectTo(gateway.tcpPort(), startLockTimeoutMs), qPrintable(gateway.output()));
    QVERIFY2(clock.elapsed() < startLockTimeoutMs, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(!saysItWaits(gateway.output()), qPrintable(gateway.output()));

    // The same user's second start still finds this instance, and nothing else.
    QCOMPARE(gateway.startSecond(), 0);
    QVERIFY(!foreign.hasPendingConnections());
    QVERIFY2(gateway.isRunning(), qPrintable(gateway.output()));
    QVERIFY2(gateway.quit(), qPrintable(gateway.error + QLatin1Char('\n') + gateway.output()));
}

// A start that has to wait for an earlier one says so at once, with the lock it waits for.
void tst_E2eStartup::waitForEarlierStartIsSaid()
{
    E2eGateway gateway;
    QVERIFY(gateway.isValid());
    QVERIFY(QDir().mkpath(gateway.runtimeFolder()));
    QLockFile earlier(QDir(gateway.runtimeFolder()).filePath(lockName));
    QVERIFY(earlier.tryLock(0));

    QVERIFY2(gateway.start(), qPrintable(gateway.error));
    const QString line = QStringLiteral("tandrel: Start-up: another start (process %1) holds %2; waiting up to 10 s "
                                        "for it to open its single-instance server.\n")
                             .arg(QCoreApplication::applicationPid())
                             .arg(earlier.fileName());
    QTRY_VERIFY2_WITH_TIMEOUT(gateway.output().contains(line), qPrintable(gateway.output()), 8000);

    // The earlier start is done: this one goes on at once.
    earlier.unlock();
    E2eCompanion companion;
    QVERIFY2(companion.connectTo(gateway.tcpPort()), qPrintable(gateway.output()));
    QCOMPARE(gateway.output().count(QLatin1String("tandrel: Start-up: ")), 1);
    QVERIFY2(gateway.quit(), qPrintable(gateway.error + QLatin1Char('\n') + gateway.output()));
}

QTEST_GUILESS_MAIN(tst_E2eStartup)
#include "tst_e2e_startup.moc"
