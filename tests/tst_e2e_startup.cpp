// The built program's start as a user meets it: without a display, when a
// developer runs the tests by hand beside the user's own session bus, and on a
// desktop with or without a system tray.
#include "asnobody.h"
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

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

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
    void socketFolderWithoutRuntimeFolder_data();
    void socketFolderWithoutRuntimeFolder();
    void socketFolderUnderGroupUmask_data();
    void socketFolderUnderGroupUmask();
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

// The user that root's stand-ins for another user run as.
constexpr uid_t nobody = 65534;

// Another user made the program's own folder in the shared temporary folder
// first: as root a folder of nobody's; a normal user cannot give a folder
// away (nor a root that cannot become nobody), so there a link takes its name.
bool takeOwnFolderFirst(const QString &shared)
{
    const QString own = QDir(shared).filePath(QStringLiteral("MorvProductionTandrel-%1").arg(::geteuid()));
    if (QString why; !canBecomeNobody(&why))
        return QFile::link(shared, own);
    return QDir().mkdir(own) && ::chown(QFile::encodeName(own).constData(), nobody, nobody) == 0;
}

// The entries under the program's names in a folder, with their inodes: a
// file the program made or took over shows as a new entry or a new inode.
QMap<QString, quint64> programNames(const QString &folder)
{
    QMap<QString, quint64> names;
    const QStringList entries = QDir(folder).entryList({QStringLiteral("MorvProductionTandrel*")},
                                                       QDir::AllEntries | QDir::System | QDir::Hidden);
    for (const QString &entry : entries) {
        struct stat info = {};
        if (::lstat(QFile::encodeName(QDir(folder).filePath(entry)).constData(), &info) == 0)
            names.insert(entry, quint64(info.st_ino));
    }
    return names;
}

// A local server that another user runs, in a child process: it binds the
// path, opens the socket file to everyone and, as root, becomes nobody before
// it listens, so that a client reading the server's credentials finds nobody.
// A normal user (or a root that cannot become nobody) cannot switch users; the
// child then stands in for the other user under this one's. What clients send comes back through a pipe, with a
// '+' for each connection.
class ForeignServer
{
public:
    ForeignServer() = default;
    ForeignServer(const ForeignServer &) = delete;
    ForeignServer &operator=(const ForeignServer &) = delete;
    ~ForeignServer()
    {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        if (fromChild >= 0)
            ::close(fromChild);
    }

    bool listen(const QString &path)
    {
        const QByteArray native = QFile::encodeName(path);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (size_t(native.size()) >= sizeof(address.sun_path))
            return false;
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        int ends[2];
        if (::pipe(ends) != 0)
            return false;
        QString why;
        const bool switchUser = canBecomeNobody(&why);
        child = ::fork();
        if (child < 0)
            return false;
        if (child == 0) {
            // Only async-signal-safe calls in the child of a threaded process.
            ::close(ends[0]);
            const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (server < 0 || ::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
                || ::chmod(address.sun_path, 0777) != 0)
                ::_exit(1);
            if (switchUser
                && (::chown(address.sun_path, nobody, nobody) != 0 || ::setgroups(0, nullptr) != 0
                    || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
                ::_exit(1);
            // The credentials a client reads are the ones at listen().
            if (::listen(server, 8) != 0 || ::write(ends[1], "R", 1) != 1)
                ::_exit(1);
            for (;;) {
                const int client = ::accept(server, nullptr, nullptr);
                if (client < 0)
                    continue;
                if (::write(ends[1], "+", 1) != 1)
                    ::_exit(1);
                char buffer[256];
                ssize_t got = 0;
                while ((got = ::read(client, buffer, sizeof buffer)) > 0) {
                    if (::write(ends[1], buffer, size_t(got)) != got)
                        ::_exit(1);
                }
                ::close(client);
            }
        }
        ::close(ends[1]);
        fromChild = ends[0];
        pollfd ready = {fromChild, POLLIN, 0};
        char mark = 0;
        if (::poll(&ready, 1, 5000) != 1 || ::read(fromChild, &mark, 1) != 1 || mark != 'R')
            return false;
        return ::fcntl(fromChild, F_SETFL, O_NONBLOCK) == 0;
    }

    // What clients sent so far, with a '+' for each connection.
    QByteArray heard()
    {
        char buffer[256];
        ssize_t got = 0;
        while (fromChild >= 0 && (got = ::read(fromChild, buffer, sizeof buffer)) > 0)
            reports.append(buffer, got);
        return reports;
    }

private:
    pid_t child = -1;
    int fromChild = -1;
    QByteArray reports;
};

// The users besides this one in a group: those it lists, and those whose
// primary group it is.
QStringList otherMembers(gid_t gid)
{
    const uid_t self = ::geteuid();
    const passwd *user = ::getpwuid(self);
    const QByteArray name = user ? QByteArray(user->pw_name) : QByteArray();
    QStringList others;
    if (const group *entry = ::getgrgid(gid)) {
        for (char **member = entry->gr_mem; *member; ++member) {
            if (name != *member)
                others << QString::fromLocal8Bit(*member);
        }
    }
    ::setpwent();
    while (const passwd *other = ::getpwent()) {
        if (other->pw_gid == gid && other->pw_uid != self)
            others << QString::fromLocal8Bit(other->pw_name);
    }
    ::endpwent();
    return others;
}

// The user's private group: primary, named after the user, no one else in it.
bool privateGroup(gid_t *gid, QString *why)
{
    const passwd *user = ::getpwuid(::geteuid());
    if (!user) {
        *why = QStringLiteral("this user has no entry in the user database");
        return false;
    }
    const QByteArray name(user->pw_name);
    *gid = user->pw_gid;
    const group *entry = ::getgrgid(*gid);
    if (!entry || name != entry->gr_name || !otherMembers(*gid).isEmpty()) {
        *why = QStringLiteral("the primary group of %1 is no private group of its own here")
                   .arg(QString::fromLocal8Bit(name));
        return false;
    }
    return true;
}

// A group this user may give a folder to that someone else is in too: as
// root, nobody's group; otherwise one of the user's own groups.
bool sharedGroup(gid_t *gid, QString *why)
{
    QList<gid_t> candidates;
    if (canBecomeNobody(why)) {
        if (const passwd *nobodyEntry = ::getpwnam("nobody"))
            candidates << nobodyEntry->pw_gid;
    } else if (::geteuid() != 0) {
        gid_t groups[256];
        const int count = ::getgroups(256, groups);
        for (int i = 0; i < count; ++i)
            candidates << groups[i];
    }
    for (const gid_t candidate : std::as_const(candidates)) {
        if (!otherMembers(candidate).isEmpty()) {
            *gid = candidate;
            return true;
        }
    }
    *why = QStringLiteral("this user is in no group that another user is in too");
    return false;
}

// A start that found no folder of its own for the socket says so once, with
// the folders it tried, and runs; it ends cleanly.
void checkRunsWithoutSingleInstance(E2eGateway &gateway, const QString &shared, const QString &cacheFolder)
{
    const QString line
        = QStringLiteral("tandrel: Start-up: no folder of this user's own can hold the single-instance socket "
                         "(tried %1/MorvProductionTandrel-%2, %3); starting without the single-instance check.\n")
              .arg(shared)
              .arg(::geteuid())
              .arg(cacheFolder);
    QCOMPARE(gateway.output().count(line), 1);
    QVERIFY2(gateway.isRunning(), qPrintable(gateway.output()));
    QVERIFY2(gateway.quit(), qPrintable(gateway.error + QLatin1Char('\n') + gateway.output()));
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
    // Without XDG_RUNTIME_DIR, and with the program's own folder in the shared
    // temporary folder made first by the other user.
    QTest::addColumn<bool>("ownFolderTaken");

    QTest::addRow("stale lock") << QStringLiteral("stale lock") << false;
    QTest::addRow("lock of a start that runs") << QStringLiteral("held lock") << false;
    QTest::addRow("socket of an instance that runs") << QStringLiteral("socket") << false;
    QTest::addRow("stale lock, own folder taken") << QStringLiteral("stale lock") << true;
    QTest::addRow("lock of a start that runs, own folder taken") << QStringLiteral("held lock") << true;
    QTest::addRow("socket of an instance that runs, own folder taken") << QStringLiteral("socket") << true;
    // Where the program's own socket should be: its start must not hand over to it.
    QTest::addRow("socket at the program's own path") << QStringLiteral("own socket") << false;
}

// What another user leaves in the shared temporary folder under the names
// this program uses: neither holds up a start nor catches its second start.
void tst_E2eStartup::otherUsersFilesCostNothing()
{
    QFETCH(QString, left);
    QFETCH(bool, ownFolderTaken);

    const bool root = ::geteuid() == 0;
    // Root stands in for the other user as nobody where the machine has one.
    QString why;
    const bool otherUser = canBecomeNobody(&why);
    if (left == QLatin1String("own socket") && !otherUser)
        QSKIP(qPrintable(QStringLiteral("serves a socket as another user: ") + why));
    // Root passes a folder closed to it, so only another user's lock stays.
    if (left == QLatin1String("stale lock") && root && !otherUser)
        QSKIP(qPrintable(QStringLiteral("leaves a lock that root may not remove: ") + why));
    E2eGateway gateway;
    QVERIFY(gateway.isValid());
    QDir().mkpath(gateway.tempFolder());
    const QString shared = gateway.tempFolder();

    if (ownFolderTaken) {
        gateway.environmentOverrides.insert(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral(""));
        QVERIFY(takeOwnFolderFirst(shared));
    }
    // As on a real system the shared folder is open to all, and sticky.
    if (root)
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);

    QLockFile held(QDir(shared).filePath(lockName));
    ForeignServer foreign;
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
        if (otherUser)
            QCOMPARE(::chown(QFile::encodeName(lock.fileName()).constData(), nobody, nobody), 0);
        else
            QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 0555), 0);
    } else if (left == QLatin1String("held lock")) {
        QVERIFY(held.tryLock(0));
        if (otherUser)
            QCOMPARE(::chown(QFile::encodeName(held.fileName()).constData(), nobody, nobody), 0);
    } else if (left == QLatin1String("socket")) {
        QVERIFY(foreign.listen(QDir(shared).filePath(socketName)));
    } else {
        QVERIFY(QDir().mkpath(gateway.runtimeFolder()));
        QVERIFY(foreign.listen(QDir(gateway.runtimeFolder()).filePath(socketName)));
    }
    const auto reopen = qScopeGuard([&] { ::chmod(QFile::encodeName(shared).constData(), 0700); });
    const QMap<QString, quint64> leftThere = programNames(shared);

    QElapsedTimer clock;
    clock.start();
    QVERIFY2(gateway.start(), qPrintable(gateway.error));
    E2eCompanion companion;
    // A start held up by the lock would open its port only after the lock's timeout.
    QVERIFY2(companion.connectTo(gateway.tcpPort(), startLockTimeoutMs), qPrintable(gateway.output()));
    QVERIFY2(clock.elapsed() < startLockTimeoutMs, qPrintable(QString::number(clock.elapsed())));

    if (left == QLatin1String("own socket")) {
        // The start looks who serves it, and says why it does not hand over.
        const QString refused = QStringLiteral("tandrel: Start-up: not handing over to %1: it is served by user %2, "
                                               "not by this user; starting here instead.\n")
                                    .arg(QDir(gateway.runtimeFolder()).filePath(socketName))
                                    .arg(nobody);
        QVERIFY2(gateway.output().contains(refused), qPrintable(gateway.output()));
        QVERIFY2(!foreign.heard().contains("SHOW"), foreign.heard().constData());
    } else {
        QVERIFY2(!saysItWaits(gateway.output()), qPrintable(gateway.output()));
    }
    // Nothing of the program's own went into the shared folder.
    QCOMPARE(programNames(shared), leftThere);

    // The same user's second start still finds this instance, and nothing else.
    QCOMPARE(gateway.startSecond(), 0);
    if (left != QLatin1String("own socket"))
        QVERIFY2(foreign.heard().isEmpty(), foreign.heard().constData());
    QVERIFY2(!foreign.heard().contains("SHOW"), foreign.heard().constData());
    QVERIFY2(gateway.isRunning(), qPrintable(gateway.output()));
    QVERIFY2(gateway.quit(), qPrintable(gateway.error + QLatin1Char('\n') + gateway.output()));
}

void tst_E2eStartup::socketFolderWithoutRuntimeFolder_data()
{
    // Whether another user made the program's own folder in the shared temporary folder first.
    QTest::addColumn<bool>("ownFolderTaken");
    // What XDG_CACHE_HOME is: the test's cache folder ("as made"), one too
    // deep for a socket's path, or one that other users may write to.
    QTest::addColumn<QString>("cache");
    // Where the socket goes, under the test's folder; empty for nowhere.
    QTest::addColumn<QString>("socketFolder");

    const QString asMade = QStringLiteral("as made");
    QTest::addRow("own folder in the temporary folder")
        << false << asMade << QStringLiteral("tmp/MorvProductionTandrel-%1").arg(::geteuid());
    QTest::addRow("own folder taken") << true << asMade << QStringLiteral("cache/MorvProduction/Tandrel");
    QTest::addRow("own folder taken, cache too deep") << true << QStringLiteral("too deep") << QString();
    QTest::addRow("own folder taken, cache open to others") << true << QStringLiteral("open to others") << QString();
}

// Without XDG_RUNTIME_DIR (a session no login manager started, a shell after
// su) the socket goes to a folder of the user's own, and the start is quiet
// about the variable; with no such folder the program runs without the
// single-instance check, and says so.
void tst_E2eStartup::socketFolderWithoutRuntimeFolder()
{
    QFETCH(bool, ownFolderTaken);
    QFETCH(QString, cache);
    QFETCH(QString, socketFolder);

    E2eGateway gateway;
    QVERIFY(gateway.isValid());
    const QString shared = gateway.tempFolder();
    QVERIFY(QDir().mkpath(shared));
    gateway.environmentOverrides.insert(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral(""));
    if (ownFolderTaken)
        QVERIFY(takeOwnFolderFirst(shared));
    QString cacheHome = gateway.cacheFolder();
    QVERIFY(QDir().mkpath(cacheHome));
    if (cache == QLatin1String("too deep")) {
        cacheHome += QLatin1Char('/') + QString(100, QLatin1Char('c'));
        gateway.environmentOverrides.insert(QStringLiteral("XDG_CACHE_HOME"), cacheHome);
    } else if (cache == QLatin1String("open to others")) {
        QCOMPARE(::chmod(QFile::encodeName(cacheHome).constData(), 0777), 0);
    }
    const QMap<QString, quint64> leftThere = programNames(shared);

    QVERIFY2(gateway.start(), qPrintable(gateway.error));
    E2eCompanion companion;
    QVERIFY2(companion.connectTo(gateway.tcpPort()), qPrintable(gateway.output()));
    QVERIFY2(!gateway.output().contains(QLatin1String("XDG_RUNTIME_DIR")), qPrintable(gateway.output()));
    // Where its own folder there is taken, the program adds nothing to the shared folder.
    if (ownFolderTaken)
        QCOMPARE(programNames(shared), leftThere);

    if (socketFolder.isEmpty()) {
        checkRunsWithoutSingleInstance(gateway, shared, cacheHome + QStringLiteral("/MorvProduction/Tandrel"));
        return;
    }
    const QString folder = QFileInfo(shared).path() + QLatin1Char('/') + socketFolder;
    struct stat info = {};
    QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
    QCOMPARE(::lstat(QFile::encodeName(QDir(folder).filePath(socketName)).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));

    QCOMPARE(gateway.startSecond(), 0);
    QVERIFY2(gateway.isRunning(), qPrintable(gateway.output()));
    QVERIFY2(gateway.quit(), qPrintable(gateway.error + QLatin1Char('\n') + gateway.output()));
}

void tst_E2eStartup::socketFolderUnderGroupUmask_data()
{
    // ~/.cache before the start: none yet, or made earlier by another program
    // under the same umask, writable by a group.
    QTest::addColumn<QString>("cacheGroup");
    QTest::addColumn<bool>("used");

    QTest::addRow("fresh home") << QString() << true;
    QTest::addRow("~/.cache 0775, the user's private group") << QStringLiteral("private") << true;
    QTest::addRow("~/.cache 0775, a group with another member") << QStringLiteral("shared") << false;
}

// Under umask 002, the normal users' default where each has a private group
// (Ubuntu, Fedora), without XDG_RUNTIME_DIR and XDG_CACHE_HOME, and with the
// program's folder in the shared temporary folder taken: the socket goes to
// ~/.cache/MorvProduction/Tandrel. A folder that only the user's private group
// may also write is the user's alone; one that another user's group may write
// is not.
void tst_E2eStartup::socketFolderUnderGroupUmask()
{
    QFETCH(QString, cacheGroup);
    QFETCH(bool, used);

    QString why;
    gid_t ownGroup = 0;
    if (!privateGroup(&ownGroup, &why))
        QSKIP(qPrintable(why));
    gid_t cacheGid = ownGroup;
    if (cacheGroup == QLatin1String("shared") && !sharedGroup(&cacheGid, &why))
        QSKIP(qPrintable(why));

    const mode_t savedMask = ::umask(002);
    const auto restoreMask = qScopeGuard([savedMask] { ::umask(savedMask); });
    E2eGateway gateway;
    QVERIFY(gateway.isValid());
    const QString shared = gateway.tempFolder();
    QVERIFY(QDir().mkpath(shared));
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    QVERIFY(takeOwnFolderFirst(shared));
    gateway.unsetVariables << QStringLiteral("XDG_RUNTIME_DIR") << QStringLiteral("XDG_CACHE_HOME");
    // Made as the user's own home would be under this umask: 0775.
    QVERIFY(QDir().mkpath(gateway.homeFolder()));
    const QString cache = gateway.homeFolder() + QStringLiteral("/.cache");
    if (!cacheGroup.isEmpty()) {
        QVERIFY(QDir().mkdir(cache));
        const QByteArray native = QFile::encodeName(cache);
        QCOMPARE(::chown(native.constData(), uid_t(-1), cacheGid), 0);
        QCOMPARE(::chmod(native.constData(), 0775), 0);
    }

    QVERIFY2(gateway.start(), qPrintable(gateway.error));
    E2eCompanion companion;
    QVERIFY2(companion.connectTo(gateway.tcpPort()), qPrintable(gateway.output()));
    const QString folder = cache + QStringLiteral("/MorvProduction/Tandrel");
    if (!used) {
        checkRunsWithoutSingleInstance(gateway, shared, folder);
        return;
    }
    // What the program made on the way is closed to everyone else, whatever
    // the umask; a folder that was there keeps its mode.
    const QList<QPair<QString, mode_t>> modes{
        {cache, cacheGroup.isEmpty() ? mode_t(0700) : mode_t(0775)},
        {cache + QStringLiteral("/MorvProduction"), mode_t(0700)},
        {folder, mode_t(0700)},
    };
    for (const auto &[path, mode] : modes) {
        struct stat info = {};
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
        QVERIFY2((info.st_mode & 07777) == mode,
                 qPrintable(QStringLiteral("%1: %2").arg(path).arg(info.st_mode & 07777, 0, 8)));
    }
    struct stat info = {};
    QCOMPARE(::lstat(QFile::encodeName(QDir(folder).filePath(socketName)).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));

    QCOMPARE(gateway.startSecond(), 0);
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
