// Frames per second of the listener's parsing path for bursts of 30-byte
// frames that arrive at once, with a receiver that does nothing; then the same
// bursts sent to a listening TcpListener over loopback.

#include "tcplistener.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

class Relay : public QObject
{
    Q_OBJECT
signals:
    void lineReceived(const QString &line);
};

// Emits like the listener does, so the cost of a signal is in the figures.
class RelaySink final : public FrameCodec::FrameSink
{
public:
    explicit RelaySink(Relay *relay) : relay(relay) { }
    bool goodLine(const QString &line) override
    {
        ++lines;
        emit relay->lineReceived(line);
        return true;
    }
    bool badFrame(QByteArrayView) override
    {
        ++bad;
        return true;
    }
    qint64 lines = 0;
    qint64 bad = 0;

private:
    Relay *relay;
};

// "1234.567" plus checksum and terminator: 30 bytes a frame.
QByteArray burst(int frames, bool withMarkers)
{
    QByteArray out;
    out.reserve(qsizetype(frames) * (30 + (withMarkers ? FrameCodec::marker().size() : 0)));
    for (int i = 0; i < frames; ++i) {
        const QByteArray payload = QByteArray::number(1000 + i % 9000) + '.'
                + QByteArray::number(100 + i % 900);
        if (withMarkers)
            out += payload.left(3) + FrameCodec::marker() + payload.mid(3);
        else
            out += payload;
        out += FrameCodec::checksumText(payload) + FrameCodec::terminator();
    }
    return out;
}

void report(const char *what, int frames, double seconds, double perFrameAt1000)
{
    const double perFrame = seconds / frames * 1e9;
    std::printf("%-26s %9d frames  %12.0f frames/s  %7.1f ns/frame  %5.2fx\n", what, frames, frames / seconds,
                perFrame, perFrameAt1000 > 0 ? perFrame / perFrameAt1000 : 1.0);
    std::fflush(stdout);
}

double parseSeconds(const QByteArray &bytes, int frames)
{
    Relay relay;
    QObject::connect(&relay, &Relay::lineReceived, &relay, [](const QString &) { });
    // The median of several rounds, the same number of frames for each size,
    // so that one lucky or disturbed round does not decide.
    const int rounds = std::max(7, 4'000'000 / frames);
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        RelaySink sink(&relay);
        QByteArray input = bytes; // shares, as the socket's readAll does
        QElapsedTimer timer;
        timer.start();
        FrameCodec::readFrames(input, sink);
        times.push_back(timer.nsecsElapsed() / 1e9);
        if (sink.lines != frames || sink.bad != 0 || !input.isEmpty()) {
            std::fprintf(stderr, "wrong result: %lld lines, %lld bad\n", static_cast<long long>(sink.lines),
                         static_cast<long long>(sink.bad));
            std::exit(1);
        }
    }
    std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
    return times[rounds / 2];
}

double loopbackSeconds(const QByteArray &bytes, int frames)
{
    TcpListener listener;
    if (!listener.start(0))
        std::exit(1);
    qint64 lines = 0;
    QEventLoop loop;
    QObject::connect(&listener, &TcpListener::lineReceived, &loop, [&](const QString &) {
        if (++lines == frames)
            loop.quit();
    });
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listener.findChild<QTcpServer *>()->serverPort());
    if (!client.waitForConnected(5000))
        std::exit(1);
    QTimer::singleShot(60'000, &loop, [&] { loop.exit(1); });

    QElapsedTimer timer;
    timer.start();
    client.write(bytes);
    if (loop.exec() != 0) {
        std::fprintf(stderr, "loopback timed out after %lld lines\n", static_cast<long long>(lines));
        std::exit(1);
    }
    return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int sizes[] = { 1'000, 100'000, 1'000'000 };

    for (const bool markers : { false, true }) {
        double at1000 = 0;
        for (const int frames : sizes) {
            const double s = parseSeconds(burst(frames, markers), frames);
            report(markers ? "parse, marker in each" : "parse, one arrival", frames, s, at1000);
            if (frames == 1'000)
                at1000 = s / frames * 1e9;
        }
    }

    double at1000 = 0;
    for (const int frames : sizes) {
        const double s = loopbackSeconds(burst(frames, false), frames);
        report("loopback TcpListener", frames, s, at1000);
        if (frames == 1'000)
            at1000 = s / frames * 1e9;
    }
    return 0;
}

#include "bench_listener.moc"
