// Destination control: endpoint records from the pages, destination switch, auto-apply slots.
#include "mainwindow.h"

void MainWindow::applyModbusConfig() {}
void MainWindow::applyMqttConfig() {}
void MainWindow::applyOpcUaConfig() {}
void MainWindow::applyS7Config() {}
void MainWindow::applyRestConfig() {}
void MainWindow::applyDestination() {}
void MainWindow::restartTcpListener() {}

void MainWindow::onResetTcp() {}
void MainWindow::onApplyModbus() {}
void MainWindow::onApplyModbusRtu() {}
void MainWindow::onApplyMqtt() {}
void MainWindow::onApplyOpcUa() {}
void MainWindow::onApplyS7() {}
void MainWindow::onApplyRest() {}
void MainWindow::onDestinationChanged() {}
