/*
 * Drives a real MainWindow through its widgets, sockets, serial lines and stored settings, and
 * checks what the user sees, what connected peers read and what QSettings holds afterwards. Before
 * a data row runs, init() fills the store with free ports and builds the window, and cleanup()
 * destroys it; a test that needs other stored settings destroys the window, writes them and builds
 * a new one. The apply tests clear the log, act on a field and compare the apply messages that the
 * log then holds. Cases that need their own process start this binary with a switch that main()
 * answers, or the real program in the folders of a ProgramHome.
 */
#include "keyringsession.h"
#include "mainwindow.h"
#include "modbusmaster.h"
#include "modbuspty.h"
#include "modbusslave.h"
#include "mqttpublisher.h"
#include "opcuaserver.h"
#include "opcuatestclient.h"
#include "restapi.h"
#include "restreceiver.h"
#include "shelltestenv.h"
#include "testports.h"
#include "tcplistener.h"
#include "theme.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QSettings>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

#include <cstring>
#include <future>
#include <memory>
#include <tuple>

namespace {

using Cell = QList<int>; // row, column, row span, column span
using Items = QList<QPair<QString, QVariant>>;

// Every window a test builds starts from a store that keeps its servers off the
// default ports.
void seedSettings()
{
    // A default-constructed QSettings finds its store by the organization and application names,
    // so this must run after main() has set them. The windows built afterwards read the same
    // store.
    QSettings settings;
    // Clearing first keeps what an earlier row stored, such as a destination or a serial port
    // name, from reaching the next window.
    settings.clear();
    settings.setValue(QStringLiteral("tcpPort"), int(freeLoopbackPort()));
    settings.setValue(QStringLiteral("modbusPort"), int(freeLoopbackPort()));
    // Never the default PLC address, even if an S7 apply slips in.
    settings.setValue(QStringLiteral("s7/ip"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("opcua/port"), int(freeLoopbackPort()));
    settings.setValue(QStringLiteral("rest/port"), int(freeLoopbackPort()));
    settings.setValue(QStringLiteral("mqtt/port"), int(freeLoopbackPort()));
    settings.sync();
}

// An OPC UA client of open62541's own that keeps one session.
class OpcUaClient
{
public:
    // Builds the client with a state callback that turns session changes into the sessionsLost
    // count. open62541 takes a plain function pointer there, so the lambda captures nothing and
    // finds its object again through clientContext.
    OpcUaClient()
    {
        UA_ClientConfig config;
        setClientDefaults(config, UA_LOGLEVEL_FATAL);
        // The context and the callback have to be in place before UA_Client_newWithConfig() copies
        // the config struct into the client; a later change to this local struct would not reach
        // it.
        config.clientContext = this;
        config.stateCallback = [](UA_Client *c, UA_SecureChannelState, UA_SessionState session, UA_StatusCode) {
            auto *self = static_cast<OpcUaClient *>(UA_Client_getContext(c));
            // Counts the step from an activated session to another state. While the client is
            // still connecting it also reports states that are not activated, but active is false
            // then, so they add nothing.
            if (self->active && session != UA_SESSIONSTATE_ACTIVATED)
                ++self->sessionsLost;
            self->active = session == UA_SESSIONSTATE_ACTIVATED;
        };
        client = UA_Client_newWithConfig(&config);
    }
    ~OpcUaClient()
    {
        // Disconnecting can still run the state callback, which writes to this object, so it
        // happens in the destructor's body while the members are alive, and before the client
        // itself is deleted.
        beside([this] { return UA_Client_disconnect(client); });
        UA_Client_delete(client);
    }
    // The client's context holds the address of this object. After a copy or a move the callback
    // would write to the wrong one, and two owners would delete the same client.
    Q_DISABLE_COPY_MOVE(OpcUaClient)

    bool connect(quint16 port)
    {
        const QByteArray url = "opc.tcp://127.0.0.1:" + QByteArray::number(port);
        return beside([&] { return UA_Client_connect(client, url.constData()); }) == UA_STATUSCODE_GOOD;
    }
    // Sessions that ended since the client connected (it notices at its next call).
    int sessionsLost = 0;
    // Reads the node ns=1;s=Value and says whether that worked; the value itself is dropped. It
    // suits a window whose OPC UA node has the name Value, and it tells whether the session is
    // still served.
    bool read()
    {
        return beside([this] {
            UA_Variant value;
            // Initialised before the read so that UA_Variant_clear() below is valid also when the
            // read fails and leaves the variant as it was.
            UA_Variant_init(&value);
            // UA_NODEID_STRING wants a pointer to non-const characters and does not copy them. The
            // cast is fine for a literal, which is not written to and outlives the call.
            const UA_StatusCode status
                = UA_Client_readValueAttribute(client, UA_NODEID_STRING(1, const_cast<char *>("Value")), &value);
            UA_Variant_clear(&value);
            return status;
        }) == UA_STATUSCODE_GOOD;
    }
    // The value of ns=1;s=<name>, as readValueText gives it.
    QString value(const QString &name)
    {
        return beside([&] { return readValueText(client, name); });
    }

private:
    UA_Client *client = nullptr;
    // Whether the last state reported was an activated session. The callback compares each new
    // state with it, so one lost session counts once even if several states follow.
    bool active = false;
};

// The walk starts at the parent, so a group box passed in is not its own answer. Without a group
// box among the ancestors the result is null.
QGroupBox *enclosingGroup(QWidget *widget)
{
    for (QWidget *w = widget->parentWidget(); w; w = w->parentWidget()) {
        if (auto *group = qobject_cast<QGroupBox *>(w))
            return group;
    }
    return nullptr;
}

// Searches the layout's items depth first. It follows nested layouts but not child widgets, so a
// widget inside the layout of another widget is not found.
bool layoutHolds(QLayout *layout, QWidget *widget)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (item->widget() == widget)
            return true;
        if (item->layout() && layoutHolds(item->layout(), widget))
            return true;
    }
    return false;
}

// The grid cell that holds the widget, directly or through a nested row layout.
Cell cellOf(QGridLayout *grid, QWidget *widget)
{
    // A nested row layout occupies a single cell, so the widgets in it get the same answer:
    // s7RackSpin and s7SlotSpin are both found at row 0, column 3.
    for (int i = 0; i < grid->count(); ++i) {
        QLayoutItem *item = grid->itemAt(i);
        if (item->widget() == widget || (item->layout() && layoutHolds(item->layout(), widget))) {
            int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
            grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
            return {row, column, rowSpan, columnSpan};
        }
    }
    // Not in this grid. An empty Cell cannot be mistaken for a position, which has four numbers.
    return {};
}

// The window hands its lines to the panel in batches; these read it as the user would see it.
void flushLogOf(QPlainTextEdit *view)
{
    // window() gives the top-level widget above the view. If that is no MainWindow, nothing is
    // flushed and the text is read as it stands.
    if (auto *window = qobject_cast<MainWindow *>(view->window()))
        window->flushLog();
}

// Flushes before it reads, because lines still waiting in the window's batch are not in the
// document yet and toPlainText() alone would miss them.
QString logText(QPlainTextEdit *view)
{
    flushLogOf(view);
    return view->toPlainText();
}

// Gives one entry per text block. An empty document still has one block, so a cleared log comes
// back as a list with one empty string and not as an empty list; tests that count lines have to
// reckon with that.
QStringList logLines(QPlainTextEdit *view)
{
    flushLogOf(view);
    QStringList lines;
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next())
        lines << block.text();
    return lines;
}

// Matches a clock time in brackets, a blank and then the message: "[12:34:56] text" captures
// "text". The option lets the message part run across line breaks, and the star lets it be empty.
const QRegularExpression logLinePattern(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] (.*)$"),
                                        QRegularExpression::DotMatchesEverythingOption);

// Cuts off the time stamp. A line without a stamp gives an empty string, the same as a stamped
// line with an empty message, so a test that has to tell them apart matches the pattern itself
// first, as logKeepsPlaceholders() does.
QString messageOf(const QString &line)
{
    const QRegularExpressionMatch match = logLinePattern.match(line);
    return match.hasMatch() ? match.captured(1) : QString();
}

// Gives the field the keyboard focus as a user's click or Tab would.
// Shown and made active, so that focus and keys reach it as a user's do.
bool showActive(QWidget *w)
{
    w->show();
    if (!QTest::qWaitForWindowExposed(w))
        return false;
    // This asks the window system for activation and does not wait for it. The waiting is left to
    // focusField(), which polls until the focus has arrived.
    w->activateWindow();
    return true;
}

// Focus may arrive later than the call, since the window first has to become active, so the result
// is polled for up to five seconds. The field that had the focus loses it and finishes its
// editing; several tests call this on testValueEdit for that effect alone.
bool focusField(QWidget *field)
{
    // With the Tab reason a line edit selects its whole text as it gets the focus, so keys typed
    // next replace the text instead of adding to it.
    field->setFocus(Qt::TabFocusReason);
    return QTest::qWaitFor([field] { return field->hasFocus(); }, 5000);
}

// Keys go where the window system sends them: to the focus widget, which for
// the editable port selector is the box, not its line edit.
bool pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *focused = QApplication::focusWidget();
    if (focused)
        QTest::keyClick(focused, key, modifiers);
    // The pointer turns into the result: false means that no widget had the focus and no key was
    // sent, which the caller's QVERIFY then reports.
    return focused;
}

// Does for a whole text what pressKey() does for one key. The focus widget is looked up once, so
// the text goes to that widget even if the focus moves while it is typed.
bool typeKeys(const QString &text)
{
    QWidget *focused = QApplication::focusWidget();
    if (focused)
        QTest::keyClicks(focused, text);
    return focused;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls init() and cleanup()
// around each data row. Rows therefore share the process and the settings store, which init()
// empties, but not the window.
class tst_MainWindow : public QObject
{
    Q_OBJECT

public:
    // Entry points of the child processes that this test starts.
    static int childWindowSizes();
    static int childGrabPages(const QString &dir);

private slots:
    void init();
    void cleanup();

    void constructorOrder();
    void fieldWidgets_data();
    void fieldWidgets();
    void destinationsAndPages_data();
    void destinationsAndPages();
    void pageHints_data();
    void pageHints();
    void serialPortList();
    void typedSerialPortIsAppended();
    void wordOrderRule_data();
    void wordOrderRule();
    void widthPass_data();
    void widthPass();
    void envInt_data();
    void envInt();
    void windowSizes_data();
    void windowSizes();
    void logKeepsPlaceholders_data();
    void logKeepsPlaceholders();
    void copyLog_data();
    void copyLog();
    void clearLog();
    void logToggleKeepsText();
    void destroyedWhileShownWithFieldFocus();
    void logReachesPanel();
    void logDropsOldestBeyondBound_data();
    void logDropsOldestBeyondBound();
    void logBoundByCharacters_data();
    void logBoundByCharacters();
    void longLogLineShowsItsStart_data();
    void longLogLineShowsItsStart();
    void leavingFieldsKeepsPeers_data();
    void leavingFieldsKeepsPeers();
    void unchangedFieldApplies_data();
    void unchangedFieldApplies();
    void restApplyDuringBurst_data();
    void restApplyDuringBurst();
    void autoApplyWiring_data();
    void autoApplyWiring();
    void savedSerialPortOpensAtStart();
    void missingSerialPortIsKept();
    void serialPortAppliesAsShown_data();
    void serialPortAppliesAsShown();
    void returnConfirmsShownSerialPort_data();
    void returnConfirmsShownSerialPort();
    void restartedSlaveServesLastValue_data();
    void restartedSlaveServesLastValue();
    void restartedOpcUaServesLastValue_data();
    void restartedOpcUaServesLastValue();
    void buildVersion_data();
    void buildVersion();
    void resources_data();
    void resources();
    void secondStartEndsWithZero();
    void secondStartWhileCredentialStoreHangs();
    void twoStartsAtOnceMakeOneInstance();

private:
    // Maps the names used in the data tables to the widgets of one window. The pointers die with
    // that window, so a test that builds another one has to ask again.
    static QHash<QString, QWidget *> members(MainWindow *w);
    // A new window for the RTU destination, with the serial port name stored.
    void startRtuWindow(const QString &storedPort);
    // Two lines: the window runs on the first, stored; the second is free.
    void startTwoLineWindow(ModbusPtyPair &stored, ModbusPtyPair &other);
    // Checks with QVERIFY and QCOMPARE, which leave this method on a failure but not the test that
    // called it. A caller with more to do afterwards has to look at QTest::currentTestFailed()
    // itself.
    void expectRunsOn(const ModbusPtyPair &line, int baud);
    // Owned here. Some tests reset it half way, one of them for good; cleanup() then resets an
    // empty pointer, which does nothing.
    std::unique_ptr<MainWindow> window;
};

// A name that is not in this table makes value() return null. fieldWidgets() and autoApplyWiring()
// turn that into a failure, so a misspelt name in a data row does not pass unnoticed.
QHash<QString, QWidget *> tst_MainWindow::members(MainWindow *w)
{
    return {
        {QStringLiteral("tcpPortSpin"), w->tcpPortSpin},
        {QStringLiteral("resetTcpButton"), w->resetTcpButton},
        {QStringLiteral("tcpStatusLabel"), w->tcpStatusLabel},
        {QStringLiteral("inputFormatCombo"), w->inputFormatCombo},
        {QStringLiteral("destinationCombo"), w->destinationCombo},
        {QStringLiteral("destStatusLabel"), w->destStatusLabel},
        {QStringLiteral("modbusPortSpin"), w->modbusPortSpin},
        {QStringLiteral("unitIdSpin"), w->unitIdSpin},
        {QStringLiteral("regTypeCombo"), w->regTypeCombo},
        {QStringLiteral("formatCombo"), w->formatCombo},
        {QStringLiteral("startAddrSpin"), w->startAddrSpin},
        {QStringLiteral("scaleCombo"), w->scaleCombo},
        {QStringLiteral("wordOrderCombo"), w->wordOrderCombo},
        {QStringLiteral("counterEnCheck"), w->counterEnCheck},
        {QStringLiteral("counterAddrSpin"), w->counterAddrSpin},
        {QStringLiteral("registerPreviewLabel"), w->registerPreviewLabel},
        {QStringLiteral("rtuPortCombo"), w->rtuPortCombo},
        {QStringLiteral("rtuBaudCombo"), w->rtuBaudCombo},
        {QStringLiteral("rtuParityCombo"), w->rtuParityCombo},
        {QStringLiteral("rtuDataBitsCombo"), w->rtuDataBitsCombo},
        {QStringLiteral("rtuStopBitsCombo"), w->rtuStopBitsCombo},
        {QStringLiteral("rtuUnitIdSpin"), w->rtuUnitIdSpin},
        {QStringLiteral("mqttHostEdit"), w->mqttHostEdit},
        {QStringLiteral("mqttPortSpin"), w->mqttPortSpin},
        {QStringLiteral("mqttTopicEdit"), w->mqttTopicEdit},
        {QStringLiteral("mqttClientIdEdit"), w->mqttClientIdEdit},
        {QStringLiteral("mqttQosCombo"), w->mqttQosCombo},
        {QStringLiteral("mqttUserEdit"), w->mqttUserEdit},
        {QStringLiteral("mqttPassEdit"), w->mqttPassEdit},
        {QStringLiteral("mqttRetainCheck"), w->mqttRetainCheck},
        {QStringLiteral("mqttTlsCheck"), w->mqttTlsCheck},
        {QStringLiteral("mqttPayloadCombo"), w->mqttPayloadCombo},
        {QStringLiteral("opcuaPortSpin"), w->opcuaPortSpin},
        {QStringLiteral("opcuaNodeEdit"), w->opcuaNodeEdit},
        {QStringLiteral("opcuaCounterCheck"), w->opcuaCounterCheck},
        {QStringLiteral("s7IpEdit"), w->s7IpEdit},
        {QStringLiteral("s7RackSpin"), w->s7RackSpin},
        {QStringLiteral("s7SlotSpin"), w->s7SlotSpin},
        {QStringLiteral("s7DbSpin"), w->s7DbSpin},
        {QStringLiteral("s7StartByteSpin"), w->s7StartByteSpin},
        {QStringLiteral("s7TypeCombo"), w->s7TypeCombo},
        {QStringLiteral("s7CounterCheck"), w->s7CounterCheck},
        {QStringLiteral("s7CounterOffsetSpin"), w->s7CounterOffsetSpin},
        {QStringLiteral("restPortSpin"), w->restPortSpin},
        {QStringLiteral("webhookEnCheck"), w->webhookEnCheck},
        {QStringLiteral("webhookUrlEdit"), w->webhookUrlEdit},
        {QStringLiteral("testValueEdit"), w->testValueEdit},
        {QStringLiteral("testButton"), w->testButton},
        {QStringLiteral("logGroup"), w->logGroup},
        {QStringLiteral("showLogButton"), w->showLogButton},
        {QStringLiteral("logView"), w->logView},
        {QStringLiteral("clearLogButton"), w->clearLogButton},
        {QStringLiteral("copyLogButton"), w->copyLogButton},
        {QStringLiteral("contentWidget"), w->contentWidget},
    };
}

void tst_MainWindow::init()
{
    // The store has to be filled before the window is built, because the constructor reads its
    // settings and opens its ports from them.
    seedSettings();
    window = std::make_unique<MainWindow>();
}

void tst_MainWindow::cleanup()
{
    // Destroying the window here matters for the next init(): make_unique() builds the new window
    // before the assignment drops the old one, so without this step two windows would exist side
    // by side for a while.
    window.reset();
}

// Takes the order of construction from two records: children(), where Qt appends an object when it
// gets its parent, and the log, to which the window writes while it starts.
void tst_MainWindow::constructorOrder()
{
    MainWindow *w = window.get();
    QVERIFY(!w->isVisible());
    QCOMPARE(w->windowTitle(), appTitle());
    QVERIFY(w->logGroup->isHidden());
    QCOMPARE(w->showLogButton->text(), QStringLiteral("Show log"));

    // Every widget exists before the first endpoint, and the endpoints come in
    // their fixed order, each a child of the window.
    QStringList classes;
    for (QObject *child : w->children())
        classes << QString::fromLatin1(child->metaObject()->className());
    const QStringList endpoints = {QStringLiteral("TcpListener"), QStringLiteral("ModbusSlave"),
                                   QStringLiteral("MqttPublisher"), QStringLiteral("OpcUaServer"),
                                   QStringLiteral("S7Client"), QStringLiteral("RestApi")};
    // Picks the endpoints out of the child list in the order in which they stand there, so a
    // missing one, a doubled one and a wrong order each make the two lists differ.
    QStringList seen;
    for (const QString &name : std::as_const(classes)) {
        if (endpoints.contains(name))
            seen << name;
    }
    QCOMPARE(seen, endpoints);
    // The scroll area holds the form and TcpListener is the first endpoint, so their order shows
    // that the widgets came first. indexOf() would give -1 for a scroll area that does not exist
    // and pass here; the next check rules that out.
    QVERIFY(classes.indexOf(QStringLiteral("QScrollArea")) < classes.indexOf(QStringLiteral("TcpListener")));
    QCOMPARE(w->centralWidget()->metaObject()->className(), "QScrollArea");

    const QStringList lines = logLines(w->logView);
    QVERIFY(!lines.isEmpty());
    for (const QString &line : lines)
        QVERIFY2(logLinePattern.match(line).hasMatch(), qPrintable(line));
    QCOMPARE(messageOf(lines.last()), QStringLiteral("Ready. MorvRedirect → TCP → output destination."));

    // The listener starts before the destination is applied, both before the ready line.
    const auto firstIndex = [&lines](const QString &prefix) {
        // Gives the position of the first message with this prefix, or -1 when no message has it.
        for (int i = 0; i < lines.size(); ++i) {
            if (messageOf(lines.at(i)).startsWith(prefix))
                return i;
        }
        return -1;
    };
    const int tcpLine = firstIndex(QStringLiteral("TCP: "));
    const int destinationLine = firstIndex(QStringLiteral("Output destination: Modbus TCP Slave"));
    QVERIFY(tcpLine >= 0);
    QVERIFY(destinationLine > tcpLine);
    // The last line is the ready message, as checked above, so staying in front of it completes
    // the order: listener, destination, ready.
    QVERIFY(destinationLine < lines.size() - 1);
}

// A row names a widget and gives its class, the title of the group box around it, its grid cell,
// the label to its left, a spin box's range, a combo box's items with their data, and further Qt
// properties. An empty cell or item list skips that check, whereas an empty group asserts that no
// group box encloses the widget.
void tst_MainWindow::fieldWidgets_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("group");
    QTest::addColumn<Cell>("cell");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QList<int>>("range");
    QTest::addColumn<Items>("items");
    QTest::addColumn<QVariantMap>("properties");

    const QString tcp = QStringLiteral("TCP Connection (Plugin)");
    const QString dest = QStringLiteral("Output destination");
    const QString modbus = QStringLiteral("Modbus TCP Slave configuration");
    const QString rtu = QStringLiteral("Modbus RTU Slave (serial) configuration");
    const QString mqtt = QStringLiteral("MQTT publish configuration");
    const QString opcua = QStringLiteral("OPC UA Server configuration");
    const QString s7 = QStringLiteral("Siemens S7 — write to PLC data block");
    const QString rest = QStringLiteral("REST API configuration");
    const QString spin = QStringLiteral("QSpinBox");
    const QString combo = QStringLiteral("QComboBox");
    const QString edit = QStringLiteral("QLineEdit");
    const QString check = QStringLiteral("QCheckBox");
    const QString labelKind = QStringLiteral("QLabel");
    const QString button = QStringLiteral("QPushButton");
    // Starts at 1 because port 0 would ask the system to choose a port. The row for the S7 data
    // block number uses the same limits.
    const QList<int> port = {1, 65535};
    // The addresses that Modbus gives to single slaves on a serial line; 0 is the broadcast
    // address there and no slave's own.
    const QList<int> unit = {1, 247};
    const QList<int> address = {0, 511};
    const QList<int> noRange;
    const Items noItems;
    const QVariantMap none;
    // Builds the map of expected properties. The keys are Qt property names, which fieldWidgets()
    // passes to QWidget::property(), so they have to be spelled as Qt or the widget declares them.
    const auto props = [](std::initializer_list<std::pair<const char *, QVariant>> list) {
        QVariantMap map;
        for (const auto &[key, value] : list)
            map.insert(QString::fromLatin1(key), value);
        return map;
    };
    const auto text = [&props](const QString &t) { return props({{"text", t}}); };
    const auto optional = props({{"placeholderText", QStringLiteral("(optional)")}, {"text", QString()}});
    // Some of the texts hold characters that Latin-1 lacks, such as the dash in a tool tip, so
    // they are decoded as UTF-8.
    const auto s = [](const char *utf8) { return QString::fromUtf8(utf8); };
    // The member's name serves both as the row's name and as the first column, so what a call adds
    // starts with the second column, kind. The return type has to be written out: deduced, it
    // would be a QTestData by value, which cannot be copied.
    const auto row = [](const char *name) -> QTestData & { return QTest::newRow(name) << QString::fromLatin1(name); };

    row("tcpPortSpin") << spin << tcp << Cell{1, 1, 1, 1} << s("Port:") << port << noItems << none;
    // Expected in the same cell as the port field, so the label found to its left is the port's as
    // well.
    row("resetTcpButton") << button << tcp << Cell{1, 1, 1, 1} << s("Port:") << noRange << noItems << text(s("Reset"));
    // The alignment is wrapped as Qt::Alignment, the property's own type, since fieldWidgets()
    // compares expected values other than int as whole QVariants.
    row("tcpStatusLabel") << labelKind << tcp << Cell{2, 1, 1, 1} << s("Status:") << noRange << noItems
                          << props({{"alignment", QVariant::fromValue(Qt::Alignment(Qt::AlignCenter))}, {"minimumHeight", 24}});
    row("inputFormatCombo") << combo << tcp << Cell{3, 1, 1, 1} << s("Input:") << noRange
                            << Items{{s("Decimal (123.45)"), 0}, {s("Hexadecimal (64-bit)"), 1}} << none;
    row("destinationCombo") << combo << dest << Cell{0, 1, 1, 1} << s("Send to:") << noRange
                            << Items{{s("Modbus TCP Slave"), 0}, {s("Modbus RTU (serial)"), 1},
                                     {s("MQTT publish"), 2}, {s("OPC UA server"), 3},
                                     {s("Siemens S7 (PLC)"), 4}, {s("REST API (HTTP)"), 5}}
                            << none;
    row("destStatusLabel") << labelKind << dest << Cell{1, 1, 1, 1} << s("Status:") << noRange << noItems
                           << props({{"alignment", QVariant::fromValue(Qt::Alignment(Qt::AlignCenter))}, {"minimumHeight", 24}});

    row("modbusPortSpin") << spin << modbus << Cell{0, 1, 1, 1} << s("Port:") << port << noItems << none;
    row("unitIdSpin") << spin << modbus << Cell{0, 3, 1, 1} << s("Unit ID:") << unit << noItems << none;
    row("regTypeCombo") << combo << modbus << Cell{1, 1, 1, 1} << s("Register type:") << noRange
                        << Items{{s("Holding (4xxxx, FC03)"), 0}, {s("Input (3xxxx, FC04)"), 1}} << none;
    row("startAddrSpin") << spin << modbus << Cell{1, 3, 1, 1} << s("Start address:") << address << noItems << none;
    row("formatCombo") << combo << modbus << Cell{2, 1, 1, 1} << s("Data format:") << noRange
                       << Items{{s("16-bit int (1 reg)"), 0}, {s("32-bit int (2 reg)"), 1}, {s("32-bit float (2 reg)"), 2}}
                       << none;
    row("wordOrderCombo") << combo << modbus << Cell{2, 3, 1, 1} << s("Word order:") << noRange
                          << Items{{s("Hi word first (ABCD)"), 0}, {s("Lo word first (CDAB)"), 1}} << none;
    // The factors are stored as doubles, and fieldWidgets() checks the type of the data along with
    // the value, so whole numbers of type int would fail here.
    row("scaleCombo") << combo << modbus << Cell{3, 1, 1, 1} << s("Scale factor:") << noRange
                      << Items{{s("x1 (no decimals)"), 1.0}, {s("x10 (1 decimal)"), 10.0},
                               {s("x100 (2 decimals)"), 100.0}, {s("x1000 (3 decimals)"), 1000.0}}
                      << none;
    // Begins in column 0, where no cell is left for a label. The check box carries its own text
    // instead.
    row("counterEnCheck") << check << modbus << Cell{4, 0, 1, 2} << QString() << noRange << noItems
                          << props({{"text", s("Update counter")},
                                    {"toolTip", s("Register that increments on every received value — lets the "
                                                  "master detect a new reading even when the value is unchanged.")}});
    row("counterAddrSpin") << spin << modbus << Cell{4, 3, 1, 1} << s("Counter reg:") << address << noItems << none;
    row("registerPreviewLabel") << labelKind << modbus << Cell{5, 1, 1, 3} << s("Registers:") << noRange << noItems
                                << props({{"text", s("(no value yet)")},
                                          {"textInteractionFlags", QVariant::fromValue(Qt::TextInteractionFlags(Qt::TextSelectableByMouse))},
                                          {"styleSheet", s("font-family:Consolas,monospace; color:#cdd2d8;")}});

    // The item list stays empty here because it depends on the serial ports of the machine;
    // serialPortList() checks it.
    row("rtuPortCombo") << combo << rtu << Cell{0, 1, 1, 1} << s("Serial port:") << noRange << noItems
                        << props({{"editable", true}});
    row("rtuUnitIdSpin") << spin << rtu << Cell{0, 3, 1, 1} << s("Unit ID:") << unit << noItems << none;
    row("rtuBaudCombo") << combo << rtu << Cell{1, 1, 1, 1} << s("Baud rate:") << noRange
                        << Items{{s("1200"), 1200}, {s("2400"), 2400}, {s("4800"), 4800}, {s("9600"), 9600},
                                 {s("19200"), 19200}, {s("38400"), 38400}, {s("57600"), 57600}, {s("115200"), 115200}}
                        << none;
    // The data skips 1 because the values are those of QSerialPort::Parity, where no parity is 0,
    // even is 2 and odd is 3.
    row("rtuParityCombo") << combo << rtu << Cell{1, 3, 1, 1} << s("Parity:") << noRange
                          << Items{{s("None"), 0}, {s("Even"), 2}, {s("Odd"), 3}} << none;
    row("rtuDataBitsCombo") << combo << rtu << Cell{2, 1, 1, 1} << s("Data bits:") << noRange
                            << Items{{s("8"), 8}, {s("7"), 7}} << none;
    row("rtuStopBitsCombo") << combo << rtu << Cell{2, 3, 1, 1} << s("Stop bits:") << noRange
                            << Items{{s("1"), 1}, {s("2"), 2}} << none;

    row("mqttHostEdit") << edit << mqtt << Cell{0, 1, 1, 1} << s("Broker host:") << noRange << noItems
                        << props({{"placeholderText", s("e.g. 192.168.1.50 or test.mosquitto.org")}});
    row("mqttPortSpin") << spin << mqtt << Cell{0, 3, 1, 1} << s("Port:") << port << noItems << none;
    row("mqttTopicEdit") << edit << mqtt << Cell{1, 1, 1, 1} << s("Topic:") << noRange << noItems
                         << props({{"placeholderText", QString()}});
    row("mqttClientIdEdit") << edit << mqtt << Cell{1, 3, 1, 1} << s("Client ID:") << noRange << noItems
                            << props({{"placeholderText", QString()}});
    row("mqttUserEdit") << edit << mqtt << Cell{2, 1, 1, 1} << s("Username:") << noRange << noItems << optional;
    row("mqttPassEdit") << edit << mqtt << Cell{2, 3, 1, 1} << s("Password:") << noRange << noItems
                        << props({{"placeholderText", s("(optional)")}, {"echoMode", int(QLineEdit::Password)}});
    row("mqttQosCombo") << combo << mqtt << Cell{3, 1, 1, 1} << s("QoS:") << noRange
                        << Items{{s("0 (at most once)"), 0}, {s("1 (at least once)"), 1}} << none;
    row("mqttPayloadCombo") << combo << mqtt << Cell{3, 3, 1, 1} << s("Payload:") << noRange
                            << Items{{s("Raw value"), 0}, {s("JSON {value, ts}"), 1}} << none;
    row("mqttRetainCheck") << check << mqtt << Cell{4, 0, 1, 4} << QString() << noRange << noItems << text(s("Retain"));
    row("mqttTlsCheck") << check << mqtt << Cell{4, 0, 1, 4} << QString() << noRange << noItems << text(s("Use TLS"));

    row("opcuaPortSpin") << spin << opcua << Cell{0, 1, 1, 1} << s("Endpoint port:") << port << noItems << none;
    row("opcuaNodeEdit") << edit << opcua << Cell{0, 3, 1, 1} << s("Node name:") << noRange << noItems
                         << props({{"placeholderText", QString()}});
    row("opcuaCounterCheck") << check << opcua << Cell{1, 0, 1, 4} << QString() << noRange << noItems
                             << props({{"text", s("Expose update counter node")},
                                       {"toolTip", s("Adds a <node>.Counter node (UInt32) that increments on every "
                                                     "received value.")}});

    row("s7IpEdit") << edit << s7 << Cell{0, 1, 1, 1} << s("PLC IP:") << noRange << noItems
                    << props({{"placeholderText", s("e.g. 192.168.0.1")}});
    row("s7RackSpin") << spin << s7 << Cell{0, 3, 1, 1} << s("Rack / Slot:") << QList<int>{0, 7} << noItems << none;
    row("s7SlotSpin") << spin << s7 << Cell{0, 3, 1, 1} << s("Rack / Slot:") << QList<int>{0, 31} << noItems << none;
    row("s7DbSpin") << spin << s7 << Cell{1, 1, 1, 1} << s("DB number:") << port << noItems << none;
    row("s7StartByteSpin") << spin << s7 << Cell{1, 3, 1, 1} << s("Start byte:") << QList<int>{0, 65535} << noItems
                           << none;
    row("s7TypeCombo") << combo << s7 << Cell{2, 1, 1, 1} << s("Data type:") << noRange
                       << Items{{s("REAL (float, 4 B)"), 0}, {s("DINT (int32, 4 B)"), 1}, {s("INT (int16, 2 B)"), 2}}
                       << none;
    row("s7CounterCheck") << check << s7 << Cell{2, 2, 1, 1} << QString() << noRange << noItems
                          << props({{"text", s("Update counter (INT)")},
                                    {"toolTip", s("INT word that increments on every received value, in the same DB.")}});
    // The cell to its left holds s7CounterCheck, which is no QLabel, so the label is expected to
    // be empty.
    row("s7CounterOffsetSpin") << spin << s7 << Cell{2, 3, 1, 1} << QString() << QList<int>{0, 65535} << noItems
                               << none;

    row("restPortSpin") << spin << rest << Cell{0, 1, 1, 1} << s("HTTP server port:") << port << noItems << none;
    row("webhookEnCheck") << check << rest << Cell{1, 0, 1, 2} << QString() << noRange << noItems
                          << props({{"text", s("Also POST to webhook URL")},
                                    {"toolTip", s("On every received value, POST the same JSON to this URL (push).")}});
    row("webhookUrlEdit") << edit << rest << Cell{2, 1, 1, 4} << s("Webhook URL:") << noRange << noItems
                          << props({{"placeholderText", s("https://example.com/hook")}});

    // From here on the widgets stand outside the grids that are checked by position, hence the
    // empty cells.
    row("testValueEdit") << edit << s("Test") << Cell{} << QString() << noRange << noItems << text(s("123.45"));
    row("testButton") << button << s("Test") << Cell{} << QString() << noRange << noItems
                      << props({{"text", s("Test (send to output)")}, {"objectName", s("accent")}});
    row("showLogButton") << button << QString() << Cell{} << QString() << noRange << noItems << text(s("Show log"));
    row("logView") << QStringLiteral("QPlainTextEdit") << s("Log") << Cell{} << QString() << noRange << noItems
                   << props({{"readOnly", true}});
    row("copyLogButton") << button << s("Log") << Cell{} << QString() << noRange << noItems << text(s("Copy"));
    row("clearLogButton") << button << s("Log") << Cell{} << QString() << noRange << noItems << text(s("Clear"));
}

void tst_MainWindow::fieldWidgets()
{
    QFETCH(QString, member);
    QFETCH(QString, kind);
    QFETCH(QString, group);
    QFETCH(Cell, cell);
    QFETCH(QString, label);
    QFETCH(QList<int>, range);
    QFETCH(Items, items);
    QFETCH(QVariantMap, properties);

    QWidget *widget = members(window.get()).value(member);
    QVERIFY(widget);
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), kind);

    QGroupBox *box = enclosingGroup(widget);
    // A widget without a group box counts as having an empty title, which is what the row for
    // showLogButton expects.
    QCOMPARE(box ? box->title() : QString(), group);

    if (!cell.isEmpty()) {
        auto *grid = qobject_cast<QGridLayout *>(box->layout());
        QVERIFY(grid);
        QCOMPARE(cellOf(grid, widget), cell);
        // The label belongs one column to the left: a field in cell {1, 3} has its label at row 1,
        // column 2. Column 0 has no such neighbour, and itemAtPosition() gives null for a cell
        // that holds nothing.
        QLayoutItem *labelItem = cell.at(1) > 0 ? grid->itemAtPosition(cell.at(0), cell.at(1) - 1) : nullptr;
        auto *fieldLabel = labelItem ? qobject_cast<QLabel *>(labelItem->widget()) : nullptr;
        if (label.isEmpty()) {
            // A label that does not end in a colon is no field label, so it may stand there. What
            // fails is a neighbour such as "Port:" next to a widget that should have no label.
            QVERIFY(!fieldLabel || !fieldLabel->text().endsWith(QLatin1Char(':')));
        } else {
            QVERIFY(fieldLabel);
            QCOMPARE(fieldLabel->text(), label);
            QCOMPARE(fieldLabel->font().weight(), QFont::Bold);
            QCOMPARE(fieldLabel->parentWidget(), box);
        }
    }

    if (auto *spinBox = qobject_cast<QSpinBox *>(widget)) {
        // The extra parentheses are needed because the preprocessor does not respect braces:
        // without them the comma in the list would split the macro's argument.
        QCOMPARE((QList<int>{spinBox->minimum(), spinBox->maximum()}), range);
        QCOMPARE(spinBox->buttonSymbols(), QAbstractSpinBox::NoButtons);
    }

    if (auto *comboBox = qobject_cast<QComboBox *>(widget); comboBox && !items.isEmpty()) {
        Items actual;
        for (int i = 0; i < comboBox->count(); ++i)
            actual.append({comboBox->itemText(i), comboBox->itemData(i, Qt::UserRole)});
        QCOMPARE(actual, items);
        // QVariant compares numbers across types, so an item with the int 10 would equal the
        // expected 10.0 in the check above. The stored type is therefore compared separately.
        for (int i = 0; i < items.size(); ++i)
            QCOMPARE(actual.at(i).second.typeId(), items.at(i).second.typeId());
    }

    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        const QVariant value = widget->property(it.key().toLatin1().constData());
        // property() gives an invalid QVariant for a name that the widget does not know, so a
        // misspelt key is reported by its name here.
        QVERIFY2(value.isValid(), qPrintable(it.key()));
        // An expected int is compared as a number because the property may have a type of its own.
        // The password field's echoMode, for one, is an enum.
        if (it.value().typeId() == QMetaType::Int)
            QCOMPARE(value.toInt(), it.value().toInt());
        else
            QCOMPARE(value, it.value());
    }
}

void tst_MainWindow::destinationsAndPages_data()
{
    QTest::addColumn<int>("destination");
    QTest::addColumn<QString>("title");

    QTest::newRow("Modbus TCP") << 0 << QStringLiteral("Modbus TCP Slave configuration");
    QTest::newRow("Modbus RTU") << 1 << QStringLiteral("Modbus RTU Slave (serial) configuration");
    QTest::newRow("MQTT") << 2 << QStringLiteral("MQTT publish configuration");
    QTest::newRow("OPC UA") << 3 << QStringLiteral("OPC UA Server configuration");
    QTest::newRow("S7") << 4 << QStringLiteral("Siemens S7 — write to PLC data block");
    QTest::newRow("REST") << 5 << QStringLiteral("REST API configuration");
}

void tst_MainWindow::destinationsAndPages()
{
    QFETCH(int, destination);
    QFETCH(QString, title);

    // The destination's number is used directly as the index into the stack, so the pages have to
    // keep the order of the selector: 4 must give the S7 page.
    auto *page = qobject_cast<QGroupBox *>(window->pageStack->widget(destination));
    QVERIFY(page);
    QCOMPARE(page->title(), title);
    QCOMPARE(page->parentWidget(), window->pageStack);

    auto *grid = qobject_cast<QGridLayout *>(page->layout());
    QVERIFY(grid);
    QCOMPARE(grid->contentsMargins(), QMargins(10, 3, 10, 3));
    QCOMPARE(grid->verticalSpacing(), 6);
    QCOMPARE(grid->horizontalSpacing(), 10);
    QCOMPARE(grid->columnMinimumWidth(1), 120);
    QCOMPARE(grid->columnMinimumWidth(3), 120);
    // Column 4 and row 20 lie beyond the pairs of labels and fields. Giving them the stretch lets
    // them take the spare space, which keeps the pairs together at the top left.
    QCOMPARE(grid->columnStretch(4), 1);
    QCOMPARE(grid->rowStretch(20), 1);
}

// Modbus TCP and MQTT have no row because their pages carry no hint. The four rows here agree with
// the four word-wrapped labels that widthPass() counts over the whole stack.
void tst_MainWindow::pageHints_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<Cell>("cell");
    QTest::addColumn<bool>("rich");
    QTest::addColumn<QString>("text");

    QTest::newRow("Modbus RTU") << 1 << Cell{3, 0, 1, 4} << false
                                << QStringLiteral("Value conversion (register type, format, scale, word order) is "
                                                  "shared with the Modbus TCP page.");
    QTest::newRow("OPC UA") << 3 << Cell{2, 0, 1, 3} << true
                            << QStringLiteral("Exposes the value as OPC UA variables under <b>Objects</b>:<br>"
                                              "&nbsp;&nbsp;<code>ns=1;s=&lt;node&gt;</code> (Double) and "
                                              "<code>ns=1;s=&lt;node&gt;.Text</code> (String).<br>Endpoint: "
                                              "<code>opc.tcp://&lt;this-PC&gt;:&lt;port&gt;</code> — connect with "
                                              "UaExpert, Ignition, Kepware… (no security / anonymous).");
    QTest::newRow("S7") << 4 << Cell{3, 0, 1, 4} << true
                        << QStringLiteral("The PC connects to the PLC and <b>writes</b> the value into "
                                          "<code>DB&lt;n&gt;.DBx&lt;byte&gt;</code> (S7 big-endian).<br>Slot: "
                                          "<b>1</b> = S7-1200/1500, <b>2</b> = S7-300/400. The DB must be set to "
                                          "<b>non-optimized</b> (absolute access) in TIA Portal.");
    QTest::newRow("REST") << 5 << Cell{3, 0, 1, 4} << true
                          << QStringLiteral("Serves the latest value over HTTP (CORS enabled):<br>&nbsp;&nbsp;<code>GET "
                                            "/value</code> &rarr; <code>{\"value\":123.45,\"seq\":7,\"ts\":\"…\"}"
                                            "</code><br>&nbsp;&nbsp;<code>GET /value.txt</code> &rarr; "
                                            "<code>123.45</code><br>Use from a dashboard, Node-RED, a script… The "
                                            "<code>seq</code> field lets a client detect a new reading even if the "
                                            "value is unchanged.");
}

void tst_MainWindow::pageHints()
{
    QFETCH(int, page);
    QFETCH(Cell, cell);
    QFETCH(bool, rich);
    QFETCH(QString, text);

    QWidget *pageWidget = window->pageStack->widget(page);
    const QList<QLabel *> hints = pageWidget->findChildren<QLabel *>(QStringLiteral("hint"));
    QCOMPARE(hints.size(), 1);
    QLabel *hint = hints.first();
    QCOMPARE(hint->text(), text);
    QVERIFY(hint->wordWrap());
    // The plain hint keeps AutoText, QLabel's default. The others hold tags and are set to
    // RichText outright, so that they do not depend on Qt's guess about the text.
    QCOMPARE(hint->textFormat(), rich ? Qt::RichText : Qt::AutoText);
    QCOMPARE(cellOf(qobject_cast<QGridLayout *>(pageWidget->layout()), hint), cell);
}

void tst_MainWindow::serialPortList()
{
    // What the machine offers decides the list; without any port it is "COM1" alone.
    QList<QPair<QString, QVariant>> expected;
    // The ports are listed a second time here, after the window has listed them, so an adapter
    // plugged in or pulled out in between would make the two lists differ.
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        const QString text = info.description().isEmpty()
            ? info.portName()
            : info.portName() + QStringLiteral(" — ") + info.description();
        // The description is for the eye, while the bare name is the item's data: a port ttyUSB0
        // described as "USB Serial" shows "ttyUSB0 — USB Serial" and carries "ttyUSB0".
        expected.append({text, info.portName()});
    }
    if (expected.isEmpty())
        expected.append({QStringLiteral("COM1"), QStringLiteral("COM1")});

    QComboBox *combo = window->rtuPortCombo;
    QList<QPair<QString, QVariant>> actual;
    for (int i = 0; i < combo->count(); ++i)
        actual.append({combo->itemText(i), combo->itemData(i)});
    QCOMPARE(actual, expected);
    for (const auto &item : std::as_const(actual))
        QCOMPARE(item.second.typeId(), QMetaType::QString);
}

// Return in an editable combo box appends a text that the list does not hold, which is QComboBox's
// default insert policy. An item made that way has a text but no data, as the last check pins
// down, so code that wants the port name has to fall back on the text.
void tst_MainWindow::typedSerialPortIsAppended()
{
    QComboBox *combo = window->rtuPortCombo;
    const int before = combo->count();
    combo->lineEdit()->clear();
    // The selector sits on page 1 and can take the focus only while that page is shown. Setting
    // the stack directly leaves the destination as it was.
    window->pageStack->setCurrentIndex(1);
    QVERIFY(showActive(window.get()));
    QVERIFY(focusField(combo));
    QVERIFY(typeKeys(QStringLiteral("/dev/ttyTEST9")));
    QVERIFY(pressKey(Qt::Key_Return));
    QCOMPARE(combo->count(), before + 1);
    // The count from before is the index of the new item, since indices start at 0 and the item
    // was added at the end.
    QCOMPARE(combo->currentIndex(), before);
    QCOMPARE(combo->itemText(before), QStringLiteral("/dev/ttyTEST9"));
    QVERIFY(!combo->itemData(before).isValid());
}

// The order of words has a meaning only when a value fills two registers. Format 0 uses one
// register and disables the selector; formats 1 and 2 use two and enable it.
void tst_MainWindow::wordOrderRule_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("float to 16-bit") << 2 << 0 << false;
    QTest::newRow("32-bit int to 16-bit") << 1 << 0 << false;
    QTest::newRow("16-bit to 32-bit int") << 0 << 1 << true;
    QTest::newRow("16-bit to float") << 0 << 2 << true;
    QTest::newRow("32-bit int to float") << 1 << 2 << true;
}

void tst_MainWindow::wordOrderRule()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, enabled);

    QComboBox *formats = window->formatCombo;
    QComboBox *wordOrder = window->wordOrderCombo;
    // A combo box sends no change signal for the index it already has. If format 1 is current and
    // wanted, this goes to 2 and back to 1; for another format that is already current, it goes
    // through 1.
    const auto select = [formats](int format) {
        // Through another item when needed, so that the selector really changes.
        if (formats->currentData().toInt() == format)
            formats->setCurrentIndex(formats->findData(format == 1 ? 2 : 1));
        formats->setCurrentIndex(formats->findData(format));
    };
    select(from);
    // The second item is chosen so that a fall back to the first would show below. In the rows
    // that start from 16 bits the selector is disabled at this point, but setCurrentIndex() works
    // all the same.
    wordOrder->setCurrentIndex(wordOrder->findData(1));

    formats->setCurrentIndex(formats->findData(to));
    QCOMPARE(wordOrder->isEnabled(), enabled);
    // A disabled selector keeps its item.
    QCOMPARE(wordOrder->currentData().toInt(), 1);
}

void tst_MainWindow::widthPass_data()
{
    QTest::addColumn<QByteArrayList>("values"); // TNDL_FW, TNDL_SPW, TNDL_NOTEW, TNDL_TW, TNDL_PORTW
    QTest::addColumn<QList<int>>("widths");

    // A QByteArray made from empty braces is null, and widthPass() removes the variable for it.
    // That differs from "", which sets the variable to an empty text.
    QTest::newRow("defaults") << QByteArrayList{{}, {}, {}, {}, {}} << QList<int>{150, 90, 600, 160, 95};
    QTest::newRow("set") << QByteArrayList{"200", "70", "400", "220", "60"} << QList<int>{200, 70, 400, 220, 60};
    // None of these is a plain decimal number as a whole: letters, a digit with a tail, an empty
    // text, an exponent and a hexadecimal prefix. Each one has to give the default rather than the
    // digits it begins with.
    QTest::newRow("not numbers") << QByteArrayList{"wide", "7x", "", "1e3", "0x40"}
                                 << QList<int>{150, 90, 600, 160, 95};
}

void tst_MainWindow::widthPass()
{
    QFETCH(QByteArrayList, values);
    QFETCH(QList<int>, widths);

    const char *names[] = {"TNDL_FW", "TNDL_SPW", "TNDL_NOTEW", "TNDL_TW", "TNDL_PORTW"};
    for (int i = 0; i < 5; ++i) {
        // The test is isNull() and not isEmpty(), so that an empty text still reaches the window
        // as a variable that is set.
        if (values.at(i).isNull())
            qunsetenv(names[i]);
        else
            qputenv(names[i], values.at(i));
    }
    // The window from init() was built without these values, so another is needed. It has read
    // them by the time its constructor returns, which allows the variables to be removed at once,
    // before a failing check could leave them behind for later tests.
    window = std::make_unique<MainWindow>();
    for (const char *name : names)
        qunsetenv(name);
    // Widths are checked as shown: showing applies the style sheet's own size limits.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    const int fieldWidth = widths.at(0), spinWidth = widths.at(1), noteWidth = widths.at(2);
    const int topWidth = widths.at(3), portWidth = widths.at(4);
    const auto isFixed = [](QWidget *w, int width) {
        return w->minimumWidth() == width && w->maximumWidth() == width;
    };

    int hints = 0;
    const QList<QWidget *> pageWidgets = window->pageStack->findChildren<QWidget *>();
    // The order of the branches matters: webhookUrlEdit is a line edit too, yet it stretches, so
    // it is caught before the general case. findChildren() also descends into the controls, so the
    // line edits inside spin boxes and inside the editable port selector are checked as fields.
    for (QWidget *w : pageWidgets) {
        const QByteArray name = w->metaObject()->className();
        if (w == window->webhookUrlEdit) {
            QCOMPARE(w->maximumWidth(), QWIDGETSIZE_MAX);
            QCOMPARE(w->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        } else if (qobject_cast<QSpinBox *>(w)) {
            QVERIFY2(isFixed(w, spinWidth), name.constData());
        } else if (qobject_cast<QComboBox *>(w) || qobject_cast<QLineEdit *>(w)) {
            QVERIFY2(isFixed(w, fieldWidth), name.constData());
        } else if (auto *label = qobject_cast<QLabel *>(w); label && label->wordWrap()) {
            QCOMPARE(w->maximumWidth(), noteWidth);
            ++hints;
        }
    }
    // One hint each for Modbus RTU, OPC UA, S7 and REST. The count also shows that the loop
    // reached the labels; with none found, the checks inside it would pass without having run.
    QCOMPARE(hints, 4);

    // These widgets belong to the groups above the page stack, so the loop did not meet them.
    QVERIFY(isFixed(window->tcpPortSpin, portWidth));
    for (QWidget *w : {static_cast<QWidget *>(window->tcpStatusLabel), static_cast<QWidget *>(window->destStatusLabel),
                       static_cast<QWidget *>(window->inputFormatCombo),
                       static_cast<QWidget *>(window->destinationCombo)})
        QVERIFY2(isFixed(w, topWidth), w->metaObject()->className());
}

void tst_MainWindow::envInt_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("result");

    QTest::newRow("unset") << QByteArray() << 42;
    // Set but empty, unlike the null value in the row before, for which the variable is removed.
    QTest::newRow("empty") << QByteArray("") << 42;
    QTest::newRow("letters") << QByteArray("abc") << 42;
    QTest::newRow("digits then letters") << QByteArray("12px") << 42;
    QTest::newRow("hexadecimal") << QByteArray("0x20") << 42;
    // One more than 2147483647, the largest 32-bit int. The default is expected, not a number that
    // has wrapped round to a negative one.
    QTest::newRow("too large") << QByteArray("2147483648") << 42;
    QTest::newRow("number") << QByteArray("900") << 900;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("negative") << QByteArray("-5") << -5;
    // Read in base 10 in spite of the leading zero; as an octal number 010 would be 8.
    QTest::newRow("leading zero") << QByteArray("010") << 10;
}

void tst_MainWindow::envInt()
{
    QFETCH(QByteArray, value);
    QFETCH(int, result);

    const char *name = "TANDREL_TEST_ENVINT";
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
    // The leading colons select the function under test, because inside this class the plain name
    // means the test slot itself.
    QCOMPARE(::envInt(name, 42), result);
    qunsetenv(name);
}

void tst_MainWindow::windowSizes_data()
{
    QTest::addColumn<QByteArray>("width");
    QTest::addColumn<QByteArray>("height");
    QTest::addColumn<QSize>("hidden");

    QTest::newRow("defaults") << QByteArray() << QByteArray() << QSize(700, 528);
    QTest::newRow("900 x 600") << QByteArray("900") << QByteArray("600") << QSize(900, 600);
    QTest::newRow("height empty") << QByteArray() << QByteArray("") << QSize(700, 528);
    // Width and height are judged apart: the valid 640 is used although the height next to it
    // falls back to 528.
    QTest::newRow("height letters") << QByteArray("640") << QByteArray("tall") << QSize(640, 528);
}

// Starts this same binary with --window-sizes, which main() passes on to childWindowSizes(), and
// reads three pairs of width and height from its output: the log hidden, shown and hidden again.
void tst_MainWindow::windowSizes()
{
    QFETCH(QByteArray, width);
    QFETCH(QByteArray, height);
    QFETCH(QSize, hidden);

    // The sizes are read before main runs, so each case needs a process of its own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both are removed first, so that values from the surrounding environment do not reach the
    // rows that leave one of them unset.
    env.remove(QStringLiteral("TNDL_W"));
    env.remove(QStringLiteral("TNDL_H"));
    if (!width.isNull())
        env.insert(QStringLiteral("TNDL_W"), QString::fromLatin1(width));
    if (!height.isNull())
        env.insert(QStringLiteral("TNDL_H"), QString::fromLatin1(height));

    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--window-sizes")});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    // Opening the log makes the window 165 pixels taller and leaves the width alone: 700 x 528
    // becomes 700 x 693.
    const QSize shown(hidden.width(), hidden.height() + 165);
    const QList<QByteArray> out = child.readAllStandardOutput().trimmed().split(' ');
    // The count comes before the single numbers are read, since at() must not be called beyond the
    // end. A child that printed nothing fails here.
    QCOMPARE(out.size(), 6);
    QCOMPARE(QSize(out.at(0).toInt(), out.at(1).toInt()), hidden);
    QCOMPARE(QSize(out.at(2).toInt(), out.at(3).toInt()), shown);
    QCOMPARE(QSize(out.at(4).toInt(), out.at(5).toInt()), hidden);
}

int tst_MainWindow::childWindowSizes()
{
    // init() ran in the parent process and not in this one, so the child has to seed its own store
    // before it builds a window.
    seedSettings();
    MainWindow w;
    // A size that is not fixed prints as -1 -1.
    const auto fixed = [&w]() -> QByteArray {
        const QSize size = w.minimumSize() == w.maximumSize() ? w.minimumSize() : QSize(-1, -1);
        return QByteArray::number(size.width()) + ' ' + QByteArray::number(size.height());
    };
    // The log panel starts hidden and each click toggles it. With the default sizes the whole
    // output is "700 528 700 693 700 528", with single blanks, as the parent splits the text at
    // blanks.
    QByteArray out = fixed();
    w.showLogButton->click();
    out += ' ' + fixed();
    w.showLogButton->click();
    out += ' ' + fixed();
    fputs(out.constData(), stdout);
    return 0;
}

void tst_MainWindow::logKeepsPlaceholders_data()
{
    QTest::addColumn<QString>("message");

    // %1 and %2 are the markers that QString::arg() replaces. If the time stamp and the message
    // were joined by chained arg() calls, a marker inside the message could be filled in as well,
    // and the text would reach the log changed.
    QTest::newRow("%1") << QStringLiteral("value %1 stays");
    QTest::newRow("%2 then %1") << QStringLiteral("%2 before %1");
    QTest::newRow("percent sign") << QStringLiteral("100% done");
    QTest::newRow("empty") << QString();
}

void tst_MainWindow::logKeepsPlaceholders()
{
    QFETCH(QString, message);

    window->log(message);
    const QString last = logLines(window->logView).last();
    QVERIFY2(logLinePattern.match(last).hasMatch(), qPrintable(last));
    QCOMPARE(messageOf(last), message);
}

void tst_MainWindow::copyLog_data()
{
    QTest::addColumn<QStringList>("messages");

    QTest::newRow("empty log") << QStringList();
    QTest::newRow("two lines") << QStringList{QStringLiteral("first"), QStringLiteral("second %1")};
}

// The text is copied before the confirmation is logged, so the clipboard holds the log as it was
// at the click, while the panel ends up with one line more.
void tst_MainWindow::copyLog()
{
    QFETCH(QStringList, messages);

    window->clearLogButton->click();
    for (const QString &message : std::as_const(messages))
        window->log(message);
    const QString before = logText(window->logView);

    QClipboard *clipboard = QGuiApplication::clipboard();
    // Puts a foreign text on the clipboard first. For the empty log the copy has to replace it
    // with an empty text; a copy that did nothing would leave "stale" behind.
    clipboard->setText(QStringLiteral("stale"));
    window->copyLogButton->click();

    QCOMPARE(clipboard->text(), before);
    const QStringList lines = logLines(window->logView);
    // An empty document counts as one line already, and the confirmation fills it: no messages
    // give 1 line and two messages give 3.
    QCOMPARE(lines.size(), messages.isEmpty() ? 1 : messages.size() + 1);
    QCOMPARE(messageOf(lines.last()), QStringLiteral("Log copied to clipboard."));
    for (int i = 0; i < messages.size(); ++i)
        QCOMPARE(messageOf(lines.at(i)), messages.at(i));
    // In a log that was empty the confirmation has to be the first line, without a blank one left
    // above it.
    if (messages.isEmpty())
        QVERIFY(lines.first().startsWith(QLatin1Char('[')));
}

void tst_MainWindow::clearLog()
{
    window->log(QStringLiteral("something"));
    // Reading the text also flushes the window's batch, so the click below clears a line that has
    // really arrived in the panel.
    QVERIFY(!logText(window->logView).isEmpty());
    window->clearLogButton->click();
    QCOMPARE(logText(window->logView), QString());
    // A second click meets a log that is already empty, which has to stay that way and gain no
    // line about it.
    window->clearLogButton->click();
    QCOMPARE(logText(window->logView), QString());
}

void tst_MainWindow::logToggleKeepsText()
{
    MainWindow *w = window.get();
    // The window's size is fixed by equal minimum and maximum sizes, and the toggle has to move
    // both together. This one is kept to be compared after the panel is closed again.
    const QSize hidden = w->minimumSize();
    QCOMPARE(w->maximumSize(), hidden);
    const QString text = logText(w->logView);

    w->showLogButton->click();
    QVERIFY(!w->logGroup->isHidden());
    QCOMPARE(w->showLogButton->text(), QStringLiteral("Hide log"));
    QCOMPARE(w->minimumSize(), QSize(hidden.width(), hidden.height() + 165));
    QCOMPARE(w->maximumSize(), w->minimumSize());

    w->showLogButton->click();
    QVERIFY(w->logGroup->isHidden());
    QCOMPARE(w->showLogButton->text(), QStringLiteral("Show log"));
    QCOMPARE(w->minimumSize(), hidden);
    QCOMPARE(w->maximumSize(), hidden);
    // Equal text shows two things: hiding the panel loses no line, and toggling it logs none of
    // its own.
    QCOMPARE(logText(w->logView), text);
}

void tst_MainWindow::destroyedWhileShownWithFieldFocus()
{
    // Destroying a shown window takes the focus from the field, which finishes its
    // editing; the apply slots must not run on a window whose endpoints are gone.
    QVERIFY(showActive(window.get()));
    window->tcpPortSpin->setFocus();
    QTest::keyClicks(window->tcpPortSpin, QStringLiteral("5"));
    QTRY_VERIFY(window->tcpPortSpin->hasFocus());

    // Created after the key was typed, so it records what the destruction brings about. The spy
    // keeps its records when the sender is gone, which allows the check after the reset.
    QSignalSpy finished(window->tcpPortSpin, &QAbstractSpinBox::editingFinished);
    window.reset();
    // The case really happened: the field finished its editing while going down.
    QVERIFY(!finished.isEmpty());
}

void tst_MainWindow::logReachesPanel()
{
    window->clearLogButton->click();
    window->log(QStringLiteral("while hidden"));
    // Showing the panel shows what was logged while it was hidden.
    window->showLogButton->click();
    // Reads the panel with toPlainText() on purpose. logText() would flush the batch itself and so
    // hide a panel that had not been brought up to date.
    QVERIFY(window->logView->toPlainText().endsWith(QStringLiteral("while hidden")));
    // While it is shown, lines reach it without anyone asking.
    window->log(QStringLiteral("while shown"));
    QTRY_VERIFY(window->logView->toPlainText().endsWith(QStringLiteral("while shown")));
    const QStringList lines = logLines(window->logView);
    // Two lines and no more: the flush inside logLines() must not add a second time what the panel
    // has already received.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(messageOf(lines.first()), QStringLiteral("while hidden"));
}

// The log's bounds hold whether the panel is hidden or shown.
static void addPanelRows()
{
    QTest::addColumn<bool>("shown");

    QTest::addRow("panel hidden") << false;
    // Lines then reach the panel batch by batch, as the event loop turns.
    QTest::addRow("panel shown") << true;
}

void tst_MainWindow::logDropsOldestBeyondBound_data()
{
    addPanelRows();
}

void tst_MainWindow::logDropsOldestBeyondBound()
{
    QFETCH(bool, shown);

    // A gateway runs for months; the panel keeps the newest lines and drops the oldest.
    const int bound = MainWindow::maxLogLines;
    QVERIFY(bound >= 10000);
    if (shown)
        window->showLogButton->click();
    window->clearLogButton->click();
    // Logs five lines more than fit, numbered from 1, so that 1 to 5 are dropped and 6 becomes the
    // first. With a bound of 10000 the numbers would run to 10005, and 10000 lines would be left.
    for (int i = 1; i <= bound + 5; ++i) {
        window->log(QString::number(i));
        // Lets the event loop turn now and then, so that a shown panel gets the lines in several
        // batches and the bound is tested across them, not in one big flush at the end.
        if (i % 1000 == 0)
            QCoreApplication::processEvents();
    }
    const QStringList lines = logLines(window->logView);
    QCOMPARE(lines.size(), bound);
    QCOMPARE(messageOf(lines.first()), QStringLiteral("6"));
    QCOMPARE(messageOf(lines.last()), QString::number(bound + 5));
}

void tst_MainWindow::logBoundByCharacters_data()
{
    addPanelRows();
}

void tst_MainWindow::logBoundByCharacters()
{
    QFETCH(bool, shown);

    // Few lines, each as long as a line may be: the characters bound the log
    // long before the line count does.
    const qsizetype bound = MainWindow::maxLogChars;
    const qsizetype lineChars = MainWindow::maxLogLineChars;
    // Half as many lines again as would fill the bound by their messages alone. With a bound of
    // 1000 characters and 100 to a line this is 10 * 3 / 2 = 15; the division by the line length
    // comes first and rounds down.
    const int count = int(bound / lineChars) * 3 / 2;
    // Fewer lines than the panel's own limit on blocks, so when lines disappear below it must be
    // the characters that pushed them out.
    QVERIFY(count < window->logView->maximumBlockCount());
    if (shown)
        window->showLogButton->click();
    window->clearLogButton->click();
    for (int i = 1; i <= count; ++i) {
        const QString number = QString::number(i) + QLatin1Char(' ');
        // A number, a blank and then x up to the cap. The message is exactly as long as a line may
        // be, so it is not shortened, and its number tells later which line it was.
        window->log(number + QString(lineChars - number.size(), QLatin1Char('x')));
        if (shown && i % 50 == 0)
            QCoreApplication::processEvents();
    }
    const QStringList lines = logLines(window->logView);
    QVERIFY2(window->logView->document()->characterCount() <= bound,
             qPrintable(QString::number(window->logView->document()->characterCount())));
    // Whole lines went from the top; the newest are all there.
    QVERIFY(lines.size() >= bound / (lineChars + 20) - 1);
    // Fewer lines than were logged, so some were dropped indeed. The lower limit in the check
    // before allows 20 characters a line beyond the message, which covers the 11 of the time stamp
    // and the line break.
    QVERIFY(lines.size() < count);
    // If 15 lines were logged and 9 are left, the first one left has to be 15 - 9 + 1 = 7. The
    // loop then expects 7, 8 and so on up to 15 without a gap.
    const int first = count - int(lines.size()) + 1;
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(messageOf(lines.at(i)).startsWith(QString::number(first + i) + QLatin1Char(' ')),
                 qPrintable(QString::number(i)));
}

void tst_MainWindow::longLogLineShowsItsStart_data()
{
    QTest::addColumn<int>("extra"); // characters beyond the cap

    QTest::addRow("at the cap, whole") << 0;
    QTest::addRow("one over the cap") << 1;
    QTest::addRow("a megabyte") << 1000 * 1000;
}

void tst_MainWindow::longLogLineShowsItsStart()
{
    QFETCH(int, extra);

    const qsizetype cap = MainWindow::maxLogLineChars;
    QString message = QStringLiteral("TCP: start ");
    // The beginning already in the message counts towards the length, so the fill brings the whole
    // to cap + extra characters.
    message += QString(cap + extra - message.size(), QLatin1Char('7'));
    window->clearLogButton->click();
    window->showLogButton->click();
    window->log(message);
    const QStringList lines = logLines(window->logView);
    QCOMPARE(lines.size(), 1);
    const QString shown = messageOf(lines.first());
    // A message exactly as long as the cap is shown whole and without a note.
    if (extra == 0) {
        QCOMPARE(shown, message);
        return;
    }
    // The first characters up to the cap stay, and the note gives the number of those cut off.
    // arg() applies to the literal alone, so the message itself is not searched for markers.
    QCOMPARE(shown, message.left(cap) + QStringLiteral(" … (%1 more characters not shown)").arg(extra));
}

namespace {

// The fields that apply their page when editing finishes, page by page.
QList<QWidget *> editFieldsOf(const QHash<QString, QWidget *> &m, int page)
{
    // Indexed by page, so the inner lists have to follow the order of the stack: Modbus TCP,
    // Modbus RTU, MQTT, OPC UA, S7, REST. Check boxes and the combo boxes that cannot be edited
    // are left out, since they apply at a change of value and not when they are left.
    static const QList<QStringList> names{
        {QStringLiteral("modbusPortSpin"), QStringLiteral("unitIdSpin"), QStringLiteral("startAddrSpin"),
         QStringLiteral("counterAddrSpin")},
        {QStringLiteral("rtuPortCombo"), QStringLiteral("rtuUnitIdSpin")},
        {QStringLiteral("mqttHostEdit"), QStringLiteral("mqttPortSpin"), QStringLiteral("mqttTopicEdit"),
         QStringLiteral("mqttClientIdEdit"), QStringLiteral("mqttUserEdit"), QStringLiteral("mqttPassEdit")},
        {QStringLiteral("opcuaPortSpin"), QStringLiteral("opcuaNodeEdit")},
        {QStringLiteral("s7IpEdit"), QStringLiteral("s7RackSpin"), QStringLiteral("s7SlotSpin"),
         QStringLiteral("s7DbSpin"), QStringLiteral("s7StartByteSpin"), QStringLiteral("s7CounterOffsetSpin")},
        {QStringLiteral("restPortSpin"), QStringLiteral("webhookUrlEdit")},
    };
    QList<QWidget *> fields;
    for (const QString &name : names.at(page))
        fields << m.value(name);
    return fields;
}

// Reduces the log to the messages that report an apply or a restart of the TCP listener. Comparing
// the result with a list of one message therefore proves three things at once: the action applied,
// it did so once, and no other page was applied along with it.
QStringList applyLines(const QStringList &lines)
{
    QStringList applied;
    for (const QString &line : lines) {
        const QString message = messageOf(line);
        if (message.contains(QLatin1String("settings applied"))
            || message.contains(QLatin1String("listening restarted")))
            applied << message;
    }
    return applied;
}

// Builds one frame for the TCP input: the payload, its checksum and the end marker. The checksum
// is the sum of the payload's bytes, cut to 16 bits and written as four upper-case hexadecimal
// digits. For "12.5" it is 49 + 50 + 46 + 53 = 198, or C6, so the frame starts with "12.500C6".
QByteArray frameBytes(const QByteArray &payload)
{
    uint sum = 0;
    // Where char is signed, a byte above 0x7F would be negative and lower the sum; the cast to
    // uchar keeps it between 0 and 255.
    for (const char c : payload)
        sum += uchar(c);
    return payload + QByteArray::number(sum & 0xFFFF, 16).toUpper().rightJustified(4, '0')
        + QByteArrayLiteral("{ZEQ_MorvRedirect}");
}

} // namespace

void tst_MainWindow::leavingFieldsKeepsPeers_data()
{
    QTest::addColumn<int>("destination");
    QTest::addColumn<QString>("edited"); // the field edited at the end
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("applied");
    QTest::addColumn<QString>("key");

    QTest::addRow("modbus tcp, a master connected") << 0 << "unitIdSpin" << "7"
                                                    << "Modbus: settings applied, slave restarted." << "unitId";
    QTest::addRow("opc ua, a client in session") << 3 << "opcuaNodeEdit" << "Line2" << "OPC UA: settings applied."
                                                 << "opcua/node";
    QTest::addRow("rest, the port in use") << 5 << "webhookUrlEdit" << "http://127.0.0.1:9/hook"
                                           << "REST: settings applied." << "rest/webhookUrl";
}

// Works in three stages. Peers connect and are served; the focus then passes through the fields of
// the pages with nothing typed, which must neither apply a page nor cut off a peer; at last one
// field is edited and left, which has to apply its page once.
void tst_MainWindow::leavingFieldsKeepsPeers()
{
    QFETCH(int, destination);
    QFETCH(QString, edited);
    QFETCH(QString, typed);
    QFETCH(QString, applied);
    QFETCH(QString, key);

    MainWindow *w = window.get();
    const QHash<QString, QWidget *> m = members(w);
    w->destinationCombo->setCurrentIndex(w->destinationCombo->findData(destination));
    QVERIFY(showActive(w));

    // Plays the program that feeds values into the TCP input. It stays connected for the whole
    // test, so a restart of the listener would show as a disconnect on this socket.
    QTcpSocket companion;
    companion.connectToHost(QHostAddress::LocalHost, quint16(w->tcpPortSpin->value()));
    QVERIFY(companion.waitForConnected(5000));
    QTRY_COMPARE(w->tcpListener->clientCount(), 1);
    QSignalSpy companionGone(&companion, &QTcpSocket::disconnected);

    // Declared outside the switch because the same connection has to be used before and after the
    // walk through the fields. A new connection would succeed after a restart too and prove
    // nothing.
    std::unique_ptr<ModbusMaster> master;
    std::unique_ptr<OpcUaClient> opcUa;
    // Sends one request on a connection of its own and returns what has come in when the header is
    // complete or the server has closed. Without a connection or an answer within five seconds the
    // result is empty, which fails the caller's check of the status line.
    const auto get = [](quint16 port) {
        QTcpSocket http;
        http.connectToHost(QHostAddress::LocalHost, port);
        if (!http.waitForConnected(5000))
            return QByteArray();
        http.write("GET /value HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        (void)QTest::qWaitFor([&] {
            answer += http.readAll();
            return http.state() == QAbstractSocket::UnconnectedState || answer.contains("\r\n\r\n");
        }, 5000);
        return answer;
    };
    // Each peer is served once before the focus moves.
    switch (destination) {
    case 0:
        master = ModbusMaster::tcp(quint16(w->modbusPortSpin->value()));
        QVERIFY2(master->connect(), qPrintable(master->error()));
        QVERIFY2(master->read(0, 0, 2).ok, qPrintable(master->error()));
        break;
    case 3:
        opcUa = std::make_unique<OpcUaClient>();
        QVERIFY(opcUa->connect(quint16(w->opcuaPortSpin->value())));
        QVERIFY(opcUa->read());
        break;
    case 5:
        QVERIFY(get(quint16(w->restPortSpin->value())).startsWith("HTTP/1.1 200"));
        break;
    }
    // The spies start and the log is cleared after the peers have been served, so that what
    // connecting them brought about does not count. From here on, a message from the slave or a
    // change of a running state is taken as a restart.
    QSignalSpy modbusStarts(w->modbusSlave, &ModbusSlave::logMessage);
    QSignalSpy opcUaRunning(w->opcUaServer, &OpcUaServer::runningChanged);
    QSignalSpy restRunning(w->restApi, &RestApi::runningChanged);
    w->clearLogButton->click();

    // Through every field of every page, without an edit; the TCP port field
    // is left by a click on "Show log", as in the window's daily use.
    for (int page = 0; page < w->pageStack->count(); ++page) {
        w->pageStack->setCurrentIndex(page);
        QVERIFY(focusField(w->tcpPortSpin));
        for (QWidget *field : editFieldsOf(m, page)) {
            // A disabled field cannot take the focus, and focusField() would wait for it in vain
            // until its time ran out.
            if (field->isEnabled())
                QVERIFY2(focusField(field), qPrintable(field->objectName()));
        }
        // Ends the round outside the page, so that the last field of the list is left as well and
        // not just entered.
        QVERIFY(focusField(w->testValueEdit));
    }
    // The loop ended on the last page. The field edited further down has to be on the visible page
    // to take the focus.
    w->pageStack->setCurrentIndex(destination);
    QVERIFY(focusField(w->tcpPortSpin));
    QTest::mouseClick(w->showLogButton, Qt::LeftButton);
    QTRY_VERIFY(!w->tcpPortSpin->hasFocus());

    // Every peer is still served on the connection it had.
    switch (destination) {
    case 0:
        QVERIFY2(master->read(0, 0, 2).ok, qPrintable(master->error()));
        QVERIFY(modbusStarts.isEmpty());
        break;
    case 3:
        QVERIFY(opcUa->read());
        // The client learns of a closed session only inside a call of its own, so the count means
        // something just after a read.
        QCOMPARE(opcUa->sessionsLost, 0);
        QVERIFY(opcUaRunning.isEmpty());
        break;
    case 5:
        QVERIFY(get(quint16(w->restPortSpin->value())).startsWith("HTTP/1.1 200"));
        QVERIFY(restRunning.isEmpty());
        break;
    }
    // A value sent over the connection from the beginning has to arrive still, which a socket that
    // merely looks connected would not show.
    QVERIFY(companion.write(frameBytes("12.5")) > 0);
    QTRY_VERIFY(logText(w->logView).contains(QStringLiteral("TCP received: \"12.5\"")));
    QVERIFY(companionGone.isEmpty());
    QCOMPARE(w->tcpListener->clientCount(), 1);
    QCOMPARE(applyLines(logLines(w->logView)), QStringList());

    // An edited field still applies when it is left, once.
    QWidget *field = m.value(edited);
    QVERIFY(focusField(field));
    // Selects the old text so that the typed one replaces it instead of being added to it.
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, typed);
    QVERIFY(focusField(w->testValueEdit));
    QCOMPARE(applyLines(logLines(w->logView)), QStringList{applied});
    // Compared as text, so that the unit ID, which may be stored as a number, matches the typed
    // "7".
    QCOMPARE(QSettings().value(key).toString(), typed);
}

void tst_MainWindow::unchangedFieldApplies_data()
{
    QTest::addColumn<int>("destination");
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("returnKey"); // else the field is left
    QTest::addColumn<QString>("taken");  // a field whose port something else holds
    QTest::addColumn<QString>("applied");

    QTest::addRow("Return in the TCP port field") << 0 << "tcpPortSpin" << true << QString()
                                                  << "TCP: listening restarted (Reset).";
    QTest::addRow("Return in the Modbus port field") << 0 << "modbusPortSpin" << true << QString()
                                                     << "Modbus: settings applied, slave restarted.";
    QTest::addRow("Return in the broker host field") << 0 << "mqttHostEdit" << true << QString()
                                                     << "MQTT: settings applied.";
    QTest::addRow("leaving the TCP port field, its port taken") << 0 << "tcpPortSpin" << false << "tcpPortSpin"
                                                                << "TCP: listening restarted (Reset).";
    QTest::addRow("leaving the REST port field, its port taken") << 5 << "restPortSpin" << false << "restPortSpin"
                                                                 << "REST: settings applied.";
    // Nothing needs to hold a port here: seedSettings() gave the broker a port on which nobody
    // listens, so there is no connection and leaving the field counts as a retry.
    QTest::addRow("leaving the broker port field, no broker") << 2 << "mqttPortSpin" << false << QString()
                                                              << "MQTT: settings applied.";
}

// Return applies a field by itself, even with nothing changed. Leaving an unchanged field applies
// it only as a retry, when its service is not up; leavingFieldsKeepsPeers() covers the opposite
// case, where the service runs and leaving must do nothing.
void tst_MainWindow::unchangedFieldApplies()
{
    QFETCH(int, destination);
    QFETCH(QString, field);
    QFETCH(bool, returnKey);
    QFETCH(QString, taken);
    QFETCH(QString, applied);

    const QHash<QString, QWidget *> m = members(window.get());
    // Another program holds the port: the start fails and leaving the field is a retry.
    QTcpServer holder;
    if (!taken.isEmpty()) {
        auto *spin = qobject_cast<QSpinBox *>(m.value(taken));
        // The listener has to let go of its port before the holder can take it. The click on Reset
        // then starts the listener again, which fails when the holder has the TCP port and works
        // when it has the REST port.
        window->tcpListener->stop();
        QVERIFY(holder.listen(QHostAddress::LocalHost, quint16(spin->value())));
        window->resetTcpButton->click();
    }
    // Chosen after the port is taken, so that in the REST row the server meets the held port at
    // its first start.
    window->destinationCombo->setCurrentIndex(window->destinationCombo->findData(destination));
    // Confirms that the failure is really in place before the field is touched. In the rows that
    // do not take this endpoint's port, the second half makes the check pass.
    QTRY_VERIFY(!window->tcpListener->isListening() || taken != QLatin1String("tcpPortSpin"));
    QVERIFY(!window->restApi->isListening() || taken != QLatin1String("restPortSpin"));
    QVERIFY(showActive(window.get()));
    window->clearLogButton->click();

    QWidget *widget = m.value(field);
    QVERIFY(focusField(widget));
    if (returnKey)
        QTest::keyClick(widget, Qt::Key_Return);
    else
        QVERIFY(focusField(window->testValueEdit));
    QCOMPARE(applyLines(logLines(window->logView)), QStringList{applied});
}

void tst_MainWindow::restApplyDuringBurst_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("kept"); // else the POSTs not yet sent are dropped, said once

    QTest::addRow("Return in the unchanged port field") << "return" << true;
    QTest::addRow("another port") << "port" << true;
    QTest::addRow("another webhook URL") << "url" << false;
    QTest::addRow("webhook turned off") << "uncheck" << false;
    QTest::addRow("Modbus TCP chosen") << "destination" << false;
}

// Sends 2000 values while the webhook's receiver holds back its answers, then applies a change and
// reads from the log and from the receiver what became of the POSTs still waiting. A change that
// leaves the webhook alone keeps them; another URL, the webhook turned off or another destination
// drops them.
void tst_MainWindow::restApplyDuringBurst()
{
    QFETCH(QString, action);
    QFETCH(bool, kept);

    const int values = 2000;
    const int inFlight = RestApi::webhookPostsInFlight;
    // It answers nothing until released, so every POST past those in flight
    // still waits when the page is applied.
    RestReceiver receiver;
    // Set before the receiver listens, so that not even the first request is answered early.
    receiver.holding = true;
    QVERIFY(receiver.listen());
    MainWindow *w = window.get();
    // setText() sends no editingFinished, so this line applies nothing by itself; the steps after
    // it do.
    w->webhookUrlEdit->setText(QString::fromUtf8(receiver.url("/hook")));
    w->webhookEnCheck->setChecked(true);
    w->destinationCombo->setCurrentIndex(w->destinationCombo->findData(5));
    QVERIFY(w->restApi->isListening());
    QVERIFY(showActive(w));

    QTcpSocket companion;
    companion.connectToHost(QHostAddress::LocalHost, quint16(w->tcpPortSpin->value()));
    QVERIFY(companion.waitForConnected(5000));
    QSignalSpy received(w->tcpListener, &TcpListener::lineReceived);
    QByteArray burst;
    for (int i = 1; i <= values; ++i)
        burst += frameBytes(QByteArray::number(i));
    companion.write(burst);
    // Waits for the input side first and then for the receiver. Once both numbers are reached, the
    // values have been taken in, as many POSTs as allowed are in flight and the rest are waiting,
    // so the count of dropped ones can be foretold.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), values, 20000);
    QTRY_COMPARE(receiver.requests.size(), inFlight);
    w->clearLogButton->click();

    if (action == QLatin1String("return")) {
        QVERIFY(focusField(w->restPortSpin));
        QTest::keyClick(w->restPortSpin, Qt::Key_Return);
    } else if (action == QLatin1String("port")) {
        QVERIFY(focusField(w->restPortSpin));
        QTest::keyClick(w->restPortSpin, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(w->restPortSpin, QString::number(freeLoopbackPort()));
        QVERIFY(focusField(w->testValueEdit));
    } else if (action == QLatin1String("url")) {
        QVERIFY(focusField(w->webhookUrlEdit));
        QTest::keyClick(w->webhookUrlEdit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(w->webhookUrlEdit, QString::fromUtf8(receiver.url("/other")));
        QTest::keyClick(w->webhookUrlEdit, Qt::Key_Return);
    } else if (action == QLatin1String("uncheck")) {
        // click() toggles the box and sends its signals as a mouse click does.
        w->webhookEnCheck->click();
    } else {
        w->destinationCombo->setCurrentIndex(w->destinationCombo->findData(0));
    }

    QStringList messages;
    for (const QString &line : logLines(w->logView))
        messages << messageOf(line);
    // Those in flight are not counted as dropped: if 4 were in flight, the message would have to
    // name 1996.
    const QString dropped = QStringLiteral("REST: %1 webhook POSTs not yet sent were dropped (the webhook changed).")
                                .arg(values - inFlight);
    // The position of the message about dropped POSTs, or -1 without one. The message after it is
    // checked below, to show that the drop is reported before the server starts again or is
    // disabled.
    const qsizetype at = messages.indexOf(dropped);
    QVERIFY2(messages.contains(action == QLatin1String("destination")
                                   ? QStringLiteral("Output destination: Modbus TCP Slave")
                                   : QStringLiteral("REST: settings applied.")),
             qPrintable(messages.join(u'\n')));
    if (kept) {
        QVERIFY2(messages.filter(QStringLiteral("dropped")).isEmpty(), qPrintable(messages.join(u'\n')));
    } else {
        QVERIFY2(at >= 0, qPrintable(messages.join(u'\n')));
        QCOMPARE(messages.count(dropped), 1);
        QVERIFY2(messages.value(at + 1).startsWith(action == QLatin1String("destination")
                                                       ? QStringLiteral("REST: disabled.")
                                                       : QStringLiteral("REST: HTTP server on ")),
                 qPrintable(messages.join(u'\n')));
    }

    // Every POST not dropped arrives, each value's once; those in flight at
    // the apply end as they would have.
    QSignalSpy restLog(w->restApi, &RestApi::logMessage);
    receiver.release();
    const int delivered = kept ? values : inFlight;
    // Counts the result lines of the POSTs. The loop below ends when enough have come or when ten
    // seconds pass without a new one; in the second case the comparison after it fails and shows
    // how many there were.
    int okLines = 0;
    // In a running event loop: QTRY sleeps between its turns of the loop.
    for (qsizetype seen = 0; okLines < delivered && (seen < restLog.size() || restLog.wait(10000));) {
        // One wait may bring several lines, so the inner loop works through those that came since
        // the last turn. seen keeps the place in the spy's list between turns.
        for (; seen < restLog.size(); ++seen) {
            const QString line = restLog.at(seen).at(0).toString();
            QVERIFY2(line.startsWith(QStringLiteral("REST: webhook POST \u2192 ")), qPrintable(line));
            ++okLines;
        }
    }
    QCOMPARE(okLines, delivered);
    QCOMPARE(receiver.requests.size(), delivered);
    // The sequence numbers tell which values arrived, in whatever order they came. After sorting,
    // the first is 1 and the last equals the number delivered; if that many numbers hold no
    // repeat, they must be 1 to that number without a gap.
    QList<qint64> seqs;
    for (const auto &request : std::as_const(receiver.requests))
        seqs << QJsonDocument::fromJson(request.body).object().value(QStringLiteral("seq")).toInteger();
    std::sort(seqs.begin(), seqs.end());
    QCOMPARE(seqs.first(), 1);
    QCOMPARE(seqs.last(), delivered);
    QCOMPARE(int(std::unique(seqs.begin(), seqs.end()) - seqs.begin()), delivered);
}

void tst_MainWindow::autoApplyWiring_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("applied");

    const QString modbus = QStringLiteral("Modbus: settings applied, slave restarted.");
    const QString rtu = QStringLiteral("Modbus RTU: settings applied, slave restarted.");
    const QString mqtt = QStringLiteral("MQTT: settings applied.");
    const QString opcUa = QStringLiteral("OPC UA: settings applied.");
    const QString s7 = QStringLiteral("S7: settings applied.");
    const QString rest = QStringLiteral("REST: settings applied.");
    // Groups the widgets that are wired alike with the message that a change of them has to log.
    // The number appears in the name of the row, as in "row 3, formatCombo".
    const QList<std::tuple<int, QStringList, QString>> table{
        {1, {QStringLiteral("tcpPortSpin")}, QStringLiteral("TCP: listening restarted (Reset).")},
        {2, {QStringLiteral("modbusPortSpin"), QStringLiteral("unitIdSpin"), QStringLiteral("startAddrSpin")},
         modbus},
        {3, {QStringLiteral("regTypeCombo"), QStringLiteral("formatCombo"), QStringLiteral("scaleCombo"),
             QStringLiteral("wordOrderCombo")}, modbus},
        {4, {QStringLiteral("counterEnCheck")}, modbus},
        {5, {QStringLiteral("counterAddrSpin")}, modbus},
        {6, {QStringLiteral("rtuUnitIdSpin")}, rtu},
        {7, {QStringLiteral("rtuPortCombo.lineEdit")}, rtu},
        {8, {QStringLiteral("rtuPortCombo"), QStringLiteral("rtuBaudCombo"), QStringLiteral("rtuParityCombo"),
             QStringLiteral("rtuDataBitsCombo"), QStringLiteral("rtuStopBitsCombo")}, rtu},
        {9, {QStringLiteral("mqttHostEdit"), QStringLiteral("mqttTopicEdit"), QStringLiteral("mqttClientIdEdit"),
             QStringLiteral("mqttUserEdit"), QStringLiteral("mqttPassEdit")}, mqtt},
        {10, {QStringLiteral("mqttPortSpin")}, mqtt},
        {11, {QStringLiteral("mqttQosCombo"), QStringLiteral("mqttPayloadCombo")}, mqtt},
        {12, {QStringLiteral("mqttRetainCheck"), QStringLiteral("mqttTlsCheck")}, mqtt},
        {13, {QStringLiteral("opcuaPortSpin")}, opcUa},
        {14, {QStringLiteral("opcuaNodeEdit")}, opcUa},
        {15, {QStringLiteral("opcuaCounterCheck")}, opcUa},
        {16, {QStringLiteral("s7IpEdit")}, s7},
        {17, {QStringLiteral("s7RackSpin"), QStringLiteral("s7SlotSpin"), QStringLiteral("s7DbSpin"),
              QStringLiteral("s7StartByteSpin"), QStringLiteral("s7CounterOffsetSpin")}, s7},
        {18, {QStringLiteral("s7TypeCombo")}, s7},
        {19, {QStringLiteral("s7CounterCheck")}, s7},
        {20, {QStringLiteral("restPortSpin")}, rest},
        {21, {QStringLiteral("webhookUrlEdit")}, rest},
        {22, {QStringLiteral("webhookEnCheck")}, rest},
    };
    for (const auto &[row, senders, line] : table) {
        for (const QString &sender : senders)
            QTest::addRow("row %d, %s", row, qPrintable(sender)) << sender << line;
    }
}

// Changes one widget and expects exactly one apply message. The window is not shown, so there is
// no focus to lose; the test therefore emits editingFinished itself where a user would leave the
// field.
void tst_MainWindow::autoApplyWiring()
{
    QFETCH(QString, widget);
    QFETCH(QString, applied);

    const QHash<QString, QWidget *> m = members(window.get());
    window->clearLogButton->click();
    // Each sender changes its value as a user would, and reports it with its own signal.
    if (widget == QLatin1String("rtuPortCombo.lineEdit")) {
        // A name confirmed earlier is an item without data; its text is the port.
        QComboBox *combo = window->rtuPortCombo;
        {
            // Adding and choosing the item must not apply the page already, since the single
            // message expected below has to come from the line edit's signal.
            const QSignalBlocker blocker(combo);
            combo->addItem(QStringLiteral("/dev/ttyTYPED0"));
            combo->setCurrentIndex(combo->count() - 1);
        }
        combo->lineEdit()->setText(QStringLiteral("/dev/ttyTYPED1"));
        emit combo->lineEdit()->editingFinished();
    } else if (auto *spin = qobject_cast<QSpinBox *>(m.value(widget))) {
        // One step up, or one down at the maximum, so that the value changes and stays in range.
        // setValue() does not send editingFinished, hence the emit after it.
        spin->setValue(spin->value() < spin->maximum() ? spin->value() + 1 : spin->value() - 1);
        emit spin->editingFinished();
    } else if (auto *edit = qobject_cast<QLineEdit *>(m.value(widget))) {
        // One more character makes the text differ from what is stored, also in a field that was
        // empty.
        edit->setText(edit->text() + QStringLiteral("1"));
        emit edit->editingFinished();
    } else if (auto *combo = qobject_cast<QComboBox *>(m.value(widget))) {
        // A machine without serial ports offers "COM1" alone, which leaves no other item to go to.
        // The two added here make a change of index possible, and the blocker keeps adding them
        // from applying the page.
        if (combo->count() < 2) {
            const QSignalBlocker blocker(combo);
            combo->addItem(QStringLiteral("/dev/ttyWIRE0"), QStringLiteral("/dev/ttyWIRE0"));
            combo->addItem(QStringLiteral("/dev/ttyWIRE1"), QStringLiteral("/dev/ttyWIRE1"));
        }
        // Goes to the next item and from the last back to the first: with three items, index 2
        // leads to (2 + 1) % 3 = 0.
        combo->setCurrentIndex((combo->currentIndex() + 1) % combo->count());
    } else if (auto *check = qobject_cast<QCheckBox *>(m.value(widget))) {
        check->toggle();
    } else {
        QFAIL(qPrintable(QStringLiteral("no widget %1").arg(widget)));
    }
    QCOMPARE(applyLines(logLines(window->logView)), QStringList{applied});
}

void tst_MainWindow::startRtuWindow(const QString &storedPort)
{
    // The old window goes first, so that it is not there any more when the store changes and the
    // new window takes the same ports.
    window.reset();
    QSettings settings;
    // 1 is the data of the Modbus RTU entry in the destination selector.
    settings.setValue(QStringLiteral("destination"), 1);
    settings.setValue(QStringLiteral("rtu/port"), storedPort);
    settings.sync();
    window = std::make_unique<MainWindow>();
}

namespace {

// A master at the other end of the line reads two holding registers.
bool rtuAnswers(const ModbusPtyPair &line, int baud)
{
    // No parity, 8 data bits and 1 stop bit are the first entries of the window's lists, and no
    // test of the serial line changes them. The baud rate is, so the caller passes it.
    auto master = ModbusMaster::rtu(line.masterEnd(), baud, 'N', 8, 1, 1);
    if (!master->connect()) {
        // The reason goes to the test's output, because the caller sees no more than true or
        // false.
        qWarning() << "RTU master:" << master->error();
        return false;
    }
    const ModbusMaster::Reply reply = master->read(0, 0, 2);
    if (!reply.ok)
        qWarning() << "RTU master:" << reply.error;
    return reply.ok;
}

} // namespace

void tst_MainWindow::startTwoLineWindow(ModbusPtyPair &stored, ModbusPtyPair &other)
{
    // Both lines are open before the window starts, since it opens the stored one while it is
    // being built. A failure here leaves this helper alone, so the callers check
    // QTest::currentTestFailed() before they go on.
    QVERIFY2(stored.open(), qPrintable(stored.error()));
    QVERIFY2(other.open(), qPrintable(other.error()));
    startRtuWindow(stored.slaveEnd());
}

// The slave serves the line, the settings name it and the badge says so.
void tst_MainWindow::expectRunsOn(const ModbusPtyPair &line, int baud)
{
    QCOMPARE(window->modbusSlave->cfg.serialPort, line.slaveEnd());
    QCOMPARE(QSettings().value(QStringLiteral("rtu/port")).toString(), line.slaveEnd());
    // The badge may shorten a long path; its tooltip holds the whole text.
    QCOMPARE(window->destStatusLabel->toolTip(), QStringLiteral("RTU on %1").arg(line.slaveEnd()));
    QVERIFY(rtuAnswers(line, baud));
}

// A stored port that the machine's list does not hold (a socat line here, a
// USB adapter elsewhere) is the one opened, not the list's first.
void tst_MainWindow::savedSerialPortOpensAtStart()
{
    ModbusPtyPair line;
    QVERIFY2(line.open(), qPrintable(line.error()));
    QCOMPARE(window->rtuPortCombo->findData(line.slaveEnd()), -1);
    startRtuWindow(line.slaveEnd());

    QCOMPARE(window->rtuPortCombo->currentText(), line.slaveEnd());
    // 9600 is the rate of a window whose store names none, as after seedSettings().
    expectRunsOn(line, 9600);
}

// An adapter missing at start: its name is tried, no other port is opened,
// the name survives other edits, and Return opens it once it is back, and
// again when pressed once more.
void tst_MainWindow::missingSerialPortIsKept()
{
    ModbusPtyPair line;
    // The line has a name before open() is called further down, but until then opening it as a
    // serial port fails, just as with an adapter that is not plugged in.
    startRtuWindow(line.slaveEnd());
    QCOMPARE(window->destStatusLabel->text(), QStringLiteral("Serial port error"));
    QCOMPARE(window->modbusSlave->cfg.serialPort, line.slaveEnd());
    QVERIFY(!window->modbusSlave->isRunning());

    // A change of another field applies the whole page, and the port along with it. The checks
    // below would notice if the missing name gave way to the first item of the list on that
    // occasion, in the store, in the field or in the slave.
    window->rtuBaudCombo->setCurrentIndex(window->rtuBaudCombo->findData(19200));
    QCOMPARE(QSettings().value(QStringLiteral("rtu/baud")).toInt(), 19200);
    QCOMPARE(QSettings().value(QStringLiteral("rtu/port")).toString(), line.slaveEnd());
    QCOMPARE(window->rtuPortCombo->currentText(), line.slaveEnd());
    QCOMPARE(window->modbusSlave->cfg.serialPort, line.slaveEnd());

    QVERIFY2(line.open(), qPrintable(line.error()));
    QVERIFY(showActive(window.get()));
    QVERIFY(focusField(window->rtuPortCombo));
    QVERIFY(pressKey(Qt::Key_Return));
    // At the rate chosen while the line was missing: the slave has to start with the current
    // settings and not with those of the first attempt.
    expectRunsOn(line, 19200);
    if (QTest::currentTestFailed())
        return;

    // Return in the unchanged field, the line running, restarts it once more.
    window->clearLogButton->click();
    QVERIFY(pressKey(Qt::Key_Return));
    QCOMPARE(applyLines(logLines(window->logView)),
             QStringList{QStringLiteral("Modbus RTU: settings applied, slave restarted.")});
    QVERIFY(rtuAnswers(line, 19200));
}

void tst_MainWindow::serialPortAppliesAsShown_data()
{
    // The stored line runs; the list offers the other line as an adapter
    // would be offered. How the user then changes what the field shows.
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("applies"); // else the stored line runs on

    QTest::addRow("a name typed, then the focus leaves") << QStringLiteral("typed") << true;
    QTest::addRow("another item picked from the list") << QStringLiteral("picked other") << true;
    // The list's current item: no new index, yet the field now shows it.
    QTest::addRow("the current item picked, the field showing a typed name") << QStringLiteral("picked current")
                                                                             << true;
    QTest::addRow("the item shown picked again") << QStringLiteral("picked again") << false;
    QTest::addRow("left unchanged") << QStringLiteral("left") << false;
}

// Brings the field and the list's current item into the state that the row describes, acts as the
// user would, and then asks both the log and a master on the line which port is served.
void tst_MainWindow::serialPortAppliesAsShown()
{
    QFETCH(QString, how);
    QFETCH(bool, applies);

    ModbusPtyPair stored;
    ModbusPtyPair other;
    startTwoLineWindow(stored, other);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(window->modbusSlave->cfg.serialPort, stored.slaveEnd());
    QComboBox *combo = window->rtuPortCombo;
    const QString storedItem = QStringLiteral("ttyPTY0 — stored line");
    const QString otherItem = QStringLiteral("ttyPTY1 — other line");
    {
        // Preparing the list must not apply anything. With the selector's signals blocked the
        // window hears neither of the new items nor of the index; the block ends with the braces.
        const QSignalBlocker quiet(combo);
        combo->addItem(storedItem, stored.slaveEnd());
        combo->addItem(otherItem, other.slaveEnd());
        if (how == QLatin1String("picked again")) {
            combo->setCurrentIndex(combo->findData(stored.slaveEnd()));
        } else {
            // The field shows the stored name as typed, over a current item.
            combo->setCurrentIndex(how == QLatin1String("picked current") ? combo->findData(other.slaveEnd()) : 0);
            // setEditText() changes the text and leaves the current index alone, so from here on
            // the field shows one port while the index points to another item.
            combo->setEditText(stored.slaveEnd());
        }
    }
    QVERIFY(showActive(window.get()));
    window->clearLogButton->click();

    QVERIFY(focusField(combo));
    if (how == QLatin1String("typed")) {
        QVERIFY(pressKey(Qt::Key_A, Qt::ControlModifier));
        // The blanks around the name are there on purpose. The settings and the slave are later
        // compared with the bare name, so the blanks have to be cut off when the field is applied.
        QVERIFY(typeKeys(QStringLiteral(" ") + other.slaveEnd() + QStringLiteral(" ")));
        QVERIFY(focusField(window->testValueEdit));
    } else if (how.startsWith(QLatin1String("picked"))) {
        const QString item = how == QLatin1String("picked again") ? storedItem : otherItem;
        combo->showPopup();
        QTRY_VERIFY(combo->view()->isVisible());
        combo->view()->setCurrentIndex(combo->model()->index(combo->findText(item), 0));
        // Return in the popup's view picks the item as a user does. The combo box then reports an
        // activation even for the item that is already current, where no change of index is sent.
        QTest::keyClick(combo->view(), Qt::Key_Return);
        QTRY_VERIFY(!combo->view()->isVisible());
        QCOMPARE(combo->currentText(), item);
    } else {
        QVERIFY(focusField(window->testValueEdit));
    }

    const QStringList applied = applyLines(logLines(window->logView));
    const ModbusPtyPair &runs = applies ? other : stored;
    QCOMPARE(applied, applies ? QStringList{QStringLiteral("Modbus RTU: settings applied, slave restarted.")}
                              : QStringList());
    // Also run when nothing should have been applied: the stored line then has to be served still.
    expectRunsOn(runs, 9600);
}

void tst_MainWindow::returnConfirmsShownSerialPort_data()
{
    // The field shows the stored line over the current item, the other line:
    // the inline completer's match for a text the user did not type.
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("completed"); // else the stored line is confirmed

    QTest::addRow("Shift+Tab from Unit ID, the text selected") << QStringLiteral("backtab") << false;
    QTest::addRow("a click, then Ctrl+A") << QStringLiteral("select all") << false;
    QTest::addRow("a click, nothing selected") << QStringLiteral("click") << false;
    QTest::addRow("letters typed, the list completes them") << QStringLiteral("typed") << true;
}

// Return has to confirm what the field shows and not the item that the index points to. When the
// user has typed letters and the list has completed them, the field shows the completed item, and
// the port of that item is the one to open.
void tst_MainWindow::returnConfirmsShownSerialPort()
{
    QFETCH(QString, how);
    QFETCH(bool, completed);

    ModbusPtyPair stored;
    ModbusPtyPair other;
    startTwoLineWindow(stored, other);
    if (QTest::currentTestFailed())
        return;
    QComboBox *combo = window->rtuPortCombo;
    const QString otherItem = QStringLiteral("ttyPTY1 — other line");
    {
        const QSignalBlocker quiet(combo);
        combo->addItem(otherItem, other.slaveEnd());
        combo->setCurrentIndex(combo->count() - 1);
        // The text now names the stored line while the current item is still the other one, so a
        // wrong choice between the two would open the other line.
        combo->setEditText(stored.slaveEnd());
    }
    QVERIFY(showActive(window.get()));
    window->clearLogButton->click();

    QLineEdit *edit = combo->lineEdit();
    if (how == QLatin1String("backtab") || how == QLatin1String("typed")) {
        QVERIFY(focusField(window->rtuUnitIdSpin));
        // Goes back from the next field by a real key press, so the field gets the focus and
        // selects its text as it does for a user; calling focusField() on it would skip the Tab
        // order.
        QVERIFY(pressKey(Qt::Key_Backtab, Qt::ShiftModifier));
        QCOMPARE(QApplication::focusWidget(), combo);
        QCOMPARE(edit->selectedText(), stored.slaveEnd());
    } else {
        // A click places the cursor without selecting the text, unlike the way in by Tab, so
        // Return meets the field without a selection.
        QTest::mouseClick(edit, Qt::LeftButton, {}, edit->rect().center());
        QTRY_COMPARE(QApplication::focusWidget(), combo);
        QVERIFY(!edit->hasSelectedText());
    }
    if (how == QLatin1String("select all"))
        QVERIFY(pressKey(Qt::Key_A, Qt::ControlModifier));
    if (how == QLatin1String("typed")) {
        QVERIFY(typeKeys(QStringLiteral("ttyPTY1")));
        // The completer has added the rest of the item's text and selected it. After "ttyPTY1" the
        // field therefore reads "ttyPTY1 — other line".
        QCOMPARE(edit->selectedText(), QStringLiteral(" — other line"));
    }
    QVERIFY(pressKey(Qt::Key_Return));

    const ModbusPtyPair &runs = completed ? other : stored;
    QCOMPARE(combo->currentText(), completed ? otherItem : stored.slaveEnd());
    QCOMPARE(applyLines(logLines(window->logView)),
             QStringList{QStringLiteral("Modbus RTU: settings applied, slave restarted.")});
    expectRunsOn(runs, 9600);
}

void tst_MainWindow::restartedSlaveServesLastValue_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed"); // empty: Return in the unchanged field
    QTest::addColumn<int>("start");     // the value's first register afterwards

    QTest::addRow("Return in the unchanged port field") << QStringLiteral("modbusPortSpin") << QString() << 0;
    QTest::addRow("a new start address") << QStringLiteral("startAddrSpin") << QStringLiteral("5") << 5;
    // Through MQTT and back: the slave stops and starts again.
    QTest::addRow("Modbus TCP chosen again") << QStringLiteral("destinationCombo") << QString() << 0;
}

// Until the next value, masters read what the "Registers:" line shows, not zeros.
void tst_MainWindow::restartedSlaveServesLastValue()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(int, start);

    MainWindow *w = window.get();
    // Turns the update counter on, so that the test can tell a restored value from one that was
    // counted as a new reading.
    w->counterEnCheck->setChecked(true);
    QVERIFY(showActive(w));
    QTcpSocket companion;
    companion.connectToHost(QHostAddress::LocalHost, quint16(w->tcpPortSpin->value()));
    QVERIFY(companion.waitForConnected(5000));
    QVERIFY(companion.write(frameBytes("123.45")) > 0);
    // 123.45 as a 32-bit float is 0x42F6E666. With the high word first this makes the registers
    // 0x42F6 and 0xE666.
    const QList<quint16> words{0x42F6, 0xE666};
    QTRY_COMPARE(w->modbusSlave->lastWords, words);

    const quint16 port = quint16(w->modbusPortSpin->value());
    // Connects a new master for each reading, because a restart of the slave ends the connections
    // it had. The result is the two value words followed by the counter from register 10; it is
    // empty when the connection or one of the two reads fails, which cannot match an expected
    // list.
    const auto reads = [port](int address) {
        auto master = ModbusMaster::tcp(port);
        if (!master->connect())
            return QList<quint16>{};
        const ModbusMaster::Reply value = master->read(0, address, 2);
        const ModbusMaster::Reply counter = master->read(0, 10, 1);
        return value.ok && counter.ok ? value.words + counter.words : QList<quint16>{};
    };
    QCOMPARE(reads(0), (QList<quint16>{0x42F6, 0xE666, 1}));
    w->clearLogButton->click();

    QWidget *widget = members(w).value(field);
    if (auto *spin = qobject_cast<QSpinBox *>(widget)) {
        QVERIFY(focusField(spin));
        if (typed.isEmpty()) {
            QTest::keyClick(spin, Qt::Key_Return);
        } else {
            QTest::keyClick(spin, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(spin, typed);
            QVERIFY(focusField(w->testValueEdit));
        }
        QCOMPARE(applyLines(logLines(w->logView)),
                 QStringList{QStringLiteral("Modbus: settings applied, slave restarted.")});
    } else {
        // Choosing MQTT stops the slave, and choosing Modbus TCP starts it again. The check in
        // between makes sure that it really was down.
        w->destinationCombo->setCurrentIndex(w->destinationCombo->findData(2));
        QVERIFY(!w->modbusSlave->isRunning());
        w->destinationCombo->setCurrentIndex(w->destinationCombo->findData(0));
        QVERIFY(w->modbusSlave->isRunning());
    }
    // The counter has to be 1 still. Putting the last value back after a restart is no new
    // reading, and a master that watches the counter must not take it for one.
    QCOMPARE(reads(start), (QList<quint16>{0x42F6, 0xE666, 1}));
    // The register numbers are a 4 followed by four digits, so a start address of 5 is shown as
    // 40005 and 40006. The words 0x42F6 and 0xE666 are 17142 and 58982 in decimal.
    QCOMPARE(w->registerPreviewLabel->text(),
             QStringLiteral("value 123.45 → 4%1=17142 (0x42f6)  4%2=58982 (0xe666)")
                 .arg(start, 4, 10, QLatin1Char('0'))
                 .arg(start + 1, 4, 10, QLatin1Char('0')));
    // Nothing is said of it beyond the start (and the first master leaving).
    QStringList said = logLines(w->logView).filter(QStringLiteral("Modbus: "));
    said.removeIf([](const QString &line) { return line.endsWith(QLatin1String("Modbus: a master disconnected")); });
    // An apply from a field logs two lines, that the settings were applied and that the slave
    // started. A change of destination logs the start alone.
    QCOMPARE(said.size(), field == QLatin1String("destinationCombo") ? 1 : 2);
}

void tst_MainWindow::restartedOpcUaServesLastValue_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed"); // empty: Return in the unchanged field
    QTest::addColumn<QString>("node");  // the node name afterwards

    const QString tank = QStringLiteral("Tank1");
    QTest::addRow("Return in the unchanged port field") << QStringLiteral("opcuaPortSpin") << QString() << tank;
    QTest::addRow("a new node name") << QStringLiteral("opcuaNodeEdit") << QStringLiteral("Tank2")
                                     << QStringLiteral("Tank2");
    // Through MQTT and back: the server stops and a new one starts.
    QTest::addRow("OPC UA chosen again") << QStringLiteral("destinationCombo") << QString() << tank;
}

// Until the next value, clients read the last one, not a 0.0 nobody sent.
void tst_MainWindow::restartedOpcUaServesLastValue()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, node);

    // The same order as in startRtuWindow(): the old window goes, the settings change, and the new
    // window reads them.
    window.reset();
    {
        QSettings settings;
        settings.setValue(QStringLiteral("destination"), 3);
        settings.setValue(QStringLiteral("opcua/node"), QStringLiteral("Tank1"));
        settings.setValue(QStringLiteral("opcua/counterEn"), true);
    }
    window = std::make_unique<MainWindow>();
    MainWindow *w = window.get();
    QVERIFY(w->opcUaServer->running);
    QVERIFY(showActive(w));
    QTcpSocket companion;
    companion.connectToHost(QHostAddress::LocalHost, quint16(w->tcpPortSpin->value()));
    QVERIFY(companion.waitForConnected(5000));
    // Two values in one write. "12,5" is read as the number 12.5 in spite of its comma; "abc" is
    // no number, so the Double node keeps 12.5 while the text node takes "abc". Both count, which
    // brings the counter to 2.
    QVERIFY(companion.write(frameBytes("12,5") + frameBytes("abc")) > 0);
    QTRY_COMPARE(w->opcUaServer->counter, quint32(2));

    auto client = std::make_unique<OpcUaClient>();
    const quint16 port = quint16(w->opcuaPortSpin->value());
    QVERIFY(client->connect(port));
    // In the order in which reads() asks: the node itself, its .Text and its .Counter.
    const QStringList served{QStringLiteral("Double 12.5"), QStringLiteral("String \"abc\""),
                             QStringLiteral("UInt32 2")};
    // Takes the pointer by reference, so that after the restart the same function reads through
    // the new client. A copy of the raw pointer would still lead to the deleted one.
    const auto reads = [&client](const QString &name) {
        return QStringList{client->value(name), client->value(name + QStringLiteral(".Text")),
                           client->value(name + QStringLiteral(".Counter"))};
    };
    QCOMPARE(reads(QStringLiteral("Tank1")), served);
    w->clearLogButton->click();

    QWidget *widget = members(w).value(field);
    if (field == QLatin1String("destinationCombo")) {
        w->destinationCombo->setCurrentIndex(w->destinationCombo->findData(2));
        QVERIFY(!w->opcUaServer->running);
        w->destinationCombo->setCurrentIndex(w->destinationCombo->findData(3));
    } else {
        QVERIFY(focusField(widget));
        if (!typed.isEmpty()) {
            QVERIFY(pressKey(Qt::Key_A, Qt::ControlModifier));
            QVERIFY(typeKeys(typed));
            // Tab leaves the field and so applies the edited name. The branch below uses Return,
            // because leaving an unchanged field of a running server applies nothing.
            QVERIFY(pressKey(Qt::Key_Tab));
        } else {
            QVERIFY(pressKey(Qt::Key_Return));
        }
        QCOMPARE(applyLines(logLines(w->logView)), QStringList{QStringLiteral("OPC UA: settings applied.")});
    }
    QVERIFY(w->opcUaServer->running);
    QCOMPARE(w->opcUaServer->cfg.node, node);
    // The old session went with the old server.
    client = std::make_unique<OpcUaClient>();
    // The port is the same as before, so this also shows that the stopped server had given it up
    // by the time the new one started.
    QVERIFY(client->connect(port));
    QCOMPARE(reads(node), served);
    // Nothing is said of it beyond the start.
    QCOMPARE(logLines(w->logView).filter(QStringLiteral("OPC UA: ")).filter(QStringLiteral("updated")),
             QStringList());

    // The next value counts on.
    QVERIFY(companion.write(frameBytes("40")) > 0);
    // The count goes on from 2 to 3 across the restart. A new server that began again at 0 would
    // show 1, and a client could miss the reading.
    QTRY_COMPARE(w->opcUaServer->counter, quint32(3));
    QCOMPARE(reads(node), (QStringList{QStringLiteral("Double 40"), QStringLiteral("String \"40\""),
                                       QStringLiteral("UInt32 3")}));
}

void tst_MainWindow::buildVersion_data()
{
    QTest::addColumn<QByteArray>("date");
    QTest::addColumn<QByteArray>("time");
    QTest::addColumn<QString>("version");

    QTest::newRow("June evening") << QByteArray("Jun 16 2026") << QByteArray("20:28:07")
                                  << QStringLiteral("V.2026.06.16.20");
    // The compiler's __DATE__ fills a day of one digit with a blank, and the version needs a zero
    // in its place. From the time only the hour is used: 00:00:59 gives 00.
    QTest::newRow("padded day, midnight") << QByteArray("Jan  1 2027") << QByteArray("00:00:59")
                                          << QStringLiteral("V.2027.01.01.00");
    QTest::newRow("December") << QByteArray("Dec 31 1999") << QByteArray("23:59:59")
                              << QStringLiteral("V.1999.12.31.23");
    QTest::newRow("September morning") << QByteArray("Sep  5 2030") << QByteArray("09:05:00")
                                       << QStringLiteral("V.2030.09.05.09");
    // A month name that is not known counts as January and does not fail.
    QTest::newRow("unknown month") << QByteArray("Foo 12 2026") << QByteArray("07:00:00")
                                   << QStringLiteral("V.2026.01.12.07");
}

void tst_MainWindow::buildVersion()
{
    QFETCH(QByteArray, date);
    QFETCH(QByteArray, time);
    QFETCH(QString, version);

    QCOMPARE(buildVersionFrom(date.constData(), time.constData()), version);

    // The moment at which this binary was compiled is not known to the test, so the real version
    // is checked for its shape alone: V, then year, month, day and hour, parted by dots.
    QVERIFY(QRegularExpression(QStringLiteral("^V\\.\\d{4}\\.\\d\\d\\.\\d\\d\\.\\d\\d$")).match(::buildVersion()).hasMatch());
    QCOMPARE(appTitle(), QStringLiteral("MorvProduction Tan Drel ") + ::buildVersion());
}

void tst_MainWindow::resources_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("size");

    QTest::newRow("application icon") << QStringLiteral(":/appicon.png") << 256;
    QTest::newRow("combo arrow") << QStringLiteral(":/down.png") << 24;
    QTest::newRow("check mark") << QStringLiteral(":/check.png") << 32;
}

void tst_MainWindow::resources()
{
    QFETCH(QString, path);
    QFETCH(int, size);

    const QImage image(path);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(size, size));
    QVERIFY(image.hasAlphaChannel());
    // hasAlphaChannel() speaks of the image's format only. A corner pixel with alpha 0 shows that
    // the transparency is used and that the image has no solid background there.
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
}

// A settings folder, a temporary folder and a runtime folder (where the
// single-instance socket lives) for starts of the real program, with its input
// and Modbus ports free.
class ProgramHome
{
public:
    ProgramHome()
    {
        // Folder and file are named after the organization and the application, MorvProduction and
        // Tandrel. Below the XDG_CONFIG_HOME that environment() sets, this is where QSettings
        // looks for them.
        QDir(dir.path()).mkpath(QStringLiteral("config/MorvProduction"));
        QDir(dir.path()).mkpath(QStringLiteral("tmp"));
        QDir(dir.path()).mkpath(QStringLiteral("runtime"));
        // The XDG rules ask for a runtime folder that nobody but its owner can use, mode 0700, and
        // Qt checks the permissions of the folder it is given.
        QFile::setPermissions(dir.path() + QStringLiteral("/runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Opened by path, since this process has a settings folder of its own. The values are
        // written at the latest when the object goes at the end of the constructor, before a
        // program can be started with this home.
        QSettings seeded(dir.path() + QStringLiteral("/config/MorvProduction/Tandrel.conf"), QSettings::IniFormat);
        seeded.setValue(QStringLiteral("tcpPort"), int(tcpPort));
        seeded.setValue(QStringLiteral("modbusPort"), int(freeLoopbackPort()));
    }

    bool isValid() const { return dir.isValid(); }

    // Whether a start's single-instance server answers.
    bool serverAnswers() const
    {
        QLocalSocket probe;
        // The full path leads into this home's runtime folder, so that no server of another
        // instance can answer in its place.
        probe.connectToServer(dir.path() + QStringLiteral("/runtime/") + QString::fromLatin1(kSingleInstanceServerName));
        // A short wait is enough because the tests call this again and again until it succeeds or
        // their own time runs out.
        return probe.waitForConnected(100);
    }

    // Adds the private folders to the environment passed in, which is the system's or that of a
    // KeyringSession. The offscreen platform lets the program start without a display.
    QProcessEnvironment environment(QProcessEnvironment env) const
    {
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("TMPDIR"), dir.path() + QStringLiteral("/tmp"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path() + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    // Chosen once and then constant, so that a test can probe the same port that the constructor
    // wrote into the settings.
    const quint16 tcpPort = freeLoopbackPort();

private:
    // Deletes the folders along with the object. The tests declare the home before their QProcess
    // objects, so these are destroyed first and no program is left running in a deleted folder.
    QTemporaryDir dir;
};

void tst_MainWindow::secondStartEndsWithZero()
{
    // The folder comes from the environment of the test run. If the variable is not set, the path
    // shrinks to /app/tandrel, and the failing check below prints it.
    const QString program = qEnvironmentVariable("TANDREL_BUILD_DIR") + QStringLiteral("/app/tandrel");
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));

    ProgramHome home;
    QVERIFY(home.isValid());
    // Both starts get the same environment and with it the same runtime folder, which is how the
    // second finds the first.
    const QProcessEnvironment env = home.environment(QProcessEnvironment::systemEnvironment());

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(program, {});
    QVERIFY(first.waitForStarted());

    // The first instance is ready once its single-instance server answers.
    QTRY_VERIFY_WITH_TIMEOUT(home.serverAnswers(), 15000);

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(program, {});
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    // The first instance has to outlive the visit of the second; an exit of both would otherwise
    // pass the checks above.
    QCOMPARE(first.state(), QProcess::Running);

    first.terminate();
    QVERIFY(first.waitForFinished(10000));
}

void tst_MainWindow::secondStartWhileCredentialStoreHangs()
{
    const QString program = qEnvironmentVariable("TANDREL_BUILD_DIR") + QStringLiteral("/app/tandrel");
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
    // Declared before the processes, so that it is still there while they are ended, also when a
    // check fails and the test returns early.
    KeyringSession keyring;
    QVERIFY2(keyring.start(), qPrintable(keyring.error));

    ProgramHome home;
    QVERIFY(home.isValid());
    const quint16 tcpPort = home.tcpPort;
    const QProcessEnvironment env = home.environment(keyring.environment());

    // A keyring that does not answer, as one that is locked or still starting at log-in.
    QVERIFY(keyring.pause());
    QProcess first;
    first.setProcessEnvironment(env);
    // Passes the program's output on to that of the test, where the reason for a failed start can
    // be read.
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(program, {});
    QVERIFY(first.waitForStarted());

    // Tells whether the first start has got as far as opening its TCP input, which serves below as
    // the sign that it is past its wait for the credential store.
    const auto inputListens = [tcpPort] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, tcpPort);
        return probe.waitForConnected(1000);
    };
    QTRY_VERIFY_WITH_TIMEOUT(home.serverAnswers(), 15000);

    QProcess second;
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(program, {});
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    // The first was still waiting for the store (its input port opens after that
    // wait), so the second start met it during the wait.
    QVERIFY2(!inputListens(), "the single-instance server answered only after the wait for the store");
    QCOMPARE(first.state(), QProcess::Running);

    // A termination asked for during the wait is not lost: the first ends once
    // its start-up has given up waiting.
    first.terminate();
    // The time has to cover both the rest of the wait for the store and the shutdown after it. The
    // normal exit checked next shows that the program ended by itself and was not killed by the
    // signal.
    QVERIFY(first.waitForFinished(15000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
}

void tst_MainWindow::twoStartsAtOnceMakeOneInstance()
{
    const QString program = qEnvironmentVariable("TANDREL_BUILD_DIR") + QStringLiteral("/app/tandrel");
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));

    // Both starts probe before either has built its window: without something
    // that orders them, both find no server and both run.
    for (int round = 0; round < 3; ++round) {
        // New folders in each round, so that no socket or setting from the round before decides
        // which start wins.
        ProgramHome home;
        QVERIFY(home.isValid());
        const QProcessEnvironment env = home.environment(QProcessEnvironment::systemEnvironment());

        QProcess starts[2];
        for (QProcess &start : starts) {
            start.setProcessEnvironment(env);
            start.setProcessChannelMode(QProcess::ForwardedChannels);
            start.start(program, {});
        }
        // Waits in a loop of its own, after both have been launched. Waiting inside the first loop
        // would give the first program a lead over the second.
        for (QProcess &start : starts)
            QVERIFY(start.waitForStarted());

        // One hands over and ends with 0; the other keeps running.
        QTRY_VERIFY_WITH_TIMEOUT(starts[0].state() == QProcess::NotRunning || starts[1].state() == QProcess::NotRunning,
                                 15000);
        // Which of the two wins is left open. If both have ended, the first is taken for the one
        // that handed over, and the check that the other still runs fails, as it should.
        QProcess &ended = starts[0].state() == QProcess::NotRunning ? starts[0] : starts[1];
        QProcess &running = &ended == &starts[0] ? starts[1] : starts[0];
        QCOMPARE(ended.exitStatus(), QProcess::NormalExit);
        QCOMPARE(ended.exitCode(), 0);
        // Half a second more, in case the remaining one is about to end as well.
        QTest::qWait(500);
        QCOMPARE(running.state(), QProcess::Running);

        running.terminate();
        QVERIFY(running.waitForFinished(15000));
        QCOMPARE(running.exitCode(), 0);
    }
}

// Saves a picture of each page as page0.png, page1.png and so on, and then log.png with the log
// panel open. The exit code is 1 as soon as a picture cannot be saved.
int tst_MainWindow::childGrabPages(const QString &dir)
{
    seedSettings();
    MainWindow w;
    w.show();
    for (int page = 0; page < w.pageStack->count(); ++page) {
        // Only the page is shown: no endpoint is started for a picture.
        const QSignalBlocker blocker(w.destinationCombo);
        // With its signals blocked the selector no longer turns the page, so the stack is set
        // separately. Both take the same index because their orders agree.
        w.destinationCombo->setCurrentIndex(page);
        w.pageStack->setCurrentIndex(page);
        // Lets the pending layout and paint events run, so that the picture shows the new page and
        // not a half-finished change.
        QCoreApplication::processEvents();
        if (!w.grab().save(QStringLiteral("%1/page%2.png").arg(dir).arg(page)))
            return 1;
    }
    w.showLogButton->click();
    QCoreApplication::processEvents();
    return w.grab().save(dir + QStringLiteral("/log.png")) ? 0 : 1;
}

int main(int argc, char **argv)
{
    // Settings, the single-instance name and the credential store are private, never the user's.
    ShellTestEnv env;

    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("MorvProduction"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    // Registers the images explicitly. When resources are linked from a static library nothing
    // else refers to them, and the linker may leave them out; resources() would then find no
    // image.
    Q_INIT_RESOURCE(tandrel);
    applyTheme(&app);
    // Offscreen has no tray; the window is tested as a tray desktop shows it.
    MainWindow::setTrayCheckForTesting([] { return true; });

    // The switches for the child processes are handled before qExec(), which would reject them as
    // unknown options. The theme is already applied by then, so a child measures and draws the
    // window as the tests see it.
    if (argc > 1 && qstrcmp(argv[1], "--window-sizes") == 0)
        return tst_MainWindow::childWindowSizes();
    if (argc > 2 && qstrcmp(argv[1], "--grab-pages") == 0)
        return tst_MainWindow::childGrabPages(QString::fromLocal8Bit(argv[2]));

    tst_MainWindow test;
    // Does what the stock QTEST_MAIN macro does as well; it has to be written out because this
    // main() is made by hand.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
