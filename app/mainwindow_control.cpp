// Destination control: endpoint records from the pages, destination switch, auto-apply slots.
#include "mainwindow.h"

#include "modbusslave.h"
#include "mqttpublisher.h"
#include "opcuaserver.h"
#include "restapi.h"
#include "s7client.h"
#include "tcplistener.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <QStackedWidget>

QString MainWindow::rtuPortName() const
{
    // An item picked from the list carries the port name as data; a name typed
    // and confirmed becomes an item without data, so its text is used.
    const QVariant data = rtuPortCombo->currentData();
    if (data.isValid())
        return data.toString();
    return rtuPortCombo->currentText().trimmed();
}

void MainWindow::applyModbusConfig()
{
    ModbusConfig c;
    c.regType = regTypeCombo->currentData().toInt();
    c.dataFormat = formatCombo->currentData().toInt();
    c.startAddress = startAddrSpin->value();
    c.scale = scaleCombo->currentData().toDouble();
    c.wordOrder = wordOrderCombo->currentData().toInt();
    c.counterEnabled = counterEnCheck->isChecked();
    c.counterAddress = counterAddrSpin->value();

    if (currentDestination() == 1) {
        c.mode = 1;
        c.unitId = rtuUnitIdSpin->value();
        c.serialPort = rtuPortName();
        c.baud = rtuBaudCombo->currentData().toInt();
        c.parity = rtuParityCombo->currentData().toInt();
        c.dataBits = rtuDataBitsCombo->currentData().toInt();
        c.stopBits = rtuStopBitsCombo->currentData().toInt();
    } else {
        c.mode = 0;
        c.tcpPort = static_cast<quint16>(modbusPortSpin->value());
        c.unitId = unitIdSpin->value();
    }

    modbusSlave->start(c);
    updateDestinationStatus();
    updateRegisterPreview();
}

void MainWindow::applyMqttConfig()
{
    MqttConfig c;
    c.enabled = currentDestination() == 2;
    c.host = mqttHostEdit->text().trimmed();
    c.port = static_cast<quint16>(mqttPortSpin->value());
    c.clientId = mqttClientIdEdit->text().trimmed();
    c.topic = mqttTopicEdit->text().trimmed();
    c.qos = mqttQosCombo->currentData().toInt();
    c.retain = mqttRetainCheck->isChecked();
    // Blanks can be part of credentials: both go on exactly as typed.
    c.user = mqttUserEdit->text();
    c.password = mqttPassEdit->text();
    c.tls = mqttTlsCheck->isChecked();
    c.payload = mqttPayloadCombo->currentData().toInt();

    mqttPublisher->configure(c);
    updateDestinationStatus();
}

void MainWindow::applyOpcUaConfig()
{
    OpcUaConfig c;
    c.enabled = currentDestination() == 3;
    c.port = static_cast<quint16>(opcuaPortSpin->value());
    const QString node = opcuaNodeEdit->text().trimmed();
    c.node = node.isEmpty() ? QStringLiteral("Value") : node;
    c.counterEnabled = opcuaCounterCheck->isChecked();

    opcUaServer->configure(c);
    updateDestinationStatus();
}

void MainWindow::applyS7Config()
{
    S7Config c;
    c.enabled = currentDestination() == 4;
    c.ip = s7IpEdit->text().trimmed();
    c.rack = s7RackSpin->value();
    c.slot = s7SlotSpin->value();
    c.db = s7DbSpin->value();
    c.startByte = s7StartByteSpin->value();
    c.dataType = s7TypeCombo->currentData().toInt();
    c.counterEnabled = s7CounterCheck->isChecked();
    c.counterOffset = s7CounterOffsetSpin->value();

    s7Client->configure(c);
    updateDestinationStatus();
}

void MainWindow::applyRestConfig()
{
    RestConfig c;
    c.enabled = currentDestination() == 5;
    c.port = static_cast<quint16>(restPortSpin->value());
    c.webhookEnabled = webhookEnCheck->isChecked();
    c.webhookUrl = webhookUrlEdit->text().trimmed();

    restApi->configure(c);
    updateDestinationStatus();
}

void MainWindow::applyDestination()
{
    const int destination = currentDestination();
    pageStack->setCurrentIndex(destination);
    QSettings().setValue(QStringLiteral("destination"), destination);

    // One slave object serves both Modbus destinations; it only runs for them.
    if (destination == 0 || destination == 1)
        applyModbusConfig();
    else
        modbusSlave->stop();

    applyMqttConfig();
    applyOpcUaConfig();
    applyS7Config();
    applyRestConfig();
    updateDestinationStatus();
    log(QStringLiteral("Output destination: %1").arg(destinationCombo->currentText()));
}

void MainWindow::restartTcpListener()
{
    const quint16 port = static_cast<quint16>(tcpPortSpin->value());
    tcpListener->start(port);
    // Stored even when the port could not be bound, so the user's choice survives.
    QSettings().setValue(QStringLiteral("tcpPort"), static_cast<int>(port));
    updateTcpStatus();
}

void MainWindow::onResetTcp()
{
    tcpListener->stop();
    restartTcpListener();
    log(QStringLiteral("TCP: listening restarted (Reset)."));
}

void MainWindow::onApplyModbus()
{
    saveModbusSettings();
    modbusSlave->stop();
    applyModbusConfig();
    log(QStringLiteral("Modbus: settings applied, slave restarted."));
}

void MainWindow::onApplyModbusRtu()
{
    saveRtuSettings();
    modbusSlave->stop();
    applyModbusConfig();
    log(QStringLiteral("Modbus RTU: settings applied, slave restarted."));
}

void MainWindow::onApplyMqtt()
{
    saveMqttSettings();
    applyMqttConfig();
    log(QStringLiteral("MQTT: settings applied."));
}

void MainWindow::onApplyOpcUa()
{
    saveOpcUaSettings();
    applyOpcUaConfig();
    log(QStringLiteral("OPC UA: settings applied."));
}

void MainWindow::onApplyS7()
{
    saveS7Settings();
    applyS7Config();
    log(QStringLiteral("S7: settings applied."));
}

void MainWindow::onApplyRest()
{
    saveRestSettings();
    applyRestConfig();
    log(QStringLiteral("REST: settings applied."));
}

void MainWindow::onDestinationChanged()
{
    applyDestination();
}
