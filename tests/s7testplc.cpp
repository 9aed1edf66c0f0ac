#include "s7testplc.h"

#include "testports.h"

#include <snap7.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <type_traits>

// The header declares its own handle type to avoid including snap7.h; this stops the build if the
// two ever differ.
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
        // The flag is set under the lock so that a worker between its check and its wait cannot
        // miss the signal. This comes before the server is stopped, so that held workers can leave
        // the callback.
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
    // A restart builds a new server, so the port, the callback and the blocks have to be set again
    // below. The block contents live in this object and survive.
    if (server) {
        Srv_Stop(server);
        Srv_Destroy(&server);
    }
    // Stays 0 unless the start succeeds, so port() does not report a port that failed to bind.
    listeningPort = 0;
    server = Srv_Create();
    Srv_SetParam(server, p_u16_LocalPort, &port);
    if (writes == Writes::Unanswered)
        Srv_SetRWAreaCallback(server, unansweredWrite, this);
    // The server works directly on the vectors' memory. Map nodes do not move, so adding other
    // blocks leaves these addresses valid.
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
        // The server has to let go of the area before the vector behind it is freed.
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
    // The copy is made under the area lock, so a client's write cannot change the block halfway
    // through it.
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
    // Counted before the wait, so a test can see that the write arrived while it is still held.
    ++writesHeld;
    std::unique_lock<std::mutex> lock(releaseLock);
    // released is not reset, so a write that comes after the release passes straight through.
    releaseSignal.wait_for(lock, kLongestHold, [this] { return released; });
}

int SilentPeer::accepted()
{
    // Closed connections stay in the list, so the result is a running total. The sockets are
    // children of the server, which deletes them.
    while (server.hasPendingConnections())
        held.append(server.nextPendingConnection());
    return int(held.size());
}

namespace {

// ISO-on-TCP: a 4-byte TPKT header (version 3, length of the whole unit), then
// the COTP header; a data unit's COTP header is 02 F0 and a byte whose top bit
// marks the last unit of a message.
constexpr unsigned char kCotpConnectRequest = 0xE0;
constexpr unsigned char kCotpConnectConfirm = 0xD0;
// Has the same value as kS7SetUp, but the two are looked for at different offsets, 5 and 17.
constexpr unsigned char kCotpData = 0xF0;
constexpr unsigned char kS7SetUp = 0xF0;
constexpr unsigned char kS7Write = 0x05;

// Puts the 7 header bytes before the payload. A payload of 20 bytes makes a unit of 27, so the
// length bytes are 0x00 0x1B.
std::vector<unsigned char> dataUnit(const std::vector<unsigned char> &payload, bool last)
{
    std::vector<unsigned char> unit(7 + payload.size());
    const size_t size = unit.size();
    const unsigned char header[7] = {0x03, 0x00, static_cast<unsigned char>(size >> 8),
                                     static_cast<unsigned char>(size & 0xFF), 0x02, kCotpData,
                                     static_cast<unsigned char>(last ? 0x80 : 0x00)};
    std::copy(std::begin(header), std::end(header), unit.begin());
    std::copy(payload.begin(), payload.end(), unit.begin() + 7);
    return unit;
}

void sendAll(int fd, const std::vector<unsigned char> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with an error; otherwise SIGPIPE
        // could end the whole test process. send() may also take just part of the data, hence the
        // loop.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

} // namespace

TricklingPlc::TricklingPlc(int answeredWrites, std::chrono::milliseconds interval, std::vector<Bytes> runs,
                           std::chrono::milliseconds closeWhenSilent)
    : answeredWrites(answeredWrites)
    , interval(interval)
    , runs(std::move(runs))
    , closeWhenSilent(closeWhenSilent)
{
}

TricklingPlc::Bytes TricklingPlc::unfinishedUnit()
{
    return dataUnit({0x00}, false);
}

TricklingPlc::Bytes TricklingPlc::unitStart(int announced, int sent)
{
    // Builds a valid short unit, then overwrites its length: unitStart(100, 10) sends 17 bytes
    // that claim to be 107 (0x6B), so the receiver keeps waiting for 90 more.
    Bytes unit = dataUnit(Bytes(size_t(sent), 0x00), false);
    const size_t size = 7 + size_t(announced);
    unit[2] = static_cast<unsigned char>(size >> 8);
    unit[3] = static_cast<unsigned char>(size & 0xFF);
    return unit;
}

TricklingPlc::~TricklingPlc()
{
    // The thread looks at the flag at least after every poll of up to 20 ms. The listener is
    // closed after the join because the thread still polls it until then.
    stopping = true;
    if (thread.joinable())
        thread.join();
    if (listener >= 0)
        ::close(listener);
}

bool TricklingPlc::start()
{
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is 0, so the system picks a free one and getsockname() reads it
    // back. Listening begins before the thread starts, so clients may connect as soon as start()
    // returns.
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, 8) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    listeningPort = ntohs(address.sin_port);
    thread = std::thread([this] { run(); });
    return true;
}

void TricklingPlc::run()
{
    using Clock = std::chrono::steady_clock;
    int fd = -1;
    std::vector<unsigned char> received;
    int piecesLeft = 0;
    Clock::time_point nextPiece;
    Clock::time_point lastTraffic;

    while (!stopping) {
        int timeout = 20;
        if (piecesLeft > 0) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPiece - Clock::now());
            // Poll no longer than until the next piece: due in 5 ms gives 5, overdue gives 0, far
            // away stays at 20 so that stopping is noticed.
            timeout = int(std::clamp<long long>(wait.count(), 0, timeout));
        }
        pollfd fds[2] = {{listener, POLLIN, 0}, {fd, POLLIN, 0}};
        ::poll(fds, fd >= 0 ? 2 : 1, timeout);

        if (fds[0].revents & POLLIN) {
            const int incoming = ::accept(listener, nullptr, nullptr);
            if (incoming >= 0) {
                if (fd >= 0)
                    ::close(fd);
                fd = incoming;
                // Leftover bytes and pieces belong to the old connection. writesAnswered is kept,
                // so the quota of answered writes spans connections.
                received.clear();
                piecesLeft = 0;
                lastTraffic = Clock::now();
                ++accepted;
            }
        } else if (fd >= 0 && fds[1].revents) {
            unsigned char buffer[1024];
            // Errors and hang-ups also set revents; recv() then returns 0 or less and the
            // connection is dropped.
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(fd);
                fd = -1;
                piecesLeft = 0;
                continue;
            }
            received.insert(received.end(), buffer, buffer + n);
            lastTraffic = Clock::now();
        }

        // Every complete unit received is answered.
        while (fd >= 0 && received.size() >= 7) {
            // The length is big-endian and counts the header: 0x00 0x16 means 22 bytes. An
            // incomplete unit waits for more data.
            const size_t length = size_t(received[2]) << 8 | received[3];
            if (length < 7 || received.size() < length)
                break;
            std::vector<unsigned char> unit(received.begin(), received.begin() + std::ptrdiff_t(length));
            received.erase(received.begin(), received.begin() + std::ptrdiff_t(length));
            if (unit[5] == kCotpConnectRequest) {
                // The request goes back as its own confirmation with just the type byte changed.
                unit[5] = kCotpConnectConfirm;
                sendAll(fd, unit);
            } else if (unit[5] == kCotpData && unit.size() >= 18) {
                // The S7 message starts at offset 7, so its sequence number is at 11 and 12 and
                // its function code at 17. The sequence number is echoed so that the client can
                // match the answer to its request.
                const unsigned char seqHigh = unit[11];
                const unsigned char seqLow = unit[12];
                if (unit[17] == kS7SetUp) {
                    // Acknowledged with a PDU size of 480 bytes.
                    sendAll(fd, dataUnit({0x32, 0x03, 0x00, 0x00, seqHigh, seqLow, 0x00, 0x08, 0x00, 0x00, 0x00,
                                          0x00, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0xE0},
                                         true));
                } else if (unit[17] == kS7Write && writesAnswered < answeredWrites) {
                    ++writesAnswered;
                    sendAll(fd, dataUnit({0x32, 0x03, 0x00, 0x00, seqHigh, seqLow, 0x00, 0x02, 0x00, 0x01, 0x00,
                                          0x00, kS7Write, 0x01, 0xFF},
                                         true));
                } else if (unit[17] == kS7Write) {
                    // Each write past the quota starts the runs again from the first, due at once.
                    piecesLeft = int(runs.size());
                    nextPiece = Clock::now();
                }
            }
        }

        if (fd >= 0 && piecesLeft > 0 && Clock::now() >= nextPiece) {
            // Counts up through the runs as piecesLeft falls: with 3 runs, 3 left picks index 0
            // and 1 left picks index 2.
            sendAll(fd, runs[runs.size() - size_t(piecesLeft)]);
            ++pieces;
            --piecesLeft;
            // Added to the due time and not to the current time, so delays in the loop do not add
            // up.
            nextPiece += interval;
            lastTraffic = Clock::now();
        }
        // Waiting for piecesLeft to reach 0 keeps an interval longer than closeWhenSilent from
        // cutting off the remaining runs.
        if (fd >= 0 && piecesLeft == 0 && closeWhenSilent.count() > 0 && Clock::now() - lastTraffic >= closeWhenSilent) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0)
        ::close(fd);
}
