#pragma once

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <sys/types.h>

// A throw-away session of its own (scripts/with-session.sh: a private bus and a
// real, unlocked gnome-keyring) whose keyring daemon a test can pause with
// SIGSTOP, as a keyring that is locked or still starting at log-in behaves.
// Kept apart from the session the suite runs in, so that pausing it never
// holds up the tests that run beside this one.
class KeyringSession
{
public:
    KeyringSession() = default;
    KeyringSession(const KeyringSession &) = delete;
    KeyringSession &operator=(const KeyringSession &) = delete;

    ~KeyringSession()
    {
        resume();
        session.closeWriteChannel();
        if (!session.waitForFinished(10000)) {
            session.kill();
            session.waitForFinished(5000);
        }
    }

    // Starts the session and waits until its keyring serves the secret service.
    bool start()
    {
        const QString script = QDir(qEnvironmentVariable("TANDREL_SOURCE_DIR"))
                                   .filePath(QStringLiteral("scripts/with-session.sh"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("TANDREL_IN_SESSION"));
        session.setProcessEnvironment(env);
        // The command prints the bus address and lives as long as its input is open.
        session.start(QStringLiteral("bash"), {script, QStringLiteral("sh"), QStringLiteral("-c"),
                                               QStringLiteral("echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat")});
        if (!session.waitForStarted(10000)) {
            error = session.errorString();
            return false;
        }
        if (!QTest::qWaitFor([this] { return session.canReadLine(); }, 20000)) {
            error = QStringLiteral("the session printed no bus address: ")
                + QString::fromLocal8Bit(session.readAll());
            return false;
        }
        busAddress = QString::fromLocal8Bit(session.readLine()).trimmed();
        // The daemon takes the service name a moment after it has started.
        if (!QTest::qWaitFor([this] { return (daemonPid = servicePid()) > 0; }, 20000)) {
            error = QStringLiteral("no process serves org.freedesktop.secrets on %1").arg(busAddress);
            return false;
        }
        return true;
    }

    // The environment of a process that uses this session's keyring.
    QProcessEnvironment environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) const
    {
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        env.insert(QStringLiteral("TANDREL_IN_SESSION"), QStringLiteral("1"));
        env.remove(QStringLiteral("TANDREL_NO_SECRET_SERVICE"));
        return env;
    }

    bool pause()
    {
        paused = daemonPid > 0 && ::kill(pid_t(daemonPid), SIGSTOP) == 0;
        return paused;
    }

    // Also after a child process paused it.
    void resume()
    {
        if (daemonPid > 0)
            ::kill(pid_t(daemonPid), SIGCONT);
        paused = false;
    }

    QString busAddress;
    qint64 daemonPid = 0;
    QString error;

private:
    qint64 servicePid() const
    {
        QProcess query;
        query.start(QStringLiteral("dbus-send"),
                    {QStringLiteral("--bus=") + busAddress, QStringLiteral("--print-reply"),
                     QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/"),
                     QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                     QStringLiteral("string:org.freedesktop.secrets")});
        if (!query.waitForFinished(5000) || query.exitCode() != 0)
            return 0;
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("uint32 (\\d+)")).match(QString::fromLatin1(query.readAll()));
        return match.hasMatch() ? match.captured(1).toLongLong() : 0;
    }

    QProcess session;
    bool paused = false;
};
