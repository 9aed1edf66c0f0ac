#include "s7testplc.h"

#include "testports.h"

#include <snap7.h>

#include <algorithm>
#include <chrono>
#include <type_traits>

static_assert(std::is_same_v<S7TestHandle, S7Object>, "S7TestHandle must match Snap7's S7Object");

namespace {

// Longer than any test waits for an answer; the destructor releases it sooner.
constexpr std::chrono::seconds kLongestHold{60};

int S7API unansweredWrite(void *self, int, int operation, PS7Tag, void *)
{
    if (operation == OperationWrite)
        static_cast<PlcStandIn *>(self)->holdUntilReleased();
    // Refused, should the hold ever end while a client still waits.
    return 1;
}

} // namespace

PlcStandIn::PlcStandIn(const char *address, Writes writes)
    : address(address)
    , writes(writes)
{
}

PlcStandIn::~PlcStandIn()
{
    {
        std::lock_guard<std::mutex> lock(releaseLock);
        released = true;
    }
    releaseSignal.notify_all();
    if (server) {
        Srv_Stop(server);
        Srv_Destroy(&server);
    }
}

int PlcStandIn::start(quint16 wantedPort)
{
    if (wantedPort != 0)
        return startOn(wantedPort);
    // A port found free may be taken by a test beside this one before the
    // server binds it: then another one is tried.
    int result = -1;
    for (int attempt = 0; attempt < 20 && result != 0; ++attempt) {
        const quint16 port = freeLoopbackPort();
        if (port != 0)
            result = startOn(port);
    }
    return result;
}

int PlcStandIn::startOn(quint16 port)
{
    if (server) {
        Srv_Stop(server);
        Srv_Destroy(&server);
    }
    listeningPort = 0;
    server = Srv_Create();
    Srv_SetParam(server, p_u16_LocalPort, &port);
    if (writes == Writes::Unanswered)
        Srv_SetRWAreaCallback(server, unansweredWrite, this);
    for (auto &[number, data] : blocks)
        Srv_RegisterArea(server, srvAreaDB, word(number), data.data(), int(data.size()));
    const int result = Srv_StartTo(server, address);
    if (result == 0)
        listeningPort = port;
    return result;
}

int PlcStandIn::addBlock(int number, int size)
{
    std::vector<unsigned char> &data = blocks[number];
    data.assign(size_t(size), 0);
    if (!server)
        return 0;
    return Srv_RegisterArea(server, srvAreaDB, word(number), data.data(), size);
}

void PlcStandIn::removeBlock(int number)
{
    if (blocks.count(number)) {
        if (server)
            Srv_UnregisterArea(server, srvAreaDB, word(number));
        blocks.erase(number);
    }
}

void PlcStandIn::fill(int number, unsigned char value)
{
    Srv_LockArea(server, srvAreaDB, word(number));
    std::fill(blocks[number].begin(), blocks[number].end(), value);
    Srv_UnlockArea(server, srvAreaDB, word(number));
}

QByteArray PlcStandIn::bytes(int number)
{
    Srv_LockArea(server, srvAreaDB, word(number));
    const std::vector<unsigned char> &data = blocks[number];
    QByteArray copy(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
    Srv_UnlockArea(server, srvAreaDB, word(number));
    return copy;
}

int PlcStandIn::clientCount()
{
    int serverStatus = 0;
    int cpuStatus = 0;
    int clients = 0;
    Srv_GetStatus(server, &serverStatus, &cpuStatus, &clients);
    return clients;
}

void PlcStandIn::holdUntilReleased()
{
    ++writesHeld;
    std::unique_lock<std::mutex> lock(releaseLock);
    releaseSignal.wait_for(lock, kLongestHold, [this] { return released; });
}

int SilentPeer::accepted()
{
    while (server.hasPendingConnections())
        held.append(server.nextPendingConnection());
    return int(held.size());
}
