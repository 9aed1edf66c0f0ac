// Memory of the frame listener under floods of bad input, against a bare
// QTcpServer that reads and discards the same bytes, measured in the same run:
//  - 2,000 rejected frames of 60 KB each;
//  - 10 unterminated inputs of 50 MB, each ended by a terminator.
// Each receiver runs in a child process of its own (this program started with
// "--receive"), so its resident size holds nothing but the receiving side; the
// listener's log lines are kept as the window's log keeps them (20,000 lines).
// Everything stays on loopback and every wait is bounded.

#include "benchutil.h"
#include "tcplistener.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

// Limits the lines held, not their characters, so one very long line can still weigh heavily; the
// printed character count shows that.
constexpr int keptLogLines = 20'000;

// The receiving side: prints "PORT <n>" once listening and, once the sender
// has gone, "<rss before kB> <rss after kB> <peak kB> <log characters kept>".
int receive(const QString &kind)
{
    // Taken before the log and both servers exist, so the growth up to the second reading includes
    // them.
    const qint64 rssBefore = statusKb("VmRSS:");
    QStringList log;
    qint64 logChars = 0;
    const auto keep = [&](const QString &line) {
        log << line;
        logChars += line.size();
        if (log.size() > keptLogLines)
            logChars -= log.takeFirst().size();
    };
    // Runs inside the event loop, while the log and the servers are still alive, so the second
    // reading includes what they hold.
    const auto finish = [&] {
        std::printf("%lld %lld %lld %lld\n", static_cast<long long>(rssBefore),
                    static_cast<long long>(statusKb("VmRSS:")), static_cast<long long>(statusKb("VmHWM:")),
                    static_cast<long long>(logChars));
        std::fflush(stdout);
        QCoreApplication::quit();
    };

    // Both objects are built for either kind, but just one of them listens, so the two kinds start
    // from the same set of objects.
    QTcpServer bare;
    TcpListener listener;
    // A count of zero ends the run only after a client has been counted, not before the sender
    // arrives.
    bool seen = false;
    quint16 port = 0;
    if (kind == QLatin1String("bare")) {
        if (!bare.listen(QHostAddress::LocalHost, 0))
            return 1;
        port = bare.serverPort();
        QObject::connect(&bare, &QTcpServer::newConnection, &bare, [&] {
            QTcpSocket *s = bare.nextPendingConnection();
            QObject::connect(s, &QIODevice::readyRead, s, [s] { s->readAll(); });
            // The socket pointer is captured by value because the local variable is gone when the
            // signal fires; the references stay valid because receive() does not return before
            // exec() does.
            QObject::connect(s, &QAbstractSocket::disconnected, s, [&, s] {
                s->deleteLater();
                finish();
            });
        });
    } else {
        QObject::connect(&listener, &TcpListener::logMessage, &listener, keep);
        QObject::connect(&listener, &TcpListener::lineReceived, &listener, keep);
        QObject::connect(&listener, &TcpListener::clientCountChanged, &listener, [&](int count) {
            if (count > 0)
                seen = true;
            else if (seen)
                finish();
        });
        if (!listener.start(0))
            return 1;
        port = listener.findChild<QTcpServer *>()->serverPort();
    }
    // Leaves without printing figures, so the parent finds fewer than four numbers and stops with
    // an error.
    QTimer::singleShot(300'000, qApp, [] { QCoreApplication::exit(2); });
    std::printf("PORT %u\n", port);
    // Standard output is a pipe here and would be buffered; without the flush the parent would not
    // see the port in time to connect.
    std::fflush(stdout);
    return QCoreApplication::exec();
}

struct Figures
{
    double before = 0;
    double after = 0;
    double peak = 0;
    qint64 logChars = 0;
    double seconds = 0;
};

// Queues the bytes and blocks only while more than 8 MB are waiting, which keeps the sender's own
// buffer small. The parent runs no event loop, so the waiting call does the writing. True can
// still leave up to 8 MB queued; run() drains that. False means a wait failed or nothing was
// written for 30 seconds.
bool sendAll(QTcpSocket &socket, const QByteArray &bytes)
{
    socket.write(bytes);
    while (socket.bytesToWrite() > 8 * 1024 * 1024) {
        if (!socket.waitForBytesWritten(30'000))
            return false;
    }
    return true;
}

// Starts a receiver, hands it the flood that feed writes, and reads its figures.
template<typename Feed>
Figures run(const QString &kind, Feed feed)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--receive"), kind });
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!out.contains('\n') && waited.elapsed() < 10'000) {
        child.waitForReadyRead(1000);
        out += child.readAll();
    }
    if (!out.startsWith("PORT ")) {
        std::fprintf(stderr, "receiver did not start\n");
        std::exit(1);
    }
    // Skips the five characters of "PORT ", so "PORT 40123\n" gives 40123.
    const quint16 port = quint16(out.mid(5).trimmed().toUInt());

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) {
        std::fprintf(stderr, "could not connect\n");
        std::exit(1);
    }
    QElapsedTimer timer;
    timer.start();
    if (!feed(socket)) {
        std::fprintf(stderr, "sending stalled\n");
        std::exit(1);
    }
    // The queue has to be empty before the disconnect, which is the receiver's cue to print its
    // figures.
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(30'000)) { }
    socket.disconnectFromHost();
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(30'000);

    // The newline of the port line would otherwise end the next loop at once.
    out.clear();
    while (!out.contains('\n') && child.state() == QProcess::Running)
        child.waitForReadyRead(300'000) ? void(out += child.readAll()) : child.kill();
    out += child.readAll();
    child.waitForFinished(10'000);
    Figures f;
    // Runs from the connection to the child's exit, so it includes the time the receiver needs to
    // work through its backlog.
    f.seconds = timer.nsecsElapsed() / 1e9;
    const QList<QByteArray> parts = out.trimmed().split(' ');
    if (parts.size() != 4) {
        std::fprintf(stderr, "receiver gave no figures: %s\n", out.constData());
        std::exit(1);
    }
    // The child reports kB and the table shows MB: "20480 51200 61440 900" becomes 20, 50 and 60
    // MB with 900 characters.
    f.before = parts.at(0).toDouble() / 1024;
    f.after = parts.at(1).toDouble() / 1024;
    f.peak = parts.at(2).toDouble() / 1024;
    f.logChars = parts.at(3).toLongLong();
    return f;
}

// The factor compares whole resident sizes after the flood, not their growth: 60 MB against a bare
// 40 MB prints 1.50x. A row passed as its own reference prints 1.00x.
void print(const char *flood, const char *kind, const Figures &f, const Figures &reference)
{
    std::printf("%-34s %-12s RSS %7.1f -> %7.1f MB  peak %7.1f MB  (%5.2fx bare)  log %9lld chars  %5.1f s\n",
                flood, kind, f.before, f.after, f.peak, reference.after > 0 ? f.after / reference.after : 0.0,
                static_cast<long long>(f.logChars), f.seconds);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Must come before the measurements, or each child would start children of its own.
    if (args.size() == 3 && args.at(1) == QLatin1String("--receive"))
        return receive(args.at(2));

    const auto badFrames = [](QTcpSocket &socket) {
        // 59,996 filler bytes and "0000" make 60,000 before the terminator; the zeros sit where a
        // good frame has its checksum text.
        const QByteArray frame = QByteArray(60'000 - 4, 'x') + "0000" + FrameCodec::terminator();
        for (int i = 0; i < 2000; ++i) {
            if (!sendAll(socket, frame))
                return false;
        }
        return true;
    };
    // One chunk is sent 50 times with no terminator in between, so the receiver sees a single 50
    // MB input; the terminator then closes it and the next round starts a new one.
    const auto unterminated = [](QTcpSocket &socket) {
        const QByteArray chunk(1024 * 1024, 'y');
        for (int round = 0; round < 10; ++round) {
            for (int mb = 0; mb < 50; ++mb) {
                if (!sendAll(socket, chunk))
                    return false;
            }
            if (!sendAll(socket, FrameCodec::terminator()))
                return false;
        }
        return true;
    };

    // The bare run goes first because both rows of its flood are measured against it.
    const Figures bareBad = run(QStringLiteral("bare"), badFrames);
    print("2,000 bad frames of 60 KB", "bare server", bareBad, bareBad);
    print("2,000 bad frames of 60 KB", "TcpListener", run(QStringLiteral("listener"), badFrames), bareBad);

    const Figures bareLong = run(QStringLiteral("bare"), unterminated);
    print("10 x 50 MB unterminated inputs", "bare server", bareLong, bareLong);
    print("10 x 50 MB unterminated inputs", "TcpListener", run(QStringLiteral("listener"), unterminated),
          bareLong);
    return 0;
}
