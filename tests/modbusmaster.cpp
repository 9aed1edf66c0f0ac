/*
 * Wraps a libmodbus client context so that a test can connect and read registers without freezing
 * its own thread. Both factories build an unconnected object, connect() opens the link, and read()
 * returns its result as a Reply. Those two run the blocking call on a worker thread while the
 * caller's event loop keeps turning, so a server living on the caller's thread can still answer.
 */
#include "modbusmaster.h"

#include <QEventLoop>

#include <modbus.h>

#include <cerrno>
#include <future>

namespace {

// Runs a blocking libmodbus call off this thread and serves the event loop
// until it returns; libmodbus' own response time-out bounds the wait.
template<typename F>
auto offThread(F call)
{
    // The worker uses loop and call by reference; get() below waits until it has finished, so both
    // outlive it.
    QEventLoop loop;
    auto result = std::async(std::launch::async, [&] {
        auto answer = call();
        // Queued, so it also ends the loop if the call returns before exec().
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        return answer;
    });
    loop.exec();
    return result.get();
}

QString modbusError(int errnum)
{
    return QString::fromLocal8Bit(modbus_strerror(errnum));
}

} // namespace

ModbusMaster::ModbusMaster(_modbus *context)
    : ctx(context)
{
    // ctx is null when libmodbus rejected the parameters; connect() then reports that. The default
    // limit is 3 seconds per response.
    if (ctx)
        modbus_set_response_timeout(ctx, 3, 0);
}

ModbusMaster::~ModbusMaster()
{
    close();
    if (ctx)
        modbus_free(ctx);
}

std::unique_ptr<ModbusMaster> ModbusMaster::tcp(quint16 port, int unitId)
{
    modbus_t *context = modbus_new_tcp("127.0.0.1", port);
    if (context)
        modbus_set_slave(context, unitId);
    return std::unique_ptr<ModbusMaster>(new ModbusMaster(context));
}

std::unique_ptr<ModbusMaster> ModbusMaster::rtu(const QString &device, int baud, char parity,
                                                int dataBits, int stopBits, int unitId)
{
    // A context that cannot be created still yields an object, so the caller learns of it from
    // connect().
    modbus_t *context = modbus_new_rtu(device.toLocal8Bit().constData(), baud, parity, dataBits, stopBits);
    if (context)
        modbus_set_slave(context, unitId);
    return std::unique_ptr<ModbusMaster>(new ModbusMaster(context));
}

bool ModbusMaster::connect()
{
    if (!ctx) {
        lastError = QStringLiteral("no libmodbus context");
        return false;
    }
    const auto [rc, err] = offThread([this] {
        const int r = modbus_connect(ctx);
        // errno belongs to the thread that made the call, so it is captured here, before the
        // result crosses to the caller.
        return std::make_pair(r, errno);
    });
    if (rc == -1)
        lastError = modbusError(err);
    return rc != -1;
}

void ModbusMaster::close()
{
    if (ctx)
        modbus_close(ctx);
}

void ModbusMaster::setResponseTimeout(int milliseconds)
{
    // libmodbus takes seconds and microseconds: 2500 ms becomes 2 and 500000.
    modbus_set_response_timeout(ctx, uint32_t(milliseconds / 1000), uint32_t(milliseconds % 1000) * 1000);
}

ModbusMaster::Reply ModbusMaster::read(int regType, int address, int count)
{
    Reply reply;
    QList<uint16_t> buffer(count);
    const auto [rc, err] = offThread([&] {
        // Type 0 reads holding registers, any other value input registers.
        const int r = regType == 0 ? modbus_read_registers(ctx, address, count, buffer.data())
                                   : modbus_read_input_registers(ctx, address, count, buffer.data());
        return std::make_pair(r, errno);
    });
    // The reply is good if exactly count registers arrived. Otherwise words is not filled, and
    // error is set just for -1.
    reply.ok = rc == count;
    if (rc == -1)
        reply.error = modbusError(err);
    if (reply.ok)
        reply.words = QList<quint16>(buffer.cbegin(), buffer.cend());
    return reply;
}
