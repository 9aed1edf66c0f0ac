#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Snap7's S7Object, as in its header, which only the sources of this helper need.
using S7TestHandle = std::uintptr_t;

// A PLC stand-in: a Snap7 server on a loopback address and a free high port
// (port 102 needs root), serving data blocks. Its worker threads write the
// blocks, so reads take the area lock.
class PlcStandIn
{
public:
    enum class Writes {
        Served,
        // The connection is answered, the writes never are: a PLC that hangs
        // after the link is up. Released at destruction.
        Unanswered
    };

    explicit PlcStandIn(const char *address = "127.0.0.1", Writes writes = Writes::Served);
    ~PlcStandIn();
    PlcStandIn(const PlcStandIn &) = delete;
    PlcStandIn &operator=(const PlcStandIn &) = delete;

    // Listens on the given port, or on a free one when it is 0; returns Snap7's
    // code (0 when listening).
    int start(quint16 wantedPort = 0);
    quint16 port() const { return listeningPort; }

    // Blocks are served from the next start on, or at once while running.
    int addBlock(int number, int size = 64);
    void removeBlock(int number);
    void fill(int number, unsigned char value);
    QByteArray bytes(int number);
    int clientCount();
    // Write requests that reached an unanswering stand-in.
    int unansweredWrites() const { return writesHeld; }

    // Called by the server's worker for each write request it leaves unanswered.
    void holdUntilReleased();

private:
    int startOn(quint16 port);

    const char *address;
    const Writes writes;
    S7TestHandle server = 0;
    quint16 listeningPort = 0;
    std::map<int, std::vector<unsigned char>> blocks;

    std::mutex releaseLock;
    std::condition_variable releaseSignal;
    bool released = false;
    std::atomic<int> writesHeld{0};
};

// Accepts TCP connections and never sends a byte: a PLC whose ISO layer hangs.
class SilentPeer
{
public:
    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return server.serverPort(); }
    // Connections accepted so far (the kernel accepts them while the caller
    // blocks; they are counted once the event loop has run).
    int accepted();

private:
    QTcpServer server;
    QList<QTcpSocket *> held;
};

// A PLC on a faulty link, on loopback: it takes the ISO connection and the S7
// set-up, answers the first writes it is asked for, and answers every later one
// with runs of bytes that never make a finished answer, one each interval, then
// nothing. It closes a connection that has been silent both ways for
// closeWhenSilent (0: never), so that a client stuck on it is let go in the
// end. One connection at a time; a new one replaces it.
class TricklingPlc
{
public:
    using Bytes = std::vector<unsigned char>;

    TricklingPlc(int answeredWrites, std::chrono::milliseconds interval, std::vector<Bytes> runs,
                 std::chrono::milliseconds closeWhenSilent = std::chrono::milliseconds(0));
    // A whole data unit of one byte without the end mark: the answer goes on.
    static Bytes unfinishedUnit();
    // The start of a data unit that announces `announced` data bytes and carries
    // the first `sent` of them.
    static Bytes unitStart(int announced, int sent);
    ~TricklingPlc();
    TricklingPlc(const TricklingPlc &) = delete;
    TricklingPlc &operator=(const TricklingPlc &) = delete;

    // Listens on a free loopback port and serves from a thread of its own.
    bool start();
    quint16 port() const { return listeningPort; }
    int piecesSent() const { return pieces; }
    int connectionsAccepted() const { return accepted; }

private:
    void run();

    const int answeredWrites;
    const std::chrono::milliseconds interval;
    const std::vector<Bytes> runs;
    const std::chrono::milliseconds closeWhenSilent{0};
    int listener = -1;
    quint16 listeningPort = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> pieces{0};
    std::atomic<int> accepted{0};
    int writesAnswered = 0;
};
