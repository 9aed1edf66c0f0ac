#pragma once

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Gives a window test its own settings folder, home and XDG folders, its own
// runtime folder for the single-instance socket (so parallel tests never meet
// on the fixed name) and, outside the throw-away session of scripts/with-session.sh, a
// session bus that does not exist, so that no test reaches the real user's keyring.
class ShellTestEnv
{
public:
    ShellTestEnv()
    {
        const auto folder = [this](const char *name, const char *variable) {
            QDir(root.path()).mkpath(QString::fromLatin1(name));
            qputenv(variable, QFile::encodeName(root.filePath(QString::fromLatin1(name))));
        };
        folder("config", "XDG_CONFIG_HOME");
        folder("tmp", "TMPDIR");
        // The single-instance socket and the start-up lock live here; Qt takes
        // the folder only when it is closed to others.
        folder("runtime", "XDG_RUNTIME_DIR");
        QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        folder("home", "HOME");
        folder("data", "XDG_DATA_HOME");
        folder("cache", "XDG_CACHE_HOME");
        folder("state", "XDG_STATE_HOME");
        if (!hasSecretService())
            qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(root.filePath(QStringLiteral("no-bus"))));
    }

    // True inside the private session, unless a test asked for a process without it.
    static bool hasSecretService()
    {
        return qEnvironmentVariableIsSet("TANDREL_IN_SESSION") && !qEnvironmentVariableIsSet("TANDREL_NO_SECRET_SERVICE")
            && qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
    }

    static constexpr const char *noSecretServiceReason =
        "needs the throw-away secret service: run it through scripts/with-session.sh (scripts/test.sh does)";

    QString path() const { return root.path(); }

private:
    QTemporaryDir root;
};

// The stored MQTT password as the secret service itself reports it.
inline bool lookupStoredPassword(QString *text)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("server"),
                                               QStringLiteral("MorvProduction/Tandrel"), QStringLiteral("user"),
                                               QStringLiteral("mqtt/password")});
    if (!tool.waitForFinished(10000) || tool.exitStatus() != QProcess::NormalExit)
        return false;
    *text = QString::fromUtf8(tool.readAllStandardOutput());
    return tool.exitCode() == 0;
}

inline void clearStoredPassword()
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), {QStringLiteral("clear"), QStringLiteral("server"),
                                               QStringLiteral("MorvProduction/Tandrel"), QStringLiteral("user"),
                                               QStringLiteral("mqtt/password")});
    tool.waitForFinished(10000);
}

#define TANDREL_SHELL_TEST_MAIN(TestClass)                                                                             \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        ShellTestEnv env;                                                                                              \
        QApplication app(argc, argv);                                                                                  \
        QCoreApplication::setOrganizationName(QStringLiteral("MorvProduction"));                                      \
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));                                              \
        Q_INIT_RESOURCE(tandrel);                                                                                      \
        /* Offscreen has no tray; these tests see the window as a tray desktop does. */                               \
        MainWindow::setTrayCheckForTesting([] { return true; });                                                       \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
