// The TCP and destination badges for every state, and the register preview.
#include "mainwindow.h"

#include "modbusslave.h"
#include "mqttpublisher.h"
#include "opcuaserver.h"
#include "restapi.h"
#include "s7client.h"
#include "shelltestenv.h"
#include "tcplistener.h"
#include "theme.h"

#include <QComboBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

// The tests compare the whole sheet as one string, so a change to the radius, padding or weight of
// the badges has to be made here too. The colour takes the place of %1, as in "#c0392b".
QString badgeSheet(const char *colour)
{
    return QStringLiteral("QLabel { background:%1; color:white; border-radius:4px; padding:2px 8px; font-weight:bold; }")
        .arg(QLatin1String(colour));
}

} // namespace

// Qt Test runs init() and cleanup() around every test function and every data row, so a row gets a
// new window and its settings do not reach the next. The pseudo terminals are shared by the whole
// run.
class tst_Status : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void tcpBadge();
    void tcpBadgeWhenThePortIsTaken();
    void destinationBadge_data();
    void destinationBadge();
    void badgeShowsWholeText_data();
    void badgeShowsWholeText();
    void registerPreview_data();
    void registerPreview();
    void previewBeforeAnyValueAndRelabel();

private:
    void selectDestination(int index);
    void stopEndpoints();
    // TCP on any free port, or RTU on the serial port given.
    ModbusConfig modbusConfig(const QString &serialPort = QString()) const;

    std::unique_ptr<MainWindow> window;
    // Has to keep running from initTestCase() to cleanupTestCase(): the pseudo terminals behind
    // the two links last only as long as the process that holds them.
    QProcess socat;
    QTemporaryDir ptyDir;
    // 60 characters, a link to one end of the pair.
    QString longPtyPath;
};

void tst_Status::initTestCase()
{
    // Keep the window's own start on loopback and off the well-known ports.
    QSettings s;
    // Written before init() builds the first window. QSettings objects for the same store share
    // their values within a process, so a later reader needs no sync(). Destination 2 is MQTT, as
    // in destinationBadge_data().
    s.setValue(QStringLiteral("destination"), 2);
    s.setValue(QStringLiteral("mqtt/port"), 1);

    // A pair of connected pseudo terminals stands in for a serial port.
    socat.start(QStringLiteral("socat"), {QStringLiteral("pty,raw,echo=0,link=") + ptyDir.filePath(QStringLiteral("ttyA")),
                                          QStringLiteral("pty,raw,echo=0,link=") + ptyDir.filePath(QStringLiteral("ttyB"))});
    QVERIFY(socat.waitForStarted(5000));
    // A started process may not have made its links yet, so the test polls for ttyA, the end that
    // the tests open, directly or through longPtyPath.
    QTRY_VERIFY(QFileInfo::exists(ptyDir.filePath(QStringLiteral("ttyA"))));

    // A name as long as the stable ones under /dev/serial/by-id.
    const QString folder = ptyDir.path() + QLatin1Char('/');
    const QString name = QStringLiteral("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    // Leaves room for at least 12 of the 44 characters in name. A folder of 20 characters, slash
    // included, takes the last 40 of them; one shorter than 16 would need more than the name has,
    // which the comparison with 60 below catches.
    QVERIFY2(folder.size() + 12 <= 60, qPrintable(folder));
    longPtyPath = folder + name.right(60 - folder.size());
    QCOMPARE(longPtyPath.size(), 60);
    QVERIFY(QFile::link(ptyDir.filePath(QStringLiteral("ttyA")), longPtyPath));

    // The badges are measured in the font and with the padding that a user sees.
    applyTheme(qApp);
}

void tst_Status::cleanupTestCase()
{
    socat.kill();
    socat.waitForFinished(5000);
}

void tst_Status::init()
{
    window = std::make_unique<MainWindow>();
    stopEndpoints();
}

void tst_Status::cleanup()
{
    window.reset();
}

void tst_Status::stopEndpoints()
{
    // Whatever the start-up configured, every endpoint starts each test idle.
    window->tcpListener->stop();
    window->modbusSlave->stop();
    window->mqttPublisher->configure(MqttConfig{});
    window->opcUaServer->configure(OpcUaConfig{});
    window->s7Client->configure(S7Config{});
    window->restApi->configure(RestConfig{});
}

void tst_Status::selectDestination(int index)
{
    // Blocked, so that selecting does not start anything: each row sets its state itself.
    const QSignalBlocker blocker(window->destinationCombo);
    // Matches the number stored with the item, not its row, so the order in the combo box does not
    // matter. A number without an item gives -1, and a new entry goes in at the end, at row
    // count() - 1. It disappears with this test's window.
    int item = window->destinationCombo->findData(index);
    if (item < 0) {
        window->destinationCombo->addItem(QStringLiteral("not offered"), index);
        item = window->destinationCombo->count() - 1;
    }
    window->destinationCombo->setCurrentIndex(item);
}

// An empty path keeps the mode of a default config, used here as TCP; a path switches to mode 1,
// RTU. The TCP port is 0 either way, so tests do not collide over a fixed port.
ModbusConfig tst_Status::modbusConfig(const QString &serialPort) const
{
    ModbusConfig cfg;
    cfg.tcpPort = 0; // any free port
    if (!serialPort.isEmpty()) {
        cfg.mode = 1;
        cfg.serialPort = serialPort;
    }
    return cfg;
}

// Takes one listener from Stopped through waiting and Connected and back. The first two states are
// refreshed by hand with updateTcpStatus(); from the first client on there is no such call, so the
// badge has to follow the listener by itself.
void tst_Status::tcpBadge()
{
    QLabel *badge = window->tcpStatusLabel;
    window->updateTcpStatus();
    QCOMPARE(badge->text(), QStringLiteral("Stopped"));
    QCOMPARE(badge->styleSheet(), badgeSheet("#c0392b"));

    QVERIFY(window->tcpListener->start(0));
    window->updateTcpStatus();
    QCOMPARE(badge->text(), QStringLiteral("Listening (waiting)"));
    QCOMPARE(badge->styleSheet(), badgeSheet("#b9770e"));

    const quint16 port = window->tcpListener->findChild<QTcpServer *>()->serverPort();
    QTcpSocket first;
    QTcpSocket second;
    first.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(badge->text(), QStringLiteral("Connected"));
    QCOMPARE(badge->styleSheet(), badgeSheet("#1e8449"));
    second.connectToHost(QHostAddress::LocalHost, port);
    // The badge already reads Connected because of the first client, so its text cannot tell when
    // the second has arrived. The client count can, and the text is compared after that. The same
    // holds for the first disconnect below.
    QTRY_COMPARE(window->tcpListener->clientCount(), 2);
    QCOMPARE(badge->text(), QStringLiteral("Connected"));

    first.disconnectFromHost();
    QTRY_COMPARE(window->tcpListener->clientCount(), 1);
    QCOMPARE(badge->text(), QStringLiteral("Connected"));
    second.disconnectFromHost();
    QTRY_COMPARE(badge->text(), QStringLiteral("Listening (waiting)"));
    QCOMPARE(badge->styleSheet(), badgeSheet("#b9770e"));

    window->tcpListener->stop();
    QCOMPARE(badge->text(), QStringLiteral("Stopped"));
}

void tst_Status::tcpBadgeWhenThePortIsTaken()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    // The holder has to outlive this call, since its destructor would free the port and let the
    // start succeed.
    QVERIFY(!window->tcpListener->start(holder.serverPort()));
    window->updateTcpStatus();
    QCOMPARE(window->tcpStatusLabel->text(), QStringLiteral("Stopped"));
    QCOMPARE(window->tcpStatusLabel->styleSheet(), badgeSheet("#c0392b"));
}

void tst_Status::destinationBadge_data()
{
    QTest::addColumn<int>("destination");
    QTest::addColumn<bool>("up");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour");

    QTest::addRow("Modbus TCP listening") << 0 << true << "Modbus listening :1502" << "#1e8449";
    QTest::addRow("Modbus TCP stopped") << 0 << false << "Stopped" << "#c0392b";
    QTest::addRow("Modbus RTU open") << 1 << true << "RTU on %1" << "#1e8449";
    QTest::addRow("Modbus RTU port fails") << 1 << false << "Serial port error" << "#c0392b";
    QTest::addRow("MQTT connected") << 2 << true << "MQTT connected" << "#1e8449";
    QTest::addRow("MQTT connecting") << 2 << false << "MQTT connecting…" << "#b9770e";
    QTest::addRow("OPC UA running") << 3 << true << "OPC UA :4841" << "#1e8449";
    QTest::addRow("OPC UA stopped") << 3 << false << "Stopped" << "#c0392b";
    QTest::addRow("S7 connected, address as typed") << 4 << true << "S7 connected  10.1.2.3 " << "#1e8449";
    QTest::addRow("S7 not connected") << 4 << false << "S7 not connected" << "#b9770e";
    QTest::addRow("REST listening") << 5 << true << "REST :18080" << "#1e8449";
    QTest::addRow("REST stopped") << 5 << false << "Stopped" << "#c0392b";
    QTest::addRow("index 9") << 9 << false << "Not active (on request)" << "#6b7078";
    QTest::addRow("index -1") << -1 << false << "Not active (on request)" << "#6b7078";
}

void tst_Status::destinationBadge()
{
    QFETCH(int, destination);
    QFETCH(bool, up);
    QFETCH(QString, text);
    QFETCH(QString, colour);

    // The badge shows the page's fields, not what the endpoint was started with.
    window->modbusPortSpin->setValue(1502);
    window->opcuaPortSpin->setValue(4841);
    window->s7IpEdit->setText(QStringLiteral(" 10.1.2.3 "));
    window->restPortSpin->setValue(18080);
    // RTU works the other way round: the expected text holds the path that the slave was started
    // with, so this edit must not show in the badge.
    window->rtuPortCombo->setEditText(QStringLiteral("edited, not applied"));
    selectDestination(destination);

    const QString pty = ptyDir.filePath(QStringLiteral("ttyA"));
    switch (destination) {
    case 0: {
        if (up)
            QVERIFY(window->modbusSlave->start(modbusConfig()));
        window->updateDestinationStatus();
        break;
    }
    case 1: {
        // The missing path makes start() fail, so its result has to equal up in both rows. Below,
        // arg() leaves "Serial port error" as it is, because that text has no %1.
        const QString port = up ? pty : ptyDir.filePath(QStringLiteral("no-such-tty"));
        QCOMPARE(window->modbusSlave->start(modbusConfig(port)), up);
        window->updateDestinationStatus();
        text = text.arg(pty);
        break;
    }
    case 2:
        // The state signal alone refreshes the badge.
        window->mqttPublisher->connected = up;
        emit window->mqttPublisher->connectionChanged(up);
        break;
    case 3:
        // No OPC UA server is started: the flag is set by hand and the signal carries the same
        // value, so the row holds whether the window reads the one or the other. MQTT and S7 are
        // driven in the same way.
        window->opcUaServer->running = up;
        emit window->opcUaServer->runningChanged(up);
        break;
    case 4:
        window->s7Client->connected = up;
        emit window->s7Client->connectionChanged(up);
        break;
    case 5: {
        RestConfig cfg;
        cfg.enabled = up;
        cfg.port = 0;
        QCOMPARE(window->restApi->configure(cfg), up);
        QCOMPARE(window->restApi->isListening(), up);
        // In the stopped row the server was idle before configure() as well, so no change can be
        // counted on to refresh the badge; the signal is sent by hand.
        emit window->restApi->runningChanged(up);
        break;
    }
    default:
        window->updateDestinationStatus();
        break;
    }

    // The badge may wrap or shorten the text (see below); the tooltip holds it whole.
    QCOMPARE(window->destStatusLabel->toolTip(), text);
    QCOMPARE(window->destStatusLabel->styleSheet(), badgeSheet(colour.toLatin1().constData()));
}

void tst_Status::badgeShowsWholeText_data()
{
    QTest::addColumn<int>("destination");
    QTest::addColumn<QString>("name"); // the port or address the page shows; empty: the endpoint is stopped
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("shortened");

    QTest::addRow("Modbus on port 5020") << 0 << "5020" << "Modbus listening :5020" << false;
    QTest::addRow("Modbus on port 65535") << 0 << "65535" << "Modbus listening :65535" << false;
    QTest::addRow("S7 at 255.255.255.255") << 4 << "255.255.255.255" << "S7 connected 255.255.255.255" << false;
    // badgeShowsWholeText() replaces "long" by longPtyPath and puts that path into %1. At 60
    // characters it is expected to be too wide for the badge, hence the true in the last column.
    QTest::addRow("RTU on a 60-character path") << 1 << "long" << "RTU on %1" << true;
    QTest::addRow("Stopped") << 0 << "" << "Stopped" << false;
}

// A centred line wider than the badge loses both ends: ":5020" read as ":502".
void tst_Status::badgeShowsWholeText()
{
    QFETCH(int, destination);
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(bool, shortened);

    // Shown, so that the layout gives the badge its height.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    selectDestination(destination);
    switch (destination) {
    case 0:
        if (!name.isEmpty()) {
            window->modbusPortSpin->setValue(name.toInt());
            QVERIFY(window->modbusSlave->start(modbusConfig()));
        }
        window->updateDestinationStatus();
        break;
    case 1: {
        QVERIFY(window->modbusSlave->start(modbusConfig(longPtyPath)));
        window->updateDestinationStatus();
        name = longPtyPath;
        text = text.arg(name);
        break;
    }
    case 4:
        window->s7IpEdit->setText(name);
        window->s7Client->connected = true;
        emit window->s7Client->connectionChanged(true);
        break;
    }

    QLabel *badge = window->destStatusLabel;
    const QFontMetricsF metrics(badge->font());
    // Under a style sheet the contents rect leaves out the sheet's padding.
    const int margin = badge->margin();
    const QRect room = badge->contentsRect().marginsRemoved(QMargins(margin, margin, margin, margin));
    const QString shown = badge->text();
    const QStringList lines = shown.split(QLatin1Char('\n'));
    for (const QString &line : lines)
        QVERIFY2(metrics.horizontalAdvance(line) <= room.width(),
                 qPrintable(QStringLiteral("\"%1\" is %2 px wide, the badge has %3")
                                .arg(line)
                                .arg(metrics.horizontalAdvance(line))
                                .arg(room.width())));
    // The height comes from the layout, which runs in the event loop, so this check is repeated
    // until it holds or times out. Two lines at a spacing of 17 px, for example, need 34 px.
    QTRY_VERIFY2(lines.size() * metrics.lineSpacing() <= badge->contentsRect().height() - 2 * margin,
                 qPrintable(QStringLiteral("%1 lines in %2 px").arg(lines.size()).arg(badge->height())));
    // A taller badge still leaves the whole content inside the window's fixed size.
    const auto *scroll = qobject_cast<QScrollArea *>(window->centralWidget());
    QVERIFY(scroll);
    QVERIFY(window->contentWidget->height() <= scroll->viewport()->height());

    // QChar(0x2026) is the ellipsis. As the last line has to begin with the start of the path,
    // "RTU on" must stand on a line before it, and the cut must fall inside the path, whose last
    // four characters "ort0" stay.
    if (shortened) {
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        QCOMPARE(badge->toolTip(), text);
        // The start and the end of the name stay.
        QVERIFY2(lines.last().startsWith(name.left(4)), qPrintable(shown));
        QVERIFY2(lines.last().endsWith(name.right(4)), qPrintable(shown));
    } else {
        // Only a blank may become a line break.
        QCOMPARE(QString(shown).replace(QLatin1Char('\n'), QLatin1Char(' ')), text);
    }
}

// The numbers as the rows use them: format 0 is 16-bit, 1 a 32-bit integer and 2 a float; word
// order 1 puts the low word first; register type 0 counts labels from 40000 and type 1 from 30000,
// with the start address added.
void tst_Status::registerPreview_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("wordOrder");
    QTest::addColumn<int>("regType");
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("preview");

    QTest::addRow("16-bit x10 shows the unscaled value")
        << 0 << 10.0 << 0 << 0 << 0 << "12.5" << "value 12.5 → 40000=125 (0x007d)";
    // 12.5 is 1.5625 * 2^3, which as a 32-bit float is 0x41480000. The high word 0x4148 is 16712
    // and the low word is 0.
    QTest::addRow("float on holding registers from 5")
        << 2 << 1.0 << 0 << 0 << 5 << "12.5" << "value 12.5 → 40005=16712 (0x4148)  40006=0 (0x0000)";
    QTest::addRow("float on input registers, low word first")
        << 2 << 1.0 << 1 << 1 << 5 << "12.5" << "value 12.5 → 30005=0 (0x0000)  30006=16712 (0x4148)";
    QTest::addRow("32-bit int, small hex digits filled")
        << 1 << 1.0 << 0 << 0 << 0 << "10" << "value 10 → 40000=0 (0x0000)  40001=10 (0x000a)";
    QTest::addRow("negative 16-bit word unsigned")
        << 0 << 1.0 << 0 << 0 << 511 << "-1" << "value -1 → 40511=65535 (0xffff)";
    // 1234567 is 0x12d687, split into 0x0012 = 18 and 0xd687 = 54919. The value is shown with six
    // significant digits, while the registers hold it exactly.
    QTest::addRow("large value in exponent form")
        << 1 << 1.0 << 0 << 0 << 0 << "1234567" << "value 1.23457e+06 → 40000=18 (0x0012)  40001=54919 (0xd687)";
}

void tst_Status::registerPreview()
{
    QFETCH(int, format);
    QFETCH(double, scale);
    QFETCH(int, wordOrder);
    QFETCH(int, regType);
    QFETCH(int, start);
    QFETCH(QString, input);
    QFETCH(QString, preview);

    // The page and the config get the same address and register type, since the labels follow the
    // page (see previewBeforeAnyValueAndRelabel()) while the words come from the slave.
    window->startAddrSpin->setValue(start);
    window->regTypeCombo->setCurrentIndex(window->regTypeCombo->findData(regType));
    ModbusConfig cfg = modbusConfig();
    cfg.dataFormat = format;
    cfg.scale = scale;
    cfg.wordOrder = wordOrder;
    cfg.regType = regType;
    cfg.startAddress = start;
    QVERIFY(window->modbusSlave->start(cfg));

    QVERIFY(window->modbusSlave->writeValue(input));
    // Compared at once, with no call to updateRegisterPreview(): the label must have been
    // refreshed by the time writeValue() returned.
    QCOMPARE(window->registerPreviewLabel->text(), preview);
}

void tst_Status::previewBeforeAnyValueAndRelabel()
{
    QCOMPARE(window->registerPreviewLabel->text(), QStringLiteral("(no value yet)"));
    QVERIFY(window->modbusSlave->start(modbusConfig()));
    window->updateRegisterPreview();
    QCOMPARE(window->registerPreviewLabel->text(), QStringLiteral("(no value yet)"));

    QVERIFY(window->modbusSlave->writeValue(QStringLiteral("12.5")));
    QCOMPARE(window->registerPreviewLabel->text(), QStringLiteral("value 12.5 → 40000=16712 (0x4148)  40001=0 (0x0000)"));

    // New labels for the words already written, before any new value.
    window->startAddrSpin->setValue(5);
    // Only the page changes, and the slave keeps running with its old address and type. The words
    // 16712 and 0 must stay while the first label moves from 40000 to 30005.
    window->regTypeCombo->setCurrentIndex(window->regTypeCombo->findData(1));
    window->updateRegisterPreview();
    QCOMPARE(window->registerPreviewLabel->text(), QStringLiteral("value 12.5 → 30005=16712 (0x4148)  30006=0 (0x0000)"));
}

TANDREL_SHELL_TEST_MAIN(tst_Status)

#include "tst_status.moc"
