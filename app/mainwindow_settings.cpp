// Restore of every widget from the settings store, and the writers of each page.
#include "mainwindow.h"

#include "credentialstore.h"
#include "settingsfield.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>

namespace {

// The MQTT password's entry in the user's credential store.
const QString mqttPasswordKey = QStringLiteral("mqtt/password");
// Where older versions kept the password in the clear; only read, and removed on the next MQTT write.
const QString legacyPasswordKey = QStringLiteral("mqtt/pass");
// A locked keyring may ask the user; start-up does not wait longer than this for it.
constexpr int passwordReadTimeoutMs = 5000;

} // namespace

void MainWindow::ensureCredentials()
{
    if (credentials)
        return;
    credentials = new CredentialStore(
        QCoreApplication::organizationName() + QLatin1Char('/') + QCoreApplication::applicationName(), this);
    connect(credentials, &CredentialStore::writeFailed, this, [this](const QString &error) {
        log(QStringLiteral("MQTT: the password could not be saved in the credential store (%1); "
                           "it is used until the program ends.")
                .arg(error));
    });
    connect(credentials, &CredentialStore::removeFailed, this, [this](const QString &error) {
        log(QStringLiteral("MQTT: the password could not be removed from the credential store (%1); "
                           "the old password stays stored.")
                .arg(error));
    });
    connect(credentials, &CredentialStore::readFinished, this,
            [this](const QString &key, const CredentialStore::ReadResult &result) {
                if (key != mqttPasswordKey)
                    return;
                if (result.status == CredentialStore::ReadStatus::Failed)
                    log(QStringLiteral("MQTT: the password could not be read from the credential store (%1).")
                            .arg(result.error));
                if (result.status == CredentialStore::ReadStatus::Found)
                    takeStoredPassword(result.text);
                passwordReadPending = false;
            });
}

// The field first shows what an older version left in the settings file; the
// store's entry, when it has one, replaces it as soon as the store answers.
void MainWindow::startPasswordRead(QSettings &settings)
{
    ensureCredentials();
    SettingsField::showText(mqttPassEdit, settings.value(legacyPasswordKey).toString());
    mqttPasswordInForce = mqttPassEdit->text();
    passwordReadPending = true;
    credentials->startRead(mqttPasswordKey);
}

void MainWindow::waitForStoredPassword()
{
    if (credentials && !credentials->waitForRead(passwordReadTimeoutMs))
        log(QStringLiteral("MQTT: the password could not be read from the credential store (no answer within "
                           "%1 ms); it is taken when the store answers.")
                .arg(passwordReadTimeoutMs));
    passwordWaitOver = true;
    // A quit asked for during the wait takes effect once the application's loop runs.
    if (quitting)
        QTimer::singleShot(0, this, &MainWindow::quitApplication);
}

void MainWindow::takeStoredPassword(const QString &password)
{
    // What the user typed meanwhile wins over the store's late answer.
    if (!passwordReadPending || mqttPassEdit->text() != mqttPasswordInForce)
        return;
    SettingsField::showText(mqttPassEdit, password);
    mqttPasswordInForce = password;
    if (!passwordWaitOver)
        return;
    noteFieldInForce(MqttPage, mqttPassEdit);
    log(QStringLiteral("MQTT: the password came late from the credential store; it is used now."));
    if (currentDestination() == 2)
        applyMqttConfig();
}

// Each page's stored fields in the order in which its writer stores them.
QList<SettingsField> MainWindow::pageFields(Page page) const
{
    using F = SettingsField;
    switch (page) {
    case TcpPage:
        return {{QStringLiteral("tcpPort"), tcpPortSpin, 20296}};
    case ModbusPage:
        return {{QStringLiteral("modbusPort"), modbusPortSpin, 502},
                {QStringLiteral("unitId"), unitIdSpin, 1},
                {QStringLiteral("startAddr"), startAddrSpin, 0},
                {QStringLiteral("regType"), regTypeCombo, 0},
                {QStringLiteral("format"), formatCombo, 2},
                {QStringLiteral("wordOrder"), wordOrderCombo, 0},
                {QStringLiteral("scale"), scaleCombo, 1.0},
                {QStringLiteral("counterEn"), counterEnCheck, false},
                {QStringLiteral("counterAddr"), counterAddrSpin, 10}};
    case RtuPage:
        return {{QStringLiteral("rtu/port"), rtuPortCombo, QVariant()},
                {QStringLiteral("rtu/unitId"), rtuUnitIdSpin, 1},
                {QStringLiteral("rtu/baud"), rtuBaudCombo, 9600},
                {QStringLiteral("rtu/parity"), rtuParityCombo, 0},
                {QStringLiteral("rtu/dataBits"), rtuDataBitsCombo, 8},
                {QStringLiteral("rtu/stopBits"), rtuStopBitsCombo, 1}};
    case MqttPage:
        return {{QStringLiteral("mqtt/host"), mqttHostEdit, QStringLiteral("127.0.0.1")},
                {QStringLiteral("mqtt/port"), mqttPortSpin, 1883},
                {QStringLiteral("mqtt/topic"), mqttTopicEdit, QStringLiteral("morvproduction/value")},
                {QStringLiteral("mqtt/clientId"), mqttClientIdEdit, QStringLiteral("MorvProductionTandrel")},
                {QStringLiteral("mqtt/user"), mqttUserEdit, QVariant()},
                {legacyPasswordKey, mqttPassEdit, QVariant(), F::Secret},
                {QStringLiteral("mqtt/retain"), mqttRetainCheck, false},
                {QStringLiteral("mqtt/tls"), mqttTlsCheck, false},
                {QStringLiteral("mqtt/qos"), mqttQosCombo, 0},
                {QStringLiteral("mqtt/payload"), mqttPayloadCombo, 0}};
    case OpcUaPage:
        return {{QStringLiteral("opcua/port"), opcuaPortSpin, 4840},
                {QStringLiteral("opcua/node"), opcuaNodeEdit, QStringLiteral("Value"), F::Trimmed},
                {QStringLiteral("opcua/counterEn"), opcuaCounterCheck, false}};
    case S7Page:
        return {{QStringLiteral("s7/ip"), s7IpEdit, QStringLiteral("192.168.0.1"), F::Trimmed},
                {QStringLiteral("s7/rack"), s7RackSpin, 0},
                {QStringLiteral("s7/slot"), s7SlotSpin, 1},
                {QStringLiteral("s7/db"), s7DbSpin, 1},
                {QStringLiteral("s7/offset"), s7StartByteSpin, 0},
                {QStringLiteral("s7/type"), s7TypeCombo, 0},
                {QStringLiteral("s7/counterEn"), s7CounterCheck, false},
                {QStringLiteral("s7/counterOffset"), s7CounterOffsetSpin, 10}};
    case RestPage:
        return {{QStringLiteral("rest/port"), restPortSpin, 8080},
                {QStringLiteral("rest/webhookEn"), webhookEnCheck, false},
                {QStringLiteral("rest/webhookUrl"), webhookUrlEdit, QVariant(), F::Trimmed}};
    case PageCount:
        break;
    }
    return {};
}

void MainWindow::restorePage(QSettings &settings, Page page)
{
    for (const SettingsField &field : pageFields(page)) {
        if (field.rule == SettingsField::Secret)
            startPasswordRead(settings);
        else
            field.restore(settings);
    }
}

void MainWindow::savePage(Page page)
{
    QSettings s;
    for (const SettingsField &field : pageFields(page)) {
        if (field.rule == SettingsField::Secret)
            savePassword(s);
        else
            s.setValue(field.key, field.value());
    }
}

void MainWindow::loadSettings()
{
    QSettings s;

    restorePage(s, TcpPage);
    SettingsField{QStringLiteral("inputFormat"), inputFormatCombo, 0}.restore(s);
    restorePage(s, ModbusPage);
    updateWordOrderEnabled();
    restorePage(s, MqttPage);
    restorePage(s, RtuPage);
    restorePage(s, OpcUaPage);
    restorePage(s, S7Page);
    restorePage(s, RestPage);

    // Restoring the destination must not start an endpoint; the start-up does that later.
    const QSignalBlocker blocker(destinationCombo);
    SettingsField{QStringLiteral("destination"), destinationCombo, 0}.restore(s);
}

void MainWindow::saveModbusSettings()
{
    savePage(ModbusPage);
}

void MainWindow::saveRtuSettings()
{
    savePage(RtuPage);
}

void MainWindow::saveMqttSettings()
{
    savePage(MqttPage);
}

// The password goes to the credential store only; the clear-text key goes
// even when the store refuses, so the settings file never keeps it.
void MainWindow::savePassword(QSettings &s)
{
    ensureCredentials();
    const QString password = mqttPassEdit->text();
    if (password != mqttPasswordInForce)
        passwordReadPending = false;
    // While the store has not answered, an untouched field says nothing about
    // the entry: it and the old clear-text key stay as they are.
    if (!passwordReadPending) {
        if (!password.isEmpty())
            credentials->write(mqttPasswordKey, password);
        else if (!mqttPasswordInForce.isEmpty())
            // Only a password the user emptied is removed; an empty field after
            // an unanswered or failed read is not a request to forget it.
            credentials->remove(mqttPasswordKey);
        s.remove(legacyPasswordKey);
    }
    mqttPasswordInForce = password;
}

void MainWindow::saveOpcUaSettings()
{
    savePage(OpcUaPage);
}

void MainWindow::saveS7Settings()
{
    savePage(S7Page);
}

void MainWindow::saveRestSettings()
{
    savePage(RestPage);
}
