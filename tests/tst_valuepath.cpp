#include "filelimit.h"
#include "mainwindow.h"
#include "modbusslave.h"
#include "mqttpublisher.h"
#include "opcuaserver.h"
#include "restapi.h"
#include "s7client.h"
#include "tcplistener.h"
#include "s7testplc.h"
#include "shelltestenv.h"
#include "testports.h"

#include <QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTcpSocket>

#include <algorithm>
#include <memory>

namespace {

// Ends a frame on the wire, after payload and checksum; frame() appends it.
const QByteArray terminator("{ZEQ_MorvRedirect}");

// Builds payload, checksum and terminator as the listener expects them. The checksum is the sum of
// the payload bytes as four upper-case hex digits: "1A" gives 0x31 + 0x41 = 0x72, sent as "0072".
QByteArray frame(const QByteArray &payload)
{
    quint32 sum = 0;
    // The cast matters where plain char is signed: a byte from 0x80 up would otherwise lower the
    // sum.
    for (const char c : payload)
        sum += static_cast<unsigned char>(c);
    QByteArray check = QByteArray::number(sum, 16).toUpper();
    // Short sums are padded with zeros on the left; of a longer one the four leading digits are
    // kept.
    check = check.size() < 4 ? check.rightJustified(4, '0') : check.left(4);
    return payload + check + terminator;
}

// The S7 page asks for 127.0.0.9, port 102; this binary's connect() sends that
// to the stand-in's port, as the port shim does for the program, until cleanup.
bool servePageAddress(PlcStandIn &plc)
{
    if (plc.addBlock(1) != 0 || plc.start() != 0)
        return false;
    qputenv("TANDREL_TEST_S7_PORT", QByteArray::number(plc.port()));
    return true;
}

} // namespace

class tst_ValuePath : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void convertInput_data();
    void convertInput();
    void hexFrameLogOrder();
    void inputFormatSwitchAppliesToNextValue();
    void testButtonAndReturnRouteFieldText();
    void emptyTestFieldReachesEndpoint();
    void disabledEndpointDropsValue();
    void unknownDestinationDropsValue();
    void destinationChangeToMqtt();
    void destinationChangeToEachEndpoint_data();
    void destinationChangeToEachEndpoint();
    void choosingS7WhileRestHoldsManyConnections();
    void refusedCounterLeavesS7PageAlone();
    void applySlots_data();
    void applySlots();
    void opcUaBlankNodeNameFallsBack();
    void mqttFieldsTrimmedOrKept();
    void rtuPortRule();
    void resetWithClientConnected();
    void leavingPortFieldResets();

private:
    QStringList logMessages() const;
    void clearLog() { window->onClearLog(); }

    // Rebuilt for every test and row, so widget states, endpoint configs and log text don't carry
    // over.
    std::unique_ptr<MainWindow> window;
    // The port the current window listens on, chosen by init(); tests connect their clients to it.
    quint16 tcpPort = 0;
};

// Returns the log panel's lines without their time stamps, so tests can compare exact text. Empty
// lines are skipped, which makes a cleared log an empty list rather than a list with one empty
// string.
QStringList tst_ValuePath::logMessages() const
{
    QStringList out;
    // The panel gets its lines in batches.
    window->flushLog();
    const QStringList lines = window->logView->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Only the length of the sample stamp counts: 11 characters are cut from the front, whatever
    // the time shown.
    for (const QString &line : lines)
        out << line.mid(QStringLiteral("[00:00:00] ").size());
    return out;
}

// Settings come before the window, since the window must come up already listening on the chosen
// ports. A QVERIFY that fails here keeps the test function from running.
void tst_ValuePath::init()
{
    QSettings settings;
    // Removes what the previous test saved, such as a hex input format or another destination,
    // which would change the starting state of the next one.
    settings.clear();
    tcpPort = freeLoopbackPort();
    settings.setValue(QStringLiteral("tcpPort"), tcpPort);
    settings.setValue(QStringLiteral("modbusPort"), freeLoopbackPort());
    settings.setValue(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("mqtt/port"), freeLoopbackPort());
    settings.setValue(QStringLiteral("opcua/port"), freeLoopbackPort());
    settings.setValue(QStringLiteral("rest/port"), freeLoopbackPort());
    // Never the default PLC address: nothing listens on 102 at this loopback address.
    settings.setValue(QStringLiteral("s7/ip"), QStringLiteral("127.0.0.9"));
    // Each test starts on Modbus TCP, with the slave running; tests for other endpoints switch
    // from there.
    settings.setValue(QStringLiteral("destination"), 0);
    settings.sync();
    window = std::make_unique<MainWindow>();
    QVERIFY(window->tcpListener->isListening());
    QVERIFY(window->modbusSlave->isRunning());
}

void tst_ValuePath::cleanup()
{
    // The window goes first, so its S7 client doesn't outlive the port redirect. Unsetting the
    // variable does no harm in tests that didn't set it.
    window.reset();
    qunsetenv("TANDREL_TEST_S7_PORT");
}

// Format 0 is decimal and 1 is hexadecimal. The rows separate three outcomes: text that goes on,
// text refused with a log line, and hex input with no digits at all, which is dropped without a
// line.
void tst_ValuePath::convertInput_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("goesOn");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("logged");

    const QString invalid = QStringLiteral("Input: invalid hexadecimal \"%1\" \u2014 ignored.");
    const QString hex = QStringLiteral("Input: HEX \"%1\" \u2192 %2");

    // Decimal mode does no checking or trimming: blanks, comma and unit reach the endpoint as
    // typed, and nothing is logged.
    QTest::addRow("decimal untouched") << 0 << QStringLiteral(" 12,5 kg ") << true << QStringLiteral(" 12,5 kg ")
                                       << QStringList();
    QTest::addRow("decimal empty") << 0 << QString() << true << QString() << QStringList();
    QTest::addRow("hex 1A") << 1 << QStringLiteral("1A") << true << QStringLiteral("26")
                            << QStringList{hex.arg(QStringLiteral("1A"), QStringLiteral("26"))};
    // The log quotes the text as received, blanks and prefix included, while the value handed on
    // is the plain decimal number.
    QTest::addRow("hex 0X prefix with blanks") << 1 << QStringLiteral(" 0X1a ") << true << QStringLiteral("26")
                                               << QStringList{hex.arg(QStringLiteral(" 0X1a "), QStringLiteral("26"))};
    QTest::addRow("hex grouped pairs") << 1 << QStringLiteral("DE AD BE EF") << true << QStringLiteral("3735928559")
                                       << QStringList{hex.arg(QStringLiteral("DE AD BE EF"), QStringLiteral("3735928559"))};
    // Sixteen F digits are 2^64 - 1, the top of the unsigned range; a signed 64-bit conversion
    // would refuse them. The next row, a 1 with sixteen zeros, is 2^64 and must fail.
    QTest::addRow("hex largest 64-bit") << 1 << QStringLiteral("FFFFFFFFFFFFFFFF") << true
                                        << QStringLiteral("18446744073709551615")
                                        << QStringList{hex.arg(QStringLiteral("FFFFFFFFFFFFFFFF"),
                                                               QStringLiteral("18446744073709551615"))};
    QTest::addRow("hex beyond 64 bits") << 1 << QStringLiteral("10000000000000000") << false << QString()
                                        << QStringList{invalid.arg(QStringLiteral("10000000000000000"))};
    QTest::addRow("hex with point") << 1 << QStringLiteral("12.5") << false << QString()
                                    << QStringList{invalid.arg(QStringLiteral("12.5"))};
    QTest::addRow("hex non-digit") << 1 << QStringLiteral("G1") << false << QString()
                                   << QStringList{invalid.arg(QStringLiteral("G1"))};
    // Blanks between digits are accepted, as in "DE AD BE EF", but a tab is not.
    QTest::addRow("hex tab inside") << 1 << QStringLiteral("1\t2") << false << QString()
                                    << QStringList{invalid.arg(QStringLiteral("1\t2"))};
    QTest::addRow("hex empty") << 1 << QString() << false << QString() << QStringList();
    QTest::addRow("hex blanks only") << 1 << QStringLiteral("   ") << false << QString() << QStringList();
    QTest::addRow("hex prefix alone") << 1 << QStringLiteral("0x") << false << QString() << QStringList();
    // Input that looks like a QString::arg() placeholder must show up literally in the message,
    // not be replaced by a later argument.
    QTest::addRow("hex placeholder text") << 1 << QStringLiteral("%1") << false << QString()
                                          << QStringList{invalid.arg(QStringLiteral("%1"))};
}

void tst_ValuePath::convertInput()
{
    QFETCH(int, format);
    QFETCH(QString, input);
    QFETCH(bool, goesOn);
    QFETCH(QString, output);
    QFETCH(QStringList, logged);

    // The item is looked up by its data rather than its position, so reordering the combo doesn't
    // break the test. The log is cleared afterwards, to leave out anything the switch itself
    // writes.
    window->inputFormatCombo->setCurrentIndex(window->inputFormatCombo->findData(format));
    clearLog();
    // A marker that shows whether convertInput() wrote to its output: on refusal the caller's
    // string must keep its old content.
    QString out = QStringLiteral("untouched");
    QCOMPARE(window->convertInput(input, out), goesOn);
    QCOMPARE(out, goesOn ? output : QStringLiteral("untouched"));
    QCOMPARE(logMessages(), logged);
}

// Sends "1A" as a real frame and follows it to the registers, where it must arrive as 26, with the
// three log lines in the order of the path: received, converted, written.
void tst_ValuePath::hexFrameLogOrder()
{
    window->inputFormatCombo->setCurrentIndex(window->inputFormatCombo->findData(1));
    clearLog();

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, tcpPort);
    QVERIFY(client.waitForConnected(3000));
    // The spy has to exist before the frame is sent, or the signal could be missed. QTRY_COMPARE
    // then runs the event loop, which the listener in this same thread needs to read the socket.
    QSignalSpy written(window->modbusSlave, &ModbusSlave::valueWritten);
    client.write(frame("1A"));
    QTRY_COMPARE(written.count(), 1);
    QCOMPARE(written.at(0).at(0).toDouble(), 26.0);

    const QStringList lines = logMessages();
    const qsizetype first = lines.indexOf(QStringLiteral("TCP received: \"1A\""));
    QVERIFY2(first >= 0, qPrintable(lines.join(QLatin1Char('\n'))));
    // Only the three lines from the received one on are compared, so lines about the connection
    // may come before or after them.
    QCOMPARE(lines.mid(first, 3),
             (QStringList{QStringLiteral("TCP received: \"1A\""), QStringLiteral("Input: HEX \"1A\" \u2192 26"),
                          QStringLiteral("\u2192 Modbus: \"26\" written to registers.")}));
}

// The same text gives 10 in decimal and 0x10 = 16 after the switch, so the format is read for each
// value as it arrives. The choice must also be saved at once, without an apply step.
void tst_ValuePath::inputFormatSwitchAppliesToNextValue()
{
    QSignalSpy written(window->modbusSlave, &ModbusSlave::valueWritten);
    window->onLine(QStringLiteral("10"));
    window->inputFormatCombo->setCurrentIndex(window->inputFormatCombo->findData(1));
    window->onLine(QStringLiteral("10"));
    QCOMPARE(written.count(), 2);
    QCOMPARE(written.at(0).at(0).toDouble(), 10.0);
    QCOMPARE(written.at(1).at(0).toDouble(), 16.0);
    QCOMPARE(QSettings().value(QStringLiteral("inputFormat")).toInt(), 1);
}

void tst_ValuePath::testButtonAndReturnRouteFieldText()
{
    clearLog();
    QSignalSpy written(window->modbusSlave, &ModbusSlave::valueWritten);
    window->testValueEdit->setText(QStringLiteral(" 7 "));
    window->testButton->click();
    QCOMPARE(written.count(), 1);
    QCOMPARE(written.at(0).at(0).toDouble(), 7.0);
    // The field keeps its text, blanks and all, and no "TCP received" line is written.
    QCOMPARE(window->testValueEdit->text(), QStringLiteral(" 7 "));
    QCOMPARE(logMessages(), QStringList{QStringLiteral("\u2192 Modbus: \" 7 \" written to registers.")});

    // Return in the field takes the same route as the button, so a second write is counted.
    QTest::keyClick(window->testValueEdit, Qt::Key_Return);
    QCOMPARE(written.count(), 2);
}

void tst_ValuePath::emptyTestFieldReachesEndpoint()
{
    window->testValueEdit->clear();
    clearLog();
    // In decimal mode an empty text still counts as a value and is routed, unlike in hex mode,
    // where it stops at the conversion.
    window->onTest();
    // The slave saw the empty text and refused it itself; the path adds no line.
    QCOMPARE(logMessages(), QStringList{QStringLiteral("Modbus: non-numeric value ignored: \"\"")});
}

// Signals are blocked so that the combo shows MQTT while its change handler, which would enable
// the publisher, doesn't run. The only line left is the one for the received text.
void tst_ValuePath::disabledEndpointDropsValue()
{
    // Destination 2 with the publisher still disabled: the value is dropped silently.
    window->destinationCombo->blockSignals(true);
    window->destinationCombo->setCurrentIndex(window->destinationCombo->findData(2));
    window->destinationCombo->blockSignals(false);
    QVERIFY(!window->mqttPublisher->cfg.enabled);
    clearLog();
    window->onLine(QStringLiteral("5"));
    QCOMPARE(logMessages(), QStringList{QStringLiteral("TCP received: \"5\"")});
}

void tst_ValuePath::unknownDestinationDropsValue()
{
    window->destinationCombo->blockSignals(true);
    // Gives the first item a destination number that no endpoint has. With signals blocked the
    // Modbus slave keeps running, so a zero write count shows that the routing dropped the value,
    // not a stopped slave.
    window->destinationCombo->setItemData(0, 9);
    window->destinationCombo->setCurrentIndex(0);
    window->destinationCombo->blockSignals(false);
    QSignalSpy written(window->modbusSlave, &ModbusSlave::valueWritten);
    clearLog();
    window->onTest();
    QCOMPARE(written.count(), 0);
    QVERIFY(logMessages().isEmpty());
}

// Checks a switch from Modbus TCP to MQTT in detail. The results are read right after
// setCurrentIndex(), without running the event loop, so the handler must finish its work within
// that call.
void tst_ValuePath::destinationChangeToMqtt()
{
    clearLog();
    window->destinationCombo->setCurrentIndex(window->destinationCombo->findData(2));

    QVERIFY(!window->modbusSlave->isRunning());
    QCOMPARE(window->pageStack->currentIndex(), 2);
    QCOMPARE(QSettings().value(QStringLiteral("destination")).toInt(), 2);
    QVERIFY(window->mqttPublisher->cfg.enabled);

    const QStringList lines = logMessages();
    // Checked before first(), which must not be called on an empty list.
    QVERIFY2(lines.size() >= 5, qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY2(lines.first().startsWith(QStringLiteral("MQTT: ")), qPrintable(lines.first()));
    // Fixes the order: the new endpoint speaks first, then the others report themselves disabled,
    // and the destination line closes the switch.
    QCOMPARE(lines.mid(1, 4),
             (QStringList{QStringLiteral("OPC UA: disabled."), QStringLiteral("S7: disabled."),
                          QStringLiteral("REST: disabled."), QStringLiteral("Output destination: MQTT publish")}));
}

void tst_ValuePath::destinationChangeToEachEndpoint_data()
{
    QTest::addColumn<int>("destination");
    QTest::addRow("modbus rtu") << 1;
    QTest::addRow("mqtt") << 2;
    QTest::addRow("opc ua") << 3;
    QTest::addRow("s7") << 4;
    QTest::addRow("rest") << 5;
    QTest::addRow("back to modbus tcp") << 0;
}

void tst_ValuePath::destinationChangeToEachEndpoint()
{
    QFETCH(int, destination);
    // The window already starts on destination 0, and choosing the current item again emits no
    // change signal. Going to REST first makes the return to Modbus TCP a real change.
    if (destination == 0)
        window->destinationCombo->setCurrentIndex(window->destinationCombo->findData(5));
    window->destinationCombo->setCurrentIndex(window->destinationCombo->findData(destination));

    // Only the selected endpoint is enabled.
    QCOMPARE(window->mqttPublisher->cfg.enabled, destination == 2);
    QCOMPARE(window->opcUaServer->cfg.enabled, destination == 3);
    QCOMPARE(window->s7Client->cfg.enabled, destination == 4);
    QCOMPARE(window->restApi->cfg.enabled, destination == 5);
    if (destination == 0)
        QVERIFY(window->modbusSlave->isRunning());
    // Modbus TCP and RTU share one slave object, told apart by cfg.mode; from destination 2 on it
    // must be stopped. For RTU only the mode is checked, not whether the slave runs.
    if (destination >= 2)
        QVERIFY(!window->modbusSlave->isRunning());
    if (destination == 1)
        QCOMPARE(window->modbusSlave->cfg.mode, 1);
    QCOMPARE(window->pageStack->currentIndex(), destination);
    QCOMPARE(QSettings().value(QStringLiteral("destination")).toInt(), destination);
    QCOMPARE(logMessages().constLast(),
             QStringLiteral("Output destination: %1").arg(window->destinationCombo->currentText()));
}

// Fills the REST server with 1100 open connections, then switches to S7 and checks that all of
// them, and the listening socket, were gone by the time the PLC link came up. A value sent
// afterwards must still reach the PLC.
void tst_ValuePath::choosingS7WhileRestHoldsManyConnections()
{
    // More than a select() set can watch: what opens next gets a descriptor
    // beyond it unless the REST server's connections are gone first.
    constexpr int held = 1100;
    QString why;
    // Client and server ends live in this one process, so 1100 connections take about 2200
    // descriptors. The limit is raised first, and the test is skipped if the server's own bound is
    // still too low.
    QVERIFY2(FileLimit::raiseToHardLimit(&why), qPrintable(why));
    if (restConnectionBound() <= held)
        QSKIP("the hard limit on open files is too low for the REST server to hold the connections");

    PlcStandIn plc("127.0.0.9");
    QVERIFY(servePageAddress(plc));

    // Held for the whole test however slow the machine.
    RestConnectionLimits limits;
    limits.deadlineMs = 120000;
    // Set before REST is chosen, so the two-minute deadline holds from the first connection on.
    window->restApi->setConnectionLimits(limits);
    window->destinationCombo->setCurrentIndex(window->destinationCombo->findData(5));
    QVERIFY(window->restApi->isListening());
    const auto restConnectionsOpen = [this] {
        // Closed sockets may still exist as children until they are deleted, so only those not in
        // the unconnected state are counted.
        const QList<QTcpSocket *> sockets = window->restApi->findChildren<QTcpSocket *>();
        return int(std::count_if(sockets.cbegin(), sockets.cend(),
                                 [](QTcpSocket *s) { return s->state() != QAbstractSocket::UnconnectedState; }));
    };

    // In batches the listen queue takes, each accepted before the next.
    QObject clients;
    const quint16 restPort = quint16(window->restPortSpin->value());
    for (int opened = 0; opened < held;) {
        // Here batch is the count to reach, not a size: 40, 80 and so on up to 1080, then 1100.
        // The inner loop advances the outer counter.
        for (const int batch = std::min(held, opened + 40); opened < batch; ++opened)
            (new QTcpSocket(&clients))->connectToHost(QHostAddress::LocalHost, restPort);
        QTRY_COMPARE_WITH_TIMEOUT(restConnectionsOpen(), opened, 10000);
    }

    // -1 means that no link was seen. The first link-up stores the open connections plus one if
    // the server still listens, so 0 needs both to be gone.
    int restOpenWhenPlcLinked = -1;
    connect(window->s7Client, &S7Client::connectionChanged, &clients, [&](bool up) {
        if (up && restOpenWhenPlcLinked < 0)
            restOpenWhenPlcLinked = restConnectionsOpen() + (window->restApi->isListening() ? 1 : 0);
    });
    // The link is made inside this call, so the observer has to be connected before it.
    window->destinationCombo->setCurrentIndex(window->destinationCombo->findData(4));
    QVERIFY2(window->s7Client->connected, qPrintable(logMessages().join(u'\n')));

    QTcpSocket companion;
    companion.connectToHost(QHostAddress::LocalHost, tcpPort);
    QVERIFY(companion.waitForConnected(3000));
    companion.write(frame("12.5"));
    // 12.5 is 1.5625 * 2^3, as a big-endian 32-bit float 41 48 00 00, written at the start of
    // block 1.
    QTRY_COMPARE(plc.bytes(1).left(4).toHex(' '), QByteArray("41 48 00 00"));
    QVERIFY(window->s7Client->connected);
    // The REST server let go of everything before the PLC link was made.
    QCOMPARE(restOpenWhenPlcLinked, 0);
}

// A refused counter write must cost neither the value nor the link: the bytes arrive, one failure
// is logged and the client stays connected.
void tst_ValuePath::refusedCounterLeavesS7PageAlone()
{
    PlcStandIn plc("127.0.0.9");
    QVERIFY(servePageAddress(plc));

    // The block has 64 bytes: the PLC refuses every counter write at byte 100.
    window->s7CounterOffsetSpin->setValue(100);
    // The counter is set up before S7 is chosen, so the configuration applied by the switch
    // already contains it.
    window->s7CounterCheck->setChecked(true);
    window->destinationCombo->setCurrentIndex(window->destinationCombo->findData(4));
    QVERIFY2(window->s7Client->connected, qPrintable(logMessages().join(u'\n')));

    QTcpSocket companion;
    companion.connectToHost(QHostAddress::LocalHost, tcpPort);
    QVERIFY(companion.waitForConnected(3000));
    companion.write(frame("12.5"));
    QTRY_VERIFY(logMessages().filter(QStringLiteral("S7: write failed (")).size() == 1);
    QCOMPARE(plc.bytes(1).left(4).toHex(' '), QByteArray("41 48 00 00"));

    // Moving through the unchanged page applies nothing and keeps the one link.
    const QList<QWidget *> fields{window->s7IpEdit, window->s7RackSpin, window->s7DbSpin, window->s7StartByteSpin};
    clearLog();
    for (QWidget *field : fields)
        QMetaObject::invokeMethod(field, "editingFinished");
    QCOMPARE(logMessages(), QStringList());
    QVERIFY(window->s7Client->connected);
    // A client count of 1 shows that no second connection was opened beside the first.
    QCOMPARE(plc.clientCount(), 1);
}

// Each row names an apply slot, the line it must log last and a settings key it must save. The
// slots are called by name, so renaming one in MainWindow makes its row fail at run time, not at
// compile time.
void tst_ValuePath::applySlots_data()
{
    QTest::addColumn<int>("destination");
    QTest::addColumn<QString>("slot");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("savedKey");

    QTest::addRow("modbus") << 0 << QStringLiteral("onApplyModbus")
                            << QStringLiteral("Modbus: settings applied, slave restarted.") << QStringLiteral("unitId");
    QTest::addRow("modbus rtu") << 1 << QStringLiteral("onApplyModbusRtu")
                                << QStringLiteral("Modbus RTU: settings applied, slave restarted.")
                                << QStringLiteral("rtu/unitId");
    QTest::addRow("mqtt") << 2 << QStringLiteral("onApplyMqtt") << QStringLiteral("MQTT: settings applied.")
                          << QStringLiteral("mqtt/port");
    QTest::addRow("opc ua") << 3 << QStringLiteral("onApplyOpcUa") << QStringLiteral("OPC UA: settings applied.")
                            << QStringLiteral("opcua/port");
    QTest::addRow("s7") << 4 << QStringLiteral("onApplyS7") << QStringLiteral("S7: settings applied.")
                        << QStringLiteral("s7/db");
    QTest::addRow("rest") << 5 << QStringLiteral("onApplyRest") << QStringLiteral("REST: settings applied.")
                          << QStringLiteral("rest/port");
}

void tst_ValuePath::applySlots()
{
    QFETCH(int, destination);
    QFETCH(QString, slot);
    QFETCH(QString, line);
    QFETCH(QString, savedKey);

    window->destinationCombo->setCurrentIndex(window->destinationCombo->findData(destination));
    // Removed after the switch, so that finding the key again proves that the apply slot wrote it.
    QSettings().remove(savedKey);
    clearLog();
    QVERIFY(QMetaObject::invokeMethod(window.get(), slot.toLatin1().constData()));
    QCOMPARE(logMessages().constLast(), line);
    QVERIFY2(QSettings().contains(savedKey), qPrintable(savedKey));

    // The endpoint of the selected destination stays the enabled one after its page is applied.
    QCOMPARE(window->mqttPublisher->cfg.enabled, destination == 2);
    QCOMPARE(window->opcUaServer->cfg.enabled, destination == 3);
    QCOMPARE(window->s7Client->cfg.enabled, destination == 4);
    QCOMPARE(window->restApi->cfg.enabled, destination == 5);
}

// A node name of blanks only becomes "Value" in the configuration, while the field keeps what was
// typed; other names are trimmed.
void tst_ValuePath::opcUaBlankNodeNameFallsBack()
{
    window->opcuaNodeEdit->setText(QStringLiteral("   "));
    window->applyOpcUaConfig();
    QCOMPARE(window->opcUaServer->cfg.node, QStringLiteral("Value"));
    QCOMPARE(window->opcuaNodeEdit->text(), QStringLiteral("   "));

    window->opcuaNodeEdit->setText(QStringLiteral(" Tank "));
    window->applyOpcUaConfig();
    QCOMPARE(window->opcUaServer->cfg.node, QStringLiteral("Tank"));
}

// Host, topic and client ID are trimmed, but user and password pass unchanged, because blanks can
// be part of a credential.
void tst_ValuePath::mqttFieldsTrimmedOrKept()
{
    window->mqttHostEdit->setText(QStringLiteral(" 127.0.0.1 "));
    window->mqttTopicEdit->setText(QStringLiteral(" plant/line1 "));
    window->mqttClientIdEdit->setText(QStringLiteral(" gw "));
    window->mqttUserEdit->setText(QStringLiteral(" user "));
    window->mqttPassEdit->setText(QStringLiteral(" pass "));
    window->applyMqttConfig();
    const MqttConfig &c = window->mqttPublisher->cfg;
    QCOMPARE(c.host, QStringLiteral("127.0.0.1"));
    QCOMPARE(c.topic, QStringLiteral("plant/line1"));
    QCOMPARE(c.clientId, QStringLiteral("gw"));
    QCOMPARE(c.user, QStringLiteral(" user "));
    QCOMPARE(c.password, QStringLiteral(" pass "));
    QCOMPARE(c.keepAlive, 60);
}

// Covers the three ways the editable combo can name a port: a listed item whose data holds the
// name, text typed but not confirmed, and a confirmed item without data. Signals stay blocked
// meanwhile, so the combo's own handlers don't react to the half-built states.
void tst_ValuePath::rtuPortRule()
{
    QComboBox *combo = window->rtuPortCombo;
    combo->blockSignals(true);
    combo->addItem(QStringLiteral("Listed port"), QStringLiteral("/dev/ttyTEST0"));
    combo->setCurrentIndex(combo->count() - 1);
    // The field shows the item: its data names the port.
    QCOMPARE(window->rtuPortName(), QStringLiteral("/dev/ttyTEST0"));
    // Typed but not confirmed: the field shows the name, used trimmed.
    combo->lineEdit()->setText(QStringLiteral("  /dev/typed  "));
    QCOMPARE(window->rtuPortName(), QStringLiteral("/dev/typed"));

    // Confirmed: an item without data, used trimmed.
    combo->addItem(QStringLiteral("  /dev/typed  "));
    combo->setCurrentIndex(combo->count() - 1);
    combo->blockSignals(false);
    QCOMPARE(window->rtuPortName(), QStringLiteral("/dev/typed"));

    // Choosing RTU must take the port from the same rule and hand the trimmed name to the slave.
    window->destinationCombo->setCurrentIndex(window->destinationCombo->findData(1));
    QCOMPARE(window->modbusSlave->cfg.serialPort, QStringLiteral("/dev/typed"));
}

void tst_ValuePath::resetWithClientConnected()
{
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, tcpPort);
    QVERIFY(client.waitForConnected(3000));
    // waitForConnected() only shows that the system completed the connection; the listener counts
    // the client once the event loop lets it accept.
    QTRY_COMPARE(window->tcpListener->clientCount(), 1);

    clearLog();
    // Reset must drop the connected client and listen again on the same port.
    window->resetTcpButton->click();
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(window->tcpListener->isListening());
    const QStringList lines = logMessages();
    const qsizetype listening = lines.indexOf(QStringLiteral("TCP: listening on port %1").arg(tcpPort));
    QVERIFY2(listening >= 0, qPrintable(lines.join(QLatin1Char('\n'))));
    // The restart line must directly follow the listening line. value() gives an empty string past
    // the end, so a missing line fails the comparison instead of reading out of range.
    QCOMPARE(lines.value(listening + 1), QStringLiteral("TCP: listening restarted (Reset)."));

    QTcpSocket again;
    again.connectToHost(QHostAddress::LocalHost, tcpPort);
    QVERIFY(again.waitForConnected(3000));
    QTRY_COMPARE(window->tcpListener->clientCount(), 1);
}

// Leaving the port field is enough to move the listener, without a click on Reset: the new port is
// saved and accepts a client.
void tst_ValuePath::leavingPortFieldResets()
{
    const quint16 newPort = freeLoopbackPort();
    window->tcpPortSpin->setValue(newPort);
    clearLog();
    // Emitted by hand, because setValue() doesn't raise editingFinished; that signal belongs to
    // the user leaving the field or pressing Return.
    emit window->tcpPortSpin->editingFinished();
    QCOMPARE(logMessages().constLast(), QStringLiteral("TCP: listening restarted (Reset)."));
    QCOMPARE(QSettings().value(QStringLiteral("tcpPort")).toInt(), int(newPort));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, newPort);
    QVERIFY(client.waitForConnected(3000));
}

TANDREL_SHELL_TEST_MAIN(tst_ValuePath)

#include "tst_valuepath.moc"
