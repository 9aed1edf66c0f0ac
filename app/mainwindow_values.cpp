// The value path: received and test values, hexadecimal input, routing to the endpoint.
#include "mainwindow.h"

#include <QComboBox>

void MainWindow::onLine(const QString &line)
{
    Q_UNUSED(line);
}

void MainWindow::onTest() {}

bool MainWindow::convertInput(const QString &input, QString &output)
{
    output = input;
    return true;
}

void MainWindow::routeValue(const QString &value)
{
    Q_UNUSED(value);
}

int MainWindow::currentDestination() const
{
    return destinationCombo->currentData().toInt();
}
