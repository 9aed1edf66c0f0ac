// Restore and writes of the settings store, and the MQTT password kept in the
// credential store instead of the settings file.
#include "mainwindow.h"

#include "credentialstore.h"
#include "keyringsession.h"
#include "mqttpublisher.h"
#include "mqtttestbroker.h"
#include "shelltestenv.h"
#include "testports.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <memory>

// Builds real MainWindow objects on a settings store that is emptied around the tests and compares
// what the widgets show with what the store holds. Keys are seeded before a window is built,
// because construction is what restores them; widgets are then read by member name through
// widgetValue. Tests of writing call a page's save method, wait for the credential store, read the
// keys back and often build a second window as the next start. The MQTT password is followed
// separately, through the field, the settings file and the credential store. Two tests start this
// same executable again as a child process, because the credential store must be absent or paused
// there. In the data tables a null QString means "absent" and differs from an empty one.
class tst_Settings : public QObject
{
    Q_OBJECT

private slots:
    // QtTest finds these slots by name. init and cleanup run around each data row, not just around
    // each function, and a slot ending in _data fills the table for the slot named the same
    // without the suffix, so the two have to be renamed together.
    void init();
    void cleanup();

    void emptyStoreStartsWithDefaults();
    void restore_data();
    void restore();
    void startupWritesWhatTheWidgetsShow_data();
    void startupWritesWhatTheWidgetsShow();
    void writersStoreOnlyTheirPage_data();
    void writersStoreOnlyTheirPage();
    void everyFieldIsComparedSavedAndRestored_data();
    void everyFieldIsComparedSavedAndRestored();
    void blanksKeptOrTrimmed_data();
    void blanksKeptOrTrimmed();
    void serialPortRule();
    void password_data();
    void password();
    void passwordWithoutSecretService();
    void passwordWithoutSecretServiceChild();
    void writesKeepTheirOrder_data();
    void writesKeepTheirOrder();
    void passwordTypedRightBeforeQuitIsKept();
    void restoredLineEditsShowTheirStart_data();
    void restoredLineEditsShowTheirStart();
    void slowCredentialStore_data();
    void slowCredentialStore();

private:
    std::unique_ptr<MainWindow> makeWindow();
    static QWidget *widgetByName(MainWindow &w, const QString &member);
    static QVariant widgetValue(MainWindow &w, const QString &name);
    static QByteArray settingsFileBytes();
    static void seed(const QVariantMap &values);
    static void waitForCredentials(MainWindow &w);
};

// Gives a row an empty start in both places a value can live. The password is no settings key, so
// clearing QSettings does not reach it, and it is removed separately where a secret service
// answers. In the child process of slowCredentialStore this runs before the test body pauses the
// keyring.
void tst_Settings::init()
{
    QSettings().clear();
    if (ShellTestEnv::hasSecretService())
        clearStoredPassword();
}

// QtTest calls this even when a check failed and the test returned early, so seeded keys do not
// outlive their row. A stored password is left to the next init.
void tst_Settings::cleanup()
{
    QSettings().clear();
}

// The caller owns the window. Tests that need a second one call reset() first: in a plain
// assignment the new window would be built before the old one is destroyed, and both would be
// alive on the same settings and ports.
std::unique_ptr<MainWindow> tst_Settings::makeWindow()
{
    return std::make_unique<MainWindow>();
}

// Has to run before makeWindow, since a window that already exists has done its restore. The local
// QSettings shares its state with other instances on the same store in this process, so the window
// sees the values without a sync here.
void tst_Settings::seed(const QVariantMap &values)
{
    QSettings s;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        s.setValue(it.key(), it.value());
}

// Returns the raw file, so that a test can look for text anywhere in it and not just under a known
// key. The sync comes first because QSettings holds writes in memory for a while. A file that
// cannot be opened gives an empty array, in which a search for a secret finds nothing.
QByteArray tst_Settings::settingsFileBytes()
{
    QSettings s;
    s.sync();
    QFile file(s.fileName());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Blocks up to 10 seconds until queued reads and writes of the credential store are done. QVERIFY
// returns from this helper alone: after a timeout the test counts as failed, but the caller still
// goes on with its next line.
void tst_Settings::waitForCredentials(MainWindow &w)
{
    QVERIFY(w.credentials);
    QVERIFY(w.credentials->waitForPending(10000));
}

// Lets the data tables name a widget as text, since they are filled before a window exists. The
// map is built anew on each call because the pointers belong to the window passed in. A name that
// is not listed yields a null pointer, so a widget must be added here before a row can use it.
QWidget *tst_Settings::widgetByName(MainWindow &w, const QString &member)
{
    const QHash<QString, QWidget *> widgets{
        {QStringLiteral("tcpPortSpin"), w.tcpPortSpin},
        {QStringLiteral("inputFormatCombo"), w.inputFormatCombo},
        {QStringLiteral("destinationCombo"), w.destinationCombo},
        {QStringLiteral("modbusPortSpin"), w.modbusPortSpin},
        {QStringLiteral("unitIdSpin"), w.unitIdSpin},
        {QStringLiteral("startAddrSpin"), w.startAddrSpin},
        {QStringLiteral("regTypeCombo"), w.regTypeCombo},
        {QStringLiteral("formatCombo"), w.formatCombo},
        {QStringLiteral("wordOrderCombo"), w.wordOrderCombo},
        {QStringLiteral("scaleCombo"), w.scaleCombo},
        {QStringLiteral("counterEnCheck"), w.counterEnCheck},
        {QStringLiteral("counterAddrSpin"), w.counterAddrSpin},
        {QStringLiteral("mqttHostEdit"), w.mqttHostEdit},
        {QStringLiteral("mqttPortSpin"), w.mqttPortSpin},
        {QStringLiteral("mqttTopicEdit"), w.mqttTopicEdit},
        {QStringLiteral("mqttClientIdEdit"), w.mqttClientIdEdit},
        {QStringLiteral("mqttUserEdit"), w.mqttUserEdit},
        {QStringLiteral("mqttPassEdit"), w.mqttPassEdit},
        {QStringLiteral("mqttRetainCheck"), w.mqttRetainCheck},
        {QStringLiteral("mqttTlsCheck"), w.mqttTlsCheck},
        {QStringLiteral("mqttQosCombo"), w.mqttQosCombo},
        {QStringLiteral("mqttPayloadCombo"), w.mqttPayloadCombo},
        {QStringLiteral("rtuPortCombo"), w.rtuPortCombo},
        {QStringLiteral("rtuUnitIdSpin"), w.rtuUnitIdSpin},
        {QStringLiteral("rtuBaudCombo"), w.rtuBaudCombo},
        {QStringLiteral("rtuParityCombo"), w.rtuParityCombo},
        {QStringLiteral("rtuDataBitsCombo"), w.rtuDataBitsCombo},
        {QStringLiteral("rtuStopBitsCombo"), w.rtuStopBitsCombo},
        {QStringLiteral("opcuaPortSpin"), w.opcuaPortSpin},
        {QStringLiteral("opcuaNodeEdit"), w.opcuaNodeEdit},
        {QStringLiteral("opcuaCounterCheck"), w.opcuaCounterCheck},
        {QStringLiteral("s7IpEdit"), w.s7IpEdit},
        {QStringLiteral("s7RackSpin"), w.s7RackSpin},
        {QStringLiteral("s7SlotSpin"), w.s7SlotSpin},
        {QStringLiteral("s7DbSpin"), w.s7DbSpin},
        {QStringLiteral("s7StartByteSpin"), w.s7StartByteSpin},
        {QStringLiteral("s7TypeCombo"), w.s7TypeCombo},
        {QStringLiteral("s7CounterCheck"), w.s7CounterCheck},
        {QStringLiteral("s7CounterOffsetSpin"), w.s7CounterOffsetSpin},
        {QStringLiteral("restPortSpin"), w.restPortSpin},
        {QStringLiteral("webhookEnCheck"), w.webhookEnCheck},
        {QStringLiteral("webhookUrlEdit"), w.webhookUrlEdit},
    };
    return widgets.value(member);
}

// A widget's shown value by its member name; "name.enabled", ".index" and
// ".text" read those instead.
QVariant tst_Settings::widgetValue(MainWindow &w, const QString &name)
{
    // Splits at the first dot: "rtuPortCombo.text" gives the member "rtuPortCombo" and the aspect
    // "text", while "mqttHostEdit" has no dot and gives an empty aspect, which selects the plain
    // value.
    const QString member = name.section(QLatin1Char('.'), 0, 0);
    const QString aspect = name.section(QLatin1Char('.'), 1);
    QWidget *widget = widgetByName(w, member);
    // A readable text instead of an invalid value makes the comparison fail with the mistyped name
    // in its message.
    if (!widget)
        return QStringLiteral("<unknown widget %1>").arg(member);
    // Asked before the casts below, as it applies to a widget of whatever type.
    if (aspect == QLatin1String("enabled"))
        return widget->isEnabled();
    if (auto *spin = qobject_cast<QSpinBox *>(widget))
        return spin->value();
    if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        if (aspect == QLatin1String("index"))
            return combo->currentIndex();
        if (aspect == QLatin1String("text"))
            return combo->currentText();
        // Without an aspect a selector is read by its item data, the form in which most selectors
        // are compared with the store: 9600 for the baud rate or 1.0 for the scale, whatever the
        // item text or position is.
        return combo->currentData();
    }
    if (auto *check = qobject_cast<QCheckBox *>(widget))
        return check->isChecked();
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        return edit->text();
    return {};
}

void tst_Settings::emptyStoreStartsWithDefaults()
{
    // Selectors are listed by item data, so 2 for formatCombo is not its third position but the
    // value behind the shown item. rtuPortCombo is the exception and goes by index, because the
    // data of its first item is no fixed value here.
    const QList<QPair<QString, QVariant>> defaults{
        {QStringLiteral("tcpPortSpin"), 20296},
        {QStringLiteral("inputFormatCombo"), 0},
        {QStringLiteral("destinationCombo"), 0},
        {QStringLiteral("modbusPortSpin"), 502},
        {QStringLiteral("unitIdSpin"), 1},
        {QStringLiteral("startAddrSpin"), 0},
        {QStringLiteral("regTypeCombo"), 0},
        {QStringLiteral("formatCombo"), 2},
        {QStringLiteral("wordOrderCombo"), 0},
        {QStringLiteral("wordOrderCombo.enabled"), true},
        {QStringLiteral("scaleCombo"), 1.0},
        {QStringLiteral("counterEnCheck"), false},
        {QStringLiteral("counterAddrSpin"), 10},
        {QStringLiteral("mqttHostEdit"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("mqttPortSpin"), 1883},
        {QStringLiteral("mqttTopicEdit"), QStringLiteral("morvproduction/value")},
        {QStringLiteral("mqttClientIdEdit"), QStringLiteral("MorvProductionTandrel")},
        {QStringLiteral("mqttUserEdit"), QString()},
        {QStringLiteral("mqttPassEdit"), QString()},
        {QStringLiteral("mqttRetainCheck"), false},
        {QStringLiteral("mqttTlsCheck"), false},
        {QStringLiteral("mqttQosCombo"), 0},
        {QStringLiteral("mqttPayloadCombo"), 0},
        {QStringLiteral("rtuPortCombo.index"), 0},
        {QStringLiteral("rtuUnitIdSpin"), 1},
        {QStringLiteral("rtuBaudCombo"), 9600},
        {QStringLiteral("rtuParityCombo"), 0},
        {QStringLiteral("rtuDataBitsCombo"), 8},
        {QStringLiteral("rtuStopBitsCombo"), 1},
        {QStringLiteral("opcuaPortSpin"), 4840},
        {QStringLiteral("opcuaNodeEdit"), QStringLiteral("Value")},
        {QStringLiteral("opcuaCounterCheck"), false},
        {QStringLiteral("s7IpEdit"), QStringLiteral("192.168.0.1")},
        {QStringLiteral("s7RackSpin"), 0},
        {QStringLiteral("s7SlotSpin"), 1},
        {QStringLiteral("s7DbSpin"), 1},
        {QStringLiteral("s7StartByteSpin"), 0},
        {QStringLiteral("s7TypeCombo"), 0},
        {QStringLiteral("s7CounterCheck"), false},
        {QStringLiteral("s7CounterOffsetSpin"), 10},
        {QStringLiteral("restPortSpin"), 8080},
        {QStringLiteral("webhookEnCheck"), false},
        {QStringLiteral("webhookUrlEdit"), QString()},
    };

    auto w = makeWindow();
    // Both sides become text, so int, double, bool and string rows share one comparison, and the
    // widget name is appended to tell which row of the list failed. The port row compares "502
    // modbusPortSpin" with itself; a scale of 1.0 reads "1 scaleCombo".
    for (const auto &[name, expected] : defaults)
        QCOMPARE(widgetValue(*w, name).toString() + QLatin1Char(' ') + name, expected.toString() + QLatin1Char(' ') + name);

    QSettings s;
    // The store was empty before the window was built, so these two keys come from start-up. Keys
    // of the output pages appear once their save method runs. The lists are compared in order,
    // which is why the names stand alphabetically.
    QCOMPARE(s.allKeys(), QStringList({QStringLiteral("destination"), QStringLiteral("tcpPort")}));
    QCOMPARE(s.value(QStringLiteral("tcpPort")).toInt(), 20296);
    QCOMPARE(s.value(QStringLiteral("destination")).toInt(), 0);
}

void tst_Settings::restore_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QVariant>("shown");

    // Covers the rows that need one key; a row that depends on two keys spells out its map.
    const auto map = [](const char *key, const QVariant &value) { return QVariantMap{{QLatin1String(key), value}}; };

    // 9 matches no destination, so the selector stays on its default 0 instead of becoming empty.
    QTest::addRow("destination 9 keeps Modbus TCP") << map("destination", 9) << "destinationCombo" << QVariant(0);
    QTest::addRow("destination 3") << map("destination", 3) << "destinationCombo" << QVariant(3);
    // A spin box holds a value to its range: the stored 0 is below the minimum and shows as 1. In
    // the next row "abc" converts to 0 and takes the same way to 1.
    QTest::addRow("tcpPort 0 held to the range") << map("tcpPort", 0) << "tcpPortSpin" << QVariant(1);
    QTest::addRow("tcpPort not a number reads 0") << map("tcpPort", QStringLiteral("abc")) << "tcpPortSpin"
                                                  << QVariant(1);
    QTest::addRow("inputFormat 1") << map("inputFormat", 1) << "inputFormatCombo" << QVariant(1);
    QTest::addRow("scale 10") << map("scale", 10.0) << "scaleCombo" << QVariant(10.0);
    // 2.5 is not the data of an item, so the default 1.0 stays selected. The row after it stores
    // the text "100", which must still find the item 100.0, since a settings file can hand numbers
    // back as text.
    QTest::addRow("scale 2.5 matches nothing") << map("scale", 2.5) << "scaleCombo" << QVariant(1.0);
    QTest::addRow("scale stored as text 100") << map("scale", QStringLiteral("100")) << "scaleCombo"
                                              << QVariant(100.0);
    // The word order can be chosen for format 1 but not for format 0. The third row of this group
    // shows that disabling is all that happens: a stored wordOrder of 1 is still restored into the
    // disabled selector, so it is there when the format changes back.
    QTest::addRow("format 0 disables word order") << map("format", 0) << "wordOrderCombo.enabled" << QVariant(false);
    QTest::addRow("format 1 enables word order") << map("format", 1) << "wordOrderCombo.enabled" << QVariant(true);
    QTest::addRow("wordOrder 1 kept while disabled")
        << QVariantMap{{QStringLiteral("format"), 0}, {QStringLiteral("wordOrder"), 1}} << "wordOrderCombo"
        << QVariant(1);
    // A key that is present but empty is not a missing key: the default "Value" must not come back
    // in its place.
    QTest::addRow("empty opcua/node stays empty") << map("opcua/node", QString()) << "opcuaNodeEdit"
                                                  << QVariant(QString());
    QTest::addRow("mqtt/host blank kept") << map("mqtt/host", QStringLiteral(" broker")) << "mqttHostEdit"
                                          << QVariant(QStringLiteral(" broker"));
    // This row and the next look at the same stored name from two sides. The edit text becomes
    // "ttyNOPE9" while the current index stays 0, so text and current item disagree on purpose;
    // serialPortRule shows which of them is saved.
    QTest::addRow("unknown rtu/port shown as edit text") << map("rtu/port", QStringLiteral("ttyNOPE9"))
                                                         << "rtuPortCombo.text" << QVariant(QStringLiteral("ttyNOPE9"));
    QTest::addRow("unknown rtu/port keeps the item") << map("rtu/port", QStringLiteral("ttyNOPE9"))
                                                     << "rtuPortCombo.index" << QVariant(0);
    QTest::addRow("rtu/parity odd") << map("rtu/parity", 3) << "rtuParityCombo" << QVariant(3);
    QTest::addRow("s7/type INT") << map("s7/type", 2) << "s7TypeCombo" << QVariant(2);
    QTest::addRow("s7/counterEn") << map("s7/counterEn", true) << "s7CounterCheck" << QVariant(true);
    QTest::addRow("rest/webhookUrl") << map("rest/webhookUrl", QStringLiteral("http://127.0.0.1:9/h"))
                                     << "webhookUrlEdit" << QVariant(QStringLiteral("http://127.0.0.1:9/h"));
}

void tst_Settings::restore()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QString, widget);
    QFETCH(QVariant, shown);

    seed(stored);
    auto w = makeWindow();
    QCOMPARE(widgetValue(*w, widget), shown);
}

void tst_Settings::startupWritesWhatTheWidgetsShow_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QVariantMap>("after"); // an invalid value: the key must be missing

    // Start-up writes back the value the widget ended up with, not the one it read: 9 is refused
    // and replaced in the store by 0, and in the next row 0 is raised to 1.
    QTest::addRow("destination 9 becomes 0") << QVariantMap{{QStringLiteral("destination"), 9}}
                                             << QVariantMap{{QStringLiteral("destination"), 0}};
    QTest::addRow("tcpPort 0 becomes 1") << QVariantMap{{QStringLiteral("tcpPort"), 0}}
                                         << QVariantMap{{QStringLiteral("tcpPort"), 1}};
    // The seeded format only makes the store non-empty; the point is that reading inputFormat with
    // a default does not create the key.
    QTest::addRow("missing inputFormat stays missing") << QVariantMap{{QStringLiteral("format"), 1}}
                                                       << QVariantMap{{QStringLiteral("inputFormat"), QVariant()}};
    // The selector shows 1.0 for this stored scale, yet 2.5 stays in the store, because start-up
    // does not write the keys of a page. The absent modbusPort confirms it for a key that was not
    // seeded.
    QTest::addRow("a page's keys stay unwritten") << QVariantMap{{QStringLiteral("scale"), 2.5}}
                                                  << QVariantMap{{QStringLiteral("scale"), 2.5},
                                                                 {QStringLiteral("modbusPort"), QVariant()}};
}

void tst_Settings::startupWritesWhatTheWidgetsShow()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QVariantMap, after);

    seed(stored);
    auto w = makeWindow();
    QSettings s;
    // Values are compared as text because the store may return a number as a string. An invalid
    // QVariant in the table turns the check round: the key must not exist.
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (it.value().isValid())
            QCOMPARE(s.value(it.key()).toString(), it.value().toString());
        else
            QVERIFY2(!s.contains(it.key()), qPrintable(it.key()));
    }
}

void tst_Settings::writersStoreOnlyTheirPage_data()
{
    QTest::addColumn<QString>("writer");
    QTest::addColumn<QStringList>("keys");

    // The lists must be sorted like the result of allKeys, because the test compares them in
    // order. Where a list is split over two literals, the blank at the end of the first one keeps
    // two keys from running together.
    const auto keys = [](const char *list) { return QString::fromLatin1(list).split(QLatin1Char(' ')); };
    QTest::addRow("Modbus TCP") << "modbus"
                                << keys("counterAddr counterEn format modbusPort regType scale startAddr unitId "
                                        "wordOrder");
    QTest::addRow("Modbus RTU") << "rtu" << keys("rtu/baud rtu/dataBits rtu/parity rtu/port rtu/stopBits rtu/unitId");
    QTest::addRow("MQTT without the password")
        << "mqtt"
        << keys("mqtt/clientId mqtt/host mqtt/payload mqtt/port mqtt/qos mqtt/retain mqtt/tls mqtt/topic mqtt/user");
    QTest::addRow("OPC UA") << "opcua" << keys("opcua/counterEn opcua/node opcua/port");
    QTest::addRow("S7") << "s7" << keys("s7/counterEn s7/counterOffset s7/db s7/ip s7/offset s7/rack s7/slot s7/type");
    QTest::addRow("REST") << "rest" << keys("rest/port rest/webhookEn rest/webhookUrl");
}

void tst_Settings::writersStoreOnlyTheirPage()
{
    QFETCH(QString, writer);
    QFETCH(QStringList, keys);

    auto w = makeWindow();
    // Removes the destination and tcpPort keys that start-up has just written, so that what is
    // found afterwards comes from the writer under test. Clearing before the window is built would
    // leave those two in each list.
    QSettings().clear();
    // A data row carries a plain name, and this table turns it into the member function to call. A
    // name missing here would give a null pointer, so a new row needs an entry.
    const QHash<QString, void (MainWindow::*)()> writers{
        {QStringLiteral("modbus"), &MainWindow::saveModbusSettings},
        {QStringLiteral("rtu"), &MainWindow::saveRtuSettings},
        {QStringLiteral("mqtt"), &MainWindow::saveMqttSettings},
        {QStringLiteral("opcua"), &MainWindow::saveOpcUaSettings},
        {QStringLiteral("s7"), &MainWindow::saveS7Settings},
        {QStringLiteral("rest"), &MainWindow::saveRestSettings},
    };
    (w.get()->*writers.value(writer))();
    // Saving this page also hands the password to the credential store; the wait lets that finish
    // before the keys are listed.
    if (writer == QLatin1String("mqtt"))
        waitForCredentials(*w);

    QSettings s;
    // Equality of the whole list checks both directions: a key the writer left out and a key that
    // belongs to another page fail alike. For MQTT it also shows that no password key is written.
    QCOMPARE(s.allKeys(), keys);
    // What the store gives back restores the same widgets.
    QVariantMap written;
    for (const QString &key : keys)
        written.insert(key, s.value(key));
    // Texts the fields show by default; Modbus is the destination here, so the
    // S7 client never connects to the PLC address.
    const QHash<QString, QVariant> shown{
        {QStringLiteral("scale"), 1.0},       {QStringLiteral("format"), 2},
        {QStringLiteral("modbusPort"), 502},  {QStringLiteral("rtu/baud"), 9600},
        {QStringLiteral("opcua/port"), 4840}, {QStringLiteral("s7/ip"), QStringLiteral("192.168.0.1")},
        {QStringLiteral("rest/port"), 8080},  {QStringLiteral("mqtt/topic"), QStringLiteral("morvproduction/value")},
    };
    // The table serves all the writers, so a row picks out the entries it has: "modbus" checks
    // scale, format and modbusPort, "opcua" just opcua/port. Text comparison makes the double 1.0
    // and a stored "1" equal.
    for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
        if (written.contains(it.key()))
            QCOMPARE(written.value(it.key()).toString(), it.value().toString());
    }
}

void tst_Settings::everyFieldIsComparedSavedAndRestored_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("member"); // with ".text", the text an editable selector shows
    QTest::addColumn<QVariant>("value"); // not the default

    // The stored fields of every page but the password, which the credential store keeps.
    const auto row = [](MainWindow::Page page, const char *key, const char *member, const QVariant &value) {
        // The settings key doubles as the row name, so a failure names the field. It is passed as
        // an argument to "%s" because addRow takes a format string.
        QTest::addRow("%s", key) << int(page) << QString::fromLatin1(key) << QString::fromLatin1(member) << value;
    };
    // The writer of this page restarts the listener on the new port, so a port that is free now is
    // asked for instead of a fixed number that another program could hold.
    row(MainWindow::TcpPage, "tcpPort", "tcpPortSpin", int(freeLoopbackPort()));
    row(MainWindow::ModbusPage, "modbusPort", "modbusPortSpin", 1502);
    row(MainWindow::ModbusPage, "unitId", "unitIdSpin", 7);
    row(MainWindow::ModbusPage, "startAddr", "startAddrSpin", 20);
    row(MainWindow::ModbusPage, "regType", "regTypeCombo", 1);
    row(MainWindow::ModbusPage, "format", "formatCombo", 1);
    row(MainWindow::ModbusPage, "wordOrder", "wordOrderCombo", 1);
    row(MainWindow::ModbusPage, "scale", "scaleCombo", 100.0);
    row(MainWindow::ModbusPage, "counterEn", "counterEnCheck", true);
    row(MainWindow::ModbusPage, "counterAddr", "counterAddrSpin", 30);
    // The name is no known port, so it has no item data to compare; the ".text" suffix makes
    // widgetValue read the edit text instead.
    row(MainWindow::RtuPage, "rtu/port", "rtuPortCombo.text", QStringLiteral("ttyTEST1"));
    row(MainWindow::RtuPage, "rtu/unitId", "rtuUnitIdSpin", 9);
    row(MainWindow::RtuPage, "rtu/baud", "rtuBaudCombo", 19200);
    row(MainWindow::RtuPage, "rtu/parity", "rtuParityCombo", 2);
    row(MainWindow::RtuPage, "rtu/dataBits", "rtuDataBitsCombo", 7);
    row(MainWindow::RtuPage, "rtu/stopBits", "rtuStopBitsCombo", 2);
    row(MainWindow::MqttPage, "mqtt/host", "mqttHostEdit", QStringLiteral("127.0.0.2"));
    row(MainWindow::MqttPage, "mqtt/port", "mqttPortSpin", 1884);
    row(MainWindow::MqttPage, "mqtt/topic", "mqttTopicEdit", QStringLiteral("line/2"));
    row(MainWindow::MqttPage, "mqtt/clientId", "mqttClientIdEdit", QStringLiteral("client-2"));
    row(MainWindow::MqttPage, "mqtt/user", "mqttUserEdit", QStringLiteral("user-2"));
    row(MainWindow::MqttPage, "mqtt/retain", "mqttRetainCheck", true);
    row(MainWindow::MqttPage, "mqtt/tls", "mqttTlsCheck", true);
    row(MainWindow::MqttPage, "mqtt/qos", "mqttQosCombo", 1);
    row(MainWindow::MqttPage, "mqtt/payload", "mqttPayloadCombo", 1);
    row(MainWindow::OpcUaPage, "opcua/port", "opcuaPortSpin", 4841);
    row(MainWindow::OpcUaPage, "opcua/node", "opcuaNodeEdit", QStringLiteral("Line2"));
    row(MainWindow::OpcUaPage, "opcua/counterEn", "opcuaCounterCheck", true);
    row(MainWindow::S7Page, "s7/ip", "s7IpEdit", QStringLiteral("127.0.0.2"));
    row(MainWindow::S7Page, "s7/rack", "s7RackSpin", 2);
    row(MainWindow::S7Page, "s7/slot", "s7SlotSpin", 3);
    row(MainWindow::S7Page, "s7/db", "s7DbSpin", 5);
    row(MainWindow::S7Page, "s7/offset", "s7StartByteSpin", 6);
    row(MainWindow::S7Page, "s7/type", "s7TypeCombo", 2);
    row(MainWindow::S7Page, "s7/counterEn", "s7CounterCheck", true);
    row(MainWindow::S7Page, "s7/counterOffset", "s7CounterOffsetSpin", 12);
    row(MainWindow::RestPage, "rest/port", "restPortSpin", 8081);
    row(MainWindow::RestPage, "rest/webhookEn", "webhookEnCheck", true);
    row(MainWindow::RestPage, "rest/webhookUrl", "webhookUrlEdit", QStringLiteral("http://127.0.0.1:9/h"));
}

// A field that one of the page's lists missed would be saved but never count
// as a change, count as a change but never be saved, or never come back.
void tst_Settings::everyFieldIsComparedSavedAndRestored()
{
    QFETCH(int, page);
    QFETCH(QString, key);
    QFETCH(QString, member);
    QFETCH(QVariant, value);

    auto w = makeWindow();
    QWidget *widget = widgetByName(*w, member.section(QLatin1Char('.'), 0, 0));
    {
        // Set as a program would, so that no apply slot notes the page first.
        const QSignalBlocker blocker(widget);
        if (auto *spin = qobject_cast<QSpinBox *>(widget)) {
            spin->setValue(value.toInt());
        } else if (auto *check = qobject_cast<QCheckBox *>(widget)) {
            check->setChecked(value.toBool());
        } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
            edit->setText(value.toString());
        } else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
            // "ttyTEST1" is not found and the selector is editable, so it is added as text without
            // data. The second lookup then fails too, and the index falls to count() - 1, the item
            // just added. A value such as 19200 is found at once and adds nothing.
            if (combo->findData(value) < 0 && combo->isEditable())
                combo->addItem(value.toString()); // a name typed and confirmed
            const int index = combo->findData(value) >= 0 ? combo->findData(value) : combo->count() - 1;
            combo->setCurrentIndex(index);
        }
    }
    // Confirms that the widget took the value. A spin box that held it to its range, or a selector
    // without such an item, would otherwise make the later checks test something else.
    QCOMPARE(widgetValue(*w, member), value);
    const auto p = MainWindow::Page(page);
    // pagesInForce holds the values the page last took effect with, pageValues reads the widgets
    // now. If pageValues left this field out, both would still be equal after the change and the
    // check would fail here.
    QVERIFY2(w->pageValues(p) != w->pagesInForce[p], "the change does not count");

    // The TCP page has no save method of its own in this table: restarting the listener is what
    // stores tcpPort.
    const QHash<int, void (MainWindow::*)()> writers{
        {MainWindow::TcpPage, &MainWindow::restartTcpListener},
        {MainWindow::ModbusPage, &MainWindow::saveModbusSettings},
        {MainWindow::RtuPage, &MainWindow::saveRtuSettings},
        {MainWindow::MqttPage, &MainWindow::saveMqttSettings},
        {MainWindow::OpcUaPage, &MainWindow::saveOpcUaSettings},
        {MainWindow::S7Page, &MainWindow::saveS7Settings},
        {MainWindow::RestPage, &MainWindow::saveRestSettings},
    };
    (w.get()->*writers.value(page))();
    waitForCredentials(*w);
    QCOMPARE(QSettings().value(key).toString(), value.toString());

    // The store is the only link between the two windows, so the value can show again only if it
    // was both written and restored. The reset also closes the old window's listener before the
    // new one starts.
    w.reset();
    w = makeWindow();
    QCOMPARE(widgetValue(*w, member), value);
}

void tst_Settings::blanksKeptOrTrimmed_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");

    // Typed: " x y " into each field.
    QTest::addRow("broker host kept") << "mqtt/host" << " x y ";
    QTest::addRow("topic kept") << "mqtt/topic" << " x y ";
    QTest::addRow("client id kept") << "mqtt/clientId" << " x y ";
    QTest::addRow("user name kept") << "mqtt/user" << " x y ";
    // The blank between the letters stays: " x y " becomes "x y". A stored "xy" or an untouched
    // text would both fail, so the row pins trimming at the ends alone.
    QTest::addRow("PLC address trimmed") << "s7/ip" << "x y";
    QTest::addRow("node name trimmed") << "opcua/node" << "x y";
    QTest::addRow("webhook URL trimmed") << "rest/webhookUrl" << "x y";
}

void tst_Settings::blanksKeptOrTrimmed()
{
    QFETCH(QString, key);
    QFETCH(QString, stored);

    // Joins a settings key to the field that shows it and the method that saves it, so the data
    // table needs just the key and the expected text. The four MQTT keys share one writer.
    const QHash<QString, QPair<QString, void (MainWindow::*)()>> fields{
        {QStringLiteral("mqtt/host"), {QStringLiteral("mqttHostEdit"), &MainWindow::saveMqttSettings}},
        {QStringLiteral("mqtt/topic"), {QStringLiteral("mqttTopicEdit"), &MainWindow::saveMqttSettings}},
        {QStringLiteral("mqtt/clientId"), {QStringLiteral("mqttClientIdEdit"), &MainWindow::saveMqttSettings}},
        {QStringLiteral("mqtt/user"), {QStringLiteral("mqttUserEdit"), &MainWindow::saveMqttSettings}},
        {QStringLiteral("s7/ip"), {QStringLiteral("s7IpEdit"), &MainWindow::saveS7Settings}},
        {QStringLiteral("opcua/node"), {QStringLiteral("opcuaNodeEdit"), &MainWindow::saveOpcUaSettings}},
        {QStringLiteral("rest/webhookUrl"), {QStringLiteral("webhookUrlEdit"), &MainWindow::saveRestSettings}},
    };
    const auto [member, writer] = fields.value(key);

    auto w = makeWindow();
    auto *edit = qobject_cast<QLineEdit *>(widgetByName(*w, member));
    // Also catches a key that is missing from the table above: the empty member name finds no
    // widget, and the cast of a null pointer stays null.
    QVERIFY(edit);
    edit->setText(QStringLiteral(" x y "));
    (w.get()->*writer)();
    waitForCredentials(*w);
    QCOMPARE(QSettings().value(key).toString(), stored);

    // The next start shows the stored form.
    w.reset();
    w = makeWindow();
    // Reads the restored field, not just the key, so blanks dropped on the way back in would be
    // noticed as well as blanks dropped on saving.
    QCOMPARE(widgetValue(*w, member).toString(), stored);
}

void tst_Settings::serialPortRule()
{
    seed({{QStringLiteral("rtu/port"), QStringLiteral("ttyNOPE9")}});
    auto w = makeWindow();
    // Kept for the third case below, where an item picked from the list must be saved by this
    // data. If it were empty, that check could not tell a saved port from an empty key.
    const QString firstItem = w->rtuPortCombo->itemData(0).toString();
    QVERIFY(!firstItem.isEmpty());

    // The field shows the stored name, not the current item: the name is kept.
    QCOMPARE(w->rtuPortCombo->currentIndex(), 0);
    // Saving without touching the field must not replace the stored name by item 0, which is
    // current but not what the user sees. Otherwise a port that is unplugged for one session would
    // be lost.
    w->saveRtuSettings();
    QCOMPARE(QSettings().value(QStringLiteral("rtu/port")).toString(), QStringLiteral("ttyNOPE9"));

    // A name that is no item of the list: the text, trimmed.
    w->rtuPortCombo->addItem(QStringLiteral("typed by hand"));
    w->rtuPortCombo->setCurrentIndex(w->rtuPortCombo->count() - 1);
    // The new item is current, but its text "typed by hand" no longer matches the edit, so the
    // edit wins and is stored without its outer blanks as "/dev/ttyTEST0".
    w->rtuPortCombo->setEditText(QStringLiteral("  /dev/ttyTEST0 "));
    w->saveRtuSettings();
    QCOMPARE(QSettings().value(QStringLiteral("rtu/port")).toString(), QStringLiteral("/dev/ttyTEST0"));

    // An item picked from the list: its data, not its text.
    {
        // The selector still updates its own edit text, but slots connected to it do not run, so
        // the result comes from the explicit save that follows and not from a reaction to the
        // selection.
        const QSignalBlocker quiet(w->rtuPortCombo);
        w->rtuPortCombo->setCurrentIndex(0);
    }
    w->saveRtuSettings();
    QCOMPARE(QSettings().value(QStringLiteral("rtu/port")).toString(), firstItem);

    // An empty key leaves the selector alone.
    QSettings().setValue(QStringLiteral("rtu/port"), QString());
    w.reset();
    w = makeWindow();
    QCOMPARE(w->rtuPortCombo->currentIndex(), 0);
    QCOMPARE(w->rtuPortCombo->currentText(), w->rtuPortCombo->itemText(0));
}

void tst_Settings::password_data()
{
    QTest::addColumn<QString>("inStore");  // null: no entry
    QTest::addColumn<QString>("inFile");   // null: no "mqtt/pass"
    QTest::addColumn<QString>("shown");    // the field after start-up
    QTest::addColumn<QString>("typed");    // null: left as shown
    QTest::addColumn<QString>("stored");   // null: no entry after the MQTT page is written

    // With no entry in the store, the text from the file is shown and, once the page is saved,
    // becomes the entry.
    QTest::addRow("file only moves into the store")
        << QString() << "file-pw-1" << "file-pw-1" << QString() << "file-pw-1";
    QTest::addRow("store wins over the file")
        << "store-pw-2" << "file-pw-2" << "store-pw-2" << QString() << "store-pw-2";
    QTest::addRow("typed as is, blanks kept") << QString() << QString() << "" << " typed pw 3 " << " typed pw 3 ";
    // The typed text is empty but not null, so the field is really cleared and the entry removed.
    // A null QString there would leave "store-pw-4" in the field and save it again.
    QTest::addRow("empty password leaves neither") << "store-pw-4" << "file-pw-4" << "store-pw-4" << "" << QString();
}

void tst_Settings::password()
{
    if (!ShellTestEnv::hasSecretService())
        QSKIP(ShellTestEnv::noSecretServiceReason);

    QFETCH(QString, inStore);
    QFETCH(QString, inFile);
    QFETCH(QString, shown);
    QFETCH(QString, typed);
    QFETCH(QString, stored);

    // The entry is made the way a user would make it, through a first window that is gone at the
    // end of the block. The file key has to be set after this, because saving the MQTT page
    // removes "mqtt/pass".
    if (!inStore.isNull()) {
        auto w = makeWindow();
        w->mqttPassEdit->setText(inStore);
        w->saveMqttSettings();
        waitForCredentials(*w);
    }
    if (!inFile.isNull())
        QSettings().setValue(QStringLiteral("mqtt/pass"), inFile);

    auto w = makeWindow();
    QCOMPARE(w->mqttPassEdit->text(), shown);
    if (!typed.isNull())
        w->mqttPassEdit->setText(typed);
    w->saveMqttSettings();
    waitForCredentials(*w);

    QString inSecretService;
    // The lookup returns whether an entry exists, and that is compared with whether the row
    // expects one. "Removed" and "stored as an empty text" are thereby kept apart.
    QCOMPARE(lookupStoredPassword(&inSecretService), !stored.isNull());
    if (!stored.isNull())
        QCOMPARE(inSecretService, stored);

    QVERIFY(!QSettings().contains(QStringLiteral("mqtt/pass")));
    const QByteArray file = settingsFileBytes();
    // An unreadable file would come back empty, and the search below would then pass without
    // having looked at anything.
    QVERIFY(!file.isEmpty());
    // Trimmed, so that " typed pw 3 " is found however the file format writes outer blanks. Null
    // and empty texts are skipped because a search for an empty array succeeds in any content.
    for (const QString &secret : {inStore, inFile, typed}) {
        if (!secret.trimmed().isEmpty())
            QVERIFY2(!file.contains(secret.trimmed().toUtf8()), file.constData());
    }

    // The next start shows what the store holds.
    w.reset();
    w = makeWindow();
    QCOMPARE(w->mqttPassEdit->text(), stored.isNull() ? QString() : stored);
}

void tst_Settings::passwordWithoutSecretService()
{
    // The library keeps its connection for the life of the process, so the
    // unreachable store gets a process of its own.
    QProcess child;
    // Starts from the full environment of this process, so the child keeps the same display and
    // paths, and adds the one variable that lets the child test run instead of skipping.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TANDREL_NO_SECRET_SERVICE"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // QtTest takes a function name as an argument and runs just that function, with init and
    // cleanup around it.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("passwordWithoutSecretServiceChild")});
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitCode() == 0, output.constData());
    // The exit code alone is not enough: a skipped test also ends with 0. The PASS line shows that
    // the child really ran the checks.
    QVERIFY2(output.contains("PASS   : tst_Settings::passwordWithoutSecretServiceChild()"), output.constData());
}

void tst_Settings::passwordWithoutSecretServiceChild()
{
    // QtTest runs this slot in a normal run too, as it is a test like the others. Without the
    // variable the store may well be reachable, and the failures expected below would not come.
    if (!qEnvironmentVariableIsSet("TANDREL_NO_SECRET_SERVICE"))
        QSKIP("runs in the child process of passwordWithoutSecretService");

    QSettings().setValue(QStringLiteral("mqtt/pass"), QStringLiteral("file-pw-5"));
    auto w = makeWindow();
    // The unreadable store is as good as an empty one: the file's text still works.
    QCOMPARE(w->mqttPassEdit->text(), QStringLiteral("file-pw-5"));
    w->flushLog(); // the panel gets its lines in batches
    // The expected text stops at the opening bracket, because the reason that follows it comes
    // from the credential library and can vary.
    QVERIFY(w->logView->toPlainText().contains(
        QStringLiteral("MQTT: the password could not be read from the credential store (")));

    w->mqttPassEdit->setText(QStringLiteral("typed-pw-5"));
    w->saveMqttSettings();
    waitForCredentials(*w);

    // Stored nowhere, but still in use, and the failure is told without the secret.
    QVERIFY(!QSettings().contains(QStringLiteral("mqtt/pass")));
    const QByteArray file = settingsFileBytes();
    QVERIFY(!file.contains("file-pw-5"));
    QVERIFY(!file.contains("typed-pw-5"));
    QCOMPARE(w->mqttPassEdit->text(), QStringLiteral("typed-pw-5"));
    w->flushLog(); // the panel gets its lines in batches
    const QString log = w->logView->toPlainText();
    QVERIFY2(log.contains(QStringLiteral("MQTT: the password could not be saved in the credential store (")),
             qPrintable(log));
    // "pw-5" is the common end of "file-pw-5" and "typed-pw-5", so one search covers both
    // passwords.
    QVERIFY(!log.contains(QStringLiteral("pw-5")));

    // Clearing the field cannot clear an entry in a store that is not there:
    // the log says so in words that do not promise more.
    w->mqttPassEdit->clear();
    w->saveMqttSettings();
    waitForCredentials(*w);
    w->flushLog();
    const QString cleared = w->logView->toPlainText();
    QVERIFY2(cleared.contains(QStringLiteral("MQTT: the password could not be removed from the credential store (")),
             qPrintable(cleared));
    // endsWith ties the phrase to the latest log line, so an earlier message cannot satisfy it;
    // trimmed removes a line break at the end.
    QVERIFY2(cleared.trimmed().endsWith(QStringLiteral("; the old password stays stored.")), qPrintable(cleared));

    w.reset();
    w = makeWindow();
    QCOMPARE(w->mqttPassEdit->text(), QString());
}

void tst_Settings::writesKeepTheirOrder_data()
{
    QTest::addColumn<QStringList>("steps"); // an empty step removes the entry
    QTest::addColumn<QString>("stored");    // null: no entry

    // Both writes are asked for before the first is answered, and "two" must remain. In the next
    // row a removal that overtook the write would leave "one" behind; in the last one it would
    // delete "three".
    QTest::addRow("last write wins") << QStringList{QStringLiteral("one"), QStringLiteral("two")} << "two";
    QTest::addRow("removal after a write") << QStringList{QStringLiteral("one"), QString()} << QString();
    QTest::addRow("write after a removal") << QStringList{QString(), QStringLiteral("three")} << "three";
}

void tst_Settings::writesKeepTheirOrder()
{
    if (!ShellTestEnv::hasSecretService())
        QSKIP(ShellTestEnv::noSecretServiceReason);

    QFETCH(QStringList, steps);
    QFETCH(QString, stored);

    // Asked for in one go, as quick edits of the field do; none may overtake another.
    CredentialStore store(QStringLiteral("MorvProduction/Tandrel"));
    // Neither call is waited for, so several operations are pending together. The single wait
    // after the loop covers them all, and the lookup then sees the final state.
    for (const QString &step : std::as_const(steps)) {
        if (step.isEmpty())
            store.remove(QStringLiteral("mqtt/password"));
        else
            store.write(QStringLiteral("mqtt/password"), step);
    }
    QVERIFY(store.waitForPending(10000));

    QString inSecretService;
    QCOMPARE(lookupStoredPassword(&inSecretService), !stored.isNull());
    if (!stored.isNull())
        QCOMPARE(inSecretService, stored);
}

void tst_Settings::passwordTypedRightBeforeQuitIsKept()
{
    if (!ShellTestEnv::hasSecretService())
        QSKIP(ShellTestEnv::noSecretServiceReason);

    auto w = makeWindow();
    // The timer fires once exec is running. Edit, save and quit follow each other in one call, so
    // the event loop gets no turn between asking for the write and asking to quit, which is the
    // tightest case.
    QTimer::singleShot(0, w.get(), [&w] {
        w->mqttPassEdit->setText(QStringLiteral("quit-pw-6"));
        w->saveMqttSettings();
        w->quitApplication();
    });
    QCOMPARE(QApplication::exec(), 0);

    // Nothing runs the event loop after exec: the write finished before it returned.
    QVERIFY(w->credentials->isIdle());
    QString inSecretService;
    QVERIFY(lookupStoredPassword(&inSecretService));
    QCOMPARE(inSecretService, QStringLiteral("quit-pw-6"));
}

void tst_Settings::restoredLineEditsShowTheirStart_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("member");

    QTest::addRow("broker host") << "mqtt/host" << "mqttHostEdit";
    QTest::addRow("topic") << "mqtt/topic" << "mqttTopicEdit";
    QTest::addRow("client id") << "mqtt/clientId" << "mqttClientIdEdit";
    QTest::addRow("user name") << "mqtt/user" << "mqttUserEdit";
    // The password is seeded under its settings key. init has removed an entry from the store, so
    // start-up falls back to the text in the file.
    QTest::addRow("password") << "mqtt/pass" << "mqttPassEdit";
    QTest::addRow("node name") << "opcua/node" << "opcuaNodeEdit";
    QTest::addRow("PLC address") << "s7/ip" << "s7IpEdit";
    QTest::addRow("webhook URL") << "rest/webhookUrl" << "webhookUrlEdit";
    // The only row whose widget is a selector; the test reaches through to the edit inside it.
    QTest::addRow("serial port typed earlier") << "rtu/port" << "rtuPortCombo";
}

void tst_Settings::restoredLineEditsShowTheirStart()
{
    QFETCH(QString, key);
    QFETCH(QString, member);

    // Longer than the field is wide: the end alone would read as a wrong value.
    const QString text = QStringLiteral("/dev/start-of-a-long-text-") + QString(120, QLatin1Char('z'));
    // The text starts with a recognisable part and ends in 120 times "z", so a field scrolled to
    // its end would show nothing but that letter.
    seed({{key, text}});
    auto w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QWidget *widget = widgetByName(*w, member);
    auto *combo = qobject_cast<QComboBox *>(widget);
    // An editable selector keeps its text in an inner line edit, while the other members are line
    // edits themselves. Either way the same two checks apply.
    auto *edit = combo ? combo->lineEdit() : qobject_cast<QLineEdit *>(widget);
    QVERIFY(edit);
    QCOMPARE(edit->text(), text);
    // QLineEdit::setText leaves the cursor at the end and scrolls there, so position 0 shows that
    // the restore moved it back to the start.
    QCOMPARE(edit->cursorPosition(), 0);
}

void tst_Settings::slowCredentialStore_data()
{
    QTest::addColumn<int>("destination");
    QTest::addColumn<QString>("typed");  // typed into "Password:" while the store hangs; null: the topic is edited
    // How the edit ends: Return before or after the answer, or the field left
    // after it ("left unedited": the topic field is entered and left, nothing typed).
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("shown");  // the field once the store has answered
    QTest::addColumn<QString>("stored"); // the entry at the end

    // Modbus TCP is the destination here, so the edit is saved without MQTT running. The password
    // field is still empty at that moment, because the store has not answered. Saving that
    // emptiness as if the user had cleared the field would delete "late-pw".
    QTest::addRow("an edit of the page keeps the password") << 0 << QString() << "return before" << "late-pw"
                                                            << "late-pw";
    // With MQTT as the destination the late password must also reach the running publisher, not
    // just the field.
    QTest::addRow("MQTT takes the late password") << 2 << QString() << "return before" << "late-pw" << "late-pw";
    QTest::addRow("an edit left after the answer applies") << 2 << QString() << "left after" << "late-pw"
                                                           << "late-pw";
    QTest::addRow("a field left unedited after the answer applies nothing")
        << 2 << QString() << "left unedited" << "late-pw" << "late-pw";
    // The late answer must not overwrite text the user has typed but not yet confirmed: the field
    // keeps "typed-pw", and Return then stores it. In the next row the write is asked for while
    // the first read is still open, and the old entry must not win afterwards.
    QTest::addRow("a password typed meanwhile wins") << 2 << "typed-pw" << "return after" << "typed-pw"
                                                     << "typed-pw";
    QTest::addRow("a password confirmed meanwhile wins") << 2 << "typed-pw" << "return before" << "typed-pw"
                                                         << "typed-pw";
}

void tst_Settings::slowCredentialStore()
{
    QFETCH(int, destination);
    QFETCH(QString, typed);
    QFETCH(QString, ending);
    QFETCH(QString, shown);
    QFETCH(QString, stored);

    // The variable tells the two roles apart. It is absent in the normal run, which starts a
    // keyring and a child; in the child it holds the process id of the keyring to pause.
    const QByteArray daemon = qgetenv("TANDREL_KEYRING_PID");
    if (daemon.isEmpty()) {
        // The keyring is paused here, so it must be one no test beside this one uses:
        // the whole row runs in a child process inside a session of its own.
        KeyringSession keyring;
        QVERIFY2(keyring.start(), qPrintable(keyring.error));
        QProcess child;
        QProcessEnvironment env = keyring.environment();
        env.insert(QStringLiteral("TANDREL_KEYRING_PID"), QString::number(keyring.daemonPid));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The form "function:row" makes QtTest run this one row, so each row gets a new keyring
        // and a child of its own.
        const QString function = QStringLiteral("slowCredentialStore:") + QString::fromUtf8(QTest::currentDataTag());
        child.start(QCoreApplication::applicationFilePath(), {function});
        QVERIFY(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        // The searched text stops at the opening bracket because QtTest puts the row name after
        // it. As with the other child test, the PASS line rules out a skip.
        QVERIFY2(child.exitCode() == 0 && output.contains("PASS   : tst_Settings::slowCredentialStore("),
                 output.constData());
        return;
    }

    const auto pid = pid_t(daemon.toLongLong());
    {
        // The entry has to be complete before the keyring is paused, and the block ends this
        // store's use before the window opens its own.
        CredentialStore store(QStringLiteral("MorvProduction/Tandrel"));
        store.write(QStringLiteral("mqtt/password"), QStringLiteral("late-pw"));
        QVERIFY(store.waitForPending(10000));
    }
    // A broker that takes the publisher: an endpoint that runs as asked is
    // where merely leaving a field applies nothing.
    MqttTestBroker broker;
    // Only the MQTT rows need a broker. In the other row mqtt/port gets a free port on which
    // nothing was started.
    if (destination == 2)
        QVERIFY2(broker.start(QStringLiteral("allow_anonymous true")), qPrintable(broker.output()));
    seed({{QStringLiteral("destination"), destination},
          {QStringLiteral("tcpPort"), int(freeLoopbackPort())},
          {QStringLiteral("modbusPort"), int(freeLoopbackPort())},
          {QStringLiteral("mqtt/port"), destination == 2 ? int(broker.port()) : int(freeLoopbackPort())}});

    // The window is built while the keyring does not answer (the parent
    // resumes it whatever happens here).
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    auto w = makeWindow();
    w->flushLog();
    // Construction gives up waiting after 5000 ms and goes on, while the read stays open. The
    // field is therefore empty although an entry exists, the state the edits below start from.
    QVERIFY2(w->logView->toPlainText().contains(QStringLiteral("(no answer within 5000 ms)")),
             qPrintable(w->logView->toPlainText()));
    QCOMPARE(w->mqttPassEdit->text(), QString());

    // The user edits the MQTT page before the store has answered.
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->activateWindow();
    // A null text in the row means the user works on another field of the page, so the password is
    // untouched and the topic is edited.
    QLineEdit *field = typed.isNull() ? w->mqttTopicEdit : w->mqttPassEdit;
    field->setFocus();
    // Focus arrives through window system events, hence the retry; keys sent before that would not
    // lead to the same focus changes as a user's typing.
    QTRY_VERIFY(field->hasFocus());
    const bool edited = ending != QLatin1String("left unedited");
    // Key events count as edits by the user, which setText does not.
    if (edited)
        QTest::keyClicks(field, typed.isNull() ? QStringLiteral("/x") : typed);
    // Read back instead of computed, because "/x" goes in wherever the cursor stands.
    const QString topic = w->mqttTopicEdit->text();
    if (ending == QLatin1String("return before")) {
        QTest::keyClick(field, Qt::Key_Return);
        w->flushLog();
        // The log line shows that Return applied the page while the store was still silent, so an
        // edit does not wait for the password.
        QVERIFY(w->logView->toPlainText().contains(QStringLiteral("MQTT: settings applied.")));
    }

    ::kill(pid, SIGCONT);
    // The keyring has been resumed just above; isReading turns false once the late answer has been
    // taken in. The endings below must come after that point.
    QTRY_VERIFY_WITH_TIMEOUT(!w->credentials->isReading(), 30000);
    // The connection has to stand before a field is left: leaving an unedited field applies
    // nothing just when the endpoint already runs as asked.
    if (destination == 2)
        QTRY_VERIFY_WITH_TIMEOUT(w->mqttPublisher->connected, 20000);
    if (ending == QLatin1String("return after"))
        QTest::keyClick(field, Qt::Key_Return);
    // Matches both "left after" and "left unedited". Moving the focus to a field outside the page
    // is what ends the edit there, without Return.
    if (ending.startsWith(QLatin1String("left"))) {
        w->testValueEdit->setFocus();
        QTRY_VERIFY(!field->hasFocus());
    }
    QTRY_COMPARE(w->mqttPassEdit->text(), shown);
    // In the Modbus row the publisher was not configured, so its password stays empty even though
    // the field shows "late-pw".
    QTRY_COMPARE(w->mqttPublisher->cfg.password, destination == 2 ? shown : QString());
    waitForCredentials(*w);
    QString inSecretService;
    QVERIFY(lookupStoredPassword(&inSecretService));
    QCOMPARE(inSecretService, stored);
    QVERIFY(!QSettings().contains(QStringLiteral("mqtt/pass")));

    // The edit of the page is applied, saved and told once, however it ended;
    // a field merely left applies nothing.
    if (typed.isNull()) {
        // The topic was not seeded, so without an edit the key must still be missing and reads as
        // an empty text. With one it holds the text read from the field after typing.
        QCOMPARE(QSettings().value(QStringLiteral("mqtt/topic")).toString(), edited ? topic : QString());
        if (destination == 2)
            QCOMPARE(w->mqttPublisher->cfg.topic, topic);
        w->flushLog();
        // An exact count also catches a second application, for instance one by Return and another
        // when the late password arrives.
        QCOMPARE(w->logView->toPlainText().count(QStringLiteral("MQTT: settings applied.")), edited ? 1 : 0);
    }
}

// A child process started by the tests enters the program here as well. The .moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
TANDREL_SHELL_TEST_MAIN(tst_Settings)

#include "tst_settings.moc"
