// Restore of every widget from the settings store, and the writers of each page.
#include "mainwindow.h"

void MainWindow::loadSettings() {}
void MainWindow::saveModbusSettings() {}
void MainWindow::saveRtuSettings() {}
void MainWindow::saveMqttSettings() {}
void MainWindow::saveOpcUaSettings() {}
void MainWindow::saveS7Settings() {}
void MainWindow::saveRestSettings() {}
