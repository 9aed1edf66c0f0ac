// Restore of every widget from the settings store, and the writers of each page.
#include "mainwindow.h"

#include "credentialstore.h"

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

void restoreItem(QComboBox *combo, const QVariant &value)
{
    const int index = combo->findData(value);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

void restoreInt(QSettings &s, const QString &key, int defaultValue, QSpinBox *spin)
{
    spin->setValue(s.value(key, defaultValue).toInt());
}

void restoreIntItem(QSettings &s, const QString &key, int defaultValue, QComboBox *combo)
{
    restoreItem(combo, s.value(key, defaultValue).toInt());
}

void restoreCheck(QSettings &s, const QString &key, QCheckBox *check)
{
    check->setChecked(s.value(key, false).toBool());
}

// setText leaves the cursor at the end, which scrolls a long text to its tail.
void showText(QLineEdit *edit, const QString &text)
{
    edit->setText(text);
    edit->setCursorPosition(0);
}

void restoreText(QSettings &s, const QString &key, const QVariant &defaultValue, QLineEdit *edit)
{
    showText(edit, s.value(key, defaultValue).toString());
}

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
    showText(mqttPassEdit, settings.value(legacyPasswordKey).toString());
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
    showText(mqttPassEdit, password);
    mqttPasswordInForce = password;
    if (!passwordWaitOver)
        return;
    notePageInForce(MqttPage);
    log(QStringLiteral("MQTT: the password came late from the credential store; it is used now."));
    if (currentDestination() == 2)
        applyMqttConfig();
}

void MainWindow::loadSettings()
{
    QSettings s;

    restoreInt(s, QStringLiteral("tcpPort"), 20296, tcpPortSpin);
    restoreIntItem(s, QStringLiteral("inputFormat"), 0, inputFormatCombo);

    restoreInt(s, QStringLiteral("modbusPort"), 502, modbusPortSpin);
    restoreInt(s, QStringLiteral("unitId"), 1, unitIdSpin);
    restoreInt(s, QStringLiteral("startAddr"), 0, startAddrSpin);
    restoreIntItem(s, QStringLiteral("regType"), 0, regTypeCombo);
    restoreIntItem(s, QStringLiteral("format"), 2, formatCombo);
    restoreIntItem(s, QStringLiteral("wordOrder"), 0, wordOrderCombo);
    restoreItem(scaleCombo, s.value(QStringLiteral("scale"), 1.0).toDouble());
    updateWordOrderEnabled();
    restoreCheck(s, QStringLiteral("counterEn"), counterEnCheck);
    restoreInt(s, QStringLiteral("counterAddr"), 10, counterAddrSpin);

    restoreText(s, QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"), mqttHostEdit);
    restoreInt(s, QStringLiteral("mqtt/port"), 1883, mqttPortSpin);
    restoreText(s, QStringLiteral("mqtt/topic"), QStringLiteral("morvproduction/value"), mqttTopicEdit);
    restoreText(s, QStringLiteral("mqtt/clientId"), QStringLiteral("MorvProductionTandrel"),
                mqttClientIdEdit);
    restoreText(s, QStringLiteral("mqtt/user"), QVariant(), mqttUserEdit);
    startPasswordRead(s);
    restoreCheck(s, QStringLiteral("mqtt/retain"), mqttRetainCheck);
    restoreCheck(s, QStringLiteral("mqtt/tls"), mqttTlsCheck);
    restoreIntItem(s, QStringLiteral("mqtt/qos"), 0, mqttQosCombo);
    restoreIntItem(s, QStringLiteral("mqtt/payload"), 0, mqttPayloadCombo);

    const QString port = s.value(QStringLiteral("rtu/port")).toString();
    if (!port.isEmpty()) {
        const int index = rtuPortCombo->findData(port);
        if (index >= 0) {
            rtuPortCombo->setCurrentIndex(index);
        } else {
            rtuPortCombo->setEditText(port);
            rtuPortCombo->lineEdit()->setCursorPosition(0);
        }
    }
    restoreInt(s, QStringLiteral("rtu/unitId"), 1, rtuUnitIdSpin);
    restoreIntItem(s, QStringLiteral("rtu/baud"), 9600, rtuBaudCombo);
    restoreIntItem(s, QStringLiteral("rtu/parity"), 0, rtuParityCombo);
    restoreIntItem(s, QStringLiteral("rtu/dataBits"), 8, rtuDataBitsCombo);
    restoreIntItem(s, QStringLiteral("rtu/stopBits"), 1, rtuStopBitsCombo);

    restoreInt(s, QStringLiteral("opcua/port"), 4840, opcuaPortSpin);
    restoreText(s, QStringLiteral("opcua/node"), QStringLiteral("Value"), opcuaNodeEdit);
    restoreCheck(s, QStringLiteral("opcua/counterEn"), opcuaCounterCheck);

    restoreText(s, QStringLiteral("s7/ip"), QStringLiteral("192.168.0.1"), s7IpEdit);
    restoreInt(s, QStringLiteral("s7/rack"), 0, s7RackSpin);
    restoreInt(s, QStringLiteral("s7/slot"), 1, s7SlotSpin);
    restoreInt(s, QStringLiteral("s7/db"), 1, s7DbSpin);
    restoreInt(s, QStringLiteral("s7/offset"), 0, s7StartByteSpin);
    restoreIntItem(s, QStringLiteral("s7/type"), 0, s7TypeCombo);
    restoreCheck(s, QStringLiteral("s7/counterEn"), s7CounterCheck);
    restoreInt(s, QStringLiteral("s7/counterOffset"), 10, s7CounterOffsetSpin);

    restoreInt(s, QStringLiteral("rest/port"), 8080, restPortSpin);
    restoreCheck(s, QStringLiteral("rest/webhookEn"), webhookEnCheck);
    restoreText(s, QStringLiteral("rest/webhookUrl"), QVariant(), webhookUrlEdit);

    // Restoring the destination must not start an endpoint; the start-up does that later.
    const QSignalBlocker blocker(destinationCombo);
    restoreIntItem(s, QStringLiteral("destination"), 0, destinationCombo);
}

void MainWindow::saveModbusSettings()
{
    QSettings s;
    s.setValue(QStringLiteral("modbusPort"), modbusPortSpin->value());
    s.setValue(QStringLiteral("unitId"), unitIdSpin->value());
    s.setValue(QStringLiteral("startAddr"), startAddrSpin->value());
    s.setValue(QStringLiteral("regType"), regTypeCombo->currentData().toInt());
    s.setValue(QStringLiteral("format"), formatCombo->currentData().toInt());
    s.setValue(QStringLiteral("wordOrder"), wordOrderCombo->currentData().toInt());
    s.setValue(QStringLiteral("scale"), scaleCombo->currentData().toDouble());
    s.setValue(QStringLiteral("counterEn"), counterEnCheck->isChecked());
    s.setValue(QStringLiteral("counterAddr"), counterAddrSpin->value());
}

void MainWindow::saveRtuSettings()
{
    QSettings s;
    s.setValue(QStringLiteral("rtu/port"), rtuPortName());
    s.setValue(QStringLiteral("rtu/unitId"), rtuUnitIdSpin->value());
    s.setValue(QStringLiteral("rtu/baud"), rtuBaudCombo->currentData().toInt());
    s.setValue(QStringLiteral("rtu/parity"), rtuParityCombo->currentData().toInt());
    s.setValue(QStringLiteral("rtu/dataBits"), rtuDataBitsCombo->currentData().toInt());
    s.setValue(QStringLiteral("rtu/stopBits"), rtuStopBitsCombo->currentData().toInt());
}

void MainWindow::saveMqttSettings()
{
    QSettings s;
    s.setValue(QStringLiteral("mqtt/host"), mqttHostEdit->text());
    s.setValue(QStringLiteral("mqtt/port"), mqttPortSpin->value());
    s.setValue(QStringLiteral("mqtt/topic"), mqttTopicEdit->text());
    s.setValue(QStringLiteral("mqtt/clientId"), mqttClientIdEdit->text());
    s.setValue(QStringLiteral("mqtt/user"), mqttUserEdit->text());

    // The password goes to the credential store only; the clear-text key goes
    // even when the store refuses, so the settings file never keeps it.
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

    s.setValue(QStringLiteral("mqtt/retain"), mqttRetainCheck->isChecked());
    s.setValue(QStringLiteral("mqtt/tls"), mqttTlsCheck->isChecked());
    s.setValue(QStringLiteral("mqtt/qos"), mqttQosCombo->currentData().toInt());
    s.setValue(QStringLiteral("mqtt/payload"), mqttPayloadCombo->currentData().toInt());
}

void MainWindow::saveOpcUaSettings()
{
    QSettings s;
    s.setValue(QStringLiteral("opcua/port"), opcuaPortSpin->value());
    s.setValue(QStringLiteral("opcua/node"), opcuaNodeEdit->text().trimmed());
    s.setValue(QStringLiteral("opcua/counterEn"), opcuaCounterCheck->isChecked());
}

void MainWindow::saveS7Settings()
{
    QSettings s;
    s.setValue(QStringLiteral("s7/ip"), s7IpEdit->text().trimmed());
    s.setValue(QStringLiteral("s7/rack"), s7RackSpin->value());
    s.setValue(QStringLiteral("s7/slot"), s7SlotSpin->value());
    s.setValue(QStringLiteral("s7/db"), s7DbSpin->value());
    s.setValue(QStringLiteral("s7/offset"), s7StartByteSpin->value());
    s.setValue(QStringLiteral("s7/type"), s7TypeCombo->currentData().toInt());
    s.setValue(QStringLiteral("s7/counterEn"), s7CounterCheck->isChecked());
    s.setValue(QStringLiteral("s7/counterOffset"), s7CounterOffsetSpin->value());
}

void MainWindow::saveRestSettings()
{
    QSettings s;
    s.setValue(QStringLiteral("rest/port"), restPortSpin->value());
    s.setValue(QStringLiteral("rest/webhookEn"), webhookEnCheck->isChecked());
    s.setValue(QStringLiteral("rest/webhookUrl"), webhookUrlEdit->text().trimmed());
}
