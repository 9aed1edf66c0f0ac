// Status badges of the TCP input and the output destination, and the register preview.
#include "mainwindow.h"

#include "modbusslave.h"
#include "mqttpublisher.h"
#include "opcuaserver.h"
#include "restapi.h"
#include "s7client.h"
#include "tcplistener.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QStringList>

namespace {

const QString green = QStringLiteral("#1e8449");
const QString amber = QStringLiteral("#b9770e");
const QString red = QStringLiteral("#c0392b");
const QString grey = QStringLiteral("#6b7078");

// A badge has a fixed width and centres its text, so a line wider than the room
// loses both ends and a port or address reads as another one. A text that does
// not fit goes onto two lines, broken at the blank that leaves the wider line
// narrowest; a name too long even for that is shortened in the middle, where
// the "…" shows it, and keeps its start and end.
QString badgeLines(const QString &text, const QFontMetricsF &metrics, qreal room)
{
    if (metrics.horizontalAdvance(text) <= room)
        return text;
    qsizetype best = -1;
    qreal bestWidth = 0;
    // Without a break that fits both lines: the longest first line that fits.
    qsizetype longest = -1;
    for (qsizetype blank = text.indexOf(QLatin1Char(' ')); blank >= 0;
         blank = text.indexOf(QLatin1Char(' '), blank + 1)) {
        const qreal first = metrics.horizontalAdvance(text.left(blank));
        if (first > room)
            break;
        longest = blank;
        const qreal wider = qMax(first, metrics.horizontalAdvance(text.mid(blank + 1)));
        if (wider <= room && (best < 0 || wider < bestWidth)) {
            best = blank;
            bestWidth = wider;
        }
    }
    const qsizetype cut = best >= 0 ? best : longest;
    if (cut < 0)
        return metrics.elidedText(text, Qt::ElideMiddle, room);
    return text.left(cut) + QLatin1Char('\n') + metrics.elidedText(text.mid(cut + 1), Qt::ElideMiddle, room);
}

} // namespace

void setBadge(QLabel *label, const QString &text, const QString &color)
{
    // The label's own sheet beats the transparent label background of the theme.
    label->setStyleSheet(QStringLiteral("QLabel { background:%1; color:white; border-radius:4px; "
                                        "padding:2px 8px; font-weight:bold; }")
                             .arg(color));
    // Measured with the bold font and the padding of that sheet.
    label->ensurePolished();
    const int room = label->contentsRect().width() - 2 * label->margin();
    label->setText(badgeLines(text, QFontMetricsF(label->font()), room));
    label->setToolTip(text);
}

void MainWindow::updateTcpStatus()
{
    if (tcpListener->isListening() && tcpListener->clientCount() > 0)
        setBadge(tcpStatusLabel, QStringLiteral("Connected"), green);
    else if (tcpListener->isListening())
        setBadge(tcpStatusLabel, QStringLiteral("Listening (waiting)"), amber);
    else
        setBadge(tcpStatusLabel, QStringLiteral("Stopped"), red);
}

void MainWindow::updateDestinationStatus()
{
    const QString stopped = QStringLiteral("Stopped");
    switch (destinationCombo->currentData().toInt()) {
    case 0:
        if (modbusSlave->isRunning())
            setBadge(destStatusLabel, QStringLiteral("Modbus listening :%1").arg(modbusPortSpin->value()),
                     green);
        else
            setBadge(destStatusLabel, stopped, red);
        break;
    case 1:
        if (modbusSlave->isRunning())
            setBadge(destStatusLabel, QStringLiteral("RTU on %1").arg(modbusSlave->cfg.serialPort), green);
        else
            setBadge(destStatusLabel, QStringLiteral("Serial port error"), red);
        break;
    case 2:
        if (mqttPublisher->connected)
            setBadge(destStatusLabel, QStringLiteral("MQTT connected"), green);
        else
            setBadge(destStatusLabel, QStringLiteral("MQTT connecting…"), amber);
        break;
    case 3:
        if (opcUaServer->running)
            setBadge(destStatusLabel, QStringLiteral("OPC UA :%1").arg(opcuaPortSpin->value()), green);
        else
            setBadge(destStatusLabel, stopped, red);
        break;
    case 4:
        if (s7Client->connected)
            setBadge(destStatusLabel, QStringLiteral("S7 connected %1").arg(s7IpEdit->text()), green);
        else
            setBadge(destStatusLabel, QStringLiteral("S7 not connected"), amber);
        break;
    case 5:
        if (restApi->isListening())
            setBadge(destStatusLabel, QStringLiteral("REST :%1").arg(restPortSpin->value()), green);
        else
            setBadge(destStatusLabel, stopped, red);
        break;
    default:
        setBadge(destStatusLabel, QStringLiteral("Not active (on request)"), grey);
        break;
    }
}

void MainWindow::updateRegisterPreview()
{
    const QList<quint16> words = modbusSlave->lastWords;
    if (words.isEmpty()) {
        registerPreviewLabel->setText(QStringLiteral("(no value yet)"));
        return;
    }
    // Read now, so that a changed register type or start address relabels the
    // words already written.
    const int start = startAddrSpin->value();
    const QString prefix =
        regTypeCombo->currentData().toInt() == 0 ? QStringLiteral("4") : QStringLiteral("3");

    QStringList entries;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const quint16 word = words.at(i);
        entries << QStringLiteral("%1%2=%3 (0x%4)")
                       .arg(prefix)
                       .arg(start + static_cast<int>(i), 4, 10, QLatin1Char('0'))
                       .arg(word)
                       .arg(word, 4, 16, QLatin1Char('0'));
    }
    registerPreviewLabel->setText(QStringLiteral("value %1 → %2")
                                      .arg(modbusSlave->lastValue)
                                      .arg(entries.join(QStringLiteral("  "))));
}
