// Single instance server, system tray, bringing the window to the front, quit and close.
#include "mainwindow.h"

#include <QCloseEvent>

void MainWindow::setupTray() {}

void MainWindow::setupLocalServer() {}

void MainWindow::quitApplication()
{
    quitting = true;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    QMainWindow::closeEvent(event);
}

void bringToFront(QWidget *window)
{
    Q_UNUSED(window);
}
