#include "modbusslave.h"

#include "listenrights.h"
#include "numericconversion.h"
#include "numericfilter.h"

#include <QModbusDataUnitMap>
#include <QModbusRtuSerialServer>
#include <QModbusTcpServer>
#include <QTcpSocket>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int MapSize = 512;

QModbusDataUnitMap zeroedMap()
{
    QModbusDataUnitMap map;
    for (const auto table : { QModbusDataUnit::Coils, QModbusDataUnit::DiscreteInputs,
                              QModbusDataUnit::InputRegisters, QModbusDataUnit::HoldingRegisters })
        map.insert(table, QModbusDataUnit(table, 0, MapSize));
    return map;
}

// Empty when the scaled value fits the data format; otherwise the format and
// its range, for the log. A register may be read signed or unsigned: a value
// fits when either reading gives it back.
QString formatRange(double scaled, int dataFormat)
{
    if (dataFormat != 0 && dataFormat != 1)
        return std::isinf(toSingle(scaled)) ? QStringLiteral("a 32-bit float") : QString();
    const double rounded = double(roundHalfAwayFromZero(scaled));
    if (dataFormat == 0)
        return rounded >= -32768.0 && rounded <= 65535.0 ? QString()
                                                         : QStringLiteral("a 16-bit integer (-32768 to 65535)");
    return rounded >= -2147483648.0 && rounded <= 4294967295.0
        ? QString()
        : QStringLiteral("a 32-bit integer (-2147483648 to 4294967295)");
}

} // namespace

ModbusSlave::ModbusSlave(QObject *parent)
    : QObject(parent)
{
}

ModbusSlave::~ModbusSlave()
{
    stop();
    // The TCP server frees a master's read buffer only when that socket is
    // destroyed while the server still lives; deleting the dropped sockets
    // before our children go keeps that from leaking.
    qDeleteAll(findChildren<QTcpSocket *>());
}

bool ModbusSlave::start(const ModbusConfig &config)
{
    stop();
    cfg = config;

    QModbusServer *server = nullptr;
    if (cfg.mode == 1) {
        server = new QModbusRtuSerialServer(this);
        server->setConnectionParameter(QModbusDevice::SerialPortNameParameter, cfg.serialPort);
        server->setConnectionParameter(QModbusDevice::SerialBaudRateParameter, cfg.baud);
        server->setConnectionParameter(QModbusDevice::SerialDataBitsParameter, cfg.dataBits);
        server->setConnectionParameter(QModbusDevice::SerialParityParameter, cfg.parity);
        server->setConnectionParameter(QModbusDevice::SerialStopBitsParameter, cfg.stopBits);
    } else {
        auto *tcp = new QModbusTcpServer(this);
        tcp->setConnectionParameter(QModbusDevice::NetworkPortParameter, int(cfg.tcpPort));
        tcp->setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("0.0.0.0"));
        connect(tcp, &QModbusTcpServer::modbusClientDisconnected, this, [this] {
            emit logMessage(QStringLiteral("Modbus: a master disconnected"));
        });
        server = tcp;
    }
    device = server;
    device->setMap(zeroedMap());
    device->setServerAddress(cfg.unitId);

    if (device->connectDevice()) {
        if (cfg.mode == 1)
            emit logMessage(QStringLiteral("Modbus: RTU slave on %1 @ %2 baud (unit ID %3)")
                                .arg(cfg.serialPort, QString::number(cfg.baud), QString::number(cfg.unitId)));
        else
            emit logMessage(QStringLiteral("Modbus: TCP slave listening on port %1 (unit ID %2)")
                                .arg(QString::number(cfg.tcpPort), QString::number(cfg.unitId)));
        serveLastValue();
        return true;
    }

    const QString target = cfg.mode == 1 ? QStringLiteral("serial port %1").arg(cfg.serialPort)
                                         : QStringLiteral("TCP port %1").arg(cfg.tcpPort);
    const QString line = QStringLiteral("Modbus: failed to open %1 (%2)").arg(target, device->errorString());
    emit logMessage(cfg.mode == 1 ? line : ListenRights::withHint(line, cfg.tcpPort));
    device->deleteLater();
    device = nullptr;
    return false;
}

void ModbusSlave::stop()
{
    if (!device)
        return;
    // Masters dropped by our own stop are not reported: stopping (and the
    // destructor) stays silent.
    disconnect(device, nullptr, this, nullptr);
    // Closes the port at once, so a following start can open it again.
    device->disconnectDevice();
    device->deleteLater();
    device = nullptr;
}

bool ModbusSlave::isRunning() const
{
    return device && device->state() == QModbusDevice::ConnectedState;
}

QList<quint16> ModbusSlave::encodeWords(double scaled, int dataFormat, int wordOrder)
{
    if (dataFormat == 0)
        return { quint16(quint64(roundHalfAwayFromZero(scaled)) & 0xFFFFu) };

    quint32 bits = 0;
    if (dataFormat == 1) {
        bits = quint32(quint64(roundHalfAwayFromZero(scaled)) & 0xFFFFFFFFu);
    } else {
        const float single = toSingle(scaled);
        static_assert(sizeof(single) == sizeof(bits));
        std::memcpy(&bits, &single, sizeof(bits));
    }
    const quint16 high = quint16(bits >> 16);
    const quint16 low = quint16(bits & 0xFFFFu);
    if (wordOrder == 0)
        return { high, low };
    return { low, high };
}

bool ModbusSlave::writeValue(const QString &text)
{
    if (!device)
        return false;

    bool ok = false;
    const double value = normalizeNumericText(text).toDouble(&ok);
    if (!ok) {
        emit logMessage(QStringLiteral("Modbus: non-numeric value ignored: \"%1\"").arg(text));
        return false;
    }

    const QList<quint16> words = encodeWords(value * cfg.scale, cfg.dataFormat, cfg.wordOrder);
    writeRegisters(quint16(cfg.startAddress), words);
    if (cfg.counterEnabled) {
        ++counter;
        writeRegisters(quint16(cfg.counterAddress), { counter });
    }
    lastValue = value;
    lastWords = words;
    emit valueWritten(value, words);
    return true;
}

// A new map would otherwise hold zeros, a value the companion never sent,
// until the next value arrives; no master request is served before this runs.
void ModbusSlave::serveLastValue()
{
    if (lastWords.isEmpty())
        return;
    const double scaled = lastValue * cfg.scale;
    lastWords = encodeWords(scaled, cfg.dataFormat, cfg.wordOrder);
    writeRegisters(quint16(cfg.startAddress), lastWords);
    if (cfg.counterEnabled)
        writeRegisters(quint16(cfg.counterAddress), { counter });

    const QString range = formatRange(scaled, cfg.dataFormat);
    if (range.isEmpty())
        return;
    QStringList hex;
    for (const quint16 word : std::as_const(lastWords))
        hex << QStringLiteral("0x%1").arg(word, 4, 16, QLatin1Char('0'));
    // Numbers as the register preview shows them.
    const QString scaledText =
        scaled == lastValue ? QString() : QStringLiteral(" (scaled: %1)").arg(QString::number(scaled));
    emit logMessage(QStringLiteral("Modbus: the last value %1%2 does not fit %3; the registers hold %4, "
                                   "as they would for a new value of it.")
                        .arg(QString::number(lastValue), scaledText, range, hex.join(u' ')));
}

void ModbusSlave::writeRegisters(quint16 address, const QList<quint16> &words)
{
    if (!device)
        return;
    const auto table = cfg.regType == 0 ? QModbusDataUnit::HoldingRegisters
                                        : QModbusDataUnit::InputRegisters;
    for (int i = 0; i < words.size(); ++i) {
        // Addresses wrap at 16 bits; one outside the map is refused and dropped.
        device->setData(table, quint16(address + i), words.at(i));
    }
}
