/*
 * Launches the built program as a child process inside a temporary folder and plays the sender of
 * its frames over TCP. A test adjusts the public fields first, because start() turns them into an
 * ini file, an environment and a command line. connectTo() then retries until the frame port
 * answers, and the send calls write to that socket. Child output gathers in outputBytes for
 * failure messages, and once the program has ended, storedSettings() reads the same ini file back.
 */
#include "e2egateway.h"

#include "testports.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QSettings>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTest>

#include <csignal>
#include <sys/types.h>

QByteArray e2eFrameBytes(const QByteArray &payload, bool goodChecksum)
{
    // Through uchar, a byte such as 0xE9 adds 233 even where plain char is signed and would
    // subtract.
    uint sum = 0;
    for (const char c : payload)
        sum += static_cast<uchar>(c);
    // "12.5" sums to 49 + 50 + 46 + 53 = 198, hex C6, padded to "00C6"; the wrong variant is
    // "00C0". A longer sum keeps its leading digits, so 0x12345 gives "1234".
    QByteArray checksum = QByteArray::number(sum, 16).toUpper();
    if (checksum.size() < 4)
        checksum = checksum.rightJustified(4, '0');
    else
        checksum.truncate(4);
    if (!goodChecksum) {
        // Still four upper-case hex digits, just not the right ones.
        checksum[3] = checksum.at(3) == '0' ? '1' : '0';
    }
    return payload + checksum + QByteArrayLiteral("{ZEQ_MorvRedirect}");
}

E2eGateway::E2eGateway()
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    // This slot runs while an event loop or a QProcess wait call is active; output() and the exit
    // paths read whatever is still buffered.
    QObject::connect(&process, &QProcess::readyRead, [this] { outputBytes += process.readAll(); });
    settings.insert(QStringLiteral("tcpPort"), freeLoopbackPort());
    settings.insert(QStringLiteral("s7/ip"), QStringLiteral("127.0.0.1"));
    settings.insert(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
    // Ports the program would otherwise open on their well-known numbers.
    settings.insert(QStringLiteral("modbusPort"), freeLoopbackPort());
    settings.insert(QStringLiteral("opcua/port"), freeLoopbackPort());
    settings.insert(QStringLiteral("rest/port"), freeLoopbackPort());
}

E2eGateway::~E2eGateway()
{
    // The child has to be gone before the members are destroyed, since root then deletes the
    // folder the program writes to.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QString E2eGateway::settingsPath() const
{
    // Has to stay below the folder that environment() exports as XDG_CONFIG_HOME, or the program
    // would not find these settings.
    return root.filePath(QStringLiteral("config/MorvProduction/Tandrel.conf"));
}

bool E2eGateway::start(const QStringList &wrapper)
{
    // settings is public, so a test may have replaced the constructor's address. A missing or
    // empty one is refused too, before anything is written or launched.
    const QString ip = settings.value(QStringLiteral("s7/ip")).toString().trimmed();
    if (!ip.startsWith(QLatin1String("127."))) {
        error = QStringLiteral("refusing to start with a PLC address off loopback: %1").arg(ip);
        return false;
    }
    QDir().mkpath(root.filePath(QStringLiteral("config/MorvProduction")));
    for (const char *folder : {"tmp", "home", "data", "cache", "state", "runtime"})
        QDir().mkpath(root.filePath(QString::fromLatin1(folder)));
    // Mode 0700, which the XDG rules demand of a runtime folder.
    QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    {
        // The native format on Linux is this ini file.
        QSettings file(settingsPath(), QSettings::IniFormat);
        // On a second start() this drops what the earlier run stored, so the program sees exactly
        // the entries of settings.
        file.clear();
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            file.setValue(it.key(), it.value());
        // Forces the file to disk before the launch and brings write errors into status().
        file.sync();
        if (file.status() != QSettings::NoError) {
            error = QStringLiteral("cannot write %1").arg(settingsPath());
            return false;
        }
    }

    process.setProcessEnvironment(environment());
    const QString program = programPath();
    if (!QFileInfo::exists(program)) {
        error = QStringLiteral("no program at %1 (TANDREL_BUILD_DIR)").arg(program);
        return false;
    }
    outputBytes.clear();
    if (wrapper.isEmpty())
        process.start(program, arguments);
    else
        process.start(wrapper.first(), wrapper.mid(1) << program << arguments);
    // Success means the process was launched, not that it listens yet; connectTo() and
    // waitUntilCatching() wait for later stages.
    if (!process.waitForStarted(10000)) {
        error = process.errorString();
        return false;
    }
    return true;
}

QString E2eGateway::programPath() const
{
    // With the variable unset the path is relative to the current directory, and start() reports
    // it if nothing is there.
    return QDir(qEnvironmentVariable("TANDREL_BUILD_DIR")).filePath(QStringLiteral("app/tandrel"));
}

QProcessEnvironment E2eGateway::environment() const
{
    // Later steps win: the inherited environment, then the private folders and bus, then the
    // overrides, then the removals. A name in both environmentOverrides and unsetVariables ends up
    // absent.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (headless) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
    }
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("TMPDIR"), tempFolder());
    // The single-instance socket and the start-up lock live here; no other run may meet them.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder());
    env.insert(QStringLiteral("HOME"), homeFolder());
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), cacheFolder());
    env.insert(QStringLiteral("XDG_STATE_HOME"), root.filePath(QStringLiteral("state")));
    // Inside scripts/with-session.sh the bus is a throw-away one already;
    // anywhere else it is the user's, with the real keyring.
    const bool privateSession = qEnvironmentVariableIsSet("TANDREL_IN_SESSION")
        && qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
    // The address names a socket that this class does not create, so connecting fails. Merely
    // removing the variable would let a D-Bus library look for a bus by itself.
    if (!privateSession) {
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + root.filePath(QStringLiteral("runtime/no-bus")));
    }
    for (auto it = environmentOverrides.cbegin(); it != environmentOverrides.cend(); ++it)
        env.insert(it.key(), it.value());
    for (const QString &name : unsetVariables)
        env.remove(name);
    return env;
}

int E2eGateway::startSecond()
{
    // Sharing environment() gives both processes the same runtime folder, where they can meet. A
    // second process that stays up for 10 seconds is killed and counts as -1, as does one that
    // fails to launch or crashes.
    QProcess second;
    second.setProcessEnvironment(environment());
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(programPath(), arguments);
    if (!second.waitForFinished(10000)) {
        second.kill();
        second.waitForFinished(5000);
        return -1;
    }
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
}

int E2eGateway::waitForExit(int timeoutMs)
{
    // waitForFinished() returns false for a process that has already ended, so the state is
    // checked first and an early exit still yields its code.
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeoutMs)) {
        error = QStringLiteral("the program did not end within %1 ms").arg(timeoutMs);
        return -1;
    }
    outputBytes += process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool E2eGateway::quit(int timeoutMs)
{
    return quitBy(SIGTERM, timeoutMs);
}

bool E2eGateway::quitBy(int signalNumber, int timeoutMs)
{
    // Also guards the kill() below: without a process, processId() is 0, and kill(0, ...) would
    // signal the test's own process group.
    if (process.state() != QProcess::Running) {
        error = QStringLiteral("the program is not running (exit code %1)").arg(process.exitCode());
        return false;
    }
    ::kill(pid_t(process.processId()), signalNumber);
    if (!process.waitForFinished(timeoutMs)) {
        error = QStringLiteral("the program did not end within %1 ms of signal %2")
                    .arg(timeoutMs)
                    .arg(signalNumber);
        return false;
    }
    outputBytes += process.readAll();
    // A signal the program does not handle ends it as a crash exit, so success shows that its
    // handler ran and led to a normal exit.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        error = QStringLiteral("the program ended with status %1, exit code %2")
                    .arg(int(process.exitStatus()))
                    .arg(process.exitCode());
        return false;
    }
    return true;
}

bool E2eGateway::waitUntilCatching(int signalNumber, int timeoutMs)
{
    // SigCgt in this file is a hexadecimal mask in which signal n has bit n - 1: SIGTERM, 15, is
    // 0x4000. An unreadable file counts as not yet, and polling goes on until the time-out.
    const QString status = QStringLiteral("/proc/%1/status").arg(process.processId());
    const quint64 bit = quint64(1) << (signalNumber - 1);
    const bool caught = QTest::qWaitFor(
        [&] {
            QFile file(status);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            const QList<QByteArray> lines = file.readAll().split('\n');
            for (const QByteArray &line : lines) {
                if (line.startsWith("SigCgt:"))
                    return (line.mid(7).trimmed().toULongLong(nullptr, 16) & bit) != 0;
            }
            return false;
        },
        timeoutMs);
    if (!caught)
        error = QStringLiteral("the program never caught signal %1").arg(signalNumber);
    return caught;
}

QString E2eGateway::output()
{
    outputBytes += process.readAll();
    return QString::fromLocal8Bit(outputBytes);
}

QMap<QString, QString> E2eGateway::storedSettings() const
{
    // Values come back as text, so the port 5000 reads as "5000"; a comparison has to convert its
    // own side with toString() as well.
    QSettings file(settingsPath(), QSettings::IniFormat);
    QMap<QString, QString> stored;
    const QStringList keys = file.allKeys();
    for (const QString &key : keys)
        stored.insert(key, file.value(key).toString());
    return stored;
}

bool E2eCompanion::connectTo(quint16 port, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The limit is checked between attempts, so the last one may overrun it by about a second.
    while (!timer.hasExpired(timeoutMs)) {
        // Clears what a failed or unfinished attempt left, since connectToHost() needs an
        // unconnected socket.
        socket.abort();
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(1000))
            return true;
        // The program is still starting: try again shortly.
        QTest::qWait(50);
    }
    return false;
}

bool E2eCompanion::send(const QByteArray &bytes)
{
    if (socket.write(bytes) != bytes.size())
        return false;
    // write() merely queues the bytes. The loop hands them to the system, with 5 seconds for each
    // wait rather than for the whole; it does not show that the program has read them.
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(5000))
            return false;
    }
    return true;
}

bool E2eCompanion::sendFrames(const QList<E2eFrame> &frames)
{
    // Joined into one write, so several frames can reach the program in a single read and it has
    // to split them at the terminator.
    QByteArray bytes;
    for (const E2eFrame &frame : frames)
        bytes += e2eFrameBytes(frame.payload, frame.goodChecksum);
    return send(bytes);
}

void E2eCompanion::disconnect()
{
    socket.disconnectFromHost();
    // The close may already be complete here, and waiting on an unconnected socket is an error in
    // Qt.
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(2000);
}
