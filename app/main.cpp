#include "filelimit.h"
#include "mainwindow.h"
#include "platformargument.h"
#include "startlock.h"
#include "theme.h"
#include "unixsignals.h"
#include "userruntime.h"

#include <QApplication>
#include <QLocalSocket>

#include <cstdio>

namespace {

QtMessageHandler qtHandler = nullptr;

// Without XDG_RUNTIME_DIR, QGuiApplication's start (its look for flatpak-info
// in the runtime folder) has Qt warn that it falls back to a folder of its
// own; the program keeps its lock and socket in its own folder, so the warning
// would only worry the user at every start.
void dropRuntimeFolderWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    qtHandler(type, context, message);
}

} // namespace

int main(int argc, char **argv)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Without a display Qt would abort with a core dump; say so and leave.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !PlatformArgument::given(argc, argv)
        && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fputs("tandrel: no display (DISPLAY and WAYLAND_DISPLAY are unset); start it in a desktop session, "
                   "or headless with QT_QPA_PLATFORM=offscreen\n",
                   stderr);
        return 1;
    }
#endif
    if (QString why; !FileLimit::raiseToHardLimit(&why))
        qWarning("Could not raise the open-file limit: %s", qPrintable(why));
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        qtHandler = qInstallMessageHandler(dropRuntimeFolderWarning);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("MorvProduction"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));

    // An earlier start that has not yet opened its single-instance server holds
    // this until it has; a start stuck for longer is not waited for.
    StartLock::acquire(10000);
    if (const QString server = UserRuntime::singleInstanceServer(); !server.isEmpty()) {
        QLocalSocket probe;
        probe.connectToServer(server, QIODevice::ReadWrite);
        if (probe.waitForConnected(200)) {
            // Only a server of this user's own is another instance; whatever
            // else listens there must not end this start.
            if (QString why; !UserRuntime::servedByThisUser(probe.socketDescriptor(), &why)) {
                StartLock::say(QStringLiteral("Start-up: not handing over to %1: %2; starting here instead.")
                                   .arg(server, why));
            } else {
                // Another instance runs: ask it to show its window and leave.
                probe.write("SHOW", 4);
                probe.flush();
                probe.waitForBytesWritten(300);
                probe.disconnectFromServer();
                return 0;
            }
        }
    }

    // The resources live in a static library; nothing else would pull them in.
    Q_INIT_RESOURCE(tandrel);
    UnixSignals::quitOnTermination();
    applyTheme(&app);
    MainWindow window;
    return QApplication::exec();
}
