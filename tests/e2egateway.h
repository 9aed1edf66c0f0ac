#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QVariant>

// One frame of the companion product: its payload and whether it carries the
// right checksum.
struct E2eFrame
{
    QByteArray payload;
    bool goodChecksum = true;
};
Q_DECLARE_METATYPE(QList<E2eFrame>)

// The bytes the companion product sends for a payload: the payload, its
// four-digit byte-sum checksum (or a wrong one) and the terminator.
QByteArray e2eFrameBytes(const QByteArray &payload, bool goodChecksum = true);

// The built program, started headless as a user would start it, with a
// settings file, a home, XDG folders and a temporary folder of its own. Outside
// the throw-away session of scripts/with-session.sh its session bus does not
// exist, so that it never reaches the real user's keyring.
class E2eGateway
{
public:
    E2eGateway();
    ~E2eGateway();

    bool isValid() const { return root.isValid(); }
    // The settings the program finds at start. Every run points the PLC at
    // loopback: the default address belongs to a real network.
    QMap<QString, QVariant> settings;
    // Off: the program finds neither a display nor a headless platform.
    bool headless = true;
    // Set last, over everything else.
    QMap<QString, QString> environmentOverrides;
    // Left out of the environment altogether, after the overrides.
    QStringList unsetVariables;
    // Given to the program on its command line.
    QStringList arguments;
    // The program's temporary folder (shared by every user on a real system)
    // and its own runtime folder.
    QString tempFolder() const { return root.filePath(QStringLiteral("tmp")); }
    QString runtimeFolder() const { return root.filePath(QStringLiteral("runtime")); }
    // XDG_CACHE_HOME.
    QString cacheFolder() const { return root.filePath(QStringLiteral("cache")); }
    QString homeFolder() const { return root.filePath(QStringLiteral("home")); }
    quint16 tcpPort() const { return settings.value(QStringLiteral("tcpPort")).value<quint16>(); }
    QString settingsPath() const;

    // Writes the settings file and starts the program, optionally through a
    // wrapper command that ends by running the program given as its last argument.
    bool start(const QStringList &wrapper = QStringList());
    // Asks the program to end as a service manager would (SIGTERM) and waits.
    // True when it ended by itself with exit code 0.
    bool quit(int timeoutMs = 15000);
    // The same with another signal (SIGINT from a terminal).
    bool quitBy(int signalNumber, int timeoutMs = 15000);
    // Waits until the program has its own handler for the signal, which it
    // installs early in its start-up, well before it is ready.
    bool waitUntilCatching(int signalNumber, int timeoutMs = 15000);
    bool isRunning() const { return process.state() == QProcess::Running; }
    // Waits until the program ends by itself; its exit code, or -1 when it
    // crashed or still runs.
    int waitForExit(int timeoutMs = 15000);
    // Starts the program a second time with the same environment, as a user
    // would to bring the window up; returns that process's exit code, or -1.
    int startSecond();
    // What the program wrote to stdout and stderr (developer traces only).
    QString output();
    // The settings file as it stands now.
    QMap<QString, QString> storedSettings() const;

    QString error;
    qint64 pid() const { return process.processId(); }

private:
    QString programPath() const;
    QProcessEnvironment environment() const;

    QTemporaryDir root;
    QProcess process;
    QByteArray outputBytes;
};

// The companion product's side of the connection.
class E2eCompanion
{
public:
    // Connects to the program's frame port, waiting while the program starts.
    bool connectTo(quint16 port, int timeoutMs = 15000);
    bool send(const QByteArray &bytes);
    bool sendFrames(const QList<E2eFrame> &frames);
    void disconnect();
    QTcpSocket socket;
};
