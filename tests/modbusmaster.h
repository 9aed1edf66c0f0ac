#pragma once

#include <QList>
#include <QString>

#include <memory>

struct _modbus;

// A libmodbus master for the tests. libmodbus blocks, so each call runs on a
// worker thread while the calling thread keeps serving its event loop (the
// slave under test lives there).
class ModbusMaster
{
public:
    struct Reply
    {
        bool ok = false;
        QList<quint16> words;
        QString error;
    };

    static std::unique_ptr<ModbusMaster> tcp(quint16 port, int unitId = 1);
    static std::unique_ptr<ModbusMaster> rtu(const QString &device, int baud, char parity,
                                             int dataBits, int stopBits, int unitId);
    ~ModbusMaster();

    bool connect();
    void close();
    void setResponseTimeout(int milliseconds);
    // regType 0 reads holding registers, anything else input registers.
    Reply read(int regType, int address, int count);
    QString error() const { return lastError; }

private:
    explicit ModbusMaster(_modbus *context);

    _modbus *ctx = nullptr;
    QString lastError;
};
