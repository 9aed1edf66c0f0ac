// Destination control: endpoint records from the pages, destination switch, auto-apply slots.
#include "mainwindow.h"

#include "modbusslave.h"
#include "mqttpublisher.h"
#include "opcuaserver.h"
#include "restapi.h"
#include "s7client.h"
#include "settingsfield.h"
#include "tcplistener.h"

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QHash>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>

// Notes the field in which Return is pressed: its editingFinished then comes
// from the user's request and applies even when nothing changed.
class ReturnKeyWatcher : public QObject
{
public:
    ReturnKeyWatcher(QObject **field, QObject *parent)
        : QObject(parent)
        , field(field)
    {
    }

    // Keys and focus changes reach the widget that stands in for the field:
    // an editable combo box hands them to its line edit by a direct call,
    // which passes no event filter.
    void watch(QWidget *watchedField)
    {
        QWidget *target = watchedField;
        while (target->focusProxy())
            target = target->focusProxy();
        fields.insert(target, watchedField);
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        QObject *watchedField = fields.value(watched);
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            const bool returnKey = key == Qt::Key_Return || key == Qt::Key_Enter;
            *field = returnKey ? watchedField : nullptr;
            // An inline completer takes Return as accepting its current match
            // whenever the text is selected to its end, as Tab or Ctrl+A select
            // it whole; for a text the user did not type, that match is the
            // item current before (at start the list's first). Return confirms
            // what is shown: a completion of typed letters is shown in full.
            auto *edit = qobject_cast<QLineEdit *>(watchedField);
            if (returnKey && edit && edit->completer())
                edit->deselect();
        } else if (event->type() == QEvent::FocusOut && *field == watchedField) {
            *field = nullptr;
        }
        return false;
    }

private:
    QObject **field;
    // The field each watched widget stands for.
    QHash<QObject *, QObject *> fields;
};

void MainWindow::watchReturnKey(QWidget *field)
{
    if (!returnKeyWatcher)
        returnKeyWatcher = new ReturnKeyWatcher(&returnField, this);
    returnKeyWatcher->watch(field);
}

// The page's values as its writer stores them (the MQTT password included).
QVariantList MainWindow::pageValues(Page page) const
{
    QVariantList values;
    for (const SettingsField &field : pageFields(page))
        values.append(field.value());
    return values;
}

// Whether the page's endpoint is as its settings ask: running when its
// destination is selected; a page of another destination has nothing to run.
bool MainWindow::pageEndpointRuns(Page page) const
{
    const int destination = currentDestination();
    switch (page) {
    case TcpPage:
        return tcpListener->isListening();
    case ModbusPage:
        return (destination != 0 && destination != 1) || modbusSlave->isRunning();
    case RtuPage:
        return destination != 1 || modbusSlave->isRunning();
    case MqttPage:
        return destination != 2 || mqttPublisher->connected;
    case OpcUaPage:
        return destination != 3 || opcUaServer->running;
    case S7Page:
        return destination != 4 || s7Client->connected;
    case RestPage:
        return destination != 5 || restApi->isListening();
    case PageCount:
        break;
    }
    return false;
}

void MainWindow::notePageInForce(Page page)
{
    pagesInForce[page] = pageValues(page);
}

// One field's value is in force; what the other fields show may be an edit
// still under way, which applies when its own field is left.
void MainWindow::noteFieldInForce(Page page, const QWidget *widget)
{
    const QList<SettingsField> fields = pageFields(page);
    QVariantList &inForce = pagesInForce[page];
    for (qsizetype i = 0; i < fields.size() && i < inForce.size(); ++i) {
        if (fields.at(i).widget == widget)
            inForce[i] = fields.at(i).value();
    }
}

// True when the slot runs only because a field lost the focus with nothing
// changed while its endpoint runs as asked: Qt reports every loss of focus as
// editingFinished, and re-applying would drop every peer of the endpoint.
// Return in the field, a selector, a check box and "Reset" always apply.
bool MainWindow::leftUnchanged(Page page)
{
    QObject *field = sender();
    const bool returnPressed = field && field == returnField;
    returnField = nullptr;
    if (returnPressed || (!qobject_cast<QAbstractSpinBox *>(field) && !qobject_cast<QLineEdit *>(field)))
        return false;
    return pageValues(page) == pagesInForce[page] && pageEndpointRuns(page);
}

// By the rule the settings store the name with.
QString MainWindow::rtuPortName() const
{
    return SettingsField{QString(), rtuPortCombo}.value().toString();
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

    // The REST server, disabled last below, may hold thousands of connections:
    // they close before any endpoint starts. Only the server goes here: the
    // webhook's unsent POSTs, and the lines about them, go with "disabled.".
    if (destination != 5 && restApi->isListening()) {
        const QSignalBlocker quiet(restApi);
        restApi->stop();
    }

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
    savePage(TcpPage);
    updateTcpStatus();
}

void MainWindow::onResetTcp()
{
    if (leftUnchanged(TcpPage))
        return;
    tcpListener->stop();
    restartTcpListener();
    notePageInForce(TcpPage);
    log(QStringLiteral("TCP: listening restarted (Reset)."));
}

void MainWindow::onApplyModbus()
{
    if (leftUnchanged(ModbusPage))
        return;
    saveModbusSettings();
    modbusSlave->stop();
    applyModbusConfig();
    notePageInForce(ModbusPage);
    log(QStringLiteral("Modbus: settings applied, slave restarted."));
}

void MainWindow::onApplyModbusRtu()
{
    if (leftUnchanged(RtuPage))
        return;
    saveRtuSettings();
    modbusSlave->stop();
    applyModbusConfig();
    notePageInForce(RtuPage);
    log(QStringLiteral("Modbus RTU: settings applied, slave restarted."));
}

void MainWindow::onApplyMqtt()
{
    if (leftUnchanged(MqttPage))
        return;
    saveMqttSettings();
    applyMqttConfig();
    notePageInForce(MqttPage);
    log(QStringLiteral("MQTT: settings applied."));
}

void MainWindow::onApplyOpcUa()
{
    if (leftUnchanged(OpcUaPage))
        return;
    saveOpcUaSettings();
    applyOpcUaConfig();
    notePageInForce(OpcUaPage);
    log(QStringLiteral("OPC UA: settings applied."));
}

void MainWindow::onApplyS7()
{
    if (leftUnchanged(S7Page))
        return;
    saveS7Settings();
    applyS7Config();
    notePageInForce(S7Page);
    log(QStringLiteral("S7: settings applied."));
}

void MainWindow::onApplyRest()
{
    if (leftUnchanged(RestPage))
        return;
    saveRestSettings();
    applyRestConfig();
    notePageInForce(RestPage);
    log(QStringLiteral("REST: settings applied."));
}

void MainWindow::onDestinationChanged()
{
    applyDestination();
}
