// The value path: received and test values, hexadecimal input, routing to the endpoint.
#include "mainwindow.h"

#include "modbusslave.h"
#include "mqttpublisher.h"
#include "opcuaserver.h"
#include "restapi.h"
#include "s7client.h"

#include <QComboBox>
#include <QLineEdit>

// Carries a value from its source to the selected output: a received line and the test field's
// text both enter routeValue, which passes them through convertInput and hands the result to one
// endpoint. Input format and destination are read from their combo boxes for each value, so a
// changed selection applies from the next one.
void MainWindow::onLine(const QString &line)
{
    log(QStringLiteral("TCP received: \"%1\"").arg(line));
    routeValue(line);
}

void MainWindow::onTest()
{
    routeValue(testValueEdit->text());
}

// Sets output only when it returns true; on false the caller must drop the value.
bool MainWindow::convertInput(const QString &input, QString &output)
{
    if (inputFormatCombo->currentData().toInt() != 1) {
        output = input;
        return true;
    }

    QString hex = input.trimmed();
    if (hex.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        hex.remove(0, 2);
    // Only blanks separate digit groups ("DE AD BE EF"); a tab is an error.
    hex.remove(QLatin1Char(' '));
    // Blank input or a bare "0x" is dropped without a log entry.
    if (hex.isEmpty())
        return false;

    bool ok = false;
    // Unsigned 64-bit: a larger number fails just as a non-hex character does. "0xDE AD BE EF"
    // arrives here as "DEADBEEF" and becomes 3735928559.
    const qulonglong value = hex.toULongLong(&ok, 16);
    if (!ok) {
        log(QStringLiteral("Input: invalid hexadecimal \"%1\" \u2014 ignored.").arg(input));
        return false;
    }
    output = QString::number(value);
    log(QStringLiteral("Input: HEX \"%1\" \u2192 %2").arg(input, output));
    return true;
}

void MainWindow::routeValue(const QString &value)
{
    QString converted;
    if (!convertInput(value, converted))
        return;

    // Modbus TCP (0) and RTU (1) share one slave object; the other endpoints get the value only
    // while their configuration is enabled.
    switch (currentDestination()) {
    case 0:
    case 1:
        if (modbusSlave->writeValue(converted))
            log(QStringLiteral("\u2192 Modbus: \"%1\" written to registers.").arg(converted));
        break;
    case 2:
        if (mqttPublisher->cfg.enabled)
            mqttPublisher->publish(converted);
        break;
    case 3:
        if (opcUaServer->cfg.enabled)
            opcUaServer->updateValue(converted);
        break;
    case 4:
        if (s7Client->cfg.enabled)
            s7Client->writeValue(converted);
        break;
    case 5:
        if (restApi->cfg.enabled)
            restApi->setValue(converted);
        break;
    default:
        break;
    }
}

int MainWindow::currentDestination() const
{
    // With no entry selected the data is invalid and toInt() yields 0, the Modbus TCP case.
    return destinationCombo->currentData().toInt();
}
