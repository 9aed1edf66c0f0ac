// Idle input connections under the usual desktop soft limit of 1024 open
// files: another process opens 2,000 idle connections to the input port, then
// a third one checks whether a new input client still gets a frame through and
// whether another port of the program (standing for the REST port) still
// accepts. The reference is a bare QTcpServer that keeps every connection, as
// the listener did before it had a connection limit. Loopback only; every wait
// is bounded.

#include "tcplistener.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <list>

#include <sys/resource.h>

namespace {

constexpr int idleConnections = 2000;

void setSoftFileLimit(rlim_t wanted)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// 0 when not even the listing could be opened.
qsizetype openFiles()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
}

// Serves the event loop until done() holds or ms have passed.
template<typename Done>
bool waitUntil(Done done, int ms)
{
    QElapsedTimer waited;
    waited.start();
    QTimer tick;
    tick.start(10);
    while (!done() && waited.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// Child: opens the idle connections, says how many got through, and holds
// them until it is killed.
int flood(quint16 port)
{
    setSoftFileLimit(RLIM_INFINITY);
    std::list<QTcpSocket> sockets;
    for (int i = 0; i < idleConnections; ++i) {
        sockets.emplace_back();
        sockets.back().connectToHost(QHostAddress::LocalHost, port);
    }
    // Done once no attempt is still under way.
    waitUntil(
            [&] {
                for (const QTcpSocket &s : sockets) {
                    const auto state = s.state();
                    if (state == QAbstractSocket::ConnectingState || state == QAbstractSocket::HostLookupState)
                        return false;
                }
                return true;
            },
            15'000);
    int connected = 0;
    for (const QTcpSocket &s : sockets)
        connected += s.state() == QAbstractSocket::ConnectedState;
    std::printf("CONNECTED %d\n", connected);
    std::fflush(stdout);
    QTimer::singleShot(60'000, qApp, &QCoreApplication::quit);
    return QCoreApplication::exec();
}

// Child: one new input client with one good frame, and one connection to the
// other port.
int probe(quint16 input, quint16 other)
{
    QTcpSocket client;
    QTcpSocket rest;
    client.connectToHost(QHostAddress::LocalHost, input);
    rest.connectToHost(QHostAddress::LocalHost, other);
    const QByteArray payload("42.5");
    client.write(payload + FrameCodec::checksumText(payload) + FrameCodec::terminator());
    rest.write("GET /value HTTP/1.0\r\n\r\n");
    QTimer::singleShot(5'000, qApp, &QCoreApplication::quit);
    return QCoreApplication::exec();
}

struct Outcome
{
    int connected = 0;
    qsizetype files = 0;
    bool inputServed = false;
    qint64 inputMs = -1;
    bool otherServed = false;
};

template<typename Receiver>
Outcome run(Receiver &receiver, quint16 inputPort)
{
    Outcome result;
    QTcpServer other;
    if (!other.listen(QHostAddress::LocalHost, 0))
        std::exit(1);
    QObject::connect(&other, &QTcpServer::newConnection, &other, [&] {
        while (QTcpSocket *s = other.nextPendingConnection()) {
            result.otherServed = true;
            s->setParent(&other);
        }
    });

    QProcess flooder;
    flooder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    flooder.start(QCoreApplication::applicationFilePath(),
                  { QStringLiteral("--flood"), QString::number(inputPort) });
    QByteArray out;
    waitUntil(
            [&] {
                out += flooder.readAllStandardOutput();
                return out.contains('\n');
            },
            30'000);
    // Let the receiver take up what is still queued.
    waitUntil([] { return false; }, 1000);
    result.connected = receiver.held();
    result.files = openFiles();

    QElapsedTimer timer;
    timer.start();
    receiver.armed(&result.inputServed);
    QProcess prober;
    prober.start(QCoreApplication::applicationFilePath(),
                 { QStringLiteral("--probe"), QString::number(inputPort),
                   QString::number(other.serverPort()) });
    waitUntil(
            [&] {
                if (result.inputServed && result.inputMs < 0)
                    result.inputMs = timer.elapsed();
                return result.inputServed && result.otherServed;
            },
            5'000);
    prober.kill();
    prober.waitForFinished(5000);
    flooder.kill();
    flooder.waitForFinished(5000);
    return result;
}

// Keeps every connection and notes when a frame's bytes arrive on one.
struct BareReceiver
{
    QTcpServer server;
    bool *served = nullptr;
    void armed(bool *flag) { served = flag; }
    int held() const { return int(server.findChildren<QTcpSocket *>().size()); }
    BareReceiver()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                QObject::connect(s, &QIODevice::readyRead, s, [this, s] {
                    if (!s->readAll().isEmpty() && served)
                        *served = true;
                });
            }
        });
    }
};

struct ListenerReceiver
{
    TcpListener listener;
    bool *served = nullptr;
    void armed(bool *flag) { served = flag; }
    int held() const { return listener.clientCount(); }
    ListenerReceiver()
    {
        listener.start(0);
        QObject::connect(&listener, &TcpListener::lineReceived, &listener, [this](const QString &line) {
            if (served && line == QLatin1String("42.5"))
                *served = true;
        });
    }
    quint16 port() const { return listener.findChild<QTcpServer *>()->serverPort(); }
};

void print(const char *what, const Outcome &o)
{
    const QByteArray files = o.files > 0 ? QByteArray::number(o.files) : QByteArrayLiteral("none left");
    std::printf("%-34s %5d connections held  files open %-9s  new input client %-6s %5lld ms  "
                "other port %s\n",
                what, o.connected, files.constData(), o.inputServed ? "served" : "FAILED",
                static_cast<long long>(o.inputMs), o.otherServed ? "accepts" : "FAILED");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == QLatin1String("--flood"))
        return flood(quint16(args.at(2).toUInt()));
    if (args.size() == 4 && args.at(1) == QLatin1String("--probe"))
        return probe(quint16(args.at(2).toUInt()), quint16(args.at(3).toUInt()));

    // The usual desktop soft limit, as the program has it when it cannot raise it.
    setSoftFileLimit(1024);
    std::printf("soft open-file limit 1024, %d idle connections\n", idleConnections);
    {
        BareReceiver bare;
        print("bare server keeping every client", run(bare, bare.server.serverPort()));
    }
    {
        ListenerReceiver listener;
        print("TcpListener", run(listener, listener.port()));
    }
    return 0;
}
