#include "unixsignals.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// [0] is written by the handler, [1] is watched by the event loop.
int signalSockets[2] = {-1, -1};

extern "C" void onTerminationSignal(int)
{
    // Only async-signal-safe calls here; the event loop does the rest.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalSockets[0], &byte, 1);
    errno = savedErrno;
}

// The tray menu's "Quit" sets the window's quitting flag before it asks the
// application to quit; triggering that very action keeps one way out.
QAction *trayQuitAction()
{
    const QList<QWidget *> topLevels = QApplication::topLevelWidgets();
    for (QWidget *widget : topLevels) {
        const QList<QMenu *> menus = widget->findChildren<QMenu *>();
        for (QMenu *menu : menus) {
            const QList<QAction *> actions = menu->actions();
            for (QAction *action : actions) {
                if (action->text() == QLatin1String("Quit"))
                    return action;
            }
        }
    }
    return nullptr;
}

void quitLikeTray()
{
    if (QAction *quit = trayQuitAction()) {
        quit->trigger();
        return;
    }
    // A signal taken while the window is still being built (its start-up may
    // wait in a local event loop, for the credential store) would only end
    // that loop: try again once the tray menu exists.
    QTimer::singleShot(50, QCoreApplication::instance(), quitLikeTray);
}

void drainSignalSocket()
{
    char buffer[64];
    while (::read(signalSockets[1], buffer, sizeof buffer) > 0) {
    }
}

} // namespace

bool UnixSignals::quitOnTermination()
{
    if (signalSockets[0] != -1)
        return true;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSockets) != 0)
        return false;
    // A burst of signals must never block the handler on a full socket.
    ::fcntl(signalSockets[0], F_SETFL, ::fcntl(signalSockets[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(signalSockets[1], F_SETFL, ::fcntl(signalSockets[1], F_GETFL) | O_NONBLOCK);

    auto *notifier
        = new QSocketNotifier(signalSockets[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        drainSignalSocket();
        quitLikeTray();
    });

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

#else

// Windows has no such signals; the tray's "Quit" is the way out there.
bool UnixSignals::quitOnTermination()
{
    return false;
}

#endif
