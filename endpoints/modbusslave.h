#pragma once

#include <QList>
#include <QObject>
#include <QString>

class QModbusServer;

// Settings of the Modbus endpoint, filled by the window from its pages.
struct ModbusConfig
{
    int mode = 0;           // 1: RTU on a serial port; anything else: TCP
    int unitId = 1;
    int regType = 0;        // 0: holding registers; anything else: input registers
    int dataFormat = 2;     // 0: int16, 1: int32, 2: float32
    int startAddress = 0;
    double scale = 1.0;
    int wordOrder = 0;      // 0: high word first (ABCD); anything else: CDAB
    quint16 tcpPort = 502;
    QString serialPort;
    int baud = 9600;
    int dataBits = 8;
    int parity = 0;         // QSerialPort::Parity
    int stopBits = 1;       // QSerialPort::StopBits
    bool counterEnabled = false;
    int counterAddress = 10;
};

// Serves the current value to Modbus masters over TCP or a serial line.
class ModbusSlave : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ModbusSlave)

public:
    explicit ModbusSlave(QObject *parent = nullptr);
    ~ModbusSlave() override;

    bool start(const ModbusConfig &config);
    void stop();
    bool isRunning() const;
    bool writeValue(const QString &text);

    // The register words of an already scaled value, in the order they are
    // written from the start address.
    static QList<quint16> encodeWords(double scaled, int dataFormat, int wordOrder);

private:
    QModbusServer *device = nullptr;

public:
    ModbusConfig cfg;
    QList<quint16> lastWords;
    double lastValue = 0.0;

private:
    quint16 counter = 0;

    void writeRegisters(quint16 address, const QList<quint16> &words);
    void serveLastValue();

signals:
    void logMessage(const QString &msg);
    void valueWritten(double value, const QList<quint16> &words);
};
