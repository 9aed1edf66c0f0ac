/*
 * Builds the six configuration pages, one for each output destination, and sizes their fields.
 * Each page builder takes the same path: makePage supplies the group box and its grid, labels and
 * fields go into columns 0 to 3, finishPage settles the spare space, and the page joins pageStack.
 * The fields are kept in members, from which the apply methods collect an endpoint's
 * configuration; selectors carry the value to use as item data, apart from the text shown.
 * updateWordOrderEnabled and applyPageWidths work on finished widgets, so they may only run after
 * buildPages.
 */
#include "mainwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSerialPortInfo>
#include <QSpinBox>
#include <QStackedWidget>

namespace {

// Hands back two things: the page as the result and its grid through the reference, which replaces
// whatever the caller's pointer held. The grid belongs to the page and goes with it.
QGroupBox *makePage(const QString &title, QWidget *stack, QGridLayout *&grid)
{
    auto *page = new QGroupBox(title, stack);
    grid = new QGridLayout(page);
    grid->setContentsMargins(10, 3, 10, 3);
    grid->setVerticalSpacing(6);
    grid->setHorizontalSpacing(10);
    return page;
}

// Column 4 stays empty and takes the spare width; row 20 takes the spare height,
// so the rows stay at the top left.
void finishPage(QGridLayout *grid)
{
    // Columns 1 and 3 hold the fields, 0 and 2 mostly their labels. A page that grows must stay
    // above row 20, or its last row would take the spare height.
    grid->setColumnMinimumWidth(1, 120);
    grid->setColumnMinimumWidth(3, 120);
    grid->setColumnStretch(4, 1);
    grid->setRowStretch(20, 1);
}

// The range also limits values set from code: with 1 to 65535, setValue(70000) leaves 65535 and
// setValue(0) leaves 1. A new spin box therefore starts at 0 or, if that is out of range, at its
// minimum.
QSpinBox *makeSpin(QWidget *parent, int min, int max)
{
    auto *spin = new QSpinBox(parent);
    spin->setRange(min, max);
    spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
    return spin;
}

// Word wrap does more than break the lines: applyPageWidths recognises the notes by it and limits
// their width.
QLabel *makeHint(const QString &text, QWidget *parent, bool rich)
{
    auto *hint = new QLabel(parent);
    hint->setObjectName(QStringLiteral("hint"));
    hint->setWordWrap(true);
    // Without this the label keeps Qt's automatic detection, which is enough for a plain sentence.
    // Texts with tags and entities ask for rich text outright.
    if (rich)
        hint->setTextFormat(Qt::RichText);
    hint->setText(text);
    return hint;
}

} // namespace

// The order of these calls is a contract: a page's index in the stack has to equal its destination
// number, because applyDestination passes that number to setCurrentIndex. A new page goes at the
// end, with the next number in destinationCombo.
void MainWindow::buildPages()
{
    buildModbusTcpPage();
    buildModbusRtuPage();
    buildMqttPage();
    buildOpcUaPage();
    buildS7Page();
    buildRestPage();
    pageStack->setCurrentIndex(0);
}

// Only the port and the unit ID here are specific to Modbus TCP. applyModbusConfig reads the
// register, format, scale, word order and counter fields for the serial slave as well, so a change
// to them affects both destinations.
void MainWindow::buildModbusTcpPage()
{
    QGridLayout *grid = nullptr;
    QGroupBox *page = makePage(QStringLiteral("Modbus TCP Slave configuration"), pageStack, grid);

    grid->addWidget(makeBoldLabel(QStringLiteral("Port:"), page), 0, 0);
    modbusPortSpin = makeSpin(page, 1, 65535);
    grid->addWidget(modbusPortSpin, 0, 1);
    grid->addWidget(makeBoldLabel(QStringLiteral("Unit ID:"), page), 0, 2);
    // 1 to 247 are the addresses Modbus gives to single slaves; 0 is its broadcast address.
    unitIdSpin = makeSpin(page, 1, 247);
    grid->addWidget(unitIdSpin, 0, 3);

    grid->addWidget(makeBoldLabel(QStringLiteral("Register type:"), page), 1, 0);
    regTypeCombo = new QComboBox(page);
    // applyModbusConfig passes this number on as regType, so it must not change when items are
    // reordered or renamed.
    regTypeCombo->addItem(QStringLiteral("Holding (4xxxx, FC03)"), 0);
    regTypeCombo->addItem(QStringLiteral("Input (3xxxx, FC04)"), 1);
    grid->addWidget(regTypeCombo, 1, 1);
    grid->addWidget(makeBoldLabel(QStringLiteral("Start address:"), page), 1, 2);
    startAddrSpin = makeSpin(page, 0, 511);
    grid->addWidget(startAddrSpin, 1, 3);

    grid->addWidget(makeBoldLabel(QStringLiteral("Data format:"), page), 2, 0);
    formatCombo = new QComboBox(page);
    // updateWordOrderEnabled relies on 0 being the only format that fits one register. Another
    // 16-bit format would need a change there too.
    formatCombo->addItem(QStringLiteral("16-bit int (1 reg)"), 0);
    formatCombo->addItem(QStringLiteral("32-bit int (2 reg)"), 1);
    formatCombo->addItem(QStringLiteral("32-bit float (2 reg)"), 2);
    grid->addWidget(formatCombo, 2, 1);
    grid->addWidget(makeBoldLabel(QStringLiteral("Word order:"), page), 2, 2);
    wordOrderCombo = new QComboBox(page);
    // The order matters for values that span two registers: 0x12345678 goes out as 0x1234, 0x5678
    // with the high word first and as 0x5678, 0x1234 with the low word first.
    wordOrderCombo->addItem(QStringLiteral("Hi word first (ABCD)"), 0);
    wordOrderCombo->addItem(QStringLiteral("Lo word first (CDAB)"), 1);
    grid->addWidget(wordOrderCombo, 2, 3);

    grid->addWidget(makeBoldLabel(QStringLiteral("Scale factor:"), page), 3, 0);
    scaleCombo = new QComboBox(page);
    scaleCombo->addItem(QStringLiteral("x1 (no decimals)"), 1.0);
    scaleCombo->addItem(QStringLiteral("x10 (1 decimal)"), 10.0);
    scaleCombo->addItem(QStringLiteral("x100 (2 decimals)"), 100.0);
    scaleCombo->addItem(QStringLiteral("x1000 (3 decimals)"), 1000.0);
    grid->addWidget(scaleCombo, 3, 1);

    counterEnCheck = new QCheckBox(QStringLiteral("Update counter"), page);
    counterEnCheck->setToolTip(QStringLiteral(
        "Register that increments on every received value — lets the master detect a new "
        "reading even when the value is unchanged."));
    grid->addWidget(counterEnCheck, 4, 0, 1, 2);
    grid->addWidget(makeBoldLabel(QStringLiteral("Counter reg:"), page), 4, 2);
    counterAddrSpin = makeSpin(page, 0, 511);
    grid->addWidget(counterAddrSpin, 4, 3);

    grid->addWidget(makeBoldLabel(QStringLiteral("Registers:"), page), 5, 0);
    registerPreviewLabel = new QLabel(QStringLiteral("(no value yet)"), page);
    // Lets the user mark the shown registers with the mouse and copy them.
    registerPreviewLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    registerPreviewLabel->setStyleSheet(QStringLiteral("font-family:Consolas,monospace; color:#cdd2d8;"));
    grid->addWidget(registerPreviewLabel, 5, 1, 1, 3);

    finishPage(grid);
    pageStack->addWidget(page);
}

// Holds just the serial line settings and a unit ID of its own, which applyModbusConfig reads in
// place of the TCP page's when destination 1 is selected.
void MainWindow::buildModbusRtuPage()
{
    QGridLayout *grid = nullptr;
    QGroupBox *page = makePage(QStringLiteral("Modbus RTU Slave (serial) configuration"), pageStack, grid);

    grid->addWidget(makeBoldLabel(QStringLiteral("Serial port:"), page), 0, 0);
    rtuPortCombo = new QComboBox(page);
    // The list is read once, while the page is built. Typing allows a port that was not present
    // then, such as an adapter plugged in later.
    rtuPortCombo->setEditable(true);
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports) {
        const QString name = port.portName();
        const QString description = port.description();
        // The description is for the eye only: a port COM3 described as "USB Serial Port" is
        // listed as "COM3 — USB Serial Port" with "COM3" as its data. Read the choice through
        // rtuPortName, not currentData(), because a typed name need not have item data.
        const QString text = description.isEmpty() ? name : name + QStringLiteral(" — %1").arg(description);
        rtuPortCombo->addItem(text, name);
    }
    // On a machine that reports no serial ports the selector would be empty; this entry gives it a
    // current item, whether or not such a port exists.
    if (rtuPortCombo->count() == 0)
        rtuPortCombo->addItem(QStringLiteral("COM1"), QStringLiteral("COM1"));
    grid->addWidget(rtuPortCombo, 0, 1);
    grid->addWidget(makeBoldLabel(QStringLiteral("Unit ID:"), page), 0, 2);
    rtuUnitIdSpin = makeSpin(page, 1, 247);
    grid->addWidget(rtuUnitIdSpin, 0, 3);

    grid->addWidget(makeBoldLabel(QStringLiteral("Baud rate:"), page), 1, 0);
    rtuBaudCombo = new QComboBox(page);
    // Text and data come from the same number, so the rate shown is the rate that
    // applyModbusConfig reads with toInt().
    for (const int baud : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
        rtuBaudCombo->addItem(QString::number(baud), baud);
    grid->addWidget(rtuBaudCombo, 1, 1);
    grid->addWidget(makeBoldLabel(QStringLiteral("Parity:"), page), 1, 2);
    rtuParityCombo = new QComboBox(page);
    // The data are QSerialPort::Parity values.
    rtuParityCombo->addItem(QStringLiteral("None"), 0);
    // Data and position differ from here on: Even is the second item, index 1, but its value is 2.
    // Code that stored or passed on the index would pick the wrong parity.
    rtuParityCombo->addItem(QStringLiteral("Even"), 2);
    rtuParityCombo->addItem(QStringLiteral("Odd"), 3);
    grid->addWidget(rtuParityCombo, 1, 3);

    grid->addWidget(makeBoldLabel(QStringLiteral("Data bits:"), page), 2, 0);
    rtuDataBitsCombo = new QComboBox(page);
    // The first item added to an empty selector becomes the current one, so 8 applies until
    // another value is set.
    rtuDataBitsCombo->addItem(QStringLiteral("8"), 8);
    rtuDataBitsCombo->addItem(QStringLiteral("7"), 7);
    grid->addWidget(rtuDataBitsCombo, 2, 1);
    grid->addWidget(makeBoldLabel(QStringLiteral("Stop bits:"), page), 2, 2);
    rtuStopBitsCombo = new QComboBox(page);
    rtuStopBitsCombo->addItem(QStringLiteral("1"), 1);
    rtuStopBitsCombo->addItem(QStringLiteral("2"), 2);
    grid->addWidget(rtuStopBitsCombo, 2, 3);

    grid->addWidget(makeHint(QStringLiteral("Value conversion (register type, format, scale, word order) is "
                                            "shared with the Modbus TCP page."),
                             page, false),
                    3, 0, 1, 4);

    finishPage(grid);
    pageStack->addWidget(page);
}

// The page collects values and opens no connection itself; applyMqttConfig reads them and hands
// them to the publisher, enabled only while destination 2 is selected.
void MainWindow::buildMqttPage()
{
    QGridLayout *grid = nullptr;
    QGroupBox *page = makePage(QStringLiteral("MQTT publish configuration"), pageStack, grid);

    grid->addWidget(makeBoldLabel(QStringLiteral("Broker host:"), page), 0, 0);
    mqttHostEdit = new QLineEdit(page);
    // A placeholder is not a value: while the field is empty, text() is empty too and that is what
    // applyMqttConfig passes on as host.
    mqttHostEdit->setPlaceholderText(QStringLiteral("e.g. 192.168.1.50 or test.mosquitto.org"));
    grid->addWidget(mqttHostEdit, 0, 1);
    grid->addWidget(makeBoldLabel(QStringLiteral("Port:"), page), 0, 2);
    mqttPortSpin = makeSpin(page, 1, 65535);
    grid->addWidget(mqttPortSpin, 0, 3);

    grid->addWidget(makeBoldLabel(QStringLiteral("Topic:"), page), 1, 0);
    mqttTopicEdit = new QLineEdit(page);
    grid->addWidget(mqttTopicEdit, 1, 1);
    grid->addWidget(makeBoldLabel(QStringLiteral("Client ID:"), page), 1, 2);
    mqttClientIdEdit = new QLineEdit(page);
    grid->addWidget(mqttClientIdEdit, 1, 3);

    grid->addWidget(makeBoldLabel(QStringLiteral("Username:"), page), 2, 0);
    mqttUserEdit = new QLineEdit(page);
    mqttUserEdit->setPlaceholderText(QStringLiteral("(optional)"));
    grid->addWidget(mqttUserEdit, 2, 1);
    grid->addWidget(makeBoldLabel(QStringLiteral("Password:"), page), 2, 2);
    mqttPassEdit = new QLineEdit(page);
    // Masks the drawing only. text() returns the password as typed, which applyMqttConfig and
    // pageValues depend on.
    mqttPassEdit->setEchoMode(QLineEdit::Password);
    mqttPassEdit->setPlaceholderText(QStringLiteral("(optional)"));
    grid->addWidget(mqttPassEdit, 2, 3);

    grid->addWidget(makeBoldLabel(QStringLiteral("QoS:"), page), 3, 0);
    mqttQosCombo = new QComboBox(page);
    // The data equal the protocol's own QoS numbers. Level 2, exactly once, is not offered.
    mqttQosCombo->addItem(QStringLiteral("0 (at most once)"), 0);
    mqttQosCombo->addItem(QStringLiteral("1 (at least once)"), 1);
    grid->addWidget(mqttQosCombo, 3, 1);
    grid->addWidget(makeBoldLabel(QStringLiteral("Payload:"), page), 3, 2);
    mqttPayloadCombo = new QComboBox(page);
    mqttPayloadCombo->addItem(QStringLiteral("Raw value"), 0);
    mqttPayloadCombo->addItem(QStringLiteral("JSON {value, ts}"), 1);
    grid->addWidget(mqttPayloadCombo, 3, 3);

    // A row of its own, across four columns, keeps the two boxes side by side instead of spreading
    // them over the field columns.
    auto *checks = new QHBoxLayout;
    mqttRetainCheck = new QCheckBox(QStringLiteral("Retain"), page);
    checks->addWidget(mqttRetainCheck);
    mqttTlsCheck = new QCheckBox(QStringLiteral("Use TLS"), page);
    checks->addWidget(mqttTlsCheck);
    checks->addStretch(1);
    grid->addLayout(checks, 4, 0, 1, 4);

    finishPage(grid);
    pageStack->addWidget(page);
}

void MainWindow::buildOpcUaPage()
{
    QGridLayout *grid = nullptr;
    QGroupBox *page = makePage(QStringLiteral("OPC UA Server configuration"), pageStack, grid);

    grid->addWidget(makeBoldLabel(QStringLiteral("Endpoint port:"), page), 0, 0);
    opcuaPortSpin = makeSpin(page, 1, 65535);
    grid->addWidget(opcuaPortSpin, 0, 1);
    grid->addWidget(makeBoldLabel(QStringLiteral("Node name:"), page), 0, 2);
    // May be left blank: applyOpcUaConfig trims the name and uses "Value" when nothing remains. By
    // the note below, a node called Temp appears as ns=1;s=Temp, with Temp.Text beside it.
    opcuaNodeEdit = new QLineEdit(page);
    grid->addWidget(opcuaNodeEdit, 0, 3);

    opcuaCounterCheck = new QCheckBox(QStringLiteral("Expose update counter node"), page);
    opcuaCounterCheck->setToolTip(
        QStringLiteral("Adds a <node>.Counter node (UInt32) that increments on every received value."));
    grid->addWidget(opcuaCounterCheck, 1, 0, 1, 4);

    // Angle brackets meant for the reader are written as entities, because rich text would take
    // <node> for a tag and not show it.
    grid->addWidget(
        makeHint(QStringLiteral("Exposes the value as OPC UA variables under <b>Objects</b>:<br>&nbsp;&nbsp;"
                                "<code>ns=1;s=&lt;node&gt;</code> (Double) and "
                                "<code>ns=1;s=&lt;node&gt;.Text</code> (String).<br>Endpoint: "
                                "<code>opc.tcp://&lt;this-PC&gt;:&lt;port&gt;</code> — connect with UaExpert, "
                                "Ignition, Kepware… (no security / anonymous)."),
                 page, true),
        2, 0, 1, 3);

    finishPage(grid);
    pageStack->addWidget(page);
}

void MainWindow::buildS7Page()
{
    QGridLayout *grid = nullptr;
    QGroupBox *page = makePage(QStringLiteral("Siemens S7 — write to PLC data block"), pageStack, grid);

    grid->addWidget(makeBoldLabel(QStringLiteral("PLC IP:"), page), 0, 0);
    s7IpEdit = new QLineEdit(page);
    s7IpEdit->setPlaceholderText(QStringLiteral("e.g. 192.168.0.1"));
    grid->addWidget(s7IpEdit, 0, 1);
    grid->addWidget(makeBoldLabel(QStringLiteral("Rack / Slot:"), page), 0, 2);
    auto *rackSlot = new QHBoxLayout;
    // In the usual S7 addressing, rack and slot share one byte as rack * 32 + slot, and these
    // ranges fill it exactly: rack 0, slot 1 gives 1, and rack 7, slot 31 gives 255.
    s7RackSpin = makeSpin(page, 0, 7);
    rackSlot->addWidget(s7RackSpin);
    s7SlotSpin = makeSpin(page, 0, 31);
    rackSlot->addWidget(s7SlotSpin);
    grid->addLayout(rackSlot, 0, 3);

    grid->addWidget(makeBoldLabel(QStringLiteral("DB number:"), page), 1, 0);
    // S7 data blocks are numbered from 1, so 0 cannot be chosen.
    s7DbSpin = makeSpin(page, 1, 65535);
    grid->addWidget(s7DbSpin, 1, 1);
    grid->addWidget(makeBoldLabel(QStringLiteral("Start byte:"), page), 1, 2);
    s7StartByteSpin = makeSpin(page, 0, 65535);
    grid->addWidget(s7StartByteSpin, 1, 3);

    grid->addWidget(makeBoldLabel(QStringLiteral("Data type:"), page), 2, 0);
    s7TypeCombo = new QComboBox(page);
    // These codes are separate from the Modbus format codes: the float type is 0 here but 2 in
    // formatCombo, so the two must not be mixed.
    s7TypeCombo->addItem(QStringLiteral("REAL (float, 4 B)"), 0);
    s7TypeCombo->addItem(QStringLiteral("DINT (int32, 4 B)"), 1);
    s7TypeCombo->addItem(QStringLiteral("INT (int16, 2 B)"), 2);
    grid->addWidget(s7TypeCombo, 2, 1);
    s7CounterCheck = new QCheckBox(QStringLiteral("Update counter (INT)"), page);
    s7CounterCheck->setToolTip(QStringLiteral("INT word that increments on every received value, in the same DB."));
    grid->addWidget(s7CounterCheck, 2, 2);
    // A byte offset in the same DB, to be chosen clear of the value: a REAL at start byte 10 fills
    // bytes 10 to 13, so the two-byte counter fits at 14 or above, or at 8 or below.
    s7CounterOffsetSpin = makeSpin(page, 0, 65535);
    grid->addWidget(s7CounterOffsetSpin, 2, 3);

    grid->addWidget(
        makeHint(QStringLiteral("The PC connects to the PLC and <b>writes</b> the value into "
                                "<code>DB&lt;n&gt;.DBx&lt;byte&gt;</code> (S7 big-endian).<br>Slot: <b>1</b> = "
                                "S7-1200/1500, <b>2</b> = S7-300/400. The DB must be set to <b>non-optimized</b> "
                                "(absolute access) in TIA Portal."),
                 page, true),
        3, 0, 1, 4);

    finishPage(grid);
    pageStack->addWidget(page);
}

// The server port and the webhook are separate settings; applyRestConfig reads both and passes
// them on in one configuration.
void MainWindow::buildRestPage()
{
    QGridLayout *grid = nullptr;
    QGroupBox *page = makePage(QStringLiteral("REST API configuration"), pageStack, grid);

    grid->addWidget(makeBoldLabel(QStringLiteral("HTTP server port:"), page), 0, 0);
    restPortSpin = makeSpin(page, 1, 65535);
    grid->addWidget(restPortSpin, 0, 1);

    webhookEnCheck = new QCheckBox(QStringLiteral("Also POST to webhook URL"), page);
    webhookEnCheck->setToolTip(QStringLiteral("On every received value, POST the same JSON to this URL (push)."));
    grid->addWidget(webhookEnCheck, 1, 0, 1, 2);

    grid->addWidget(makeBoldLabel(QStringLiteral("Webhook URL:"), page), 2, 0);
    webhookUrlEdit = new QLineEdit(page);
    // The URL field is the one field meant to grow. It also spans column 4, which finishPage gives
    // the spare width, so a long address stays readable.
    webhookUrlEdit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    webhookUrlEdit->setPlaceholderText(QStringLiteral("https://example.com/hook"));
    grid->addWidget(webhookUrlEdit, 2, 1, 1, 4);

    grid->addWidget(
        makeHint(QStringLiteral("Serves the latest value over HTTP (CORS enabled):<br>&nbsp;&nbsp;"
                                "<code>GET /value</code> &rarr; <code>"
                                "{\"value\":123.45,\"seq\":7,\"ts\":\"…\"}"
                                "</code><br>&nbsp;&nbsp;<code>GET /value.txt</code> &rarr; <code>123.45</code>"
                                "<br>Use from a dashboard, Node-RED, a script… The <code>seq</code> field lets "
                                "a client detect a new reading even if the value is unchanged."),
                 page, true),
        3, 0, 1, 4);

    finishPage(grid);
    pageStack->addWidget(page);
}

// Has to run after the format changes, by the user or from code, to keep the selector in step.
// Disabling does not clear the choice: applyModbusConfig still reads the word order, and it is
// there again when a 32-bit format returns.
void MainWindow::updateWordOrderEnabled()
{
    // Only the two 32-bit formats have a word order.
    wordOrderCombo->setEnabled(formatCombo->currentData().toInt() != 0);
}

// Covers just the widgets present in the stack at the time of the call, so a field added later
// keeps its natural width until this runs again.
void MainWindow::applyPageWidths()
{
    const int fieldWidth = envInt("TNDL_FW", 150);
    const int spinWidth = envInt("TNDL_SPW", 90);
    const int noteWidth = envInt("TNDL_NOTEW", 600);

    // Recursive on purpose: the line edits inside spin boxes and the editable port
    // selector are sized like the other line edits.
    const QList<QWidget *> widgets = pageStack->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        // A fixed width would cancel the expanding policy set in buildRestPage.
        if (widget == webhookUrlEdit)
            continue;
        if (qobject_cast<QSpinBox *>(widget)) {
            widget->setFixedWidth(spinWidth);
        } else if (qobject_cast<QComboBox *>(widget) || qobject_cast<QLineEdit *>(widget)) {
            // This sets the minimum as well, which is the value buildScrollArea copies back into
            // the maximum of a selector.
            widget->setFixedWidth(fieldWidth);
        } else if (auto *label = qobject_cast<QLabel *>(widget); label && label->wordWrap()) {
            // An upper limit only: a note may get narrower and wrap into more lines. Labels
            // without word wrap match none of the tests and keep their own width.
            widget->setMaximumWidth(noteWidth);
        }
    }
}
