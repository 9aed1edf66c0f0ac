// Status badges of the TCP input and the output destination, and the register preview.
#include "mainwindow.h"

#include <QLabel>

void setBadge(QLabel *label, const QString &text, const QString &color)
{
    Q_UNUSED(label);
    Q_UNUSED(text);
    Q_UNUSED(color);
}

void MainWindow::updateTcpStatus() {}
void MainWindow::updateDestinationStatus() {}
void MainWindow::updateRegisterPreview() {}
