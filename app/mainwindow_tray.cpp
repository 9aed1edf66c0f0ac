// Single instance server, system tray, bringing the window to the front, quit and close.
#include "mainwindow.h"

#include "foreground.h"
#include "startlock.h"
#include "userruntime.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QSystemTrayIcon>

namespace {

bool (*trayCheckForTesting)() = nullptr;

} // namespace

void MainWindow::setTrayCheckForTesting(bool (*check)())
{
    trayCheckForTesting = check;
}

bool MainWindow::systemTrayAvailable()
{
    return trayCheckForTesting ? trayCheckForTesting() : QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::setupTray()
{
    const QIcon icon(QStringLiteral(":/appicon.png"));
    setWindowIcon(icon);

    trayIcon = new QSystemTrayIcon(icon, this);
    trayIcon->setToolTip(appTitle());

    auto *menu = new QMenu(this);
    QAction *show = menu->addAction(QStringLiteral("Show"));
    connect(show, &QAction::triggered, this, [this] { bringToFront(this); });
    menu->addSeparator();
    QAction *quit = menu->addAction(QStringLiteral("Quit"));
    connect(quit, &QAction::triggered, this, [this] { quitApplication(); });
    trayIcon->setContextMenu(menu);

    connect(trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // The context reason opens the menu by itself.
        if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
            bringToFront(this);
    });

    showTrayMessage = [this](const QString &title, const QString &message, int messageIcon, int msecs) {
        trayIcon->showMessage(title, message, static_cast<QSystemTrayIcon::MessageIcon>(messageIcon), msecs);
    };

    trayIcon->setVisible(true);
}

void MainWindow::setupLocalServer()
{
    const QString name = UserRuntime::singleInstanceServer();
    localServer = new QLocalServer(this);
    // Without a folder of the user's own every name could have been taken
    // first by another user: no server then, as the start has said.
    if (!name.isEmpty()) {
        // Clears the socket file that a killed instance leaves behind.
        QLocalServer::removeServer(name);
        // Only this user's processes may raise the window or take the name.
        localServer->setSocketOptions(QLocalServer::UserAccessOption);
        // A file that appeared since the removal above (another start racing
        // this one) is cleared once more. A second failure is not reported:
        // this instance then simply cannot be raised by a second start.
        if (!localServer->listen(name)) {
            QLocalServer::removeServer(name);
            localServer->listen(name);
        }
    }
    // From here on a second start finds this server.
    StartLock::release();

    connect(localServer, &QLocalServer::newConnection, this, [this] {
        QLocalSocket *socket = localServer->nextPendingConnection();
        if (!socket)
            return;
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // What the client sends does not matter: every connection is a request to show.
        bringToFront(this);
    });
}

// Without a tray (GNOME without an extension, kiosk sessions) a hidden window
// could not be found at all, and "Quit" would be out of reach.
void MainWindow::showIfNoTray()
{
    if (systemTrayAvailable())
        return;
    log(QStringLiteral("No system tray: the window stays shown, and closing it ends the program."));
    bringToFront(this);
}

void MainWindow::quitApplication()
{
    quitting = true;
    // During the start-up's wait for the credential store the application's
    // event loop does not run yet, and a quit would be lost: the end of the
    // wait asks again.
    if (!passwordWaitOver)
        return;
    QCoreApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Without a tray a hidden window could not be reached again: closing ends
    // the program as "Quit" does. Asked at each close, so that a tray that comes
    // up after the program (a shell extension loaded late at log-in) brings
    // back hiding to it.
    if (!quitting && !systemTrayAvailable())
        quitApplication();
    if (quitting) {
        event->accept();
        return;
    }
    if (trayIcon && trayIcon->isVisible()) {
        hide();
        event->ignore();
        showTrayMessage(appTitle(), QStringLiteral("Still running in the system tray."),
                        QSystemTrayIcon::Information, 5000);
        return;
    }
    event->accept();
}

void bringToFront(QWidget *window)
{
    window->showNormal();
    window->raise();
    window->activateWindow();
    Foreground::raiseNative(static_cast<Foreground::Handle>(window->winId()));
}
