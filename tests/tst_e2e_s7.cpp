// The built program writing into the data block of a PLC: a Snap7 server on
// loopback stands in for it.
#include "e2epeer.h"

#include <snap7.h>

#include <QtTest>

#include <cstring>
#include <vector>

namespace {

constexpr int dataBlock = 5;
constexpr int valueByte = 4;
constexpr int counterByte = 20;

class PlcPeer : public E2ePeer
{
public:
    PlcPeer()
        : server(Srv_Create())
        , block(64, 0)
    {
    }
    ~PlcPeer() override
    {
        Srv_Stop(server);
        Srv_Destroy(&server);
    }

    bool prepare(E2eGateway &gateway) override
    {
        if (Srv_RegisterArea(server, srvAreaDB, dataBlock, block.data(), int(block.size())) != 0
            || Srv_StartTo(server, "127.0.0.1") != 0) {
            error = QStringLiteral("the Snap7 server cannot serve on 127.0.0.1 port 102");
            return false;
        }
        gateway.settings.insert(QStringLiteral("s7/ip"), QStringLiteral("127.0.0.1"));
        gateway.settings.insert(QStringLiteral("s7/rack"), 0);
        gateway.settings.insert(QStringLiteral("s7/slot"), 1);
        gateway.settings.insert(QStringLiteral("s7/db"), dataBlock);
        gateway.settings.insert(QStringLiteral("s7/offset"), valueByte);
        gateway.settings.insert(QStringLiteral("s7/type"), 0);
        gateway.settings.insert(QStringLiteral("s7/counterEn"), true);
        gateway.settings.insert(QStringLiteral("s7/counterOffset"), counterByte);
        return true;
    }
    bool waitUntilReady(E2eGateway &, E2eCompanion &) override
    {
        // The program connects while it starts, before it reads any frame.
        const bool connected = QTest::qWaitFor([this] { return clientCount() > 0; }, 15000);
        if (!connected)
            error = QStringLiteral("the program never connected to the PLC");
        return connected;
    }
    E2eSeen observe() override
    {
        // Snap7's worker threads write the block: read it under the area lock.
        Srv_LockArea(server, srvAreaDB, dataBlock);
        const std::vector<unsigned char> copy = block;
        Srv_UnlockArea(server, srvAreaDB, dataBlock);

        const quint32 bits = quint32(copy[valueByte]) << 24 | quint32(copy[valueByte + 1]) << 16
            | quint32(copy[valueByte + 2]) << 8 | copy[valueByte + 3];
        float value;
        std::memcpy(&value, &bits, sizeof value);
        E2eSeen seen;
        seen.ok = true;
        seen.count = qint16(quint16(copy[counterByte] << 8 | copy[counterByte + 1]));
        seen.last = QString::number(double(value));
        return seen;
    }

private:
    int clientCount()
    {
        int serverStatus = 0;
        int cpuStatus = 0;
        int clients = 0;
        Srv_GetStatus(server, &serverStatus, &cpuStatus, &clients);
        return clients;
    }

    S7Object server;
    std::vector<unsigned char> block;
};

} // namespace

class tst_E2eS7 : public QObject
{
    Q_OBJECT

private slots:
    void s7_data();
    void s7();
};

void tst_E2eS7::s7_data()
{
    e2eAddValueColumns();
    e2eAddValueRows("s7 real");
}

void tst_E2eS7::s7()
{
    PlcPeer peer;
    e2eRunValueRow(peer, 4);
}

QTEST_GUILESS_MAIN(tst_E2eS7)
#include "tst_e2e_s7.moc"
